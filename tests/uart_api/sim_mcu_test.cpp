// The simulated MCU seen from the AP: it answers every question with its report, applies every
// command, follows its answer script, plays the operator's events and streams reports.
#include "mcu_link_fixture.h"

#include "codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <thread>

namespace {

// Fixture with a running reader: whatever the MCU sends lands in items() and can be awaited with
// wait_item. The tests talk to the simulator both over the link and through its control channel.
class SimMcuTest : public mcu_test::SimMcuLink {
  protected:
    // The base setup runs first, then the reader starts. A test that reads packages itself, as the
    // index test does, has to stop the reader again.
    void SetUp() override {
        SimMcuLink::SetUp();
        start_reader();
    }

    // The state line is a row of "name=value " fields. Tests look for one field with find and keep
    // its trailing space, so that "switch=0x2 " cannot match "switch=0x2f".
    std::string state() { return control("state?"); }

    // Sends an AT text and returns the MCU's answer text.
    std::string ask(const std::string &command) {
        // Clearing first keeps an answer left over from an earlier question from being taken as
        // the answer to this one.
        clear_items();
        // The text goes as the payload of one factory item, with its length in a single byte.
        if (sent_cmd(SPECIAL_FACTORY_ID, static_cast<uint8_t>(command.size()), command.data(), 1) !=
            0) {
            // Failures come back as bracketed texts that no MCU answer looks like, so an EXPECT_EQ
            // on the answer fails and prints the cause.
            return "<send failed>";
        }
        std::vector<uint8_t> text;
        if (!wait_item(SPECIAL_FACTORY_ID, &text)) {
            return "<no answer>";
        }
        // The answer keeps its terminator, so callers compare with texts such as "0;\n".
        return std::string(text.begin(), text.end());
    }
};

// Each question goes with an empty payload and must bring its own report, whose payload length is
// the size of the structure that report carries. The calibration and boot-version items are
// answered under their own id.
TEST_F(SimMcuTest, EveryQuestionIsAnsweredWithItsReport) {
    struct Case {
        uint8_t question;
        uint8_t report;
        size_t len;
    };
    const Case cases[] = {
        {CMD_GET_FW_INFO_ID, RPT_FW_INFO_ID, sizeof(FwInfo_st)},
        {CMD_GET_SYS_MODE_ID, RPT_SYS_MODE_ID, sizeof(SysMode_st)},
        {CMD_GET_SN_ID, RPT_SN_ID, sizeof(Sn_st)},
        {CMD_GET_BAT_INFO_ID, RPT_BATTERY_INFO_ID, sizeof(Bat_st)},
        {CMD_GET_SWITCH_ENABLED_MASK_ID, RPT_SWITCH_ENABLED_MASK_ID, sizeof(DevSwitch_st)},
        {CMD_GET_TEST_INFO_ID, RPT_TEST_INFO_ID, sizeof(TestInfo_st)},
        {CMD_GET_PN_ID, RPT_PN_ID, sizeof(Sn_st)},
        {CMD_GET_DEV_INFO_ID, RPT_DEV_INFO_ID, sizeof(DevInfo_st)},
        {CMD_GET_RTC_ID, RPT_RTC_ID, sizeof(uint32_t)},
        {CMD_GET_ERROR_ID, RPT_ERROR_ID, sizeof(uint32_t)},
        {CMD_GET_STATUS_DOCK_ID, RPT_STATUS_DOCK_ID, sizeof(Sensor_u)},
        {CMD_GET_STATUS_BUMPER_ID, RPT_STATUS_BUMPER_ID, sizeof(Sensor_u)},
        {CMD_GET_STATUS_DROP_ID, RPT_STATUS_DROP_ID, sizeof(Sensor_u)},
        {CMD_GET_STATUS_CLIFF_ID, RPT_STATUS_CLIFF_ID, sizeof(Sensor_u)},
        {CMD_GET_STATUS_DUSTIN_ID, RPT_STATUS_DUSTIN_ID, sizeof(Sensor_u)},
        {CMD_GET_GYRO_CLI_STAT_ID, RPT_STATUS_GYRO_CLI_ID, 1},
        {CMD_GET_MOTOR_FAN_INFO_ID, RPT_MOTOR_FAN_INFO_ID, sizeof(Motor_st)},
        {CMD_GET_MOTOR_WHEEL_INFO_ID, RPT_MOTOR_WHEEL_INFO_ID, sizeof(Wheel_st)},
        {CMD_GET_MOTOR_BRUSH_INFO_ID, RPT_MOTOR_BRUSH_INFO_ID, sizeof(Motor_st)},
        {CMD_GET_MOTOR_SWEEP_INFO_ID, RPT_MOTOR_SWEEP_INFO_ID, sizeof(Motor_st)},
        {COMM_CALI_INFO_ID, COMM_CALI_INFO_ID, sizeof(FacCaliInfo_st)},
        {COMM_BOOT_VER_ID, COMM_BOOT_VER_ID, sizeof(BootVer_st)},
        {CMD_GET_ALL_STATUS_ID, RPT_STATUS_GYRO_CLI_ID, 1},
    };
    // Items are cleared for each question, so wait_item matches only this question's report. After
    // the loop, items() holds just what the last question, the all-status one, brought.
    for (const Case &c : cases) {
        clear_items();
        ASSERT_EQ(sent_cmd(c.question, 0, nullptr, 1), 0) << int(c.question);
        std::vector<uint8_t> payload;
        ASSERT_TRUE(wait_item(c.report, &payload)) << int(c.question);
        EXPECT_EQ(payload.size(), c.len) << int(c.question);
    }
    // The all-status question brings every status report at once, behind the session of the
    // answer.
    std::vector<int> ids;
    for (const mcu_test::Item &item : items()) {
        ids.push_back(item.id);
    }
    // The session item must come before the status reports. 32 to 37 are their ids as raw numbers,
    // in the order they arrive.
    EXPECT_EQ(ids, (std::vector<int>{COMM_SESSION_ID, 32, 33, 34, 35, 36, 37}));
}

// Each case is one raw item (its id, a length byte and the payload) together with the state field
// it must leave.
TEST_F(SimMcuTest, CommandsChangeTheRobot) {
    struct Case {
        std::vector<uint8_t> item;
        const char *state; // expected in the state line afterwards
    };
    // Payload bytes are little-endian. The RTC bytes 80 92 E6 2C make 0x2CE69280, which is
    // 753308288. The brush byte 0xCE read as a signed byte is -50. The wheel payload is two 32-bit
    // floats, where 00 00 80 3E is 0x3E800000, or 0.25, followed by a 32-bit 1. The mode payload
    // is "sys_md", a zero and the mode byte.
    const Case cases[] = {
        {{CMD_SET_SYS_MODE_ID, 8, 's', 'y', 's', '_', 'm', 'd', 0, SYS_MODE_FACTORY}, "mode=2 "},
        {{CMD_SET_DEV_SWITCH_ID, 4, 0xFE, 0xFF, 0xFF, 0xFF}, "switch=0x0 "},
        {{CMD_SET_DEV_SWITCH_ID, 4, 0x03, 0x00, 0x00, 0x00}, "switch=0x2 "},
        {{CMD_SET_DEV_SWITCH_ID, 4, 0xFF, 0xFF, 0xFF, 0xFF}, "switch=0x1ffe "},
        {{CMD_SET_DEV_SWITCH_ID, 4, 0x02, 0x08, 0x00, 0x00}, "switch=0x17fc "},
        {{CMD_SET_LED_MODE_ID, 6, 1, 3, 2, 3, 1, 0}, "led=1,3,2,3,1,0 "},
        {{CMD_SET_LED_LEVEL_ID, 1, 60}, "led_level=60 "},
        {{CMD_SET_CHARGE_ID, 1, 0}, "charge=0 "},
        {{CMD_SET_GYRO_CLI_ID, 1, 1}, "gyro_cal=1 "},
        {{CMD_SET_DEBUG_ID, 4, 4, 0, 0, 0}, "debug=0x4 "},
        {{COMM_HEART_BEAT_ID, 4, 0xFF, 0xFF, 0xFF, 0xFF}, "heartbeat=0xffffffff "},
        {{CMD_SET_RTC_ID, 4, 0x80, 0x92, 0xE6, 0x2C}, "rtc=753308288 "},
        {{CMD_SET_MOTOR_FAN_SPD_ID, 2, 50, 0}, "fan=50 "},
        {{CMD_SET_MOTOR_BRUSH_PARA_ID, 2, 0xCE, 0}, "brush=-50 "},
        {{CMD_SET_MOTOR_SWEEP_PARA_ID, 2, 30, 1}, "sweep=30 "},
        // 0.25 m/s, 0 rad/s, force 1
        {{CMD_SET_MOTOR_WHEEL_SPD_ID, 12, 0, 0, 0x80, 0x3E, 0, 0, 0, 0, 1, 0, 0, 0},
         "wheel=0.250,0.000,1 "},
    };
    // Nothing resets the simulator between cases, so each switch case starts from the mask the one
    // before it left.
    for (const Case &c : cases) {
        // The state is asked straight after the send, with no wait, so the test expects the
        // command to be applied by the time the control channel answers.
        ASSERT_EQ(sent_package(c.item.data(), static_cast<int>(c.item.size()), 1), 0) << c.state;
        std::string line = state();
        EXPECT_NE(line.find(c.state), std::string::npos) << c.state << " in " << line;
    }
    // items() is never cleared in this test, so the mode report the first case brought is still
    // there to be found.
    std::vector<uint8_t> mode;
    ASSERT_TRUE(wait_item(RPT_SYS_MODE_ID, &mode));
    // Byte 7 follows the seven bytes of "sys_md" and its zero, the same layout as the first case's
    // payload.
    EXPECT_EQ(mode[7], SYS_MODE_FACTORY) << "a mode change is answered with a mode report";
}

// Unscripted texts follow the default table: a known AT# text gets "0;\n", while unknown texts get
// one code for the '#' form and another for the '+' form.
TEST_F(SimMcuTest, AtTextsFollowTheDefaultTableAndTheScript) {
    EXPECT_EQ(ask("AT#FAN=0,50%"), "0;\n");
    EXPECT_EQ(ask("AT#NOSUCH%"), "-452;\n");
    EXPECT_EQ(ask("AT+NOSUCH%"), "-402;\n");

    // Scripted answers are separated by '|'. The "\\n" in the source reaches the control line as a
    // backslash and an n, and the answer carries a newline in its place. The five asks below use
    // up the four scripted answers, and the fifth still gets "0;\n".
    ASSERT_EQ(control("answer AT+BATVOL?% -457;\\n|-457;\\n|-457;\\n|0;\\n"), "ok");
    for (const char *expected : {"-457;\n", "-457;\n", "-457;\n", "0;\n", "0;\n"}) {
        EXPECT_EQ(ask("AT+BATVOL?%"), expected);
    }
    ASSERT_EQ(control("answer AT#CLIFFDROP=1% -1,0,3,5,0,0,0,0;\\n"), "ok");
    EXPECT_EQ(ask("AT#CLIFFDROP=1%"), "-1,0,3,5,0,0,0,0;\n");

    // answer-default drops the scripts, so CLIFFDROP goes back to "0;\n". A TESTINFO text is both
    // answered and kept in the state as testinfo5=3.
    ASSERT_EQ(control("answer-default"), "ok");
    EXPECT_EQ(ask("AT#CLIFFDROP=1%"), "0;\n");
    EXPECT_EQ(ask("AT#TESTINFO=5,3%"), "0;\n");
    EXPECT_NE(state().find("testinfo5=3"), std::string::npos);
}

// A sensor test keeps answering -457 until its sensor has been triggered since that test began.
// The trace below shows that the left bumper does not count for BUMPER1, that a press and release
// of the right one before the ask counts, and that a completed test uses that press up.
TEST_F(SimMcuTest, SensorTestsAreNotCompletedUntilTheSensorIsTriggered) {
    EXPECT_EQ(ask("AT#BUMPER1=0,2%"), "-457;\n");
    EXPECT_EQ(ask("AT#BUMPER1=0,2%"), "-457;\n");
    ASSERT_EQ(control("sensor bumper_l 1"), "ok");
    EXPECT_EQ(ask("AT#BUMPER1=0,2%"), "-457;\n") << "the other bumper does not count";
    ASSERT_EQ(control("sensor bumper_r 1"), "ok");
    ASSERT_EQ(control("sensor bumper_r 0"), "ok");
    EXPECT_EQ(ask("AT#BUMPER1=0,2%"), "0;\n") << "a press since the test began counts";
    EXPECT_EQ(ask("AT#BUMPER1=0,2%"), "-457;\n") << "the next test waits for a new press";
}

// Two presses of the same key must come as two key reports, polled for at most 200 times 10 ms,
// that is two seconds.
TEST_F(SimMcuTest, OperatorEventsAreReportedAtOnce) {
    ASSERT_EQ(control("key 1"), "ok");
    ASSERT_EQ(control("key 1"), "ok");
    for (int i = 0; i < 200 && items().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<mcu_test::Item> keys = items();
    ASSERT_EQ(keys.size(), 2u);
    for (const mcu_test::Item &key : keys) {
        ASSERT_EQ(key.id, RPT_KEY_ID);
        // Masking with 0x3F keeps the low six bits, the key code. Both presses share those bits,
        // so the difference checked below lies in the top two bits.
        EXPECT_EQ(key.payload[0] & 0x3F, START_STOP_SHORT);
    }
    EXPECT_NE(keys[0].payload[0], keys[1].payload[0]) << "a new press carries a new index";

    struct Case {
        const char *line;
        int id;
        std::vector<uint8_t> payload;
    };
    // Each operator line must bring exactly this payload. The battery item starts with 14000 mV as
    // B0 36 (0x36B0) and has the charge 5 in its fifth byte. The log line's "\\s" and "\\n" arrive
    // as a space and a newline after the first byte, 130.
    const Case cases[] = {
        {"dock 1", RPT_STATUS_DOCK_ID, {1, 0}},
        {"battery soc=5 mv=14000", RPT_BATTERY_INFO_ID, {0xB0, 0x36, 0xF4, 0x01, 5, 0, 0, 0, 0, 0}},
        {"sensor bumper_l 1", RPT_STATUS_BUMPER_ID, {1, 0}},
        {"sensor cliff_fr 1", RPT_STATUS_CLIFF_ID, {0x00, 0x10}},
        {"sensor wall 1", RPT_RANGE_WALL_ID, {20, 0}},
        {"log 247 130 motor\\sstall\\n",
         SPECIAL_LOG_ID,
         {130, 'm', 'o', 't', 'o', 'r', ' ', 's', 't', 'a', 'l', 'l', '\n'}},
    };
    for (const Case &c : cases) {
        // Clearing per case makes wait_item take this line's report, not one left from the key
        // presses above or an earlier case.
        clear_items();
        ASSERT_EQ(control(c.line), "ok") << c.line;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(wait_item(c.id, &payload)) << c.line;
        EXPECT_EQ(payload, c.payload) << c.line;
    }
}

// count tallies the items received so far with one id. The loops poll it every 10 ms for up to two
// seconds.
TEST_F(SimMcuTest, PeriodicReportsFollowTheirRateAndTheirDeviceSwitch) {
    auto count = [this](int id) {
        int n = 0;
        for (const mcu_test::Item &item : items()) {
            n += item.id == id ? 1 : 0;
        }
        return n;
    };
    ASSERT_EQ(control("rate 8 20"), "ok");
    ASSERT_EQ(control("rate 7 20"), "ok");
    for (int i = 0; i < 200 && count(RPT_BATTERY_INFO_ID) < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(count(RPT_BATTERY_INFO_ID), 3);
    EXPECT_EQ(count(RPT_GYRO_ODO_ID), 0) << "the attitude stream starts switched off";

    // The two switch commands go one after the other. Afterwards the gyro stream must run and the
    // battery stream must be silent.
    uint32_t swap[] = {SWITCH_BAT, SWITCH_GYRO | SWITCH_ACTION};
    for (uint32_t mask : swap) {
        ASSERT_EQ(sent_cmd(CMD_SET_DEV_SWITCH_ID, sizeof(mask), &mask, 1), 0);
    }
    // Clearing after both switches means the counts below cover only reports sent since then.
    clear_items();
    for (int i = 0; i < 200 && count(RPT_GYRO_ODO_ID) < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(count(RPT_GYRO_ODO_ID), 3);
    EXPECT_EQ(count(RPT_BATTERY_INFO_ID), 0) << "battery reports stop with their device";
}

// The reader is stopped so this test takes each package itself with get_package, reading the index
// from byte 3.
TEST_F(SimMcuTest, PackageIndicesCountUpAndCanSkip) {
    stop_reader();
    // next_index tries get_package up to 100 times and gives -1 if none of those calls returned a
    // package.
    auto next_index = [this]() -> int {
        uint8_t buf[4096];
        for (int i = 0; i < 100; ++i) {
            if (get_package(buf, sizeof(buf)) > 0) {
                return buf[3];
            }
        }
        return -1;
    };
    ASSERT_EQ(control("send 120101"), "ok");
    int first = next_index();
    ASSERT_EQ(control("send 120102"), "ok");
    int second = next_index();
    ASSERT_EQ(control("skip 3"), "ok");
    ASSERT_EQ(control("send 120103"), "ok");
    int third = next_index();
    ASSERT_GT(first, 0);
    // Indices run from 1 to 255 and wrap to 1: after 255, 255 % 255 + 1 is 1, and after 10 the
    // next is 11.
    EXPECT_EQ(second, first % 255 + 1);
    // "skip 3" leaves out three indices. With second at 10 the third is (10 + 3) % 255 + 1 = 14,
    // and with second at 253 it is 2.
    EXPECT_EQ(third, (second + 3) % 255 + 1);
}

// The link as the MCU keeps it, driven with hand-made frames and read without a reader.
class SimMcuLinkMemory : public mcu_test::SimMcuLink {
  protected:
    using Items = std::vector<std::pair<int, std::vector<uint8_t>>>;

    // Encodes the items as one framed package with the given request byte and index, then writes
    // it raw. The helper asserts, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test
    // when it fails.
    void Send(uint8_t request, uint8_t index, const std::vector<uint8_t> &items) {
        uint8_t frame[mcu_codec::framed_max(mcu_codec::PKG_ITEMS_MAX)];
        int n = mcu_codec::encode_frame(request, index, items.data(),
                                        static_cast<int>(items.size()), frame, sizeof(frame));
        ASSERT_GT(n, 0);
        ASSERT_EQ(sent_raw(frame, n), 0);
    }

    // The next package's index and items (the index item left out), or index -1 when none
    // came within wait_ms.
    int Next(Items *items, int wait_ms = 1000) {
        items->clear();
        uint8_t buf[4096];
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        // The loop polls get_package until the deadline and skips calls that return no package, so
        // -1 means wait_ms passed with nothing.
        while (std::chrono::steady_clock::now() < end) {
            const int n = get_package(buf, sizeof(buf));
            if (n <= 0) {
                continue;
            }
            // The package starts with its index item, whose index byte is buf[3]. The item walk
            // starts past it, so the index never appears among the items.
            uint8_t *cursor = buf + mcu_codec::PKG_INDEX_ITEM_LEN;
            int remaining = n - mcu_codec::PKG_INDEX_ITEM_LEN;
            uint8_t *payload = nullptr;
            int len = 0;
            int id;
            // get_next advances cursor and remaining item by item and returns a positive id until
            // the package is used up.
            while ((id = get_next(&cursor, &remaining, &payload, &len)) > 0) {
                items->push_back({id, std::vector<uint8_t>(payload, payload + len)});
            }
            return buf[3];
        }
        return -1;
    }

    // Four bytes, least significant first: 0x12345678 becomes 78 56 34 12.
    static std::vector<uint8_t> Le32(uint32_t v) {
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    }

    // An item is its id, one length byte and the payload.
    static std::vector<uint8_t> Item(uint8_t id, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> item = {id, static_cast<uint8_t>(payload.size())};
        item.insert(item.end(), payload.begin(), payload.end());
        return item;
    }

    static std::vector<uint8_t> Text(const std::string &text) {
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    // A tagged AT request in a session, as the program sends it.
    static std::vector<uint8_t> Question(uint32_t session, uint32_t tag) {
        // The session item comes first, then the reply tag, then the AT text, which is always
        // "AT+Q%".
        std::vector<uint8_t> items = Item(COMM_SESSION_ID, Le32(session));
        for (const std::vector<uint8_t> &item :
             {Item(COMM_REPLY_TAG_ID, Le32(tag)), Item(SPECIAL_FACTORY_ID, Text("AT+Q%"))}) {
            items.insert(items.end(), item.begin(), item.end());
        }
        return items;
    }

    // The answer to index in session, with the tag and the answer text, if any.
    static Items Answer(uint8_t index, uint32_t session, uint32_t tag = 0,
                        const std::string &text = "") {
        // With tag 0 the answer is only the acknowledgement of index plus the session. A tag adds
        // the tag item and the answer text, in that order.
        Items items = {{COMM_ANSWER_ID, {index}}, {COMM_SESSION_ID, Le32(session)}};
        if (tag != 0) {
            items.push_back({COMM_REPLY_TAG_ID, Le32(tag)});
            items.push_back({SPECIAL_FACTORY_ID, Text(text)});
        }
        return items;
    }
};

// The script answers "q{n};\n", and the answers q1 to q5 over six sends show n counting
// executions. A resend with the same bytes gets q1 again without a new run, while a change of tag
// or session, or a reset in between, makes it a new request.
TEST_F(SimMcuLinkMemory, ARetransmissionIsKnownByItsBytesAndGetsTheWholeAnswerAgain) {
    ASSERT_EQ(control("answer AT+Q% q{n};\\n"), "ok");
    const uint32_t session = 0x12345678;
    Items got;
    const struct {
        const char *what;
        const char *control; // before the package, or ""
        uint32_t session;
        uint8_t index;
        uint32_t tag;
        Items answer;
    } steps[] = {
        {"first transmission", "", session, 9, 5, Answer(9, session, 5, "q1;\n")},
        // Executed once, answered whole again: the first answer may have been lost.
        {"its retransmission", "", session, 9, 5, Answer(9, session, 5, "q1;\n")},
        {"the same text as a new request", "", session, 10, 6, Answer(10, session, 6, "q2;\n")},
        // What an index alone took for a retransmission one run in 255.
        {"the same index with other bytes", "", session, 10, 7, Answer(10, session, 7, "q3;\n")},
        // A new run's first request may repeat the last one's index and items: its session
        // differs.
        {"in a new session", "", session + 1, 10, 7, Answer(10, session + 1, 7, "q4;\n")},
        {"after a reset", "reset", session + 1, 10, 7, Answer(10, session + 1, 7, "q5;\n")},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        // A step with a control line resets the MCU, and the MCU's boot package must be answered
        // before the request is sent.
        if (*step.control != '\0') {
            ASSERT_EQ(control(step.control), "ok");
            // The MCU restarts its index and announces its boot without a session.
            ASSERT_EQ(Next(&got), 1);
            EXPECT_EQ(got, (Items{{COMM_SESSION_ID, Le32(0)},
                                  {RPT_SYS_MODE_ID, {'s', 'y', 's', '_', 'm', 'd', 0, 35}}}));
            // Acknowledging the boot package's index 1 keeps it from coming again and being read
            // as the answer awaited next.
            ASSERT_EQ(sent_answer(1), 0);
        }
        ASSERT_NO_FATAL_FAILURE(Send(1, step.index, Question(step.session, step.tag)));
        ASSERT_GT(Next(&got), 0);
        EXPECT_EQ(got, step.answer);
    }
    // Six sends give only five journaled factory items, because the retransmission was answered
    // without running the text again.
    EXPECT_EQ(sim_.journal(SPECIAL_FACTORY_ID).size(), 5u);
}

// With answer-delay, the acknowledgement leaves first, under index 1. The late text follows in a
// package of its own that repeats under indices 2 and 3 until the program answers one of them.
TEST_F(SimMcuLinkMemory, ItsOwnPackagesAskForAnAnswerAndComeAgainUntilAnswered) {
    ASSERT_EQ(control("answer AT+Q% q{n};\\n"), "ok");
    ASSERT_EQ(control("answer-delay 50"), "ok");
    Items got;
    ASSERT_NO_FATAL_FAILURE(Send(1, 9, Question(7, 5)));
    ASSERT_EQ(Next(&got), 1);
    EXPECT_EQ(got, Answer(9, 7)) << "the answer goes at once, without the slow text";
    const Items late = {{COMM_SESSION_ID, Le32(7)},
                        {COMM_REPLY_TAG_ID, Le32(5)},
                        {SPECIAL_FACTORY_ID, Text("q1;\n")}};
    // Unanswered, the late text comes again, unchanged, with the next index each time.
    for (int index = 2; index <= 3; ++index) {
        ASSERT_EQ(Next(&got), index);
        EXPECT_EQ(got, late);
    }
    ASSERT_EQ(sent_answer(2), 0) << "an answer to any of its indices ends the repetitions";
    // Once answered, nothing more comes within 400 ms.
    EXPECT_EQ(Next(&got, 400), -1);
    // A retransmission of the request replays the answer without the text, which went alone.
    ASSERT_NO_FATAL_FAILURE(Send(1, 9, Question(7, 5)));
    // The replay takes the next index, 4, and the journal still holds a single execution.
    ASSERT_EQ(Next(&got), 4);
    EXPECT_EQ(got, Answer(9, 7));
    EXPECT_EQ(sim_.journal(SPECIAL_FACTORY_ID).size(), 1u);
}

// Under revision 1 the answer carries only the acknowledgement and the text, with no session or
// tag items. The same package sent again brings no second text.
TEST_F(SimMcuLinkMemory, TheEarlierRevisionHasNoSessionsTagsOrReplays) {
    ASSERT_EQ(control("answer AT+Q% q{n};\\n"), "ok");
    ASSERT_EQ(control("revision 1"), "ok");
    Items got;
    ASSERT_NO_FATAL_FAILURE(Send(1, 9, Question(7, 5)));
    ASSERT_GT(Next(&got), 0);
    EXPECT_EQ(got, (Items{{COMM_ANSWER_ID, {9}}, {SPECIAL_FACTORY_ID, Text("q1;\n")}}));
    ASSERT_NO_FATAL_FAILURE(Send(1, 9, Question(7, 5)));
    ASSERT_GT(Next(&got), 0);
    EXPECT_EQ(got, (Items{{COMM_ANSWER_ID, {9}}})) << "acknowledged only";
}

// The request sent during the reboot is lost. The only package that comes is the boot
// announcement, index 1, ending in a mode report, and nothing is journaled.
TEST_F(SimMcuLinkMemory, ARebootingMcuHearsNothingAndSendsNothing) {
    Items got;
    ASSERT_EQ(control("reset 300"), "ok");
    ASSERT_NO_FATAL_FAILURE(Send(1, 9, Question(7, 5)));
    EXPECT_EQ(Next(&got, 1000), 1);
    EXPECT_EQ(got.back().first, RPT_SYS_MODE_ID);
    ASSERT_EQ(sent_answer(1), 0);
    // The request that fell into the reboot was never received.
    EXPECT_EQ(Next(&got, 300), -1);
    EXPECT_TRUE(sim_.journal(SPECIAL_FACTORY_ID).empty());
}

// start reads the state file before returning and accepts its '#' line, so the first state line
// already shows the fw and battery values. An unknown control line is answered with an error that
// names it.
TEST(SimMcuStart, AStateFileSetsTheRobotUpBeforeReady) {
    test_support::TempDir dir;
    test_support::WriteFile(dir.file("state"), "# a robot with an older firmware\nfw 3.2.1\n"
                                               "battery soc=42\n");
    sim_mcu::Client sim;
    ASSERT_TRUE(sim.start(dir.path(), dir.file("state")));
    std::string line = sim.control("state?");
    EXPECT_NE(line.find("fw=3.2.1 "), std::string::npos) << line;
    EXPECT_NE(line.find("soc=42"), std::string::npos) << line;
    EXPECT_EQ(sim.control("no-such-command"), "err unknown command no-such-command");
    EXPECT_EQ(sim.stop(), 0);
}

} // namespace
