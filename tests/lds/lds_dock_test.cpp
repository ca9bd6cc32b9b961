// The dock test end to end: "AT#LDS_DOCK%" run by the real tool in the bench against the
// simulated MCU and the simulated LDS with its motor driver; and the offline replay of a stream
// recorded off the simulated sensor's line.

#include "bench.h"
#include "e2e/e2e_support.h"
#include "support/sim_lds_line.h"
#include "support/test_support.h"
#include "support/text_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
    std::vector<std::string> argv = {SIM_LDS,          "--link",    "/dev/ttyS1", "--motor",
                                     "/dev/lds_motor", "--journal", kJournal};
    argv.insert(argv.end(), scene.begin(), scene.end());
    setup.services.push_back({.name = "sim_lds", .argv = argv});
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
    EXPECT_EQ(requests, (std::vector<std::string>{
                            "open", "ioctl SET_STD_SPEED 30000", "ioctl SET_KP 1", "ioctl SET_KI 0",
                            "ioctl SET_KD 0", "ioctl START 9000", "release"}));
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
        // The motor was never touched.
        EXPECT_EQ(r.File(kJournal), "");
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
    EXPECT_EQ(test_support::JournalEvents(r.File(kJournal)),
              (std::vector<std::string>{"open", "ioctl SET_STD_SPEED 30000", "ioctl START 5000",
                                        "release", "open", "ioctl STOP 0", "release"}));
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

TEST(LdsReplay, ScoresEachTurnOfARecordedStream) {
    test_support::TempDir dir;
    // On a temporary path, outside the bench (no motor node needed).
    test_support::SimLdsLine sim(SIM_LDS);
    ASSERT_TRUE(sim.Start(dir.path(), {"--dock", "500,-20"}));
    const int fd = open(sim.link().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    tcflush(fd, TCIOFLUSH);
    // The standing sensor's info frames, then the sensor turning up to speed and five turns.
    std::string stream;
    ASSERT_TRUE(Record(fd, 2000, &stream));
    ASSERT_EQ(sim.Control("spin 300"), "ok");
    ASSERT_TRUE(Record(fd, 5 * 90 * 22, &stream));
    close(fd);
    const std::string file = dir.path() + "/stream.bin";
    test_support::WriteFile(file, stream);

    const auto [out, status] = Replay({file});
    ASSERT_EQ(status, 0) << out;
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
    test_support::WriteFile(packets_only, stream.substr(stream.size() - 90 * 22));
    EXPECT_EQ(Replay({packets_only}).second, 1);
}

} // namespace
