#include "thread/ThreadAudio.h"

#include "common_api/ApiKey.h"
#include "common_api/ApiLog.h"
#include "common_api/ApiProcess.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "prompts.h"
#include "support/pty_session.h"
#include "support/test_support.h"
#include "support/text_lines.h"
#include "thread/ThreadRead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using test_support::Lines;
using test_support::ReadFile;
using test_support::RunInChild;
using test_support::TempDir;
using test_support::WriteFile;
using Samples = std::vector<int16_t>;

constexpr size_t UNIT_FRAMES = 128;
constexpr const char *PROMPT_DIR = "/opt/korvanel/resources/sounds";
// Asynchronous events get this long; they normally take milliseconds.
constexpr auto EVENT_TIMEOUT = std::chrono::seconds(20);

int StatusCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs fn in a child with its own mount, PID and IPC namespaces (its own /proc), so queues,
// processes and mounts of the test are its alone and nothing outside can be signalled. fn runs
// as a subreaper below the namespace's init, so processes that detach from it stay its
// children. Failures are printed by the child and make the test fail.
void ExpectIsolated(const std::function<void()> &fn) {
    int status = RunInChild([&] {
        if (!test_support::EnterPrivateMountNamespace() ||
            unshare(CLONE_NEWPID | CLONE_NEWIPC) != 0) {
            perror("namespaces");
            return 90;
        }
        pid_t init = fork();
        if (init == 0) {
            prctl(PR_SET_NAME, "sound_ns_init", 0, 0, 0);
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                perror("mount /proc");
                _exit(91);
            }
            pid_t worker = fork();
            if (worker == 0) {
                prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
                fn();
                fflush(stdout);
                _exit(::testing::Test::HasFailure() ? 1 : 0);
            }
            int worker_status = 0;
            while (waitpid(worker, &worker_status, 0) < 0) {
                if (errno != EINTR) {
                    _exit(92);
                }
            }
            _exit(StatusCode(worker_status));
        }
        int init_status = 0;
        if (init < 0 || waitpid(init, &init_status, 0) != init) {
            return 93;
        }
        return StatusCode(init_status);
    });
    EXPECT_EQ(status, 0) << "see the failures printed above (128 + n: ended by signal n)";
}

bool WaitUntil(const std::function<bool()> &done) {
    auto deadline = std::chrono::steady_clock::now() + EVENT_TIMEOUT;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(2000);
    }
    return true;
}

// Distinct values at every position, so a sample from the wrong place never matches.
Samples Ramp(size_t count, int seed) {
    Samples s(count);
    for (size_t i = 0; i < count; ++i) {
        s[i] = static_cast<int16_t>((static_cast<int>(i) * 7 + seed * 131) % 60000 - 30000);
    }
    return s;
}

std::string U16(uint16_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

std::string U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v & 0xffff)) + U16(static_cast<uint16_t>(v >> 16));
}

std::string Chunk(const std::string &id, const std::string &body) {
    return id + U32(static_cast<uint32_t>(body.size())) + body;
}

std::string Fmt(unsigned rate, unsigned channels, const std::string &extra = "") {
    return Chunk("fmt ", U16(1) + U16(static_cast<uint16_t>(channels)) + U32(rate) +
                             U32(rate * channels * 2) + U16(static_cast<uint16_t>(channels * 2)) +
                             U16(16) + extra);
}

std::string Data(const Samples &samples) {
    std::string body;
    for (int16_t s : samples) {
        body += U16(static_cast<uint16_t>(s));
    }
    return Chunk("data", body);
}

std::string Riff(const std::string &chunks) {
    return "RIFF" + U32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

std::vector<std::string> LinesStartingWith(const std::string &text, const std::string &prefix) {
    std::vector<std::string> found;
    for (const std::string &line : Lines(text)) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

std::string LastLine(const std::string &text) {
    std::vector<std::string> lines = Lines(text);
    return lines.empty() ? std::string() : lines.back();
}

// The event of a journal line of the card: its first word.
std::string Event(const std::string &line) {
    return line.substr(0, line.find(' '));
}

// A field of a journal line of the card ("heard" in "stop heard=12 dropped=0 t=5"), or -1.
long Field(const std::string &line, const std::string &name) {
    const size_t at = line.find(" " + name + "=");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + name.size() + 2));
}

