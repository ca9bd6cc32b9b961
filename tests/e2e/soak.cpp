// A seeded random soak of the whole tool in the bench: commands, upgrades, SWD runs, consoles and
// sounds, against MCU and sensor faults, a full data partition and missing files, ended by
// signals or by a run started a moment later. Every round is made from the seed and its number
// alone, so a failure is replayed with --seed S --round N.
//
//   soak [--seed S] [--rounds N | --seconds T] [--round N] [--bound-ms B] [--motor-check]
//        [--verbose]
//
// Each round checks what must hold however a run ends: no run is killed by a later run, no
// programming run is cut short, every -t run that was not killed prints exactly one payload line
// and the command log holds one Result per payload, every record of the logs is whole, a report
// file is complete or absent, nothing is left behind (process, message queue) unless a run was
// killed. With --bound-ms, a run ended by a signal must have ended within that many ms (the
// figure is always printed). With --motor-check, rounds also run the commands that start the
// LDS motor (the dock test, the BIT sequences), and the motor must be stopped after each round.

#include "bench.h"
#include "e2e_support.h"
#include "fac_bit/command_log_lines.h"
#include "fw_image_file.h"
#include "prompts.h"
#include "support/text_lines.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char *FW_FILE = "/mnt/data/fw.bin";
constexpr const char *SOUND_FILE = "/opt/korvanel/resources/sounds/SUCCESS.wav";
constexpr const char *LOG_DIR = "/mnt/data/korvanel/kvlog";
constexpr const char *COMMAND_LOG = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";
constexpr const char *MAIN_LOG = "/mnt/data/korvanel/kvlog/mcu_probe.log";
constexpr const char *REPORT_FILE = "/mnt/data/korvanel/kvlog/FullInfo.txt";
constexpr size_t REPORT_LINES = 25;
constexpr const char *LDS_JOURNAL = "/mnt/data/lds.journal";

enum class Kind { Command, Upgrade, Swd, Console, Sound, Motor };

struct Job {
    Kind kind;
    std::vector<std::string> args;
    bool programming = false;  // -u, -X, AT+SWD%: never cut short
    bool needs_signal = false; // does not end by itself
};

const char *KindName(Kind kind) {
    switch (kind) {
    case Kind::Command:
        return "command";
    case Kind::Upgrade:
        return "upgrade";
    case Kind::Swd:
        return "swd";
    case Kind::Console:
        return "console";
    case Kind::Sound:
        return "sound";
    case Kind::Motor:
        return "motor";
    }
    return "?";
}

// With the motor check on, some rounds run the commands that start the LDS motor.
bool s_motor_check = false;

Job PickJob(std::mt19937 &random) {
    if (s_motor_check && random() % 100 < 15) {
        static const char *const motor_commands[] = {"AT#LDS_DOCK%", "AT#AUTO_BIT%", "AT#BIT%"};
        return {Kind::Motor, {"-t", motor_commands[random() % 3]}, false, true};
    }
    static const char *const commands[] = {
        "AT+BATVOL?%", "AT+OSVER?%", "AT+FULLINFO%",     "AT+RTC=?%",
        "AT+APID?%",   "AT+XYZ%",    "AT+KILL6=999999%",
    };
    const int pick = static_cast<int>(random() % 20);
    if (pick < 11) {
        return {Kind::Command, {"-t", commands[random() % std::size(commands)]}};
    }
    if (pick < 13) {
        return {Kind::Upgrade, {"-u", FW_FILE}, true};
    }
    if (pick < 14) {
        return {Kind::Swd, {"-X", FW_FILE}, true};
    }
    if (pick < 15) {
        return {Kind::Swd, {"-t", "AT+SWD%"}, true};
    }
    if (pick < 17) {
        static const char *const consoles[] = {"-g", "-l", "-r"};
        return {Kind::Console, {consoles[random() % 3]}, false, true};
    }
    return {Kind::Sound, {"-e", SOUND_FILE}};
}

