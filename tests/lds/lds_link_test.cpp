// The LDS link against the simulated sensor: the info block and the packet stream read
// through the link's own functions from sim_lds on a temporary path, and the operations that
// use the fixed device paths (port set-up, loop-back and motor checks, the motor thread) run
// by a driver inside the bench.

#include "fac_bit/ap/lds_case.h"

#include "bench.h"
#include "common_mcu.h"
#include "lds_wire.h"
#include "support/sim_lds_line.h"
#include "support/test_support.h"
#include "support/text_lines.h"
#include "uart_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- sim_lds on a temporary path ----

// The port as the dock case holds it: raw, blocking, whatever waited in it discarded.
int OpenPort(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        clear_lds_serial(fd);
    }
    return fd;
}

// One packet as the dock case takes it off the line: a start byte, an index in range, the
// rest, and the checksum. 1 for a good packet, 0 for a bad one, negative on a read error.
int NextPacket(int fd, LDS_Packet *packet) {
    do {
        if (int rc = read_lds_data(fd, &packet->bytes[0], 1); rc != 0) {
            return rc;
        }
    } while (packet->raw.start_flag != LDS_PACKET_START);
    if (int rc = read_lds_data(fd, &packet->bytes[1], 1); rc != 0) {
        return rc;
    }
    if (packet->raw.index < LDS_INDEX_MIN || packet->raw.index > LDS_INDEX_MAX) {
        return 0;
    }
    if (int rc = read_lds_data(fd, &packet->bytes[2], LDS_PACKET_SIZE - 2); rc != 0) {
        return rc;
    }
    const int head = packet->bytes[0] | packet->bytes[1] << 8;
    return do_checksum(head, reinterpret_cast<char *>(&packet->bytes[2])) == packet->raw.check_sum
               ? 1
               : 0;
}

TEST(LdsSensorLine, InfoBlockOfTheStandingSensor) {
    test_support::TempDir dir;
    test_support::SimLdsLine sim(SIM_LDS);
    ASSERT_TRUE(sim.Start(dir.path(), {"--info-version", "0x2345", "--uid", "SIM-LDS-UID-000777"}));
    const int fd = OpenPort(sim.link());
    ASSERT_GE(fd, 0);
    g_uLdsInfo = {};
    CALI_TABLE_st table = {};
    ASSERT_EQ(get_lds_table(fd, &table), 0);
    for (int i = 0; i < LDS_CALI_POINTS; ++i) {
        EXPECT_EQ(table.distances[i], sim_lds::CAL_DISTANCES[i]) << i;
        EXPECT_EQ(table.strengths[i], sim_lds::CAL_STRENGTHS[i]) << i;
    }
    EXPECT_EQ(g_uLdsInfo.lds_attributes.software_version, 0x2345);
    char uid[LDS_UID_TEXT_SIZE];
    lds_uid_text(&g_uLdsInfo, uid);
    EXPECT_STREQ(uid, "SIM-LDS-UID-000777");
    close(fd);
}

