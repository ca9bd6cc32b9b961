// The operator consoles of the whole tool, keys typed on the bench's terminal against the
// simulated MCU: what the operator sees, what the MCU receives package by package, and the
// terminal given back afterwards.

#include "bench.h"
#include "e2e_support.h"

#include "common_mcu.h"
#include "data_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <termios.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Package starts and their acknowledgement flags in the journal; no periodic reports, so only
// what the console provokes goes over the line.
constexpr const char *MCU_STATE = "journal-index 1\nrate 7 0\nrate 8 0\nrate 210 0\n";

struct Item {
    int id = 0;
    Bytes payload;
};

struct Package {
    bool request = false;
    std::vector<Item> items;
};

// Reads whitespace-separated triples of time stamp, id and hex payload, keeping the id and the
// decoded bytes and dropping the time stamp. Unlike e2e::ParseJournal, it turns the hex into
// bytes. Reading stops at the first triple that fails to parse. For example, "120 7 0a1b" gives id
// 7 with payload {0x0a, 0x1b}.
std::vector<Item> ParseJournal(const std::string &text) {
    std::vector<Item> items;
    std::istringstream in(text);
    unsigned long long ms = 0;
    int id = 0;
    std::string hex;
    while (in >> ms >> id >> hex) {
        Item item{.id = id, .payload = {}};
        // A hex field of "-" leaves the payload empty. The bound i + 1 < size drops a trailing
        // lone digit, so "abc" gives only {0xab}.
        for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
            item.payload.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        items.push_back(item);
    }
    return items;
}

// Groups items into packages: each package-index item opens a new package, and the items after it
// belong to that package. Items before the first index item are dropped. An index item with an
// empty payload or a zero first byte opens a package with request false.
std::vector<Package> SplitPackages(const std::vector<Item> &items) {
    std::vector<Package> packages;
    for (const Item &item : items) {
        if (item.id == COMM_PKGINDEXITEM_ID) {
            packages.push_back({.request = !item.payload.empty() && item.payload[0] != 0});
        } else if (!packages.empty()) {
            packages.back().items.push_back(item);
        }
    }
    return packages;
}

// Collects the payloads of every item with this id, in journal order, duplicates included.
std::vector<Bytes> Payloads(const std::vector<Item> &items, int id) {
    std::vector<Bytes> found;
    for (const Item &item : items) {
        if (item.id == id) {
            found.push_back(item.payload);
        }
    }
    return found;
}

// Builds the mcu_probe run on a terminal console against the simulated MCU, seeded with MCU_STATE
// so that only console-provoked traffic shows. The 120 s timeout leaves room for the long waits of
// the stress tests.
bench::RunSetup Probe(std::vector<std::string> args) {
    bench::RunSetup setup;
    setup.argv = {"mcu_probe"};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.mcu = true;
    setup.mcu_state = MCU_STATE;
    setup.console = bench::Console::Terminal;
    setup.timeout = 120s;
    return setup;
}

// What a fresh run's terminal is set to, for comparing a terminal that a run gave back.
termios FreshTerminal() {
    // Runs `true` on the same kind of terminal console, so the result is the terminal as the bench
    // sets it up before any tool touches it. If no terminal is reported, a zeroed termios comes
    // back after a failed expectation.
    bench::RunSetup setup;
    setup.argv = {"true"};
    setup.console = bench::Console::Terminal;
    bench::Result r = bench::Run(setup);
    EXPECT_TRUE(r.Exited(0)) << r.error;
    return r.terminal.value_or(termios{});
}

// Compares the input, output and local flags and all control characters with a fresh terminal.
// Canonical mode and echo must also be on explicitly, so a console left in raw mode fails even if
// the fresh terminal somehow lacked them.
void ExpectTerminalGivenBack(const bench::Result &r) {
    // The static local runs the extra bench run once, on first use, and every later test reuses
    // its terminal.
    static const termios fresh = FreshTerminal();
    ASSERT_TRUE(r.terminal.has_value());
    EXPECT_EQ(r.terminal->c_iflag, fresh.c_iflag);
    EXPECT_EQ(r.terminal->c_oflag, fresh.c_oflag);
    EXPECT_EQ(r.terminal->c_lflag, fresh.c_lflag);
    EXPECT_NE(r.terminal->c_lflag & ICANON, 0u);
    EXPECT_NE(r.terminal->c_lflag & ECHO, 0u);
    EXPECT_EQ(std::memcmp(r.terminal->c_cc, fresh.c_cc, sizeof(fresh.c_cc)), 0);
}

