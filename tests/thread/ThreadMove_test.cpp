// The drive console: one package per key-poll round, with the items and acknowledgements the
// MCU expects.
#include "thread/ThreadMove.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "thread/console_fixture.h"

namespace {

using console_test::ConsoleTest;
using console_test::Package;
using console_test::PayloadAs;
using sim_mcu::JournalItem;

// Start waits for this text in the terminal output as the first sign that the console is up and
// has printed its key help.
const char *const MOVE_HELP_TITLE = "support key contrl when test move runtime:";

// One wheel-speed item as it went out: request is the acknowledgement flag of the package that
// carried it, and spd is its decoded payload.
struct Wheel {
    bool request;
    WheelSpd_st spd;
};

// The wheel item of every package, with the package's acknowledgement flag.
std::vector<Wheel> Wheels(const std::vector<Package> &packages) {
    // Walks packages in journal order and items in package order, so callers can index rounds by
    // position; a package without a wheel item adds nothing.
    std::vector<Wheel> wheels;
    for (const Package &pkg : packages) {
        for (const JournalItem &item : pkg.items) {
            if (item.id == CMD_SET_MOTOR_WHEEL_SPD_ID) {
                wheels.push_back({pkg.request, PayloadAs<WheelSpd_st>(item)});
            }
        }
    }
    return wheels;
}

// A stop needs both speeds to be exactly zero; s32Force is not looked at, so a forced stop also
// counts.
bool Stopped(const WheelSpd_st &spd) {
    return spd.fLineSpd == 0.0f && spd.fAngularSpd == 0.0f;
}

size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa"
    // gives 2, and a missing part gives 0.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

class MoveConsoleTest : public ConsoleTest {
  protected:
    // Starts the console with -v 0.3 0.5 0.2 -f 50 -s 40 -b 30 and waits until it polls keys.
    void Start() {
        console_test::ConsoleRun run;
        run.console = &stPidItem_Move;
        run.setup = [] {
            temp_v = 0.3f;
            temp_w = 0.5f;
            temp_v_when_w = 0.2f;
            fan_speed = 50;
            sweep_speed = 40;
            brush_speed = 30;
        };
        StartConsole(run);
        // The waits run in order: help text, raw terminal, then the mask question, which the
        // start-up test shows is the third start-up item, so later checks begin after the start-up
        // traffic.
        ASSERT_TRUE(term().WaitFor(MOVE_HELP_TITLE)) << term().output();
        ASSERT_TRUE(WaitRawMode());
        ASSERT_TRUE(WaitItems(CMD_GET_SWITCH_ENABLED_MASK_ID, 1));
    }

    // Types keys and waits until the console has sent rounds past them.
    void TypeAndSettle(const std::string &keys) {
        ASSERT_TRUE(term().Type(keys));
        // The baseline is taken after typing. The wait then asks for keys.size()+2 more wheel
        // items; for "sa" that is 4 more, which leaves two rounds of slack past the typed keys.
        size_t before = Wheels(Packages()).size();
        ASSERT_TRUE(sim_.wait_journal(
            [&](const std::vector<JournalItem> &journal) {
                return Wheels(console_test::SplitPackages(journal)).size() >=
                       before + keys.size() + 2;
            },
            10000));
    }

    void Quit() {
        ASSERT_TRUE(term().Type("q"));
        // A quit must end the console with status 0; the terminal output is printed on failure.
        EXPECT_EQ(WaitEnd(), 0) << term().output();
    }
};

TEST_F(MoveConsoleTest, StartsWithSwitchesOdometryResetAndMaskQuestion) {
    Start();
    std::vector<int> ids;
    for (const JournalItem &item : sim_.journal()) {
        // Index items and wheel items are dropped, so the first three ids left are the start-up
        // requests in the order they were sent.
        if (item.id != COMM_PKGINDEXITEM_ID && item.id != CMD_SET_MOTOR_WHEEL_SPD_ID) {
            ids.push_back(item.id);
        }
    }
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 3),
              (std::vector<int>{CMD_SET_DEV_SWITCH_ID, CMD_SET_ODO_CLEAN_ID,
                                CMD_GET_SWITCH_ENABLED_MASK_ID}));
    Quit();
}