struct Round {
    unsigned seed = 0;
    int number = 0;
    std::vector<Job> jobs; // one, or two overlapping
    int second_after_ms = 0;
    std::string signal; // "" none, else TERM INT HUP PIPE KILL
    int signal_target = 0;
    int signal_after_ms = 0;
    std::string mcu_fault;
    bool lds = true;
    bool full_partition = false;
    int partition_room = 0; // bytes left on the full partition
    bool missing_files = false;

    std::string Describe() const {
        std::ostringstream out;
        out << "seed " << seed << " round " << number << ":";
        for (size_t i = 0; i < jobs.size(); ++i) {
            out << " run" << i + 1 << "=" << KindName(jobs[i].kind) << e2e::Quoted(jobs[i].args);
        }
        if (jobs.size() > 1) {
            out << " second after " << second_after_ms << " ms;";
        }
        if (!signal.empty()) {
            out << " SIG" << signal << " to run" << signal_target + 1 << " after "
                << signal_after_ms << " ms;";
        }
        if (!mcu_fault.empty()) {
            out << " mcu: " << mcu_fault.substr(0, mcu_fault.size() - 1) << ";";
        }
        if (!lds) {
            out << " no LDS;";
        }
        if (full_partition) {
            out << " data partition full (" << partition_room << " bytes left);";
        }
        if (missing_files) {
            out << " files missing;";
        }
        return out.str();
    }
};

Round MakeRound(unsigned seed, int number) {
    // One generator per round, from the seed and the round alone.
    std::seed_seq seq{seed, static_cast<unsigned>(number)};
    std::mt19937 random(seq);
    Round round;
    round.seed = seed;
    round.number = number;
    round.jobs.push_back(PickJob(random));
    if (random() % 100 < 30) {
        round.jobs.push_back(PickJob(random));
        // Together within a few ms, or the second one while the first is at work.
        round.second_after_ms =
            random() % 2 == 0 ? static_cast<int>(random() % 10) : static_cast<int>(random() % 1500);
    }
    static const char *const signals[] = {"TERM", "INT", "HUP", "PIPE", "KILL"};
    // A console ends only by a signal or a later run; the last run has none after it.
    const bool last_needs_signal = round.jobs.back().needs_signal;
    if (last_needs_signal || random() % 100 < 45) {
        round.signal = signals[random() % std::size(signals)];
        round.signal_target = last_needs_signal ? static_cast<int>(round.jobs.size() - 1)
                                                : static_cast<int>(random() % round.jobs.size());
        round.signal_after_ms =
            random() % 4 == 0 ? static_cast<int>(random() % 40) : static_cast<int>(random() % 2500);
    }
    static const char *const faults[] = {"answer-delay 9000\n", "mute 13 1\n", "fw-silent\n"};
    if (random() % 100 < 30) {
        round.mcu_fault = faults[random() % std::size(faults)];
    }
    round.lds = random() % 100 >= 15;
    round.full_partition = random() % 100 < 10;
    round.partition_room = static_cast<int>(random() % 200);
    round.missing_files = random() % 100 < 10;
    return round;
}

std::string Ms(int ms) {
    char text[16];
    snprintf(text, sizeof(text), "%d.%03d", ms / 1000, ms % 1000);
    return text;
}