TEST(LdsSensorLine, PacketsOfTheTurningSensorSeeTheRoomAndTheDock) {
    test_support::TempDir dir;
    test_support::SimLdsLine sim(SIM_LDS);
    // Walls 2.5 m ahead and 2 m to the left; the dock 600 mm away at bearing -60 degrees.
    ASSERT_TRUE(sim.Start(
        dir.path(), {"--room", "2500,1500,2000,2000", "--dock", "600,-60", "--corrupt", "10"}));
    const int fd = OpenPort(sim.link());
    ASSERT_GE(fd, 0);
    CALI_TABLE_st table = {};
    ASSERT_EQ(get_lds_table(fd, &table), 0);
    ASSERT_EQ(sim.Control("spin 300"), "ok");
    clear_lds_serial(fd);

    // In step after the first good packet: every tenth packet arrives damaged, and the index
    // runs on by one from packet to packet.
    LDS_Packet packet = {};
    int rc;
    while ((rc = NextPacket(fd, &packet)) == 0) {
    }
    ASSERT_EQ(rc, 1);
    int good = 0;
    int bad = 0;
    int steps = 0;
    uint8_t previous = packet.raw.index;
    double calibrated[360] = {};
    uint16_t distance[360] = {};
    while (good + bad < 2 * 90) {
        rc = NextPacket(fd, &packet);
        ASSERT_GE(rc, 0);
        rc == 1 ? ++good : ++bad;
        const int expected = previous == LDS_INDEX_MAX ? LDS_INDEX_MIN : previous + 1;
        steps += packet.raw.index == expected ? 1 : 0;
        previous = packet.raw.index;
        if (rc == 1) {
            EXPECT_EQ(packet.raw.speed >> LDS_SPEED_SHIFT, 300);
            for (int k = 0; k < LDS_READINGS_PER_PACKET; ++k) {
                const int degree = 4 * (packet.raw.index - LDS_INDEX_MIN) + k;
                const LDS_Reading_st &r = packet.raw.data[k];
                distance[degree] = r.distance_holder & LDS_DISTANCE_MASK;
                double reference = 0.0;
                GetCaliStrengthByDistance(&table, distance[degree], &reference);
                calibrated[degree] = r.signal_strength / (16.0 * reference) * 1000.0;
            }
        }
    }
    EXPECT_EQ(bad, 18);
    EXPECT_EQ(steps, 180);
    // Degree 180 looks straight ahead, degree 90 to the left.
    EXPECT_NEAR(distance[180], 2500, 20);
    EXPECT_NEAR(distance[90], 2000, 20);
    // The dock lies around degree 240: bright strips and dark recesses on a plain wall.
    int bright = 0;
    int dark = 0;
    for (int degree = 225; degree <= 255; ++degree) {
        bright += calibrated[degree] > 2000 ? 1 : 0;
        dark += calibrated[degree] < 50 && distance[degree] > 0 ? 1 : 0;
    }
    EXPECT_GE(bright, 4);
    EXPECT_GE(dark, 3);
    EXPECT_NEAR(calibrated[150], 600, 100); // a wall
    close(fd);
}

// ---- Inside the bench ----

constexpr const char *kJournal = "/mnt/data/lds.journal";

struct Scene {
    bool motor = true;              // the motor device on FUSE
    std::vector<std::string> extra; // more sim_lds arguments
};

bench::RunSetup BenchSetup(const Scene &scene, const std::string &script) {
    bench::RunSetup setup;
    setup.argv = {"/bin/sh", "-c", script};
    setup.env["D"] = LDS_DRIVER;
    std::vector<std::string> argv = {SIM_LDS, "--link", "/dev/ttyS1"};
    if (scene.motor) {
        setup.fuse = true;
        argv.insert(argv.end(), {"--motor", "/dev/lds_motor", "--journal", kJournal});
    }
    argv.insert(argv.end(), scene.extra.begin(), scene.extra.end());
    setup.services.push_back({.name = "sim_lds", .argv = argv});
    setup.dirs.push_back("/mnt/data");
    setup.collect = {"/mnt/data"};
    return setup;
}

TEST(LdsBench, InitSetsUpThePortAndReadsTheInfoBlock) {
    bench::Result r = bench::Run(BenchSetup(
        {.motor = false, .extra = {"--uid", "ABCDEFGHIJKLMNOPQR"}}, "\"$D\" init --cooked"));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_lds"];
    EXPECT_THAT(r.out, HasSubstr("result=1 tabled=1 resets=0\n"));
    EXPECT_THAT(r.out, HasSubstr("baud=115200 cs8=1 parenb=0 cstopb=0 cread=1\n"));
    EXPECT_THAT(r.out, HasSubstr("ixon=0 icrnl=0 inlcr=0 istrip=0 opost=0 icanon=0 echo=0 "
                                 "isig=0 noflsh=0\nvmin=1 vtime=0\n"));
    EXPECT_THAT(r.out, HasSubstr("LdsVer=1.515\nLdsID=ABCDEFGHIJKLMNOPQR\n"));
    std::string table = "table";
    for (int i = 0; i < LDS_CALI_POINTS; ++i) {
        table += " " + std::to_string(sim_lds::CAL_DISTANCES[i]) + ":" +
                 std::to_string(sim_lds::CAL_STRENGTHS[i]);
    }
    EXPECT_THAT(r.out, HasSubstr(table + "\nclosed=1\n"));
}

TEST(LdsBench, InitReportsWhatItCouldNotDo) {
    // No sensor at all: the case learns of it through its result word.
    bench::RunSetup none = BenchSetup({.motor = false}, "\"$D\" init");
    none.services.clear();
    bench::Result r = bench::Run(none);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, HasSubstr("result=-2 tabled=0 resets=0\n"));
    EXPECT_THAT(r.err, HasSubstr("open /dev/ttyS1 error"));

    // A sensor whose every info frame is damaged: three attempts, a supply reset after each,
    // and the table stays unread for the dock case to find.
    r = bench::Run(BenchSetup({.motor = false, .extra = {"--bad-info-sum"}}, "\"$D\" init"));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, HasSubstr("result=1 tabled=0 resets=3\n"));
    EXPECT_THAT(r.out, HasSubstr("table 0:0 0:0"));
    EXPECT_THAT(r.err, HasSubstr("Get lds info timeout!"));
}