TEST_F(MoveConsoleTest, HeldKeyDrivesEveryRoundAndReleaseStopsOnceAcknowledged) {
    Start();
    const int held = 10;
    // Ten 'w' characters typed at once act as a key held for ten rounds; the loop below expects
    // one driving round per character.
    ASSERT_TRUE(term().Type(std::string(held, 'w')));
    // Past the release and the idle stop 21 empty polls later.
    ASSERT_TRUE(sim_.wait_journal(
        [&](const std::vector<JournalItem> &journal) {
            std::vector<Wheel> w = Wheels(console_test::SplitPackages(journal));
            auto first = std::find_if(w.begin(), w.end(),
                                      [](const Wheel &x) { return x.spd.fLineSpd != 0.0f; });
            // Counts from the first moving item: held driving rounds plus the 25 stopped polls
            // checked below.
            return first != w.end() && w.end() - first >= held + 25;
        },
        15000));
    std::vector<Wheel> w = Wheels(Packages());
    auto it =
        std::find_if(w.begin(), w.end(), [](const Wheel &x) { return x.spd.fLineSpd != 0.0f; });
    // Each held round is acknowledged and drives straight ahead at 0.3, with no turn and no force.
    for (int i = 0; i < held; i++, it++) {
        EXPECT_TRUE(it->request) << "round " << i;
        EXPECT_FLOAT_EQ(it->spd.fLineSpd, 0.3f) << "round " << i;
        EXPECT_EQ(it->spd.fAngularSpd, 0.0f);
        EXPECT_EQ(it->spd.s32Force, 0);
    }
    // Empty polls 1..20: one acknowledged stop, then plain zeros; poll 21 stops once more.
    std::string acks;
    for (int poll = 1; poll <= 25; poll++, it++) {
        EXPECT_TRUE(Stopped(it->spd)) << "poll " << poll;
        // The flags become one string so the whole pattern is compared at once: 'A' for
        // acknowledged, '-' for not.
        acks += it->request ? 'A' : '-';
    }
    EXPECT_EQ(acks, "A" + std::string(19, '-') + "A" + std::string(4, '-'));
    Quit();
    // A held key logs once, the idle stop once.
    EXPECT_EQ(Count(term().output(), "front:\tset speed 0.30,force=0"), 1u) << term().output();
    EXPECT_EQ(Count(term().output(), "stop:"), 1u);
}

TEST_F(MoveConsoleTest, TurnsTakeTheDirectionOfTheLastStraightKey) {
    Start();
    struct Case {
        const char *keys;
        float line;
        float angular;
    };
    // The cases run one after another on one console, so each inherits the straight direction left
    // by the one before; "d" after "sa" still backs up and gives -0.2 line speed.
    const Case cases[] = {
        {"a", 0.2f, 0.5f},   // forward until told otherwise
        {"sa", -0.2f, 0.5f}, // backwards: the turn backs up too
        {"d", -0.2f, -0.5f},      {"wd", 0.2f, -0.5f},
        {"s\x1b[D", -0.2f, 0.5f}, // the arrow key turns like its letter
    };
    for (const Case &c : cases) {
        TypeAndSettle(c.keys);
        std::vector<Wheel> w = Wheels(Packages());
        // Searches from the end for the latest turning item, because the turns of earlier cases
        // are still in the journal.
        auto turn = std::find_if(w.rbegin(), w.rend(),
                                 [](const Wheel &x) { return x.spd.fAngularSpd != 0.0f; });
        ASSERT_NE(turn, w.rend()) << c.keys;
        EXPECT_FLOAT_EQ(turn->spd.fLineSpd, c.line) << c.keys;
        EXPECT_FLOAT_EQ(turn->spd.fAngularSpd, c.angular) << c.keys;
    }
    Quit();
}

