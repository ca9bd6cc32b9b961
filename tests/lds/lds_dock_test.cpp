// The dock test end to end: "AT#LDS_DOCK%" run by the real tool in the bench against the
// simulated MCU and the simulated LDS with its motor driver; and the offline replay of a stream
// recorded off the simulated sensor's line.

#include "bench.h"
#include "e2e/e2e_support.h"
#include "support/lds_room.h"
#include "support/sim_lds_line.h"
#include "support/test_support.h"
#include "support/text_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using test_support::Lines;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char *kJournal = "/mnt/data/lds.journal";
constexpr const char *kMainLog = "/mnt/data/korvanel/kvlog/mcu_probe.log";
constexpr const char *kCommandLog = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";
constexpr const char *kCapture = "/mnt/data/speaker.raw";

std::vector<std::string> ResultLines(const bench::Result &r) {
    std::vector<std::string> results;
    for (const std::string &line : test_support::Lines(r.File(kCommandLog))) {
        const size_t at = line.find("Result |\t");
        if (at != std::string::npos) {
            results.push_back(line.substr(at + std::strlen("Result |\t")));
        }
    }
    return results;
}

std::vector<std::string> Prompts(const bench::Result &r) {
    return e2e::Prompts(r.File(kCapture));
}

// The tool runs the dock test until the shell condition `done` holds (for at most a minute),
// then the station stops it as it would, with SIGTERM. sim_lds plays the sensor with `scene`.
bench::RunSetup DockRunUntil(const std::vector<std::string> &scene, const std::string &done) {
    bench::RunSetup setup;
    const std::string script = "mcu_probe -t 'AT#LDS_DOCK%' & p=$!; i=0; "
                               "while [ $i -lt 600 ] && ! { " +
                               done +
                               "; }; do sleep 0.1; i=$((i+1)); done; "
                               "kill -TERM $p; wait $p; echo \"status=$?\"";
    setup.argv = {"/bin/sh", "-c", script};
    setup.mcu = true;
    setup.timeout = 120s;
    setup.fuse = true;
    setup.services.push_back(e2e::LdsService(SIM_LDS, kJournal, scene));
    e2e::WithSound(setup, MP_ALSA_CONFIG, kCapture, {"SUCCESS.wav", "FAIL.wav"});
    setup.dirs.push_back("/mnt/data");
    setup.collect = {"/mnt/data"};
    return setup;
}

// DockRunUntil the log shows `count` lines holding `mark`.
bench::RunSetup DockRun(const std::vector<std::string> &scene, const std::string &mark, int count) {
    return DockRunUntil(scene, "[ \"$(cat " + std::string(kMainLog) + " 2>/dev/null | grep -c '" +
                                   mark + "')\" -ge " + std::to_string(count) + " ]");
}

// The payload is the last line the tool printed; the detector's trace comes before it.
std::string Payload(const bench::Result &r) {
    std::vector<std::string> lines = Lines(r.out);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->rfind("status=", 0) != 0) {
            return *it;
        }
    }
    return "";
}

double ScoreOf(const std::string &payload, const char *key) {
    const size_t at = payload.find(key);
    return at == std::string::npos ? -1.0 : std::atof(payload.c_str() + at + std::strlen(key));
}

// The motor journal without the speed fed back while it turns.
std::vector<std::string> MotorRequests(const std::string &journal) {
    std::vector<std::string> requests;
    for (const std::string &e : test_support::JournalEvents(journal)) {
        if (e.rfind("ioctl SPEED_FEEDBACK ", 0) != 0) {
            requests.push_back(e);
        }
    }
    return requests;
}

// One dock test's requests: the motor stopped for the info block, started as the test starts
// it, stopped at the end.
std::vector<std::string> DockRunRequests() {
    return {"open",
            "ioctl STOP 0",
            "release",
            "open",
            "ioctl SET_STD_SPEED 30000",
            "ioctl SET_KP 1",
            "ioctl SET_KI 0",
            "ioctl SET_KD 0",
            "ioctl START 9000",
            "ioctl STOP 0",
            "release"};
}

