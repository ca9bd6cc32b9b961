// The compass test against the simulated sensor in the bench: "AT+COMPASS%" through the whole
// tool, and the BIT worker through the case runner (compass_driver). The sensor's journal shows
// which requests reached the driver; the stub journal shows the driver reloads.

#include "bench.h"
#include "support/text_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/utsname.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *kJournal = "/mnt/data/compass.journal";
constexpr const char *kCommandLog = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";
constexpr const char *kMainLog = "/mnt/data/korvanel/kvlog/mcu_probe.log";

// Requests as the sensor journals them.
const std::string kSetup1 = "st480 ioctl 0x4002a110 1";
const std::string kSetup2 = "st480 ioctl 0x4002a114 1";
const std::string kSetup3 = "st480 ioctl 0x4002a112 30";
const std::string kSetup4 = "st480 ioctl 0x4002a119 1";
const std::string kEnd = "st480 ioctl 0x4002a11a 1";
// A factory run that got as far as reading: set up, ended, closed.
const std::vector<std::string> kReadRun = {"st480 open", kSetup1, kSetup2,        kSetup3,
                                           kSetup4,      kEnd,    "st480 release"};

struct Sensor {
    bool present = true;            // else no sensor service at all
    std::vector<std::string> extra; // more sim_compass arguments
};