TEST_F(MoveConsoleTest, HeldArrowKeyDrivesEveryRoundAndForcesWhenItChanges) {
    Start();
    TypeAndSettle("\x1b[A\x1b[A\x1b[A" // Up held: forced only in the round where it changes
                  "xw");               // force mode on
    std::vector<Wheel> w = Wheels(Packages());
    auto it =
        std::find_if(w.begin(), w.end(), [](const Wheel &x) { return x.spd.fLineSpd != 0.0f; });
    // Needs five wheel items from the first moving one: three Up rounds, the round of "x" and the
    // round of "w".
    ASSERT_GE(w.end() - it, 5);
    std::vector<int> held;
    for (int i = 0; i < 3; i++, it++) {
        EXPECT_FLOAT_EQ(it->spd.fLineSpd, 0.3f) << "round " << i;
        held.push_back(it->spd.s32Force);
    }
    // Force is 1 only in the first Up round; the two repeats of the same key send force 0.
    EXPECT_EQ(held, (std::vector<int>{1, 0, 0}));
    EXPECT_TRUE(Stopped(it->spd)); // the round of "x"
    it++;
    EXPECT_FLOAT_EQ(it->spd.fLineSpd, 0.3f);
    EXPECT_EQ(it->spd.s32Force, 1);
    Quit();
    // Two forced "front" lines: the first Up round and the "w" round after force mode was turned
    // on.
    EXPECT_EQ(Count(term().output(), "front:\tset speed 0.30,force=1"), 2u) << term().output();
    EXPECT_EQ(Count(term().output(), "Force Mode"), 1u);
}