// The shell script of a round: each run in a subshell that notes its pid, its status and when
// it ended; the signal with the time it was sent; then what the round left.
std::string Script(const Round &round) {
    std::string s = "cd /run/bench || exit 1\n";
    if (round.full_partition) {
        // A small partition over the log directory, filled up to a few bytes.
        s += "/usr/bin/python3 -c \"import ctypes; l = ctypes.CDLL(None, use_errno=True); "
             "assert l.mount(b'tmpfs', b'" +
             std::string(LOG_DIR) +
             "', b'tmpfs', 0, b'size=64k') == 0\" || exit 1\n"
             "dd if=/dev/zero of=" +
             LOG_DIR + "/filler bs=1k count=64 2>/dev/null\n" + "truncate -s -" +
             std::to_string(round.partition_room) + " " + LOG_DIR + "/filler\n";
    }
    for (size_t i = 0; i < round.jobs.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        if (i > 0) {
            s += "sleep " + Ms(round.second_after_ms) + "\n";
        }
        s += "(mcu_probe" + e2e::Quoted(round.jobs[i].args) + " </dev/null >out" + n + " 2>err" +
             n + " & echo $! >pid" + n + "; wait $!; echo \"$? $(date +%s%N)\" >end" + n + ") &\n";
        s += "while [ ! -s pid" + n + " ]; do sleep 0.001; done\n";
    }
    if (!round.signal.empty()) {
        const std::string n = std::to_string(round.signal_target + 1);
        s += "sleep " + Ms(round.signal_after_ms) + "\n";
        s += "echo \"$(date +%s%N)\" >sent; kill -" + round.signal + " $(cat pid" + n +
             ") 2>/dev/null\n";
    }
    s += "wait\nsleep 0.2\n";
    for (size_t i = 0; i < round.jobs.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        s += "echo \"@@end" + n + " $(cat end" + n + ")\"\n";
        s += "echo @@out" + n + "; cat out" + n + "; echo @@err" + n + "; cat err" + n + "\n";
    }
    s += "[ -f sent ] && echo \"@@sent $(cat sent)\"\n";
    s += std::string("echo @@left; ") + e2e::LEFTOVERS + "\n";
    s += std::string("echo @@command; cat ") + COMMAND_LOG + " 2>/dev/null\n";
    s += std::string("echo @@main; cat ") + MAIN_LOG + " 2>/dev/null\n";
    s += std::string("echo @@report; [ -f ") + REPORT_FILE + " ] && cat " + REPORT_FILE +
         " && echo @@report_end\n";
    s += std::string("echo @@motor; cat ") + LDS_JOURNAL + " 2>/dev/null\n";
    s += "echo @@done\n";
    return s;
}

// The sections of the script's output.
std::map<std::string, std::string> Sections(const std::string &out) {
    std::map<std::string, std::string> sections;
    std::string current;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("@@", 0) == 0) {
            const size_t space = line.find(' ');
            current = line.substr(2, space == std::string::npos ? std::string::npos : space - 2);
            if (space != std::string::npos) {
                sections[current] = line.substr(space + 1);
            } else {
                sections[current];
            }
            continue;
        }
        sections[current] += line + "\n";
    }
    return sections;
}

// A record of a log: one stamp at its start and no second one glued on.
bool WholeRecord(const std::string &line) {
    if (!fac_test::HasStamp(line)) {
        return false;
    }
    for (size_t pos = 1; pos + fac_test::STAMP_LENGTH <= line.size(); ++pos) {
        if (fac_test::HasStamp(line.substr(pos, fac_test::STAMP_LENGTH))) {
            return false;
        }
    }
    return true;
}

struct Figures {
    int rounds = 0;
    int runs = 0;
    std::map<std::string, int> kinds;
    int mcu_faults = 0;
    int lds_missing = 0;
    int full_partitions = 0;
    int missing_files = 0;
    std::map<std::string, int> signals;
    int pairs = 0;
    int refused_busy = 0;
    int stopped_payloads = 0;
    int signalled_runs = 0;
    long max_end_ms = 0;
    std::vector<long> end_ms;
    std::map<std::string, int> failures; // kind -> how often
    int failed_rounds = 0;
};

struct Check {
    std::vector<std::string> failures;
    void Fail(const std::string &what) { failures.push_back(what); }
};