TEST(LdsDockCommand, FindsTheDockInFrontAndSaysSoEachTime) {
    // The dock 450 mm ahead, a little to the left, in a plain room.
    bench::Result r = bench::Run(DockRun({"--dock", "450,10"}, "result=OK,break", 2));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_lds"];
    EXPECT_THAT(r.out, HasSubstr("status=0\n"));

    const std::string log = r.File(kMainLog);
    EXPECT_THAT(log, HasSubstr("Start Test LDS"));
    const std::string payload = Payload(r);
    EXPECT_THAT(payload, ::testing::MatchesRegex("ok,min,[0-9.]+,max,[0-9.]+;"));
    EXPECT_GT(ScoreOf(payload, "max,"), 0.7);
    EXPECT_EQ(ResultLines(r), std::vector<std::string>{payload});

    // One success prompt per recognition, never a failure.
    const std::vector<std::string> played = Prompts(r);
    EXPECT_GE(played.size(), 1u);
    EXPECT_THAT(played, Not(Contains("FAIL.wav")));

    // Motor set-up in order, speed feedback while it turns, released at the end.
    const std::vector<std::string> events = test_support::JournalEvents(r.File(kJournal));
    std::vector<std::string> requests;
    int feedback = 0;
    for (const std::string &e : events) {
        if (e.rfind("ioctl SPEED_FEEDBACK ", 0) == 0) {
            ++feedback;
            EXPECT_EQ(e, "ioctl SPEED_FEEDBACK 30000");
        } else {
            requests.push_back(e);
        }
    }
    EXPECT_GT(feedback, 90); // more than a turn's packets
    EXPECT_EQ(requests, DockRunRequests());
}

// A station runs the dock test again and again; the run before may have been stopped by the
// station's SIGTERM or killed outright with the motor turning (the simulated driver, as a real
// one may, keeps turning when its device is closed). The next run still reads the info block
// and finds the dock, and every run the tool ends leaves the motor stopped.
TEST(LdsDockCommand, TheNextDockTestFindsTheDockHoweverTheOneBeforeEnded) {
    for (const char *first_end : {"TERM", "KILL"}) {
        SCOPED_TRACE(first_end);
        const std::string found =
            std::string("cat ") + kMainLog + " 2>/dev/null | grep -c 'result=OK,break'";
        auto run = [&](int n, const char *end) {
            const std::string i = std::to_string(n);
            return "mcu_probe -t 'AT#LDS_DOCK%' >/mnt/data/run" + i + ".out & p=$!; j=0; " +
                   "while [ $j -lt 600 ] && [ \"$(" + found + ")\" -lt " + i +
                   " ]; do sleep 0.1; j=$((j+1)); done; kill -" + end + " $p; wait $p; " +
                   "echo status" + i + "=$?; ";
        };
        bench::RunSetup setup = DockRunUntil({"--dock", "450,10"}, "true");
        setup.argv = {"/bin/sh", "-c", run(1, first_end) + run(2, "TERM")};
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_lds"];
        EXPECT_THAT(r.out, HasSubstr("status2=0\n"));
        const std::string second = r.File("/mnt/data/run2.out");
        EXPECT_THAT(Lines(second).back(), ::testing::MatchesRegex("ok,min,[0-9.]+,max,[0-9.]+;"))
            << second;

        std::vector<std::string> expected;
        if (std::string(first_end) == "TERM") {
            EXPECT_THAT(r.out, HasSubstr("status1=0\n"));
            EXPECT_THAT(Lines(r.File("/mnt/data/run1.out")).back(),
                        ::testing::MatchesRegex("ok,min,[0-9.]+,max,[0-9.]+;"));
            expected = DockRunRequests();
        } else {
            // The killed run stopped nothing: its device was closed by the kernel.
            expected = DockRunRequests();
            expected.erase(expected.end() - 2);
        }
        const std::vector<std::string> again = DockRunRequests();
        expected.insert(expected.end(), again.begin(), again.end());
        EXPECT_EQ(MotorRequests(r.File(kJournal)), expected);
    }
}