// Wraps one live run. Every wait goes through e2e::PumpUntil, which rechecks its condition about
// every 20 ms while keeping the run's output flowing. As a result, a journal or terminal condition
// is only noticed at that pace.
class Console {
  public:
    explicit Console(const bench::RunSetup &setup) : live_(setup) {}

    bench::Live &live() { return live_; }

    // Waits for text after the output seen so far.
    bool WaitNew(const std::string &text, std::chrono::milliseconds timeout = 20s) {
        // The mark is taken before waiting, so earlier output never satisfies the wait. Only a
        // match that starts at or after the mark counts, so text that was half-printed at the mark
        // is missed.
        size_t mark = live_.Output().size();
        return e2e::PumpUntil(
            live_, [&] { return live_.Output().find(text, mark) != std::string::npos; }, timeout);
    }

    // Waits for the console's keyboard: raw mode is on once it polls keys.
    bool WaitKeys(const std::string &help_title) {
        // The help title appears before the keyboard is read. Raw mode then shows that the console
        // is actually polling keys, so keys written earlier are not echoed or buffered line-wise.
        if (!live_.WaitFor(help_title, 20s)) {
            return false;
        }
        return e2e::PumpUntil(live_, [&] {
            std::optional<termios> now = live_.Terminal();
            // Both canonical mode and echo must be cleared; either one still set means the console
            // has not taken the keyboard yet.
            return now.has_value() && (now->c_lflag & (ICANON | ECHO)) == 0;
        });
    }

    // Rereads and reparses the whole journal file from the host on every call.
    std::vector<Item> Journal() { return ParseJournal(e2e::ReadHostFile(live_.mcu_journal())); }

    bool WaitJournal(const std::function<bool(const std::vector<Item> &)> &pred,
                     std::chrono::milliseconds timeout = 20s) {
        return e2e::PumpUntil(
            live_, [&] { return pred(Journal()); }, timeout);
    }

    // Counts items of this id over the whole journal, earlier ones included, so count is a running
    // total rather than the number of new items.
    bool WaitItems(int id, size_t count, std::chrono::milliseconds timeout = 20s) {
        return WaitJournal(
            [&](const std::vector<Item> &j) { return Payloads(j, id).size() >= count; }, timeout);
    }

  private:
    bench::Live live_;
};

// ---- status console ----

TEST(StatusConsole, KeysSelectReportsAskOnceAndVersionPrintsThreeLines) {
    // -p c: the reader's Crit lines (MCU log lines) show and mark how far it got.
    Console con(Probe({"-p", "c", "-g"}));
    // An error here means the run never started, so nothing else can be checked.
    ASSERT_TRUE(con.live().error().empty()) << con.live().error();
    ASSERT_TRUE(con.WaitKeys("support key contrl to get mcu status:")) << con.live().Output();
    int barriers = 0;
    // Makes the simulated MCU emit a uniquely numbered log line and waits for it to appear. Since
    // the reader prints MCU log lines in the order it receives them, everything the MCU sent
    // before this line has been processed by then.
    auto barrier = [&] {
        std::string mark = "barrier" + std::to_string(++barriers);
        EXPECT_EQ(con.live().McuControl("log 247 133 " + mark + "\\n"), "ok");
        return con.WaitNew("<mcu>:" + mark);
    };

    con.live().Write("d");
    ASSERT_TRUE(con.WaitNew("dock = 0x0")) << con.live().Output();
    // The mark makes the later check see only output produced after "b" was pressed.
    size_t mark = con.live().Output().size();
    con.live().Write("b");
    ASSERT_TRUE(con.WaitNew("bumper l_cur=0  r_cur=0")) << con.live().Output();
    // Both the dock and the left bumper change. Only the bumper change may be reported, because
    // "d" printed the dock state once and did not keep it selected.
    ASSERT_EQ(con.live().McuControl("dock 1"), "ok");
    ASSERT_EQ(con.live().McuControl("sensor bumper_l 1"), "ok");
    ASSERT_TRUE(barrier());
    std::string after_b = con.live().Output().substr(mark);
    EXPECT_THAT(after_b, ::testing::HasSubstr("bumper l_cur=1  r_cur=0"));
    EXPECT_THAT(after_b, ::testing::Not(::testing::HasSubstr("dock = 0x")));

    // Both "h" and "y" print the help and drop the bumper report. A right-bumper change after
    // either key must therefore print no bumper line.
    for (const char *key : {"h", "y"}) {
        SCOPED_TRACE(key);
        mark = con.live().Output().size();
        con.live().Write(key);
        ASSERT_TRUE(con.WaitNew("    Z        set cur ap time to mcu RTC"));
        ASSERT_EQ(con.live().McuControl("sensor bumper_r 1"), "ok");
        ASSERT_TRUE(barrier());
        EXPECT_THAT(con.live().Output().substr(mark),
                    ::testing::Not(::testing::HasSubstr("bumper l_cur")));
        // Resets the right bumper so the next key's check starts from the same state.
        ASSERT_EQ(con.live().McuControl("sensor bumper_r 0"), "ok");
    }

    con.live().Write("v");
    ASSERT_TRUE(con.WaitNew("MCU Mode=0x0\r\n")) << con.live().Output();
    con.live().Write("q");
    bench::Result r = con.live().Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.out;
    // The firmware lines are checked on the final output because they may scroll past the version
    // wait.
    EXPECT_THAT(r.out, ::testing::HasSubstr("\nFirwareVer:ver=3.0.12 "));
    EXPECT_THAT(r.out, ::testing::HasSubstr("\nFirwareVer Single:"));
    std::vector<Item> journal = ParseJournal(r.mcu_journal);
    // The bumper report repeated on each change, yet the MCU was asked for bumper status only
    // once.
    EXPECT_EQ(Payloads(journal, CMD_GET_STATUS_BUMPER_ID).size(), 1u);
    ExpectTerminalGivenBack(r);
}