int OpenDescriptors() {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Message queues of the IPC namespace and the messages waiting in them.
struct QueueCensus {
    int queues = 0;
    int messages = 0;
};

QueueCensus Queues() {
    QueueCensus census;
    std::vector<std::string> lines = Lines(ReadFile("/proc/sysvipc/msg"));
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        long key = 0, id = 0, perms = 0, cbytes = 0, qnum = 0;
        if (fields >> key >> id >> perms >> cbytes >> qnum) {
            ++census.queues;
            census.messages += static_cast<int>(qnum);
        }
    }
    return census;
}

// The bench's sound card for one test: capture (what was heard), journal and hold files in a
// scratch folder, selected through the environment the sound configuration reads.
class SoundCard {
  public:
    SoundCard()
        : capture_(dir_.file("capture.raw")), journal_(dir_.file("journal")),
          hold_(dir_.file("hold")) {
        setenv("ALSA_CONFIG_PATH", MP_ALSA_CONFIG, 1);
        setenv("MP_SND_CAPTURE", capture_.c_str(), 1);
        setenv("MP_SND_JOURNAL", journal_.c_str(), 1);
        setenv("MP_SND_HOLD", hold_.c_str(), 1);
        unsetenv("MP_SND_UNDERRUN_AT");
        unsetenv("MP_SND_ELEMENT");
    }

    std::string Wav(const std::string &name, const std::string &image) const {
        WriteFile(dir_.file(name), image);
        return dir_.file(name);
    }
    const TempDir &dir() const { return dir_; }

    size_t CapturedFrames() const {
        struct stat st = {};
        return stat(capture_.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) / 2 : 0;
    }
    // Captured samples from sample index from on (all channels interleaved).
    Samples CapturedSince(size_t from) const {
        std::string raw = ReadFile(capture_);
        Samples s;
        for (size_t i = from * 2; i + 1 < raw.size(); i += 2) {
            s.push_back(static_cast<int16_t>(static_cast<uint8_t>(raw[i]) |
                                             static_cast<uint8_t>(raw[i + 1]) << 8));
        }
        return s;
    }
    std::string Journal() const { return ReadFile(journal_); }
    // Lines of the card's journal whose event is event.
    std::vector<std::string> Events(const std::string &event) const {
        std::vector<std::string> found;
        for (const std::string &line : Lines(Journal())) {
            if (Event(line) == event) {
                found.push_back(line);
            }
        }
        return found;
    }
    // Stops the card's clock: nothing more is heard, a writer blocks once the buffer is full.
    void Hold() const { WriteFile(hold_, ""); }
    void Release() const { unlink(hold_.c_str()); }

  private:
    TempDir dir_;
    std::string capture_;
    std::string journal_;
    std::string hold_;
};

// A caller that posts a sound and waits for it in a thread of its own.
class WaitingCaller {
  public:
    explicit WaitingCaller(const std::string &file)
        : thread_([this, file] {
              tid_.store(gettid());
              result_.store(play_wav(file.c_str(), 80, SPEAKER_PLAY_WAIT_PLAY_OVER));
              done_.store(true);
          }) {}
    ~WaitingCaller() {
        if (thread_.joinable()) {
            thread_.detach(); // never answered; the test process ends with it
        }
    }
    WaitingCaller(const WaitingCaller &) = delete;
    WaitingCaller &operator=(const WaitingCaller &) = delete;

    // Whether the caller sleeps in the queue receive for its answer. Answers go to the callers
    // in the order they went to sleep there, not to the one they were meant for.
    bool Asleep() const {
        const pid_t tid = tid_.load();
        return tid != 0 &&
               ReadFile("/proc/self/task/" + std::to_string(tid) + "/wchan") == "do_msgrcv";
    }

    // The player's answer, or none when it never came.
    std::optional<int> Result() {
        if (!WaitUntil([this] { return done_.load(); })) {
            return std::nullopt;
        }
        thread_.join();
        return result_.load();
    }