TEST_F(MoveConsoleTest, SwitchKeysSendTheirItemsInOrder) {
    Start();
    TypeAndSettle("bbb" // heartbeat enable, disable, enable
                  "ll"  // charging off, on
                  "nm"  // gyro self-calibration on, off
                  "++++"
                  "ftg");
    // sent gathers the payloads of each non-wheel id in round order, and acked the request flag of
    // the package each one came in.
    std::map<int, std::vector<std::vector<uint8_t>>> sent;
    std::map<int, std::vector<bool>> acked;
    // Rank of each id in a round's package.
    const std::map<int, int> rank = {
        {CMD_SET_MOTOR_WHEEL_SPD_ID, 1},
        {COMM_HEART_BEAT_ID, 2},
        {CMD_SET_DEBUG_ID, 3},
        {CMD_SET_MOTOR_FAN_SPD_ID, 5},
        {CMD_SET_MOTOR_SWEEP_PARA_ID, 6},
        {CMD_SET_MOTOR_BRUSH_PARA_ID, 7},
        {CMD_SET_GYRO_CLI_ID, 8},
        {CMD_SET_CHARGE_ID, 9},
    };
    for (const Package &pkg : Packages()) {
        // Only packages that lead with a wheel item are poll rounds; any other package is skipped.
        if (pkg.items.empty() || pkg.items[0].id != CMD_SET_MOTOR_WHEEL_SPD_ID) {
            continue; // start-up requests
        }
        int last = 0;
        for (const JournalItem &item : pkg.items) {
            ASSERT_TRUE(rank.count(item.id)) << item.id;
            // Ranks may stay equal or rise within a package but never fall; an id missing from the
            // table fails at once.
            EXPECT_LE(last, rank.at(item.id)) << "item " << item.id << " out of order";
            last = rank.at(item.id);
            if (item.id != CMD_SET_MOTOR_WHEEL_SPD_ID) {
                sent[item.id].push_back(item.payload);
                acked[item.id].push_back(pkg.request);
            }
        }
    }
    using Bytes = std::vector<std::vector<uint8_t>>;
    EXPECT_EQ(sent[COMM_HEART_BEAT_ID],
              (Bytes{{0, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0}}));
    EXPECT_EQ(sent[CMD_SET_CHARGE_ID], (Bytes{{0}, {1}}));
    EXPECT_EQ(sent[CMD_SET_GYRO_CLI_ID], (Bytes{{1}, {0}}));
    // Each selection is sent after a clear: CLIFF, MOTORS, FAN, all off.
    EXPECT_EQ(sent[CMD_SET_DEBUG_ID], (Bytes{{0, 0, 0, 0},
                                             {2, 0, 0, 0},
                                             {0, 0, 0, 0},
                                             {4, 0, 0, 0},
                                             {0, 0, 0, 0},
                                             {8, 0, 0, 0},
                                             {0, 0, 0, 0},
                                             {0, 0, 0, 0}}));
    // f, t (sweep and brush reversed), g.
    EXPECT_EQ(sent[CMD_SET_MOTOR_FAN_SPD_ID], (Bytes{{50, 0}, {50, 0}, {0, 0}}));
    // A reversed speed shows up as the value cast to uint8_t, so -40 becomes 216, followed by a 0
    // byte.
    EXPECT_EQ(sent[CMD_SET_MOTOR_SWEEP_PARA_ID],
              (Bytes{{40, 0}, {static_cast<uint8_t>(-40), 0}, {0, 0}}));
    EXPECT_EQ(sent[CMD_SET_MOTOR_BRUSH_PARA_ID],
              (Bytes{{30, 0}, {static_cast<uint8_t>(-30), 0}, {0, 0}}));
    // Debug items alone ask for no acknowledgement; the others always do.
    for (const auto &[id, flags] : acked) {
        for (bool flag : flags) {
            // The acknowledgement flag must be false for every debug item and true for every other
            // switch item.
            EXPECT_EQ(flag, id != CMD_SET_DEBUG_ID) << "item " << id;
        }
    }
    Quit();
    const std::string &out = term().output();
    EXPECT_EQ(Count(out, "enable heartbeat"), 2u);
    EXPECT_EQ(Count(out, "disable heartbeat"), 1u);
    // find gives npos for missing text, and npos compares greatest, so this alone would pass if
    // only "EnCharging" were missing; the next line rules that out.
    EXPECT_LT(out.find("DisCharging"), out.find("EnCharging"));
    EXPECT_NE(out.find("EnCharging"), std::string::npos);
    EXPECT_NE(out.find("sent fan=50,sweep=-40,brush=-30"), std::string::npos);
}

TEST_F(MoveConsoleTest, QuitStopsWheelsAndMotorsInOneAcknowledgedPackage) {
    Start();
    // Drives forward and starts the motors first, so the quit package has wheels and motors to
    // stop.
    TypeAndSettle("wf");
    ASSERT_TRUE(term().Type("q"));
    EXPECT_EQ(WaitEnd(), 0) << term().output();
    std::vector<Package> packages = Packages();
    ASSERT_FALSE(packages.empty());
    // The quit package is the last one on the line and must ask for acknowledgement.
    const Package &last = packages.back();
    EXPECT_TRUE(last.request);
    std::vector<int> ids;
    for (const JournalItem &item : last.items) {
        ids.push_back(item.id);
        if (item.id == CMD_SET_MOTOR_WHEEL_SPD_ID) {
            EXPECT_TRUE(Stopped(PayloadAs<WheelSpd_st>(item)));
        } else {
            // Each motor item in the quit package carries the two-byte payload 0, 0.
            EXPECT_EQ(item.payload, (std::vector<uint8_t>{0, 0})) << item.id;
        }
    }
    EXPECT_EQ(ids, (std::vector<int>{CMD_SET_MOTOR_WHEEL_SPD_ID, CMD_SET_MOTOR_FAN_SPD_ID,
                                     CMD_SET_MOTOR_SWEEP_PARA_ID, CMD_SET_MOTOR_BRUSH_PARA_ID}));
}

} // namespace