// Every run that starts the motor stops it, also when a signal or a later run ends it.
TEST(LdsMotorRule, WhoeverStartsTheMotorStopsItHoweverTheRunEnds) {
    struct Case {
        const char *command;
        const char *mcu_state;
        const char *end; // ends the run holding the motor; its pid is $p
    } cases[] = {
        {"AT#LDS_DOCK%", "", "kill -INT $p"},
        {"AT#LDS_DOCK%", "", "mcu_probe -t 'AT+OSVER?%' >/dev/null"},
        {"AT#AUTO_BIT%", "mode auto_bit\n", "kill -TERM $p"},
        {"AT#BIT%", "", "mcu_probe -t 'AT+OSVER?%' >/dev/null"},
        {"AT+LDS_PWM=1%", "", "kill -TERM $p"},
        {"AT+LDS_PWM=1%", "", "mcu_probe -t 'AT+OSVER?%' >/dev/null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + ", " + c.end);
        // The holder of "AT+LDS_PWM=1%" detaches: $p is whichever run holds the motor.
        const std::string script =
            std::string("mkfifo /mnt/data/keys; mcu_probe -t '") + c.command +
            "' </mnt/data/keys >/dev/null 2>&1 & exec 3>/mnt/data/keys; j=0; "
            "while [ $j -lt 300 ] && ! grep -q 'ioctl START' " +
            kJournal +
            " 2>/dev/null; do sleep 0.1; j=$((j+1)); done; sleep 0.5; p=$(pgrep -x mcu_probe); " +
            c.end + "; j=0; while [ $j -lt 100 ] && pgrep -x mcu_probe >/dev/null; do sleep 0.1; " +
            "j=$((j+1)); done; echo left=$(pgrep -c -x mcu_probe)";
        bench::RunSetup setup = DockRunUntil({"--dock", "450,10"}, "true");
        setup.argv = {"/bin/sh", "-c", script};
        setup.mcu_state = c.mcu_state;
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_lds"];
        EXPECT_THAT(r.out, HasSubstr("left=0\n"));
        const std::vector<std::string> requests = MotorRequests(r.File(kJournal));
        const auto start = std::find_if(requests.begin(), requests.end(), [](const auto &e) {
            return e.rfind("ioctl START ", 0) == 0;
        });
        ASSERT_NE(start, requests.end()) << r.File(kJournal) << r.out;
        EXPECT_THAT(std::vector<std::string>(start, requests.end()), Contains("ioctl STOP 0"))
            << r.File(kJournal);
        // Stopped before the device was closed.
        EXPECT_EQ(std::find(start, requests.end(), "ioctl STOP 0") + 1,
                  std::find(start, requests.end(), "release"))
            << r.File(kJournal);
    }
}

TEST(LdsDockCommand, NoDockIsAFailureWithTheScoresSeen) {
    // Five evaluated turns of a room without the dock.
    bench::Result r = bench::Run(DockRun({}, ",callback", 5));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_lds"];
    const std::string payload = Payload(r);
    EXPECT_EQ(payload, "fail,min,0.000000,max,0.000000;");
    EXPECT_EQ(ResultLines(r), std::vector<std::string>{payload});
    EXPECT_THAT(r.File(kMainLog), Not(HasSubstr("result=OK")));
    EXPECT_THAT(Prompts(r), Not(Contains("SUCCESS.wav")));
}

TEST(LdsDockCommand, OneCorruptedPacketInTwentyStillFindsTheDock) {
    bench::Result r =
        bench::Run(DockRun({"--dock", "450,10", "--corrupt", "20"}, "result=OK,break", 1));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_lds"];
    const std::string payload = Payload(r);
    EXPECT_THAT(payload, ::testing::MatchesRegex("ok,min,[0-9.]+,max,[0-9.]+;"));
    EXPECT_GT(ScoreOf(payload, "max,"), 0.7);
    EXPECT_THAT(Prompts(r), Contains("SUCCESS.wav"));
}

TEST(LdsDockCommand, PacketsStoppingMidTestReportTheReadFailure) {
    // After the first judged turn the packets stop: the motor stalls (the sensor, standing
    // still, sends its info block again, so bytes still come) or the sensor's line is unplugged
    // (nothing comes). The station stops the run once the tool has reported the failure.
    struct Case {
        const char *fault;
        const char *logged;
    };
    const Case cases[] = {
        {"stall", "no good lds packet for"},
        {"mode silent", "read lds data error"},
    };
    for (const Case &c : cases) {
        const char *fault = c.fault;
        SCOPED_TRACE(fault);
        // Stopped once the player has taken the failure prompt and is idle again.
        bench::RunSetup setup = DockRunUntil(
            {"--dock", "450,10"}, "sed -n '/buffer:.*FAIL.wav/,$p' " + std::string(kMainLog) +
                                      " 2>/dev/null | grep -q 'play task wait'");
        setup.services[0].argv.insert(setup.services[0].argv.end(), {"--control", "/run/lds.sock"});
        const std::string inject =
            "import socket; s = socket.socket(socket.AF_UNIX); s.connect('/run/lds.sock'); "
            "s.sendall(b'" +
            std::string(fault) + "\\n'); s.recv(64)";
        setup.argv[2] = "(i=0; while [ $i -lt 600 ] && ! grep -q ',callback' " +
                        std::string(kMainLog) +
                        " 2>/dev/null; do sleep 0.1; i=$((i+1)); done; /usr/bin/python3 -c \"" +
                        inject + "\") & " + setup.argv[2];
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_lds"];
        EXPECT_THAT(r.out, HasSubstr("status=0\n")) << r.err;
        EXPECT_THAT(r.File(kMainLog), HasSubstr(c.logged));
        EXPECT_THAT(Prompts(r), Contains("FAIL.wav"));
        EXPECT_EQ(ResultLines(r).size(), 1u);
    }
}

TEST(LdsDockCommand, SensorThatCannotBePreparedEndsAtOnce) {
    struct Case {
        const char *name;
        std::vector<std::string> scene;
        bool sensor; // false: no sensor line at all
        const char *log;
    };
    const Case cases[] = {
        {"no sensor line", {}, false, "open /dev/ttyS1 error"},
        {"info block never good", {"--bad-info-sum"}, true, "get lds info error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = DockRun(c.scene, "never", 1);
        // Without the stop the run ends by itself.
        setup.argv = {"mcu_probe", "-t", "AT#LDS_DOCK%"};
        if (!c.sensor) {
            setup.services.clear();
            setup.fuse = false;
        }
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, "fail,init;\n");
        EXPECT_EQ(ResultLines(r), std::vector<std::string>{"fail,init;"});
        EXPECT_THAT(r.File(kMainLog), HasSubstr(c.log));
        EXPECT_THAT(r.File(kMainLog), HasSubstr("result=INIT_ERROR,break"));
        // The motor was never started; with a sensor it was stopped for the info block.
        EXPECT_THAT(MotorRequests(r.File(kJournal)),
                    Not(Contains(::testing::StartsWith("ioctl START"))));
    }
}

// ---- The motor command, through the whole tool ----

TEST(LdsMotorCommand, TheHolderEndsWithTheNextRunAndLeavesNothingBehind) {
    // "AT+LDS_PWM=1%" answers and leaves a detached process holding the motor; the next run's
    // start-up ends that process, and "AT+LDS_PWM=0%" stops the motor.
    bench::RunSetup setup = DockRun({}, "never", 1);
    setup.argv = {"/bin/sh", "-c",
                  "mcu_probe -t 'AT+LDS_PWM=1%'; echo \"start=$?\"; sleep 0.5; "
                  "echo held=$(pgrep -c -x mcu_probe); "
                  "mcu_probe -t 'AT+LDS_PWM=0%'; echo \"stop=$?\"; sleep 0.5; "
                  "echo left=$(pgrep -c -x mcu_probe); "
                  "echo queues=$(ipcs -q | grep -c '^0x')"};
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_lds"];
    EXPECT_EQ(r.out, "ok;\nstart=0\nheld=1\nok;\nstop=0\nleft=0\nqueues=0\n");
    EXPECT_EQ(
        test_support::JournalEvents(r.File(kJournal)),
        (std::vector<std::string>{"open", "ioctl SET_STD_SPEED 30000", "ioctl START 5000",
                                  "ioctl STOP 0", "release", "open", "ioctl STOP 0", "release"}));
}

// ---- Replay of a recorded stream ----

// Appends what the line delivers until `bytes` more have come.
bool Record(int fd, size_t bytes, std::string *stream) {
    const size_t goal = stream->size() + bytes;
    char buf[4096];
    while (stream->size() < goal) {
        pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 5000) <= 0) {
            return false;
        }
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        stream->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Runs lds_replay; its standard output and exit status.
std::pair<std::string, int> Replay(const std::vector<std::string> &args) {
    std::string command = LDS_REPLAY;
    for (const std::string &a : args) {
        command += " '" + a + "'";
    }
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The simulated sensor's line opened raw, on a temporary path outside the bench (no motor
// node needed); -1 when it cannot be.
int OpenRawLine(const std::string &link) {
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        return -1;
    }
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

// The scores of the turn lines of lds_replay's output, in order.
std::vector<double> TurnScores(const std::string &out) {
    std::vector<double> scores;
    for (const std::string &line : Lines(out)) {
        int turn = 0;
        int packets = 0;
        int rpm = 0;
        double score = 0.0;
        if (std::sscanf(line.c_str(), "turn %d packets %d rpm %d score %lf", &turn, &packets, &rpm,
                        &score) == 4) {
            EXPECT_EQ(turn, static_cast<int>(scores.size()) + 1);
            EXPECT_EQ(rpm, 300);
            scores.push_back(score);
        }
    }
    return scores;
}

// One step of a recording: a control line for the simulator, then `turns` turns recorded.
struct Step {
    std::string control;
    int turns;
};

// A stream recorded off the simulated sensor's line (scene: its arguments) into dir/stream.bin:
// the standing sensor's info frames, then the steps. The file's path; "" when it failed.
std::string RecordStream(const std::string &dir, const std::vector<std::string> &scene,
                         const std::vector<Step> &steps) {
    test_support::SimLdsLine sim(SIM_LDS);
    if (!sim.Start(dir, scene)) {
        return "";
    }
    const int fd = OpenRawLine(sim.link());
    std::string stream;
    bool ok = fd >= 0 && Record(fd, 2000, &stream);
    for (const Step &step : steps) {
        ok = ok && sim.Control(step.control) == "ok" && Record(fd, step.turns * 90 * 22, &stream);
    }
    if (fd >= 0) {
        close(fd);
    }
    const std::string file = dir + "/stream.bin";
    test_support::WriteFile(file, stream);
    return ok ? file : "";
}

TEST(LdsReplay, ScoresEachTurnOfARecordedStream) {
    test_support::TempDir dir;
    // The sensor turning up to speed and five turns.
    const std::string file = RecordStream(dir.path(), {"--dock", "500,-20"}, {{"spin 300", 5}});
    ASSERT_FALSE(file.empty());

    const auto [out, status] = Replay({file});
    ASSERT_EQ(status, 0) << out;
    const std::vector<double> scores = TurnScores(out);
    // The first turn may be cut by the start of the recording; every whole one shows the dock.
    ASSERT_GE(scores.size(), 4u) << out;
    int found = 0;
    for (size_t i = 1; i < scores.size(); ++i) {
        EXPECT_GT(scores[i], 0.7) << "turn " << i + 1;
        found += scores[i] > 0.7 ? 1 : 0;
    }
    found += scores[0] > 0.7 ? 1 : 0;
    EXPECT_EQ(Lines(out).back(),
              "turns " + std::to_string(scores.size()) + " found " + std::to_string(found));
    // The detector's own trace only on request.
    EXPECT_THAT(out, Not(HasSubstr("Enter callback")));
    EXPECT_THAT(Replay({"--trace", file}).first, HasSubstr("Enter callback"));

    // A stream without an info block cannot be calibrated.
    const std::string packets_only = dir.path() + "/packets.bin";
    const std::string stream = test_support::ReadFile(file);
    test_support::WriteFile(packets_only, stream.substr(stream.size() - 90 * 22));
    EXPECT_EQ(Replay({packets_only}).second, 1);
}

// ---- Drawings of the turns ----

// Every element of svg that starts with `head` ("<circle class=\"high\""), up to its '>'.
std::vector<std::string> Elements(const std::string &svg, const std::string &head) {
    std::vector<std::string> found;
    for (size_t at = svg.find(head); at != std::string::npos; at = svg.find(head, at + 1)) {
        found.push_back(svg.substr(at, svg.find('>', at) - at + 1));
    }
    return found;
}

// The number in attribute name of element; NaN when it has none.
double Attr(const std::string &element, const std::string &name) {
    const std::string key = " " + name + "=\"";
    const size_t at = element.find(key);
    return at == std::string::npos ? std::nan("") : std::atof(element.c_str() + at + key.size());
}

// Distance (mm) from (x, y) to the nearest strip of the room's dock.
double ToStrip(const lds_room::Room &room, double x, double y) {
    double best = INFINITY;
    for (const lds_room::Surface &s : room.surfaces) {
        if (s.strength != lds_room::DockFace{}.strip_strength) {
            continue;
        }
        const double dx = s.x1 - s.x0;
        const double dy = s.y1 - s.y0;
        const double t =
            std::clamp(((x - s.x0) * dx + (y - s.y0) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        best = std::min(best, std::hypot(x - s.x0 - t * dx, y - s.y0 - t * dy));
    }
    return best;
}

TEST(LdsReplay, DrawsTheDockWhereTheRoomHasItAndSaysWhyWhenThereIsNone) {
    test_support::TempDir dir;
    // Four turns with the dock, then four without.
    const std::string file = RecordStream(dir.path(), {"--dock", "500,-20", "--noise", "1"},
                                          {{"spin 300", 4}, {"nodock", 4}});
    ASSERT_FALSE(file.empty());
    const std::string all = dir.path() + "/all";
    const std::string one = dir.path() + "/one";
    // --svg makes its directory.
    std::filesystem::create_directory(one);

    const auto [out, status] = Replay({"--svg", all, file});
    ASSERT_EQ(status, 0) << out;
    // Drawing changes nothing the replay prints.
    EXPECT_EQ(out, Replay({file}).first);
    const std::vector<double> scores = TurnScores(out);
    ASSERT_GE(scores.size(), 7u) << out;
    ASSERT_GT(scores[2], 0.7) << out;
    ASSERT_EQ(scores.back(), 0.0) << out;

    lds_room::Room room;
    lds_room::AddDock(room, 500.0, -20.0 * std::numbers::pi / 180.0);
    const std::string with = test_support::ReadFile(all + "/turn-0003.svg");
    const std::vector<std::string> dock = Elements(with, "<circle id=\"dock\"");
    ASSERT_EQ(dock.size(), 1u) << with;
    EXPECT_NEAR(Attr(dock[0], "data-distance"), 500.0, 15.0);
    EXPECT_NEAR(Attr(dock[0], "data-bearing"), -20.0, 2.0);
    EXPECT_NEAR(Attr(dock[0], "data-score"), scores[2], 0.001);
    // The qualified candidate's two strips lie on the room's strips, end to end.
    const size_t group = with.find("data-rule=\"qualified\"");
    ASSERT_NE(group, std::string::npos) << with;
    const std::vector<std::string> strips =
        Elements(with.substr(group, with.find("</g>", group) - group), "<line class=\"strip\"");
    ASSERT_EQ(strips.size(), 2u);
    for (const std::string &strip : strips) {
        EXPECT_LT(ToStrip(room, Attr(strip, "x1"), Attr(strip, "y1")), 6.0) << strip;
        EXPECT_LT(ToStrip(room, Attr(strip, "x2"), Attr(strip, "y2")), 6.0) << strip;
    }
    // The reflective class is exactly the strips.
    const std::vector<std::string> high = Elements(with, "<circle class=\"high\"");
    EXPECT_GE(high.size(), 8u);
    for (const std::string &reading : high) {
        EXPECT_LT(ToStrip(room, Attr(reading, "cx"), Attr(reading, "cy")), 6.0) << reading;
    }
    EXPECT_GT(Attr(Elements(with, "<line id=\"scale\"").at(0), "data-mm"), 0.0);

    const std::string last = test_support::ReadFile(all + "/turn-" + [&] {
        char n[8];
        std::snprintf(n, sizeof(n), "%04zu", scores.size());
        return std::string(n);
    }() + ".svg");
    EXPECT_THAT(last, Not(HasSubstr("id=\"dock\"")));
    EXPECT_THAT(last, HasSubstr("no dock: no strip seen"));
    EXPECT_TRUE(Elements(last, "<circle class=\"high\"").empty());
    // Walls all round within range: every reading of the turn is drawn.
    EXPECT_EQ(Elements(last, "<circle class=\"normal\"").size(), 360u);

    // One turn only.
    ASSERT_EQ(Replay({"--svg", one, "--turn", "3", file}).second, 0);
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(one)) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"turn-0003.svg"});
    EXPECT_EQ(test_support::ReadFile(one + "/turn-0003.svg"), with);
    EXPECT_EQ(Replay({"--turn", "3", file}).second, 2);
    // A turn the file does not hold is an error, and so is a directory that cannot be made.
    EXPECT_EQ(Replay({"--svg", one, "--turn", "99", file}).second, 1);
    EXPECT_EQ(Replay({"--svg", one + "/turn-0003.svg/x", file}).second, 1);
    const auto [help, help_status] = Replay({"--help"});
    EXPECT_EQ(help_status, 0);
    EXPECT_THAT(help, HasSubstr("usage: lds_replay"));
}

// What a technician reads off a drawing: a view zoomed on the candidates, each numbered where it
// lies, the one that gave the result marked, and for every candidate the limit it broke.
TEST(LdsReplay, ThePictureZoomsOnTheCandidatesAndGivesEachVerdictWithItsLimit) {
    test_support::TempDir dir;
    // The dock ahead, and a panel of reflective tape too wide to be a strip off to the right.
    const std::string file =
        RecordStream(dir.path(), {"--dock", "450,10", "--patch", "600,-50,150", "--noise", "1"},
                     {{"spin 300", 3}});
    ASSERT_FALSE(file.empty());
    const std::string svgs = dir.path() + "/svg";
    ASSERT_EQ(Replay({"--svg", svgs, "--turn", "3", file}).second, 0);
    const std::string svg = test_support::ReadFile(svgs + "/turn-0003.svg");

    // Both views; the zoomed one is centred on the dock and holds the candidates' drawings.
    const size_t zoom = svg.find("<svg id=\"zoom\"");
    ASSERT_NE(svg.find("<svg id=\"room\""), std::string::npos);
    ASSERT_NE(zoom, std::string::npos) << svg;
    const std::string zoomed = svg.substr(zoom, svg.find("</svg>", zoom) - zoom);
    EXPECT_EQ(Elements(zoomed, "<circle id=\"dock\"").size(), 1u);
    const std::vector<std::string> box = Elements(zoomed, "<svg id=\"zoom\"");
    double x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(box.at(0).c_str() + box.at(0).find("viewBox=\"") + 9, "%lf %lf %lf %lf",
                          &x, &y, &w, &h),
              4);
    EXPECT_LE(w, 1000.0); // the room is 3.5 m and more across
    const std::vector<std::string> dock = Elements(zoomed, "<circle id=\"dock\"");
    const double cx = Attr(dock.at(0), "cx");
    const double cy = -Attr(dock.at(0), "cy"); // the frame is drawn flipped
    EXPECT_TRUE(cx > x && cx < x + w && cy > y && cy < y + h) << dock[0] << box[0];

    // Every candidate is numbered on the drawing (close ones may share a label), the result's
    // number marked.
    const size_t candidates = Elements(svg, "<text class=\"legend reason\"").size();
    ASSERT_GE(candidates, 2u) << svg;
    std::set<int> numbered;
    int result = 0;
    for (const char *head : {"<text class=\"number\"", "<text class=\"number result-number\""}) {
        for (const std::string &element : Elements(svg, head)) {
            const size_t at = svg.find(element) + element.size();
            std::stringstream text(svg.substr(at, svg.find('<', at) - at));
            for (std::string part; std::getline(text, part, ',');) {
                numbered.insert(std::atoi(part.c_str()));
                if (std::string(head).find("result") != std::string::npos) {
                    EXPECT_EQ(part, std::to_string(std::atoi(part.c_str())) + " result");
                    result = std::atoi(part.c_str());
                }
            }
        }
    }
    EXPECT_EQ(numbered.size(), candidates);
    EXPECT_EQ(*numbered.begin(), 1);
    EXPECT_EQ(*numbered.rbegin(), static_cast<int>(candidates));
    EXPECT_GT(result, 0) << svg;
    EXPECT_THAT(
        svg, ::testing::ContainsRegex("score [0-9.]+: candidate " + std::to_string(result) + "<"));
    // The panel is dropped for its width, saying which limit it broke.
    EXPECT_THAT(svg, ::testing::ContainsRegex("first strip [0-9]+ mm, above 70 mm"));
    // The readings are drawn above the strips.
    EXPECT_LT(zoomed.find("class=\"strip\""), zoomed.find("<circle class=\"high\""));
    EXPECT_THAT(svg, HasSubstr(">sensor"));
}