  private:
    std::atomic<int> result_{0};
    std::atomic<bool> done_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

// Standard output of the process goes to a file while the object lives: the player prints its
// Result payloads there. When the test has failed, the file is shown on the real output
// afterwards, so that the failure messages written meanwhile are not lost.
class StdoutCapture {
  public:
    explicit StdoutCapture(const std::string &path) : path_(path) {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        if (::testing::Test::HasFailure()) {
            fputs(ReadFile(path_).c_str(), stdout);
        }
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string Text() const {
        fflush(stdout);
        return ReadFile(path_);
    }

  private:
    std::string path_;
    int saved_ = -1;
};

void StartPlayer() {
    init_kv_pthread();
    ASSERT_EQ(kv_pthread_create(&stPidItem_Audio), 0);
}

void StopPlayer() {
    EXPECT_EQ(kv_pthread_cancel(&stPidItem_Audio), 0);
}

// A file log at every level, plain lines.
LOG *OpenLog(const std::string &path) {
    LOG *log = CreateLogHandle();
    EXPECT_NE(log, nullptr);
    if (log != nullptr) {
        SetLogOutput(log, LOG_OUTPUT_FILE, path.c_str());
        SetLogStyles(log, LOG_STYLE_FORMAT, nullptr);
        SetLogLevel(log, LOG_LVL_DEBUG);
    }
    return log;
}

Samples Concat(const std::vector<Samples> &parts) {
    Samples all;
    for (const Samples &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

Samples Slice(const Samples &s, size_t from, size_t to) {
    return Samples(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(to));
}

TEST(SoundPlayer, PlaysTheSamplesOfTheDataChunkToTheEnd) {
    ExpectIsolated([] {
        SoundCard card;
        const Samples stereo = Ramp(2 * 1000 + 2 * 37, 1); // not a whole number of units
        const Samples mono = Ramp(900, 2);
        struct Case {
            const char *name;
            std::string image;
            Samples expected;
        };
        const std::vector<Case> cases = {
            {"plain", Riff(Fmt(44100, 2) + Data(stereo)), stereo},
            {"list chunk before data",
             Riff(Fmt(44100, 2) + Chunk("LIST", "INFOISFT" + U32(6) + "bench.") + Data(stereo)),
             stereo},
            {"list chunk before fmt", Riff(Chunk("LIST", "INFO") + Fmt(16000, 1) + Data(mono)),
             mono},
            {"long fmt chunk", Riff(Fmt(16000, 1, U16(0) + "xy") + Data(mono)), mono},
            {"bytes after data", Riff(Fmt(16000, 1) + Data(mono) + Chunk("JUNK", "zz")), mono},
        };
        StartPlayer();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const size_t before = card.CapturedFrames();
            EXPECT_EQ(
                play_wav(card.Wav("case.wav", c.image).c_str(), 80, SPEAKER_PLAY_WAIT_PLAY_OVER),
                0);
            EXPECT_EQ(card.CapturedSince(before), c.expected);
        }
        StopPlayer();
    });
}

TEST(SoundPlayer, RefusesFilesWithoutPlayableSamples) {
    ExpectIsolated([] {
        SoundCard card;
        const std::string log_path = card.dir().file("main.log");
        g_LogMcuProbe.store(OpenLog(log_path));
        struct Case {
            const char *name;
            std::optional<std::string> image; // none: no file at all
            const char *logged;               // null: nothing in particular
        };
        const std::vector<Case> cases = {
            {"missing file", std::nullopt, "cannot open"},
            {"no data chunk", Riff(Fmt(16000, 1) + Chunk("LIST", "INFO")), nullptr},
            // Neither the last file's format nor an unconfigured device is played with.
            {"no fmt chunk", Riff(Data(Ramp(200, 5))), "no usable format"},
            {"rate 0", Riff(Fmt(0, 1) + Data(Ramp(200, 6))), "no usable format"},
            {"cut in a chunk header", Riff(Fmt(16000, 1) + "da"), "cannot read chunk id"},
            {"empty file", "", "cannot read riff header"},
            {"17 channels", Riff(Fmt(16000, 17) + Data(Ramp(17 * 256, 3))),
             "need buffer size > 4096\n"},
        };
        StartPlayer();
        // The device stays open from the first sound on.
        const std::string good = card.Wav("good.wav", Riff(Fmt(16000, 1) + Data(Ramp(200, 3))));
        ASSERT_EQ(play_wav(good.c_str(), 80, SPEAKER_PLAY_WAIT_PLAY_OVER), 0);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string path = card.dir().file("refused.wav");
            unlink(path.c_str());
            if (c.image) {
                card.Wav("refused.wav", *c.image);
            }
            const int descriptors = OpenDescriptors();
            const size_t before = card.CapturedFrames();
            EXPECT_EQ(play_wav(path.c_str(), 80, SPEAKER_PLAY_WAIT_PLAY_OVER), -1);
            EXPECT_EQ(OpenDescriptors(), descriptors);
            EXPECT_EQ(card.CapturedFrames(), before);
            if (c.logged != nullptr) {
                EXPECT_NE(ReadFile(log_path).find(c.logged), std::string::npos);
            }
        }
        // The 17-channel file did configure the device: only the transfer unit is refused.
        EXPECT_NE(card.Journal().find("channels=17"), std::string::npos);
        StopPlayer();
        DestroyLogHandle(g_LogMcuProbe.exchange(nullptr));
    });
}

TEST(SoundPlayer, ReconfiguresTheDeviceOnlyWhenTheFormatChangesAndEverySoundIsHeardWhole) {
    ExpectIsolated([] {
        SoundCard card;
        // Longer than the device's buffer, so the card is still playing when the last unit has
        // been written.
        const Samples stereo_samples = Ramp(2 * 6000, 4);
        const Samples mono_samples = Ramp(3000, 5);
        const std::string stereo =
            card.Wav("stereo.wav", Riff(Fmt(44100, 2) + Data(stereo_samples)));
        const std::string mono = card.Wav("mono.wav", Riff(Fmt(16000, 1) + Data(mono_samples)));
        StartPlayer();
        // A new format right after a played sound: the card refuses a set-up on a stream that
        // still runs or ran dry.
        for (const std::string &file : {stereo, mono, mono, stereo, stereo}) {
            SCOPED_TRACE(file);
            const size_t before = card.CapturedFrames();
            EXPECT_EQ(play_wav(file.c_str(), 80, SPEAKER_PLAY_WAIT_PLAY_OVER), 0);
            // "Played" is answered once the last frame was heard.
            EXPECT_EQ(card.CapturedSince(before), file == stereo ? stereo_samples : mono_samples);
        }
        StopPlayer();
        const std::string journal = card.Journal();
        // Period and buffer are set, not left to the card: one unit, at most about 100 ms.
        const std::vector<std::string> setups = LinesStartingWith(journal, "hw_params");
        ASSERT_EQ(setups.size(), 3u) << journal;
        EXPECT_NE(setups[0].find("format=S16_LE rate=44100 channels=2 period=128 buffer=4352"),
                  std::string::npos)
            << journal;
        EXPECT_NE(setups[1].find("format=S16_LE rate=16000 channels=1 period=128 buffer=1536"),
                  std::string::npos)
            << journal;
        EXPECT_NE(setups[2].find("format=S16_LE rate=44100 channels=2"), std::string::npos);
        // Opened by the first sound, closed by the end hook; nothing was ever left unheard.
        EXPECT_EQ(card.Events("open").size(), 1u);
        EXPECT_EQ(Event(LastLine(journal)), "close");
        for (const std::string &stop : card.Events("stop")) {
            EXPECT_EQ(Field(stop, "dropped"), 0) << journal;
        }
    });
}

TEST(SoundPlayer, UnderrunRestartsTheDeviceAndWritesTheUnitThatHitItAgain) {
    ExpectIsolated([] {
        SoundCard card;
        setenv("MP_SND_UNDERRUN_AT", std::to_string(2 * UNIT_FRAMES).c_str(), 1);
        const Samples samples = Ramp(6 * UNIT_FRAMES, 6);
        const std::string file = card.Wav("mono.wav", Riff(Fmt(16000, 1) + Data(samples)));
        StartPlayer();
        EXPECT_EQ(play_wav(file.c_str(), 70, SPEAKER_PLAY_WAIT_PLAY_OVER), 0);
        StopPlayer();
        EXPECT_EQ(card.CapturedSince(0), samples);
        // After the underrun the device is prepared and its volume set (70 % of 255) again.
        const std::string journal = card.Journal();
        std::vector<std::string> events;
        for (const std::string &line : Lines(journal)) {
            events.push_back(line.rfind("mixer open", 0) == 0 ? "mixer open" : Event(line));
        }
        auto underrun = std::find(events.begin(), events.end(), "underrun");
        ASSERT_NE(underrun, events.end()) << journal;
        EXPECT_EQ(Field(card.Events("underrun").front(), "heard"), 2 * UNIT_FRAMES);
        const std::vector<std::string> after(underrun + 1, events.end());
        ASSERT_GE(after.size(), 2u) << journal;
        EXPECT_EQ(after.front(), "prepare");
        EXPECT_EQ(std::count(after.begin(), after.end(), "prepare"), 1);
        EXPECT_EQ(std::count(after.begin(), after.end(), "mixer open"), 1) << journal;
        EXPECT_EQ(LinesStartingWith(journal, "volume ").back(),
                  "volume speaker volume control=178,178");
    });
}

// The most of a sound cut short that is still heard: the unit being written and the device's
// buffer (at most 100 ms; 1536 frames at 16 kHz).
constexpr size_t CUT_SHORT_MAX_FRAMES = UNIT_FRAMES + 1536;

TEST(SoundPlayer, NewestRequestWinsAndEveryWaitingCallerIsAnswered) {
    ExpectIsolated([] {
        SoundCard card;
        const Samples first = Ramp(40 * UNIT_FRAMES, 7);
        const Samples skipped = Ramp(4 * UNIT_FRAMES, 8);
        const Samples newest = Ramp(5 * UNIT_FRAMES + 3, 9);
        const std::string first_file = card.Wav("first.wav", Riff(Fmt(16000, 1) + Data(first)));
        const std::string skipped_file =
            card.Wav("skipped.wav", Riff(Fmt(16000, 1) + Data(skipped)));
        const std::string newest_file = card.Wav("newest.wav", Riff(Fmt(16000, 1) + Data(newest)));
        StartPlayer();
        card.Hold();
        WaitingCaller first_caller(first_file);
        // The card's clock stands still: the player fills the buffer and waits in a write.
        ASSERT_TRUE(WaitUntil([&] { return !card.Events("start").empty(); }));
        ASSERT_TRUE(WaitUntil([&] { return first_caller.Asleep(); }));
        WaitingCaller skipped_caller(skipped_file);
        ASSERT_TRUE(WaitUntil([&] { return Queues().messages == 1 && skipped_caller.Asleep(); }));
        EXPECT_EQ(play_wav(newest_file.c_str(), 80, SPEAKER_PLAY_NORMAL), 0);
        card.Release();
        EXPECT_EQ(first_caller.Result(), 0);    // cut short
        EXPECT_EQ(skipped_caller.Result(), -1); // never played
        // The first sound falls silent within a unit and the buffer; the newest is heard whole.
        ASSERT_TRUE(WaitUntil([&] { return card.Events("stop").size() >= 2; })) << card.Journal();
        StopPlayer();
        const Samples heard = card.CapturedSince(0);
        ASSERT_GE(heard.size(), newest.size());
        const size_t first_heard = heard.size() - newest.size();
        EXPECT_LE(first_heard, CUT_SHORT_MAX_FRAMES);
        EXPECT_EQ(heard, Concat({Slice(first, 0, first_heard), newest}));
        // Dropped, not played out: the stop that ended it left frames unheard.
        EXPECT_GT(Field(card.Events("stop").front(), "dropped"), 0) << card.Journal();
    });
}

TEST(SoundPlayer, EndOfTheRunSilencesASoundWithinOneUnitAndTheBufferAndReleasesEverything) {
    ExpectIsolated([] {
        SoundCard card;
        const Samples samples = Ramp(40 * UNIT_FRAMES, 10);
        const std::string file = card.Wav("long.wav", Riff(Fmt(16000, 1) + Data(samples)));
        StartPlayer();
        const int descriptors = OpenDescriptors();
        ASSERT_EQ(Queues().queues, 1);
        card.Hold();
        EXPECT_EQ(play_wav(file.c_str(), 80, SPEAKER_PLAY_NORMAL), 0);
        ASSERT_TRUE(WaitUntil([&] { return !card.Events("start").empty(); }));
        // As the exit sequence does: the end flag, then the cancel, which reaches the player
        // while the card holds it inside a write.
        g_exit_process.store(1);
        pthread_cancel(stPidItem_Audio.pid.load());
        card.Release();
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            StopPlayer();
            stopped.store(true);
        });
        if (!WaitUntil([&] { return stopped.load(); })) {
            ADD_FAILURE() << "the player cannot be joined: cancelled inside the sound library?";
            fflush(stdout);
            _exit(1);
        }
        stopper.join();
        const Samples heard = card.CapturedSince(0);
        EXPECT_LE(heard.size(), CUT_SHORT_MAX_FRAMES);
        EXPECT_EQ(heard, Slice(samples, 0, heard.size()));
        EXPECT_EQ(Event(LastLine(card.Journal())), "close");
        EXPECT_EQ(Queues().queues, 0);
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_EQ(stPidItem_Audio.pid.load(), pthread_t{});
    });
}