// Samples 10 ms apart; the first five are the batches the test throws away.
std::vector<std::string> Samples(const std::vector<std::string> &judged) {
    std::vector<std::string> args;
    for (int i = 0; i < 5; ++i) {
        args.insert(args.end(), {"--sample", "10:1000,1000,1000"});
    }
    for (const std::string &s : judged) {
        args.insert(args.end(), {"--sample", "10:" + s});
    }
    return args;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bench::RunSetup Setup(const Sensor &sensor, std::vector<std::string> argv) {
    bench::RunSetup setup;
    setup.argv = std::move(argv);
    if (sensor.present) {
        setup.fuse = true;
        // A plain file ahead of the device: its name request fails and it is passed over.
        std::vector<std::string> args = {
            SIM_COMPASS,         "--journal", kJournal,           "--dev", "/dev/st480", "--input",
            "/dev/input/event1", "--decoy",   "/dev/input/event0"};
        args.insert(args.end(), sensor.extra.begin(), sensor.extra.end());
        setup.services.push_back({.name = "sim_compass", .argv = args});
    }
    setup.dirs.push_back("/mnt/data");
    setup.collect = {"/mnt/data"};
    return setup;
}

// The control node's events in the journal, without their times.
std::vector<std::string> ControlEvents(const bench::Result &r) {
    std::vector<std::string> events;
    for (const std::string &event : test_support::JournalEvents(r.File(kJournal))) {
        if (event.rfind("st480 ", 0) == 0) {
            events.push_back(event);
        }
    }
    return events;
}

std::vector<std::string> ReloadCalls() {
    utsname host{};
    uname(&host);
    return {"rmmod st480", std::string("insmod /lib/modules/") + host.release + "/st480.ko"};
}

bench::Result Factory(const Sensor &sensor) {
    return bench::Run(Setup(sensor, {"mcu_probe", "-t", "AT+COMPASS%"}));
}

TEST(CompassFactory, Outcomes) {
    struct Case {
        const char *name;
        Sensor sensor;
        std::string out;
        std::vector<std::string> control;
        bool reload;
    };
    const Case cases[] = {
        {"a low then a high sample",
         {.extra = Samples({"1899,1899,1899", "100,2001,100"})},
         "ok;\n",
         kReadRun,
         false},
        {"the high sample first",
         {.extra = Samples({"0,2500,0", "1,2,3"})},
         "ok;\n",
         kReadRun,
         false},
        // The pair inside the first five batches is thrown away; then the sensor falls silent.
        {"the pass among the first batches",
         {.extra = {"--sample", "10:1899,1899,1899", "--sample", "10:100,2001,100"}},
         "fail,timeout;\n",
         kReadRun,
         false},
        {"a set-up request refused",
         {.extra = {"--refuse", "0x4002a112"}},
         "fail,ioctl;\n",
         {"st480 open", kSetup1, kSetup2, kSetup3 + " refused", "st480 release"},
         false},
        {"no sensor", {.present = false}, "fail,err_open;\n", {}, true},
        {"an input device of another name",
         {.extra = {"--name", "gyro"}},
         "fail,err_open;\n",
         {"st480 open", "st480 release", "st480 open", "st480 release"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::Result r = Factory(c.sensor);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_compass"];
        EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_THAT(r.File(kCommandLog), HasSubstr("Result |\t" + c.out));
        EXPECT_EQ(ControlEvents(r), c.control);
        EXPECT_EQ(r.StubLines(), c.reload ? ReloadCalls() : std::vector<std::string>{});
    }
}

TEST(CompassFactory, TheRangeSeenIsLoggedOnAPass) {
    // The high sample completes the pass and does not enter the range.
    bench::Result r = Factory({.extra = Samples({"1500,1200,900", "1899,1000,1899", "3000,1,1"})});
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "ok;\n");
    EXPECT_THAT(r.File(kMainLog), HasSubstr("x,1500,1899,y,1000,1200,z,900,1899;"));
    EXPECT_THAT(r.service_logs["sim_compass"], Not(HasSubstr("Sanitizer")));
}

TEST(CompassFactory, SilenceEndsAfterOneSecondASteadyFieldAfterTen) {
    const Clock::time_point silent_start = Clock::now();
    bench::Result silent = Factory({});
    const auto silent_took = Clock::now() - silent_start;
    ASSERT_TRUE(silent.Exited(0)) << silent.error << silent.err;
    EXPECT_EQ(silent.out, "fail,timeout;\n");
    EXPECT_EQ(ControlEvents(silent), kReadRun);
    // One read of a second gives up; nothing near the whole time-out.
    EXPECT_GE(silent_took, 1s);
    EXPECT_LT(silent_took, 8s);

    const Clock::time_point steady_start = Clock::now();
    bench::Result steady = Factory({.extra = {"--sample", "0:1000,1000,1000", "--every", "50"}});
    const auto steady_took = Clock::now() - steady_start;
    ASSERT_TRUE(steady.Exited(0)) << steady.error << steady.err;
    EXPECT_EQ(steady.out, "fail,timeout;\n");
    EXPECT_GE(steady_took, 10s);
    EXPECT_EQ(ControlEvents(steady), kReadRun);
}

// ---- The BIT worker through the case runner ----

bench::Result Worker(const Sensor &sensor, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {COMPASS_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    return bench::Run(Setup(sensor, argv));
}

TEST(CompassBitWorker, Outcomes) {
    struct Case {
        const char *name;
        Sensor sensor;
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> control;
        bool reload;
    };
    const std::vector<std::string> kSetUp = {"st480 open", kSetup1, kSetup2, kSetup3, kSetup4};
    auto with = [&kSetUp](std::vector<std::string> tail) {
        std::vector<std::string> all = kSetUp;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const Case cases[] = {
        // Torn down while idle: cancelled in its sleep, so no end request; the runner's
        // clean-up closes the nodes.
        {"a pass",
         {.extra = Concat(Samples({"1899,1899,1899", "100,2001,100"}), {"--every", "50"})},
         {"5000"},
         "ready=2\nstart=0\nresult=0\nidle=2\nclosed=1\ndone\n",
         with({"st480 release"}),
         false},
        // The read gives up after a second: the worker ends its test, ends the sensor, and
        // still goes idle when stopped so that the teardown goes through.
        {"a sensor that falls silent",
         {.extra = Samples({"1000,1000,1000"})},
         {"2000"},
         "ready=2\nstart=0\nresult=3\nidle=2\nclosed=1\ndone\n",
         with({kEnd, "st480 release"}),
         false},
        {"the run ends while testing",
         {.extra = {"--sample", "0:1000,1000,1000", "--every", "50"}},
         {"300", "exit"},
         "ready=2\nstart=0\nresult=3\nclosed=1\ndone\n",
         with({kEnd, "st480 release"}),
         false},
        {"a set-up request refused",
         {.extra = {"--refuse", "0x4002a119"}},
         {"300"},
         "ready=-2\nstart=-2\nclosed=1\ndone\n",
         {"st480 open", kSetup1, kSetup2, kSetup3, kSetup4 + " refused", "st480 release"},
         false},
        {"no sensor",
         {.present = false},
         {"300"},
         "ready=-2\nstart=-2\nclosed=1\ndone\n",
         {},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::Result r = Worker(c.sensor, c.args);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_compass"];
        EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_EQ(ControlEvents(r), c.control);
        EXPECT_EQ(r.StubLines(), c.reload ? ReloadCalls() : std::vector<std::string>{});
    }
}

} // namespace