// ---- drive console ----

struct Wheel {
    bool request;
    WheelSpd_st spd;
};

// Decodes every wheel-speed item whose payload is exactly the size of WheelSpd_st, tagged with its
// package's acknowledgement flag. Items of any other size are skipped.
std::vector<Wheel> Wheels(const std::vector<Item> &journal) {
    std::vector<Wheel> wheels;
    for (const Package &pkg : SplitPackages(journal)) {
        for (const Item &item : pkg.items) {
            if (item.id == CMD_SET_MOTOR_WHEEL_SPD_ID &&
                item.payload.size() == sizeof(WheelSpd_st)) {
                Wheel w{.request = pkg.request, .spd = {}};
                std::memcpy(&w.spd, item.payload.data(), sizeof(w.spd));
                wheels.push_back(w);
            }
        }
    }
    return wheels;
}

const char *const MOVE_HELP_TITLE = "support key contrl when test move runtime:";

TEST(DriveConsole, HeldKeyDrivesEveryRoundAndReleaseStopsWithOneAcknowledgement) {
    // The first -v value, 0.3, is the forward speed used by "w".
    Console con(Probe({"-v", "0.3", "0.5", "0.2"}));
    ASSERT_TRUE(con.live().error().empty()) << con.live().error();
    ASSERT_TRUE(con.WaitKeys(MOVE_HELP_TITLE)) << con.live().Output();
    const int held = 12;
    con.live().Write(std::string(held, 'w'));
    // The drive starts at the first wheel item with nonzero linear speed, so the stop items sent
    // before any key are skipped.
    auto first_moving = [](const std::vector<Wheel> &w) {
        return std::find_if(w.begin(), w.end(),
                            [](const Wheel &x) { return x.spd.fLineSpd != 0.0f; });
    };
    ASSERT_TRUE(con.WaitJournal([&](const std::vector<Item> &j) {
        std::vector<Wheel> w = Wheels(j);
        // Waits for 12 driving rounds plus 25 rounds after the release, counted from the first
        // moving item. For example, moving item 5 means item 41 must exist.
        return w.end() - first_moving(w) >= held + 25;
    })) << con.live().Output();
    con.live().Write("q");
    bench::Result r = con.live().Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.out;

    std::vector<Wheel> w = Wheels(ParseJournal(r.mcu_journal));
    auto it = first_moving(w);
    ASSERT_GE(w.end() - it, held + 25);
    // Each held key press yields one round that goes straight at 0.3 and asks for acknowledgement.
    for (int i = 0; i < held; i++, it++) {
        EXPECT_TRUE(it->request);
        EXPECT_FLOAT_EQ(it->spd.fLineSpd, 0.3f);
        EXPECT_EQ(it->spd.fAngularSpd, 0.0f);
    }
    std::string acks;
    // Records one character per round after the release: "A" for an acknowledged package, "-"
    // otherwise.
    for (int poll = 1; poll <= 25; poll++, it++) {
        EXPECT_EQ(it->spd.fLineSpd, 0.0f);
        EXPECT_EQ(it->spd.fAngularSpd, 0.0f);
        acks += it->request ? 'A' : '-';
    }
    // The release, then plain zeros, then the idle stop after 21 empty polls.
    EXPECT_EQ(acks, "A" + std::string(19, '-') + "A" + std::string(4, '-'));
    // Twelve presses of the same key print the front speed only once.
    EXPECT_EQ(e2e::Count(r.out, "front:\tset speed 0.30,force=0\r\n"), 1u) << r.out;
    ExpectTerminalGivenBack(r);
}