TEST(SoundPlayer, RefusesRequestsItCannotTakeAndReportsThemInBuiltInTestMode) {
    ExpectIsolated([] {
        SoundCard card;
        const std::string command_log = card.dir().file("command.txt");
        g_LogCommand.store(OpenLog(command_log));
        StdoutCapture out(card.dir().file("stdout"));

        const Samples samples = Ramp(300, 11);
        const std::string image = Riff(Fmt(16000, 1) + Data(samples));
        // Names of exactly 127 and 128 characters in the scratch folder.
        const std::string folder = card.dir().path() + "/";
        const std::string name127 = folder + std::string(127 - folder.size() - 4, 'a') + ".wav";
        const std::string name128 = folder + std::string(128 - folder.size() - 4, 'a') + ".wav";
        WriteFile(name127, image);
        WriteFile(name128, image);

        // Before the player runs there is no queue to post to.
        EXPECT_EQ(play_wav(name127.c_str(), 80, SPEAKER_PLAY_NORMAL), -1);
        EXPECT_EQ(play_wav(name127.c_str(), 80, SPEAKER_PLAY_BACKGROUND_PROCESS), -1);
        StartPlayer();
        EXPECT_EQ(play_wav(name127.c_str(), 80, SPEAKER_PLAY_WAIT_PLAY_OVER), 0);
        EXPECT_EQ(card.CapturedSince(0), samples);
        struct Case {
            const char *name;
            std::string file;
            PlayType_e type;
        };
        const std::vector<Case> cases = {
            {"128 characters", name128, SPEAKER_PLAY_WAIT_PLAY_OVER},
            {"128 characters, built-in test", name128, SPEAKER_PLAY_BACKGROUND_PROCESS},
            {"empty", "", SPEAKER_PLAY_NORMAL},
            {"empty, built-in test", "", SPEAKER_PLAY_BACKGROUND_PROCESS},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(play_wav(c.file.c_str(), 80, c.type), -1);
        }
        EXPECT_EQ(play_wav(nullptr, 80, SPEAKER_PLAY_NORMAL), -1);
        g_eSysMode_AP.store(SYS_MODE_SHUTDOWN);
        EXPECT_EQ(play_wav(name127.c_str(), 80, SPEAKER_PLAY_WAIT_PLAY_OVER), -1);
        g_eSysMode_AP.store(SYS_MODE_NORMAL);
        EXPECT_EQ(Queues().messages, 0);
        EXPECT_EQ(card.CapturedFrames(), samples.size());
        StopPlayer();

        EXPECT_EQ(out.Text(), "fail,ERR_INIT;\nfail,ERR_PARA;\nfail,ERR_PARA;\n");
        EXPECT_EQ(ReadFile(command_log), "Result |\tfail,ERR_INIT;\nResult |\tfail,ERR_PARA;\n"
                                         "Result |\tfail,ERR_PARA;\n");
        DestroyLogHandle(g_LogCommand.exchange(nullptr));
    });
}