Check Judge(const Round &round, const bench::Result &r, Figures &figures, int bound_ms) {
    Check check;
    if (!r.ok() || r.timed_out) {
        check.Fail("bench: " + r.error);
        return check;
    }
    auto sections = Sections(r.out);
    if (sections.count("done") == 0) {
        check.Fail("the round's script did not finish: " + r.err);
        return check;
    }
    const bool killed_by_us = round.signal == "KILL";
    int payloads = 0;
    for (size_t i = 0; i < round.jobs.size(); ++i) {
        const Job &job = round.jobs[i];
        const std::string n = std::to_string(i + 1);
        const bool signalled = !round.signal.empty() && round.signal_target == static_cast<int>(i);
        int status = -1;
        long long ended_ns = 0;
        sscanf(sections["end" + n].c_str(), "%d %lld", &status, &ended_ns);
        const std::string &out = sections["out" + n];
        const std::string &err = sections["err" + n];
        const bool busy = err.find("try again later") != std::string::npos;
        figures.refused_busy += busy ? 1 : 0;
        const std::string who = "run" + n + " (" + KindName(job.kind) + ")";
        // 255 is a refusal (busy); 129 to 191 an ending by a signal's default action.
        const bool by_signal = status > 128 && status < 192;
        if (status == 128 + 9 && !(signalled && killed_by_us)) {
            check.Fail(who + " was killed by SIGKILL from a later run");
        } else if (by_signal && !(signalled && killed_by_us)) {
            check.Fail(who + " died by signal " + std::to_string(status - 128) +
                       " instead of ending in order");
        }
        // A programming run ended by a signal was cut short (caught above); one that answers
        // answers once, also when it is refused.
        const bool answers = job.args.front() == "-t" || (job.args.front() == "-X" && !busy);
        if (answers && !(signalled && killed_by_us)) {
            auto lines = test_support::Lines(out);
            // The dock test and the BIT sequences write their trace before the payload line.
            if (job.kind == Kind::Motor && !lines.empty()) {
                lines.erase(lines.begin(), lines.end() - 1);
            }
            if (lines.size() != 1) {
                check.Fail(who + " printed " + std::to_string(lines.size()) +
                           " payload lines: " + out);
            }
            // Only -t runs have the command log.
            payloads += job.args.front() == "-t" ? static_cast<int>(lines.size()) : 0;
            figures.stopped_payloads += out == "fail,stopped;\n" ? 1 : 0;
        }
        if (signalled && !killed_by_us && sections.count("sent") != 0 && ended_ns > 0) {
            const long long sent_ns = std::atoll(sections["sent"].c_str());
            const long ms = static_cast<long>((ended_ns - sent_ns) / 1000000);
            if (ms >= 0) {
                ++figures.signalled_runs;
                figures.end_ms.push_back(ms);
                figures.max_end_ms = std::max(figures.max_end_ms, ms);
                if (bound_ms > 0 && ms > bound_ms) {
                    check.Fail(who + " ended " + std::to_string(ms) + " ms after SIG" +
                               round.signal);
                }
            }
        }
    }
    // Records whole or absent, one Result per payload printed.
    int results = 0;
    for (const char *log : {"command", "main"}) {
        for (const std::string &line : test_support::Lines(sections[log])) {
            if (!WholeRecord(line)) {
                check.Fail(std::string("torn record in the ") + log + " log: " + line);
            }
            results +=
                std::string(log) == "command" && line.find("Result |") != std::string::npos ? 1 : 0;
        }
    }
    if (!killed_by_us && !round.full_partition && results != payloads) {
        check.Fail(std::to_string(results) + " Result records for " + std::to_string(payloads) +
                   " payload lines");
    }
    const auto command_runs =
        std::count_if(round.jobs.begin(), round.jobs.end(),
                      [](const Job &job) { return job.args.front() == "-t"; });
    if (results > command_runs) {
        check.Fail(std::to_string(results) + " Result records for " + std::to_string(command_runs) +
                   " -t runs");
    }
    if (!killed_by_us && results > payloads) {
        check.Fail(std::to_string(results) + " Result records for " + std::to_string(payloads) +
                   " payload lines");
    }
    if (sections.count("report") != 0 && sections.count("report_end") != 0) {
        const auto lines = test_support::Lines(sections["report"]);
        if (lines.size() != REPORT_LINES) {
            check.Fail("partial report: " + std::to_string(lines.size()) + " lines");
        }
    }
    // Whoever started the motor stopped it: the last start or stop the motor saw is a stop.
    if (s_motor_check && !killed_by_us) {
        std::string last;
        for (const std::string &line : test_support::Lines(sections["motor"])) {
            if (line.find("ioctl START") != std::string::npos ||
                line.find("ioctl STOP") != std::string::npos) {
                last = line;
            }
        }
        if (last.find("START") != std::string::npos) {
            check.Fail("the LDS motor was left turning");
        }
    }
    if (!killed_by_us && sections["left"] != "left=0\nqueues=0\n") {
        check.Fail("left behind: " + sections["left"]);
    }
    return check;
}