TEST(DriveConsole, KeysSendTheirItemsInOrderAndQuitStopsEverything) {
    Console con(Probe({"-v", "0.3", "0.5", "0.2", "-f", "50", "-s", "40", "-b", "30"}));
    ASSERT_TRUE(con.live().error().empty()) << con.live().error();
    ASSERT_TRUE(con.WaitKeys(MOVE_HELP_TITLE)) << con.live().Output();
    // The keys are written in one burst. "f" comes last, so its fan item shows that the whole
    // burst was handled.
    const std::string keys = "sa"  // a turn while backing up
                             "bbb" // heartbeat enable, disable, enable
                             "ll"  // charging off, on
                             "+f"; // debug CLIFF; motors on
    con.live().Write(keys);
    ASSERT_TRUE(con.WaitItems(CMD_SET_MOTOR_FAN_SPD_ID, 1)) << con.live().Output();
    con.live().Write("q");
    bench::Result r = con.live().Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.out;

    std::vector<Item> journal = ParseJournal(r.mcu_journal);
    std::vector<Wheel> wheels = Wheels(journal);
    auto turn = std::find_if(wheels.begin(), wheels.end(),
                             [](const Wheel &x) { return x.spd.fAngularSpd != 0.0f; });
    ASSERT_NE(turn, wheels.end());
    // Backing up with a turn gives linear speed -0.2, the third -v value, and angular speed 0.5,
    // the second.
    EXPECT_FLOAT_EQ(turn->spd.fLineSpd, -0.2f);
    EXPECT_FLOAT_EQ(turn->spd.fAngularSpd, 0.5f);

    // The reader switches the heartbeat off as it starts; then the three presses.
    std::vector<Bytes> beats = Payloads(journal, COMM_HEART_BEAT_ID);
    // Only the last three heartbeat items belong to the key presses. The start-up heartbeat-off
    // comes before them.
    ASSERT_GE(beats.size(), 3u);
    EXPECT_EQ(std::vector<Bytes>(beats.end() - 3, beats.end()),
              (std::vector<Bytes>{{0, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0}}));
    // The first "l" switches charging off (0) and the second switches it on (1). The output also
    // shows "DisCharging" for the first.
    EXPECT_EQ(Payloads(journal, CMD_SET_CHARGE_ID), (std::vector<Bytes>{{0}, {1}}));
    // The second debug item carries the 2 that the output reports as "sent Debug 2".
    EXPECT_EQ(Payloads(journal, CMD_SET_DEBUG_ID),
              (std::vector<Bytes>{{0, 0, 0, 0}, {2, 0, 0, 0}}));

    // Every round: the wheels first, then the pending items in their fixed order.
    const std::vector<int> order = {CMD_SET_MOTOR_WHEEL_SPD_ID,
                                    COMM_HEART_BEAT_ID,
                                    CMD_SET_DEBUG_ID,
                                    CMD_SET_MOTOR_FAN_SPD_ID,
                                    CMD_SET_MOTOR_SWEEP_PARA_ID,
                                    CMD_SET_MOTOR_BRUSH_PARA_ID,
                                    CMD_SET_GYRO_CLI_ID,
                                    CMD_SET_CHARGE_ID};
    std::vector<Package> packages = SplitPackages(journal);
    for (const Package &pkg : packages) {
        // Only packages led by a wheel item are console rounds. Other packages, such as the
        // start-up questions, are skipped.
        if (pkg.items.empty() || pkg.items[0].id != CMD_SET_MOTOR_WHEEL_SPD_ID) {
            continue;
        }
        long last = 0;
        for (const Item &item : pkg.items) {
            // An id missing from the order list gets index order.size(), which fails the first
            // check. The index must not decrease within a package.
            long at = std::find(order.begin(), order.end(), item.id) - order.begin();
            EXPECT_LT(at, static_cast<long>(order.size())) << item.id;
            EXPECT_LE(last, at) << "item " << item.id << " out of order";
            last = at;
        }
    }
    // q: the stop and all three motors at 0, in one acknowledged package, the last one.
    const Package &last = packages.back();
    EXPECT_TRUE(last.request);
    std::vector<int> ids;
    for (const Item &item : last.items) {
        ids.push_back(item.id);
        EXPECT_THAT(item.payload, ::testing::Each(0)) << item.id;
    }
    EXPECT_EQ(ids, (std::vector<int>{CMD_SET_MOTOR_WHEEL_SPD_ID, CMD_SET_MOTOR_FAN_SPD_ID,
                                     CMD_SET_MOTOR_SWEEP_PARA_ID, CMD_SET_MOTOR_BRUSH_PARA_ID}));
    // The first fan item carries the 50 given with -f.
    EXPECT_EQ(Payloads(journal, CMD_SET_MOTOR_FAN_SPD_ID).front(), (Bytes{50, 0}));
    EXPECT_THAT(r.out, ::testing::HasSubstr("DisCharging"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("sent Debug 2"));
    ExpectTerminalGivenBack(r);
}

// ---- LED console ----

TEST(LedConsole, ComposedCommandsLevelsAndRetriesReachTheMcu) {
    // "-p e" makes the reader print Error lines, which is where the "),retry" text may appear.
    Console con(Probe({"-p", "e", "-l"}));
    ASSERT_TRUE(con.live().error().empty()) << con.live().error();
    ASSERT_TRUE(con.WaitKeys("support key contrl when test led runtime:")) << con.live().Output();
    // "s" sends the composed command. After the first command, the running count of mode items
    // reaches 1.
    con.live().Write("r38s");
    ASSERT_TRUE(con.WaitItems(CMD_SET_LED_MODE_ID, 1));
    con.live().Write("cw19s");
    ASSERT_TRUE(con.WaitItems(CMD_SET_LED_MODE_ID, 2));
    // Twelve level presses step the brightness from 10 through 110 and then wrap to 0.
    con.live().Write(std::string(12, 'l'));
    ASSERT_TRUE(con.WaitItems(CMD_SET_LED_LEVEL_ID, 12));

    // Refused: the command goes again after each half-second poll until the MCU takes it.
    ASSERT_EQ(con.live().McuControl("silent 1"), "ok");
    // The MCU stays silent, so the new command is re-sent. Five mode items means the two earlier
    // commands plus at least three attempts of this one.
    con.live().Write("o2s");
    ASSERT_TRUE(con.WaitItems(CMD_SET_LED_MODE_ID, 5, 30s));
    ASSERT_EQ(con.live().McuControl("silent 0"), "ok");
    con.live().Write("l");
    ASSERT_TRUE(con.WaitItems(CMD_SET_LED_LEVEL_ID, 13));
    // Two level rounds after the MCU answers again let any pending retry finish before the
    // attempts are counted.
    con.live().Write("l");
    ASSERT_TRUE(con.WaitItems(CMD_SET_LED_LEVEL_ID, 14));
    // A third level item then shows the console still polling, and the final count must equal this
    // one, so no retry followed the acceptance.
    size_t attempts = Payloads(con.Journal(), CMD_SET_LED_MODE_ID).size();
    con.live().Write("l");
    ASSERT_TRUE(con.WaitItems(CMD_SET_LED_LEVEL_ID, 15));
    con.live().Write("q");
    bench::Result r = con.live().Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.out;

    std::vector<Item> journal = ParseJournal(r.mcu_journal);
    std::vector<Bytes> leds = Payloads(journal, CMD_SET_LED_MODE_ID);
    ASSERT_EQ(leds.size(), attempts);
    EXPECT_EQ(leds[0], (Bytes{0x01, 0x03, 0x04, 0x00, 0x00, 0x00}));
    EXPECT_EQ(leds[1], (Bytes{0x00, 0x00, 0x00, 0x03, 0x01, 0xFF}));
    // Every attempt after the first two repeats the same payload unchanged.
    for (size_t i = 2; i < leds.size(); i++) {
        EXPECT_EQ(leds[i], (Bytes{0x02, 0x02, 0x00, 0x00, 0x00, 0x00})) << i;
    }
    std::vector<Bytes> levels = Payloads(journal, CMD_SET_LED_LEVEL_ID);
    const std::vector<Bytes> twelve = {{10}, {20}, {30}, {40},  {50},  {60},
                                       {70}, {80}, {90}, {100}, {110}, {0}};
    EXPECT_EQ(std::vector<Bytes>(levels.begin(), levels.begin() + 12), twelve);
    EXPECT_THAT(r.out + r.err, ::testing::HasSubstr("),retry"));
    ExpectTerminalGivenBack(r);
}

// ---- random-package stress ----

// Items that the stress put on the line: random items always carry a payload free of 0xFF,
// unlike the tool's own start-up questions and its heartbeat-off.
std::vector<Item> RandomItems(const std::vector<Item> &journal) {
    // Keeps only items that are not package starts, have a payload and contain no 0xFF byte.
    std::vector<Item> found;
    for (const Item &item : journal) {
        if (item.id != COMM_PKGINDEXITEM_ID && !item.payload.empty() &&
            std::find(item.payload.begin(), item.payload.end(), 0xFF) == item.payload.end()) {
            found.push_back(item);
        }
    }
    return found;
}

TEST(RandomStress, TenSecondsOfGarbageLeaveTheMcuAnswering) {
    bench::RunSetup setup = Probe({});
    // The stress, then a second run whose start-up asks the MCU for its version.
    setup.argv = {"sh", "-c", "mcu_probe -r; echo \"random exit $?\"; exec mcu_probe -p c -g"};
    Console con(setup);
    ASSERT_TRUE(con.live().error().empty()) << con.live().error();
    // Over 1000 journal items shows the stress is running before the timed part begins.
    ASSERT_TRUE(con.WaitJournal([](const std::vector<Item> &j) { return j.size() > 1000; }))
        << con.live().Output();
    // The wait always times out. It keeps the run's output flowing for ten seconds of stress, and
    // its result is ignored.
    con.live().WaitFor(e2e::NEVER, 10s);
    std::optional<std::string> stats = con.live().McuControl("stats?");
    ASSERT_TRUE(stats.has_value());
    // The simulated MCU counted no malformed frames during all that traffic.
    EXPECT_THAT(*stats, ::testing::HasSubstr(" bad_frames=0 "));
    con.live().Write("q");
    ASSERT_TRUE(con.live().WaitFor("random exit 0", 20s)) << con.live().Output();
    ASSERT_TRUE(con.WaitKeys("support key contrl to get mcu status:")) << con.live().Output();
    con.live().Write("v");
    // The version answer from the second run shows that the MCU still answers after the stress.
    ASSERT_TRUE(con.WaitNew("MCU Mode=0x0\r\n")) << con.live().Output();
    con.live().Write("q");
    bench::Result r = con.live().Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("FirwareVer:ver=3.0.12 "));

    // Every package of the stress: at most 108 bytes of items, none of them 0xD0 or 0xFF.
    size_t random_packages = 0;
    for (const Package &pkg : SplitPackages(ParseJournal(r.mcu_journal))) {
        size_t bytes = 0;
        for (const Item &item : RandomItems(pkg.items)) {
            // Each random item counts two bytes on top of its payload.
            bytes += 2 + item.payload.size();
            EXPECT_THAT(item.payload, ::testing::Each(::testing::Ne(0xD0)));
        }
        EXPECT_LE(bytes, 108u);
        // Only packages carrying random items count. Start-up and acknowledgement packages add
        // zero bytes.
        random_packages += bytes > 0 ? 1 : 0;
    }
    EXPECT_GT(random_packages, 1000u);
    ExpectTerminalGivenBack(r);
}

TEST(RandomStress, SameSequenceInEveryRun) {
    std::vector<std::vector<Item>> runs;
    for (int run = 0; run < 2; run++) {
        // Each run is a fresh stress from its own start, so the two sequences must match item for
        // item.
        Console con(Probe({"-r"}));
        ASSERT_TRUE(con.live().error().empty()) << con.live().error();
        ASSERT_TRUE(con.WaitJournal(
            [](const std::vector<Item> &j) { return RandomItems(j).size() > 2000; }));
        con.live().Write("q");
        bench::Result r = con.live().Wait();
        ASSERT_TRUE(r.Exited(0)) << r.error << r.out;
        std::vector<Item> items = RandomItems(ParseJournal(r.mcu_journal));
        // The wait saw over 2000 random items while the run was live, so truncating the final
        // journal to 2000 keeps only compared items and never pads.
        items.resize(2000);
        runs.push_back(items);
    }
    for (size_t i = 0; i < runs[0].size(); i++) {
        ASSERT_EQ(runs[0][i].id, runs[1][i].id) << "item " << i;
        ASSERT_EQ(runs[0][i].payload, runs[1][i].payload) << "item " << i;
    }
}

} // namespace