TEST(SoundPlayer, BuiltInTestFailuresAreReportedAndEndTheRun) {
    struct Case {
        const char *name;
        std::optional<std::string> image; // none: no file at all
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "fail,ERR_OPEN"},
        {"no channels", Riff(Fmt(16000, 0) + Data(Ramp(256, 13))), "fail,ERR_INIT"},
        {"no fmt chunk", Riff(Data(Ramp(256, 15))), "fail,ERR_INIT"},
        {"no data chunk", Riff(Fmt(16000, 1) + Chunk("LIST", "INFO")), "fail,ERR_OPEN"},
        {"17 channels", Riff(Fmt(16000, 17) + Data(Ramp(17 * 256, 14))), "fail,ERR_OVERSIZE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectIsolated([&] {
            SoundCard card;
            const std::string command_log = card.dir().file("command.txt");
            g_LogCommand.store(OpenLog(command_log));
            const std::string path = card.dir().file("bit.wav");
            if (c.image) {
                card.Wav("bit.wav", *c.image);
            }
            StdoutCapture out(card.dir().file("stdout"));
            StartPlayer();
            // Returns once the player has ended the run.
            EXPECT_EQ(play_wav(path.c_str(), 100, SPEAKER_PLAY_BACKGROUND_PROCESS), 0);
            EXPECT_EQ(g_exit_process.load(), 1);
            StopPlayer();
            EXPECT_EQ(out.Text(), c.payload + "\n");
            EXPECT_EQ(ReadFile(command_log), "Result |\t" + c.payload + "\n");
            EXPECT_EQ(card.CapturedFrames(), 0u);
            DestroyLogHandle(g_LogCommand.exchange(nullptr));
        });
    }
}

