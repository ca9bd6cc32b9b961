#pragma once

// Helpers the end-to-end tests share: what a run left on the host, the simulated MCU's journal,
// live runs kept flowing while a test waits, and the run set-ups they have in common.

#include "bench.h"
#include "prompts.h"

#include "common_mcu.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// Text that never shows: waiting for it keeps a live run's output flowing for a while.
inline constexpr const char *NEVER = "\x01\x02never";

inline std::string ReadHostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One item of the simulated MCU's journal ("<ms> <id> <payload hex>").
struct JournalLine {
    int id;
    std::string hex;
};

inline std::vector<JournalLine> ParseJournal(const std::string &text) {
    std::vector<JournalLine> items;
    std::istringstream in(text);
    unsigned long long ms = 0;
    JournalLine item;
    while (in >> ms >> item.id >> item.hex) {
        items.push_back(item);
    }
    return items;
}

// Payloads of the journalled items with this id, in order (as journal hex).
inline std::vector<std::string> Payloads(const std::string &journal, int id) {
    std::vector<std::string> found;
    for (const JournalLine &item : ParseJournal(journal)) {
        if (item.id == id) {
            found.push_back(item.hex);
        }
    }
    return found;
}

// The AT texts the simulated MCU received, in order.
inline std::vector<std::string> AtTexts(const std::string &journal) {
    std::vector<std::string> texts;
    for (const std::string &hex : Payloads(journal, SPECIAL_FACTORY_ID)) {
        std::string text;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            text.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
        }
        texts.push_back(text);
    }
    return texts;
}

// Payload of CMD_SET_SYS_MODE_ID in the MCU journal: "sys_md", its zero, the mode.
inline std::string ModeCommandHex(int mode) {
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02x", mode);
    return std::string("7379735f6d6400") + hex;
}

// Whether the run has called the stub command name so far.
inline bool StubCalled(const bench::Live &live, const std::string &name) {
    return ReadHostFile(live.dir() + "/" + bench::kStubJournal).find(name + "\t") !=
           std::string::npos;
}

// What a script prints after the tool ended: nothing of it may still run, no queue is left.
inline constexpr const char *LEFTOVERS = "echo left=$(pgrep -c -x mcu_probe); "
                                         "echo queues=$(ipcs -q | grep -c '^0x')";

// The arguments as words of a shell command line, each quoted (a quote inside as '\''), each
// after a space.
inline std::string Quoted(const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &arg : args) {
        line += " '";
        for (char c : arg) {
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        line += "'";
    }
    return line;
}

// Occurrences of what in text, overlapping ones included.
inline size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

inline size_t Count(const std::vector<std::string> &items, const std::string &item) {
    return static_cast<size_t>(std::count(items.begin(), items.end(), item));
}

// Whether want occurs in got in this order, other items in between allowed.
inline bool InOrder(const std::vector<std::string> &got, const std::vector<std::string> &want) {
    size_t next = 0;
    for (const std::string &item : got) {
        if (next < want.size() && item == want[next]) {
            ++next;
        }
    }
    return next == want.size();
}

// Console lines without the time stamp that leads each one ("[    1234]").
inline std::string WithoutStamps(const std::string &text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t close = line.find(']');
        if (line.rfind('[', 0) == 0 && close != std::string::npos &&
            line.find_first_not_of(" 0123456789", 1) == close) {
            line.erase(0, close + 1);
        }
        out += line + "\n";
    }
    if (!text.empty() && text.back() != '\n') {
        out.pop_back();
    }
    return out;
}

// Keeps the run's output flowing until pred holds, at most timeout.
template <typename Pred>
bool PumpUntil(bench::Live &live, Pred pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        live.WaitFor(NEVER, std::chrono::milliseconds(20));
    }
    return true;
}

// mcu_probe with args, against the simulated MCU when mcu is set.
inline bench::RunSetup Probe(std::vector<std::string> args, bool mcu = true) {
    bench::RunSetup setup;
    setup.argv = {"mcu_probe"};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.mcu = mcu;
    setup.timeout = std::chrono::seconds(60);
    return setup;
}

