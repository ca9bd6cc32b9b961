// The compass test's own parts on any target: event batches read from a descriptor, the
// sample judgement with its limits and the flags it keeps across calls, the range it records,
// the range text, and the factory handler's refusal of other commands. The device paths are
// exercised in the bench (compass_bench_test).

#include "fac_bit/ap/compass_case.h"

#include "common_mcu.h"
#include "fac_bit/fac_bit_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Ev {
    uint16_t type;
    uint16_t code;
    int value;
};

std::vector<Ev> SampleEvents(int x, int y, int z) {
    return {{EV_ABS, COMPASS_CODE_MAG_X, x},
            {EV_ABS, COMPASS_CODE_MAG_Y, y},
            {EV_ABS, COMPASS_CODE_MAG_Z, z},
            {EV_SYN, SYN_REPORT, 0}};
}

std::string Bytes(const std::vector<Ev> &events) {
    std::string bytes;
    for (const Ev &e : events) {
        input_event ev{};
        ev.type = e.type;
        ev.code = e.code;
        ev.value = e.value;
        bytes.append(reinterpret_cast<const char *>(&ev), sizeof(ev));
    }
    return bytes;
}

// A pipe standing in for the input device.
class EventPipe {
  public:
    EventPipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
    ~EventPipe() {
        close(fds_[0]);
        CloseWriter();
    }
    void Put(const std::string &bytes) {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void CloseWriter() {
        if (fds_[1] >= 0) {
            close(fds_[1]);
            fds_[1] = -1;
        }
    }
    int reader() const { return fds_[0]; }

  private:
    int fds_[2] = {-1, -1};
};

TEST(CompassGetEvent, BatchesOfWholeEvents) {
    struct Case {
        const char *name;
        std::string bytes;
        bool close_writer;
        int expected;
    };
    const std::string sample = Bytes(SampleEvents(1, 2, 3));
    const Case cases[] = {
        {"one event", Bytes({{EV_SYN, SYN_REPORT, 0}}), false, 1},
        // Reads take at most a whole sample; the rest waits for the next read.
        {"more than a batch", sample + sample, false, COMPASS_EVENTS_MAX},
        {"a cut event", sample.substr(0, sizeof(input_event) + 3), false, ERR_READ},
        {"the device gone", "", true, ERR_READ},
        {"nothing for a second", "", false, ERR_TIME_OUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EventPipe device;
        device.Put(c.bytes);
        if (c.close_writer) {
            device.CloseWriter();
        }
        EXPECT_EQ(getEvent(device.reader()), c.expected);
    }
}

// The judgement keeps its flags and the first sample for the life of the process, so the
// steps below are one story, told in order.
TEST(CompassParseEvent, LimitsFlagsAndRange) {
    struct Step {
        const char *name;
        std::vector<Ev> events;
        int expected;
        BitCompass_st range; // x_max, x_min, y_max, y_min, z_max, z_min afterwards
    };
    const Step steps[] = {
        // A zero first sample is low but does not count as the first: the next one that
        // is ranged sets the range.
        {"zero sample", SampleEvents(0, 0, 0), 1, {0, 0, 0, 0, 0, 0}},
        {"high after the zero's low", SampleEvents(100, 2001, 100), 0, {0, 0, 0, 0, 0, 0}},
        {"1900 is not low", SampleEvents(1900, 100, 100), 1, {1900, 1900, 100, 100, 100, 100}},
        {"2000 is not high", SampleEvents(2000, 2000, 2000), 1, {2000, 1900, 2000, 100, 2000, 100}},
        {"high", SampleEvents(100, 2001, 100), 1, {2000, 100, 2001, 100, 2000, 100}},
        // The high flag from before meets the low sample: a pass, and the sample is not ranged.
        {"low after high", SampleEvents(1899, 1899, 1899), 0, {2000, 100, 2001, 100, 2000, 100}},
        // The pass cleared both flags.
        {"high again", SampleEvents(100, 2001, 100), 1, {2000, 100, 2001, 100, 2000, 100}},
        {"low again", SampleEvents(1899, -5, 1899), 0, {2000, 100, 2001, 100, 2000, 100}},
        {"low alone", SampleEvents(1899, 1899, 1899), 1, {2000, 100, 2001, 100, 2000, 100}},
        // An axis not reported keeps its last value; other codes and types change nothing.
        {"one axis high",
         {{EV_ABS, COMPASS_CODE_MAG_Y, 2500},
          {EV_ABS, 0x00, 9999},
          {EV_KEY, COMPASS_CODE_MAG_X, 9999},
          {EV_SYN, SYN_REPORT, 0}},
         0,
         {2000, 100, 2001, 100, 2000, 100}},
        // A sample split over two reads completes on its sync.
        {"first half",
         {{EV_ABS, COMPASS_CODE_MAG_X, 50}, {EV_ABS, COMPASS_CODE_MAG_Y, 60}},
         1,
         {2000, 100, 2001, 100, 2000, 100}},
        {"second half",
         {{EV_ABS, COMPASS_CODE_MAG_Z, 2100}, {EV_SYN, SYN_REPORT, 0}},
         1,
         {2000, 50, 2001, 60, 2100, 100}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        EventPipe device;
        device.Put(Bytes(s.events));
        const int events = getEvent(device.reader());
        ASSERT_EQ(events, static_cast<int>(s.events.size()));
        EXPECT_EQ(parseEvent(events), s.expected);
        EXPECT_EQ(stBitCompass.x_max, s.range.x_max);
        EXPECT_EQ(stBitCompass.x_min, s.range.x_min);
        EXPECT_EQ(stBitCompass.y_max, s.range.y_max);
        EXPECT_EQ(stBitCompass.y_min, s.range.y_min);
        EXPECT_EQ(stBitCompass.z_max, s.range.z_max);
        EXPECT_EQ(stBitCompass.z_min, s.range.z_min);
    }
    EXPECT_EQ(st480.mag_x, 50);
    EXPECT_EQ(st480.mag_y, 60);
    EXPECT_EQ(st480.mag_z, 2100);
}

TEST(CompassResultInfo, FormatsTheRangeWithinTheBuffer) {
    const BitCompass_st saved = stBitCompass;
    stBitCompass = {.x_max = 2, .x_min = -1, .y_max = 40, .y_min = 30, .z_max = 600, .z_min = 500};
    char buf[64];
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(bit_test_compass_result_info(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "x,-1,2,y,30,40,z,500,600;\n");
    EXPECT_EQ(buf[sizeof(buf) - 1], '\0');

    // Cut to the buffer, still a string, nothing written past it.
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(bit_test_compass_result_info(buf, 8), 0);
    EXPECT_STREQ(buf, "x,-1,2,");
    EXPECT_EQ(buf[8], 'Z');

    EXPECT_EQ(bit_test_compass_result_info(nullptr, 10), ERR_PARA);
    stBitCompass = saved;
}

TEST(CompassExit, ClosesBothDescriptors) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    commpass_dat_fd = fds[0];
    commpass_dev_fd = fds[1];
    exit_compass();
    EXPECT_EQ(commpass_dat_fd, -1);
    EXPECT_EQ(commpass_dev_fd, -1);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    exit_compass(); // nothing left to close
}

TEST(DoCompass, RefusesOtherCommands) {
    for (const char *cmd : {"AT+COMPASS%x", "AT+COMPASS", "at+compass%"}) {
        SCOPED_TRACE(cmd);
        fac_test::Outcome o = fac_test::RunReported([cmd] { return Do_Compass(cmd); });
        EXPECT_EQ(o.ret, -1);
        EXPECT_EQ(o.out, "fail,not_support;\n");
        EXPECT_EQ(o.log, (std::vector<std::string>{"Result |\tfail,not_support;"}));
    }
}

} // namespace