TEST(SoundVolume, SetsAPercentOfTheElementMaximumOnEveryChannel) {
    ExpectIsolated([] {
        SoundCard card;
        struct Case {
            int percent;
            int value; // of 0..255
        };
        // The element starts at its maximum.
        const std::vector<Case> cases = {{-5, 0}, {150, 255}, {80, 204},
                                         {1, 2},  {0, 0},     {100, 255}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.percent);
            EXPECT_EQ(set_volume(c.percent), 0);
            const std::string value = std::to_string(c.value);
            EXPECT_EQ(LastLine(card.Journal()),
                      "volume speaker volume control=" + value + "," + value);
        }
    });
}

TEST(SoundVolume, WithoutTheElementTheSoundStillPlays) {
    ExpectIsolated([] {
        SoundCard card;
        setenv("MP_SND_ELEMENT", "Master", 1);
        EXPECT_EQ(set_volume(50), -1);
        const Samples samples = Ramp(3 * UNIT_FRAMES, 12);
        const std::string file = card.Wav("mono.wav", Riff(Fmt(16000, 1) + Data(samples)));
        StartPlayer();
        EXPECT_EQ(play_wav(file.c_str(), 50, SPEAKER_PLAY_WAIT_PLAY_OVER), 0);
        StopPlayer();
        EXPECT_EQ(card.CapturedSince(0), samples);
        EXPECT_EQ(card.Journal().find("volume"), std::string::npos);
    });
}

