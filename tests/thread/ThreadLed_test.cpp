// The LED console: commands composed key by key, the light level steps, and a refused command
// sent again until the MCU takes it.
#include "thread/ThreadLed.h"

#include <gtest/gtest.h>

#include "thread/console_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char *const LED_HELP_TITLE = "support key contrl when test led runtime:";

class LedConsoleTest : public console_test::ConsoleTest {
  protected:
    void Start() {
        console_test::ConsoleRun run;
        run.console = &stPidItem_Led;
        run.print_level = LOG_LVL_ERR;
        StartConsole(run);
        ASSERT_TRUE(term().WaitFor(LED_HELP_TITLE)) << term().output();
        ASSERT_TRUE(WaitRawMode());
    }

    std::vector<Bytes> Sent(int id) const {
        std::vector<Bytes> payloads;
        for (const sim_mcu::JournalItem &item : sim_.journal(id)) {
            payloads.push_back(item.payload);
        }
        return payloads;
    }

    void Quit() {
        ASSERT_TRUE(term().Type("q"));
        EXPECT_EQ(WaitEnd(), 0) << term().output();
    }
};

TEST_F(LedConsoleTest, ComposedCommandsReachTheMcu) {
    Start();
    struct Case {
        const char *keys;
        Bytes payload;
    };
    const Case cases[] = {
        {"r38s", {0x01, 0x03, 0x04, 0x00, 0x00, 0x00}},  // red, blink, repeat 4
        {"cw19s", {0x00, 0x00, 0x00, 0x03, 0x01, 0xFF}}, // restore half: white, on, forever
        {"o5s", {0x02, 0x05, 0x00, 0x00, 0x00, 0x00}},   // back on the current half, from zero
        {"c6cn20s", {0x00, 0x02, 0x00, 0x00, 0x06, 0x00}},
    };
    std::vector<Bytes> expected;
    for (const Case &c : cases) {
        ASSERT_TRUE(term().Type(c.keys));
        expected.push_back(c.payload);
        ASSERT_TRUE(WaitItems(CMD_SET_LED_MODE_ID, expected.size())) << c.keys;
    }
    Quit();
    EXPECT_EQ(Sent(CMD_SET_LED_MODE_ID), expected);
    const std::string &out = term().output();
    EXPECT_NE(out.find("rstr white color"), std::string::npos) << out;
    EXPECT_NE(out.find("rstr set mode"), std::string::npos);
    EXPECT_NE(out.find("cur set mode"), std::string::npos);
}

TEST_F(LedConsoleTest, LightLevelStepsByTenAndWrapsAfter110) {
    Start();
    ASSERT_TRUE(term().Type(std::string(12, 'l')));
    ASSERT_TRUE(WaitItems(CMD_SET_LED_LEVEL_ID, 12));
    Quit();
    EXPECT_EQ(Sent(CMD_SET_LED_LEVEL_ID),
              (std::vector<Bytes>{
                  {10}, {20}, {30}, {40}, {50}, {60}, {70}, {80}, {90}, {100}, {110}, {0}}));
    EXPECT_NE(term().output().find("Set led light level:110"), std::string::npos);
}

TEST_F(LedConsoleTest, RefusedCommandIsSentAgainUntilAccepted) {
    Start();
    ASSERT_EQ(sim_.control("silent 1"), "ok");
    ASSERT_TRUE(term().Type("rs"));
    const Bytes red = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Each attempt is a package of its own; the library's resends of one are journalled once.
    ASSERT_TRUE(WaitItems(CMD_SET_LED_MODE_ID, 3, 20000));
    ASSERT_EQ(sim_.control("silent 0"), "ok");
    // The console sends the level, then a pending command, in the round of a key. The round of
    // the first "l" takes the command at the latest; once the second level is through, that
    // round is over, and the third level shows that no further attempt followed.
    for (size_t level = 1; level <= 2; level++) {
        ASSERT_TRUE(term().Type("l"));
        ASSERT_TRUE(WaitItems(CMD_SET_LED_LEVEL_ID, level, 20000));
    }
    size_t attempts = Sent(CMD_SET_LED_MODE_ID).size();
    ASSERT_TRUE(term().Type("l"));
    ASSERT_TRUE(WaitItems(CMD_SET_LED_LEVEL_ID, 3));
    Quit();
    std::vector<Bytes> sent = Sent(CMD_SET_LED_MODE_ID);
    EXPECT_EQ(sent.size(), attempts);
    for (const Bytes &payload : sent) {
        EXPECT_EQ(payload, red);
    }
    EXPECT_NE(term().output().find("sent cmd error("), std::string::npos) << term().output();
    EXPECT_NE(term().output().find("),retry"), std::string::npos);
}

} // namespace