// ---- Capture on the robot ----

// lds_replay run by `script` in the bench against the simulated sensor and motor driver, with
// more services before it.
bench::RunSetup CaptureRun(const std::string &script, std::vector<bench::Service> more = {},
                           std::vector<std::string> scene = {"--dock", "500,-20"}) {
    bench::RunSetup setup;
    setup.argv = {"/bin/sh", "-c", script};
    setup.path.push_back(std::filesystem::path(LDS_REPLAY).parent_path());
    setup.timeout = 60s;
    setup.fuse = true;
    setup.services = std::move(more);
    setup.services.push_back(e2e::LdsService(SIM_LDS, kJournal, scene));
    setup.dirs.push_back("/mnt/data");
    setup.collect = {"/mnt/data"};
    return setup;
}

TEST(LdsCapture, RefusesAStreamItCannotFrameAndStopsTheMotor) {
    // Every packet arrives with a bit flipped: the info block is good, no packet is.
    const bench::Result r = bench::Run(
        CaptureRun("lds_replay --capture /mnt/data/cap.bin --turns 2; echo \"capture=$?\"; "
                   "ls /mnt/data",
                   {}, {"--dock", "500,-20", "--corrupt", "1"}));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, HasSubstr("capture=1\n"));
    EXPECT_THAT(r.err, HasSubstr("no packet"));
    EXPECT_THAT(r.out, Not(HasSubstr("cap.bin")));
    const std::vector<std::string> requests = MotorRequests(r.File(kJournal));
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2], "ioctl STOP 0");
}