// The bench's sound card, capturing what is heard to capture and journalling its events to
// SoundJournal(capture), and the prompt files names.
inline std::string SoundJournal(const std::string &capture) {
    return capture + ".journal";
}

inline void WithSound(bench::RunSetup &setup, const std::string &alsa_config,
                      const std::string &capture, const std::vector<std::string> &names) {
    setup.env["ALSA_CONFIG_PATH"] = alsa_config;
    setup.env["MP_SND_CAPTURE"] = capture;
    setup.env["MP_SND_JOURNAL"] = SoundJournal(capture);
    for (const std::string &name : names) {
        setup.files["/opt/korvanel/resources/sounds/" + name] = bench::File(prompts::MakeWav(
            prompts::PromptSamples(name), prompts::PROMPT_RATE, prompts::PROMPT_CHANNELS));
    }
}

// The prompts identified in a capture of the speaker.
inline std::vector<std::string> Prompts(const std::string &pcm) {
    return prompts::IdentifyPrompts(reinterpret_cast<const int16_t *>(pcm.data()),
                                    pcm.size() / sizeof(int16_t), prompts::PROMPT_CHANNELS);
}

// Whether the capture is, from its start, the first n prompts identified in it, each heard
// whole and one right after the other.
inline bool HeardWhole(const std::string &pcm, size_t n) {
    const std::vector<std::string> played = Prompts(pcm);
    if (played.size() < n) {
        return false;
    }
    std::string expected;
    for (size_t i = 0; i < n; ++i) {
        const std::vector<int16_t> samples = prompts::PromptSamples(played[i]);
        expected.append(reinterpret_cast<const char *>(samples.data()),
                        samples.size() * sizeof(int16_t));
    }
    return pcm.compare(0, expected.size(), expected) == 0;
}

// The laser sensor on the robot's line and motor node (the run needs FUSE), its motor requests
// journalled; scene gives the simulator's other options (the room, the dock, faults).
inline bench::Service LdsService(const std::string &sim_lds, const std::string &journal,
                                 const std::vector<std::string> &scene) {
    std::vector<std::string> argv = {sim_lds,          "--link",    "/dev/ttyS1", "--motor",
                                     "/dev/lds_motor", "--journal", journal};
    argv.insert(argv.end(), scene.begin(), scene.end());
    return {.name = "sim_lds", .argv = argv};
}

// The robot's own devices behind the AP cases of the BIT sequences, all of them good: the LDS
// with the dock in front, a magnet passing the compass over and over, a strong access point.
// The charging case still needs the robot put on the dock while it runs.
inline void WithGoodApDevices(bench::RunSetup &setup, const std::string &sim_lds,
                              const std::string &sim_compass) {
    setup.fuse = true;
    setup.services.push_back(LdsService(sim_lds, "/run/bench/lds.journal", {"--dock", "450,10"}));
    // The sensor's queue keeps its latest samples only, and the case reads them only once it
    // is started, long after the script began: the magnet keeps passing for the whole run.
    std::vector<std::string> compass = {
        sim_compass,  "--journal", "/run/bench/compass.journal", "--dev",
        "/dev/st480", "--input",   "/dev/input/event1"};
    for (int i = 0; i < 1500; ++i) {
        compass.insert(compass.end(),
                       {"--sample", i % 2 == 0 ? "200:1000,1000,1000" : "200:1000,2500,1000"});
    }
    compass.insert(compass.end(), {"--every", "200"});
    setup.services.push_back({.name = "sim_compass", .argv = compass});
    setup.stubs["ifconfig"].output = "wlan0     Link encap:Ethernet\n";
    setup.stubs["iw"].output = "\tsignal: -41.00 dBm\n";
    setup.interfaces["wlan0"] = "02:5e:a1:b2:c3:d4";
}

} // namespace e2e