bench::RunSetup Setup(const Round &round, const std::string &image, const std::string &wav) {
    bench::RunSetup setup;
    setup.mcu = true;
    setup.mcu_state = round.mcu_fault;
    setup.timeout = 60s;
    setup.env["ALSA_CONFIG_PATH"] = MP_ALSA_CONFIG;
    setup.env["MP_SND_CAPTURE"] = "/mnt/data/speaker.raw";
    setup.path = {bench::TargetPath(SWD_SIM_TOOL_DIR)};
    setup.env["MP_SWD_SIM_CHIP"] = "stm32";
    if (!round.missing_files) {
        setup.files[SOUND_FILE] = bench::File(wav);
        setup.files[FW_FILE] = bench::File(image);
        setup.files["/opt/korvanel/buildnumber"] = bench::File("2.4.1_0042 release\n");
    } else {
        setup.hwinfo = std::nullopt;
    }
    if (round.lds && s_motor_check) {
        setup.fuse = true;
        setup.services.push_back(
            {.name = "sim_lds",
             .argv = {SIM_LDS, "--link", "/dev/ttyS1", "--motor", "/dev/lds_motor", "--journal",
                      LDS_JOURNAL, "--dock", "450,10"}});
    } else if (round.lds) {
        setup.services.push_back({.name = "sim_lds", .argv = {SIM_LDS, "--link", "/dev/ttyS1"}});
    }
    setup.interfaces["wlan0"] = "02:00:00:00:00:01";
    setup.argv = {"sh", "-c", Script(round)};
    return setup;
}

void Count(const Round &round, Figures &figures) {
    ++figures.rounds;
    figures.runs += static_cast<int>(round.jobs.size());
    for (const Job &job : round.jobs) {
        ++figures.kinds[KindName(job.kind)];
    }
    figures.pairs += round.jobs.size() > 1 ? 1 : 0;
    figures.mcu_faults += round.mcu_fault.empty() ? 0 : 1;
    figures.lds_missing += round.lds ? 0 : 1;
    figures.full_partitions += round.full_partition ? 1 : 0;
    figures.missing_files += round.missing_files ? 1 : 0;
    if (!round.signal.empty()) {
        ++figures.signals[round.signal];
    }
}

void PrintFigures(const Figures &f, unsigned seed, double seconds) {
    printf("\nseed %u: %d rounds, %d runs in %.0f s\n", seed, f.rounds, f.runs, seconds);
    for (const auto &[kind, count] : f.kinds) {
        printf("  %-8s %d\n", kind.c_str(), count);
    }
    printf("  overlapping pairs %d; MCU faults %d; no LDS %d; full partition %d; files missing "
           "%d\n",
           f.pairs, f.mcu_faults, f.lds_missing, f.full_partitions, f.missing_files);
    printf("  signals:");
    for (const auto &[sig, count] : f.signals) {
        printf(" %s %d", sig.c_str(), count);
    }
    std::vector<long> ends = f.end_ms;
    std::sort(ends.begin(), ends.end());
    const long median = ends.empty() ? 0 : ends[ends.size() / 2];
    printf("\n  refused busy %d; fail,stopped; payloads %d\n", f.refused_busy, f.stopped_payloads);
    printf("  signalled runs %d: ended after median %ld ms, worst %ld ms\n", f.signalled_runs,
           median, f.max_end_ms);
    printf("  failed rounds %d\n", f.failed_rounds);
    for (const auto &[what, count] : f.failures) {
        printf("    %d x %s\n", count, what.c_str());
    }
}