// The prompts under their real folder, on a tmpfs of this mount namespace only.
void InstallPrompts() {
    ASSERT_EQ(mount("tmpfs", "/opt", "tmpfs", 0, "size=16m"), 0) << strerror(errno);
    std::filesystem::create_directories(PROMPT_DIR);
    ASSERT_EQ(prompts::WritePrompts(PROMPT_DIR), static_cast<int>(prompts::PromptNames().size()));
}

Samples PromptSequence(const std::vector<std::string> &names) {
    std::vector<Samples> parts;
    for (const std::string &name : names) {
        parts.push_back(prompts::PromptSamples(name));
    }
    return Concat(parts);
}

TEST(SpokenNumbers, SpeaksHundredsTensAndUnitsInOrder) {
    ExpectIsolated([] {
        SoundCard card;
        InstallPrompts();
        struct Case {
            int number;
            std::vector<std::string> files;
        };
        const std::vector<Case> cases = {
            {0, {"0.wav"}},
            {7, {"7.wav"}},
            {10, {"10.wav"}},
            {11, {"10.wav", "1.wav"}},
            {20, {"2.wav", "10.wav"}},
            {100, {"1.wav", "100.wav"}},
            {105, {"1.wav", "100.wav", "0.wav", "5.wav"}},
            {110, {"1.wav", "100.wav", "1.wav", "10.wav"}},
            {999, {"9.wav", "100.wav", "9.wav", "10.wav", "9.wav"}},
        };
        StartPlayer();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.number);
            const size_t before = card.CapturedFrames();
            EXPECT_EQ(play_wav_numbers(c.number, 100), 0);
            const Samples captured = card.CapturedSince(before);
            EXPECT_EQ(prompts::IdentifyPrompts(captured.data(), captured.size(), 1), c.files);
            EXPECT_EQ(captured, PromptSequence(c.files));
        }
        const size_t before = card.CapturedFrames();
        for (int number : {1000, -1}) {
            EXPECT_EQ(play_wav_numbers(number, 100), ERR_UNSUPPORT);
        }
        for (int number : {11, -1}) {
            EXPECT_EQ(play_wav_single_num(number, 100), ERR_UNSUPPORT);
        }
        EXPECT_EQ(card.CapturedFrames(), before);

        // The first part that fails ends the sequence with its result.
        ASSERT_EQ(unlink((std::string(PROMPT_DIR) + "/100.wav").c_str()), 0);
        EXPECT_EQ(play_wav_numbers(105, 100), -1);
        const Samples captured = card.CapturedSince(before);
        EXPECT_EQ(prompts::IdentifyPrompts(captured.data(), captured.size(), 1),
                  std::vector<std::string>{"1.wav"});
        StopPlayer();
    });
}

// A thread that takes the main log's lock when the process forks and never gives it back, as
// a thread caught in the middle of a log line would.
struct LogLockThief {
    static inline pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
    static inline pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    static inline bool steal = false;
    static inline bool stolen = false;

    static void Start() {
        std::thread([] {
            pthread_mutex_lock(&gate);
            while (!steal) {
                pthread_cond_wait(&changed, &gate);
            }
            pthread_mutex_lock(&g_LogMcuProbe.load()->thread_write_lock);
            stolen = true;
            pthread_cond_broadcast(&changed);
            pthread_mutex_unlock(&gate);
            pause();
        }).detach();
        pthread_atfork(BeforeFork, nullptr, nullptr);
    }