TEST(LdsCapture, RecordsTurnsThatReplayAndStopsTheMotorItStarted) {
    bench::Result r = bench::Run(
        CaptureRun("lds_replay --capture /mnt/data/cap.bin --turns 3; echo \"capture=$?\"; "
                   "lds_replay /mnt/data/cap.bin"));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_lds"];
    EXPECT_THAT(r.out, HasSubstr("capture=0\n"));
    // The first turn is cut by the motor's start; three whole turns follow, each with the dock.
    const std::vector<double> scores = TurnScores(r.out);
    ASSERT_EQ(scores.size(), 4u) << r.out;
    for (size_t i = 1; i < scores.size(); ++i) {
        EXPECT_GT(scores[i], 0.7) << r.out;
    }
    // The dock test's set-up, the speed fed back, and the motor stopped before the release.
    std::vector<std::string> requests;
    int feedback = 0;
    for (const std::string &e : test_support::JournalEvents(r.File(kJournal))) {
        if (e.rfind("ioctl SPEED_FEEDBACK ", 0) == 0) {
            ++feedback;
        } else {
            requests.push_back(e);
        }
    }
    EXPECT_GE(feedback, 3 * 90);
    EXPECT_EQ(requests, DockRunRequests());
}

TEST(LdsCapture, RefusesWhileTheToolRunsAndTouchesNothing) {
    const bench::Result r = bench::Run(
        CaptureRun("lds_replay --capture /mnt/data/cap.bin --turns 1; echo \"capture=$?\"; "
                   "ls /mnt/data",
                   {{.name = "mcu_probe", .argv = {FAKE_PROCESS, "mcu_probe"}}}));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, HasSubstr("capture=1\n"));
    EXPECT_THAT(r.err, HasSubstr("mcu_probe is running"));
    EXPECT_THAT(r.out, Not(HasSubstr("cap.bin")));
    EXPECT_THAT(test_support::JournalEvents(r.File(kJournal)), Not(Contains("open")));
}

} // namespace