// The kind of a failure, for the figures: its text with numbers as N and without what follows
// a colon.
std::string FailureKind(const std::string &text) {
    std::string kind = text.substr(0, text.find(':'));
    for (char &c : kind) {
        c = isdigit(static_cast<unsigned char>(c)) ? 'N' : c;
    }
    return kind;
}

} // namespace

int main(int argc, char **argv) {
    unsigned seed = std::random_device{}();
    int rounds = 0;
    int seconds = 0;
    int only_round = -1;
    int bound_ms = 0;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : "0";
        if (arg == "--seed") {
            seed = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
            ++i;
        } else if (arg == "--rounds") {
            rounds = std::atoi(value);
            ++i;
        } else if (arg == "--seconds") {
            seconds = std::atoi(value);
            ++i;
        } else if (arg == "--round") {
            only_round = std::atoi(value);
            ++i;
        } else if (arg == "--bound-ms") {
            bound_ms = std::atoi(value);
            ++i;
        } else if (arg == "--motor-check") {
            s_motor_check = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            fprintf(stderr,
                    "usage: %s [--seed S] [--rounds N | --seconds T] [--round N] "
                    "[--bound-ms B] [--motor-check] [--verbose]\n",
                    argv[0]);
            return 2;
        }
    }
    if (rounds == 0 && seconds == 0 && only_round < 0) {
        rounds = 20;
    }
    const std::string image = e2e::MakeFirmwareImage(3, 0, 14, 16384);
    const std::string wav = prompts::MakeWav(prompts::PromptSamples("SUCCESS.wav"),
                                             prompts::PROMPT_RATE, prompts::PROMPT_CHANNELS);
    Figures figures;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (int number = only_round >= 0 ? only_round : 0;; ++number) {
        if (only_round >= 0 && number != only_round) {
            break;
        }
        if (only_round < 0 && rounds > 0 && number >= rounds) {
            break;
        }
        if (only_round < 0 && seconds > 0 && elapsed() >= seconds) {
            break;
        }
        const Round round = MakeRound(seed, number);
        Count(round, figures);
        const bench::Result r = bench::Run(Setup(round, image, wav));
        const Check check = Judge(round, r, figures, bound_ms);
        if (verbose || !check.failures.empty()) {
            printf("%s %s\n", check.failures.empty() ? "ok  " : "FAIL", round.Describe().c_str());
        }
        for (const std::string &failure : check.failures) {
            printf("       %s\n", failure.c_str());
            ++figures.failures[FailureKind(failure)];
        }
        if (!check.failures.empty()) {
            ++figures.failed_rounds;
            printf("       replay: %s --seed %u --round %d --verbose\n", argv[0], seed, number);
            if (verbose) {
                printf("%s\n", r.out.c_str());
            } else {
                // Enough of the runs' own account to see who signalled whom, and when.
                for (const std::string &line : test_support::Lines(Sections(r.out)["main"])) {
                    if (line.find("sent signal") != std::string::npos ||
                        line.find("exit_print") != std::string::npos ||
                        line.find("version: ") != std::string::npos) {
                        printf("         %s\n", line.c_str());
                    }
                }
            }
        }
        fflush(stdout);
    }
    PrintFigures(figures, seed, elapsed());
    return figures.failed_rounds == 0 ? 0 : 1;
}