    static void BeforeFork() {
        pthread_mutex_lock(&gate);
        steal = true;
        pthread_cond_broadcast(&changed);
        while (!stolen) {
            pthread_cond_wait(&changed, &gate);
        }
        pthread_mutex_unlock(&gate);
    }
};

// The foreground run of a built-in-test sound: raw terminal, logs open, a thread holding the
// log lock at the fork. Returns only when play_wav did (which is a failure).
int RunBuiltInTestTone(const std::string &tone, const std::string &main_log,
                       const std::string &command_log) {
    g_LogMcuProbe.store(OpenLog(main_log));
    g_LogCommand.store(OpenLog(command_log));
    InitTerminal();
    LogLockThief::Start();
    init_kv_pthread();
    if (kv_pthread_create(&stPidItem_Audio) != 0) {
        return 3;
    }
    play_wav(tone.c_str(), 100, SPEAKER_PLAY_BACKGROUND_PROCESS);
    return 4;
}

bool TerminalIsCooked(int master) {
    termios settings = {};
    return tcgetattr(master, &settings) == 0 && (settings.c_lflag & ICANON) != 0 &&
           (settings.c_lflag & ECHO) != 0;
}

// Waits for the child to end; its exit status or 128 + signal, -1 if it would not end.
int Reap(pid_t pid) {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return StatusCode(status);
}

TEST(SoundBackground, ToneLoopsInTheDetachedProcessUntilItIsEnded) {
    struct Ending {
        const char *name;
        std::function<void(pid_t)> end;
        // A later run's start-up follows SIGURG with SIGKILL after a pause, so how the process
        // ended depends on timing there; a plain signal must end it in order.
        bool in_order;
    };
    const std::vector<Ending> endings = {
        {"SIGURG", [](pid_t detached) { kill(detached, SIGURG); }, true},
        {"SIGTERM", [](pid_t detached) { kill(detached, SIGTERM); }, true},
        {"a later run's start-up", [](pid_t) { kill_bakground_processing(); }, false},
    };
    for (const Ending &ending : endings) {
        SCOPED_TRACE(ending.name);
        ExpectIsolated([&] {
            constexpr const char *RUN_NAME = "sound_bit_run";
            prctl(PR_SET_NAME, RUN_NAME, 0, 0, 0);
            SoundCard card;
            InstallPrompts();
            const std::string tone = std::string(PROMPT_DIR) + "/1KHZ.wav";
            const Samples tone_samples = prompts::PromptSamples("1KHZ.wav");
            const std::string main_log = card.dir().file("main.log");
            const std::string command_log = card.dir().file("command.txt");

            test_support::PtySession foreground(
                [&] { return RunBuiltInTestTone(tone, main_log, command_log); });
            ASSERT_TRUE(foreground.started());
            EXPECT_EQ(foreground.Wait(), 0);
            EXPECT_EQ(foreground.output(), "ok;\r\n");
            EXPECT_TRUE(TerminalIsCooked(foreground.master()));
            EXPECT_EQ(ReadFile(command_log), "Result |\tok;\n");

            pid_t pids[4] = {};
            ASSERT_EQ(has_process_running_by_name(RUN_NAME, pids, 4), 2);
            const pid_t detached = pids[0] == getpid() ? pids[1] : pids[0];
            // The tone goes on after the foreground has ended, over and over.
            ASSERT_TRUE(
                WaitUntil([&] { return card.CapturedFrames() >= 3 * tone_samples.size(); }));
            EXPECT_EQ(Slice(card.CapturedSince(0), 0, 3 * tone_samples.size()),
                      Concat({tone_samples, tone_samples, tone_samples}));

            ending.end(detached);
            const int status = Reap(detached);
            EXPECT_NE(status, -1) << "still running";
            EXPECT_EQ(has_process_running_by_name(RUN_NAME, pids, 4), 1);
            if (ending.in_order) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(Queues().queues, 0);
                EXPECT_EQ(Event(LastLine(card.Journal())), "close");
                // The detached process could log although the lock was held at the fork.
                const std::string log = ReadFile(main_log);
                EXPECT_NE(log.find("playing in the background"), std::string::npos) << log;
                const std::vector<std::string> ends = LinesStartingWith(log, "thr_play_audio_fn:");
                EXPECT_TRUE(std::any_of(ends.begin(), ends.end(), [](const std::string &line) {
                    return line.size() > 5 && line.compare(line.size() - 5, 5, ":exit") == 0;
                })) << log;
            }
        });
    }
}

} // namespace