TEST(LdsBench, LoopBackCheck) {
    struct Case {
        const char *name;
        std::vector<std::string> sim; // empty: no sensor line at all
        std::string out;
    };
    const Case cases[] = {
        {"looped back", {"--mode", "loopback"}, "ok;\n"},
        {"lines open",
         {"--mode", "silent"},
         std::string("fail,") + errno2str(ERR_TIME_OUT) + ";\n"},
        {"the sensor talks instead", {"--mode", "normal"}, "fail,recive_error;\n"},
        {"no port", {}, std::string("fail,") + errno2str(ERR_TTY_OPEN) + ";\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = BenchSetup({.motor = false, .extra = c.sim}, "\"$D\" rw");
        if (c.sim.empty()) {
            setup.services.clear();
        }
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.sim == std::vector<std::string>{"--mode", "silent"}) {
            // The echo is given 100 ms, not the 2 s of a packet read.
            const size_t at = r.err.find("elapsed_ms=");
            ASSERT_NE(at, std::string::npos) << r.err;
            const int elapsed = std::atoi(r.err.c_str() + at + std::strlen("elapsed_ms="));
            EXPECT_GE(elapsed, 95);
            EXPECT_LT(elapsed, 1000);
        }
    }
}

TEST(LdsBench, MotorStartIsHeldUntilAnotherRunStopsIt) {
    // Start, look at the driver's journal while the started run is in the background, then stop
    // from a second run.
    const std::string script = "\"$D\" pwm 1; echo \"after=$?\"; sleep 0.5; "
                               "cp /mnt/data/lds.journal /mnt/data/held.journal; "
                               "\"$D\" pwm 0";
    bench::Result r = bench::Run(BenchSetup({}, script));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_lds"];
    EXPECT_EQ(r.out, "ok;\nafter=0\nok;\nrc=0\n");
    EXPECT_EQ(test_support::JournalEvents(r.File("/mnt/data/held.journal")),
              (std::vector<std::string>{"open", "ioctl SET_STD_SPEED 30000", "ioctl START 5000"}));
    EXPECT_EQ(
        test_support::JournalEvents(r.File(kJournal)),
        (std::vector<std::string>{"open", "ioctl SET_STD_SPEED 30000", "ioctl START 5000",
                                  "ioctl STOP 0", "release", "open", "ioctl STOP 0", "release"}));
    // The simulator's own threads (line, file system) came through clean in sanitized builds.
    EXPECT_THAT(r.service_logs["sim_lds"], Not(HasSubstr("Sanitizer")));
}

TEST(LdsBench, MotorCheckFailures) {
    struct Case {
        const char *name;
        Scene scene;
        const char *on_off;
        std::string out;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"no motor device", {.motor = false}, "1", "fail,OPEN;\nrc=-24\n", {}},
        {"start refused",
         {.extra = {"--motor-refuse"}},
         "1",
         "fail,IOCTL;\nrc=-30\n",
         {"open", "ioctl SET_STD_SPEED 30000 refused", "release"}},
        {"stop refused",
         {.extra = {"--motor-refuse"}},
         "0",
         "fail,IOCTL;\nrc=-30\n",
         {"open", "ioctl STOP 0 refused", "release"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::Result r = bench::Run(BenchSetup(c.scene, std::string("\"$D\" pwm ") + c.on_off));
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(test_support::JournalEvents(r.File(kJournal)), c.events);
    }
}

TEST(LdsBench, MotorThreadSpinsUntilTheRunEndsAndStopsWhatItStarted) {
    bench::Result r =
        bench::Run(BenchSetup({}, "timeout --preserve-status -s URG 1 \"$D\" thr 20000; "
                                  "timeout --preserve-status -s URG 1 \"$D\" thr 0"));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "thr=0\nthr=0\n");
    EXPECT_EQ(test_support::JournalEvents(r.File(kJournal)),
              (std::vector<std::string>{"open", "ioctl SET_STD_SPEED 20000", "ioctl START 5000",
                                        "ioctl STOP 0", "release", "open", "release"}));
}

} // namespace
