/*
 * Feeds single MCU items straight into deal_mcu_item, with no link or thread, and checks the
 * stored records, init flags, callbacks and main-log lines each item produces. The ReadItem
 * fixture resets the state store and the reader state around every test and points g_LogMcuProbe
 * at a scratch log with level tags, so NewLog returns exactly the lines one item wrote.
 * Table-driven cases cover length and magic checks, print-mask traces, key-repeat suppression,
 * package-index loss counting, reply-tag gating of factory text and low-battery actions. Payloads
 * come from BytesOf, Pattern and Text, so a misplaced or partial copy differs from the expected
 * bytes.
 */
#include "thread/ThreadRead.h"

#include "common_api/ApiLog.h"
#include "common_mcu.h"
#include "support/test_support.h"
#include "uart_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

template <typename T> Bytes BytesOf(const T &record) {
    // Copies the object's raw bytes, padding included, so the expected bytes follow the struct
    // layout exactly.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    return Bytes(p, p + sizeof(T));
}

// Distinct bytes at every position, never zero, so a shifted or partial copy shows.
Bytes Pattern(int len, int seed) {
    Bytes b(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) {
        // The bytes stay in 1..255; seed 0 gives 1, 38, 75. Since 37 and 255 share no factor,
        // positions repeat only every 255 bytes.
        b[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 37 + seed) % 255 + 1);
    }
    return b;
}

Bytes Text(const std::string &text) {
    // No terminating zero is added; callers push one where a report needs it.
    return Bytes(text.begin(), text.end());
}

int Deal(int id, const Bytes &payload) {
    return deal_mcu_item(id, payload.data(), static_cast<int>(payload.size()));
}

size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

PrtDevTypeMsk_un MaskBit(int bit) {
    PrtDevTypeMsk_un mask{};
    // The shift is done on uint64_t, so bits 32 and up, such as the clock bit, work; bit must stay
    // below 64.
    mask.FullMask = uint64_t{1} << bit;
    return mask;
}

// Every test starts from a fresh store and reader state, with the main log on a scratch file
// whose lines carry their level tag ("<E>: ", "<S>: " for level 0).
class ReadItem : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetMcuStateStore();
        ResetReadState();
        log_ = CreateLogHandle();
        ASSERT_NE(log_, nullptr);
        ASSERT_EQ(SetLogOutput(log_, LOG_OUTPUT_FILE, dir_.file("main.log").c_str()), 0);
        ASSERT_EQ(SetLogStyles(log_, LOG_STYLE_LEVEL | LOG_STYLE_FORMAT, nullptr), 0);
        ASSERT_EQ(SetLogLevel(log_, LOG_LVL_DEBUG), 0);
        // The reader logs through this global, so it is set last, once the file, styles and level
        // are in place. TearDown clears it before destroying the handle so it never refers to a
        // destroyed handle.
        g_LogMcuProbe.store(log_);
    }

    void TearDown() override {
        g_LogMcuProbe.store(nullptr);
        DestroyLogHandle(log_);
        ResetMcuStateStore();
        ResetReadState();
    }

    std::string Log() const { return test_support::ReadFile(dir_.file("main.log")); }

    // What was logged since the previous call.
    std::string NewLog() {
        std::string all = Log();
        // substr throws if the log ever shrank, so this relies on the file only growing within a
        // test.
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

    test_support::TempDir dir_;
    LOG *log_ = nullptr;
    size_t seen_ = 0;
};

struct StoreCase {
    int id;
    int len;
    // flag tells whether the init flag must be raised; some reports store their record without
    // raising it.
    bool flag;
    std::function<Bytes()> stored; // null: the report stores nothing but its flag
    Bytes head = {};               // leading bytes the report must carry to be taken
};

TEST_F(ReadItem, StoresEachReportOnlyWithItsLengthAndSetsItsFlag) {
    const std::vector<StoreCase> cases = {
        {RPT_FW_INFO_ID, 64, true, [] { return BytesOf(g_stFwInfo.load()); }},
        {RPT_SN_ID, 32, true, [] { return BytesOf(g_stSN.load()); }},
        {RPT_GYRO_ODO_ID, 64, true, [] { return BytesOf(g_stGyroOdo.load()); }},
        {RPT_BATTERY_INFO_ID, 10, true, [] { return BytesOf(g_stBat.load()); }},
        {RPT_SWITCH_ENABLED_MASK_ID, 4, false, [] { return BytesOf(g_stDevSwitch.load()); }},
        {RPT_TEST_INFO_ID, 8, true, [] { return BytesOf(g_stTestInfo.load()); }},
        {RPT_BLACKBOX_ID, 8, false, [] { return BytesOf(g_stMcuBlackBox.load()); }},
        {RPT_PN_ID, 32, true, [] { return BytesOf(g_stPN.load()); }},
        {RPT_DEV_INFO_ID, 16, true, [] { return BytesOf(g_stDevInfo.load()); }},
        {RPT_RTC_ID, 4, true, [] { return BytesOf(g_McuTime.load()); }},
        {RPT_DOCK_VOL_ID, 2, true, [] { return BytesOf(g_stDockVol.load()); }},
        {RPT_STATUS_DOCK_ID, 2, true, [] { return BytesOf(g_uDock.load()); }},
        {RPT_STATUS_BUMPER_ID, 2, true, [] { return BytesOf(g_uBumper.load()); }},
        {RPT_STATUS_DROP_ID, 2, true, [] { return BytesOf(g_uDrop.load()); }},
        {RPT_STATUS_CLIFF_ID, 2, true, [] { return BytesOf(g_uCliff.load()); }},
        {RPT_STATUS_DUSTIN_ID, 2, true, [] { return BytesOf(g_uDustin.load()); }},
        {RPT_STATUS_GYRO_CLI_ID, 1, false,
         [] { return Bytes{static_cast<uint8_t>(g_mcu_gyro_self_cal_status.load())}; }},
        {RPT_RANGE_WALL_ID, 2, true, [] { return BytesOf(g_stWall.load()); }},
        {RPT_RANGE_ULTRA_ID, 2, true, [] { return BytesOf(g_stUltra.load()); }},
        {RPT_MOTOR_FAN_INFO_ID, 6, true, [] { return BytesOf(g_stFan.load()); }},
        {RPT_MOTOR_WHEEL_INFO_ID, 8, true, [] { return BytesOf(g_stWheel.load()); }},
        {RPT_MOTOR_BRUSH_INFO_ID, 6, true, [] { return BytesOf(g_stBrush.load()); }},
        {RPT_MOTOR_SWEEP_INFO_ID, 6, true, [] { return BytesOf(g_stSweep.load()); }},
        {COMM_TS_ID, 8, true, nullptr},
        {COMM_CALI_INFO_ID, 20, true, [] { return BytesOf(g_stFacCaliInfo.load()); }},
        {COMM_BOOT_VER_ID, 12, true, [] { return BytesOf(g_stBootVer.load()); },
         BytesOf(BOOT_VER_MAGIC)},
    };
    for (const StoreCase &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id));
        // Each case starts from a fresh store, so an all-zero record proves nothing was stored.
        ResetMcuStateStore();
        const Bytes zero(static_cast<size_t>(c.len), 0);
        // A payload one byte short and one byte long must both be refused: return 0, flag still 0
        // and record still zero.
        for (int wrong : {c.len - 1, c.len + 1}) {
            Bytes payload = Pattern(wrong, c.id);
            // The required head is copied over the pattern so only the length decides; cases
            // without a head copy nothing.
            std::copy(c.head.begin(), c.head.end(), payload.begin());
            EXPECT_EQ(Deal(c.id, payload), 0);
            EXPECT_EQ(g_InitFlag[c.id].load(), 0) << "length " << wrong;
            if (c.stored) {
                EXPECT_EQ(c.stored(), zero) << "length " << wrong;
            }
        }
        Bytes payload = Pattern(c.len, c.id);
        std::copy(c.head.begin(), c.head.end(), payload.begin());
        EXPECT_EQ(Deal(c.id, payload), 0);
        EXPECT_EQ(g_InitFlag[c.id].load(), c.flag ? 1 : 0);
        if (c.stored) {
            // With the right length the record must hold exactly the payload bytes.
            EXPECT_EQ(c.stored(), payload);
        }
    }
}

TEST_F(ReadItem, DropsMalformedAndIgnoredItemsWithoutAnyEffect) {
    Bytes bad_boot = Pattern(12, 3);
    // "upgradX" plus one byte has the wrong text, and "upgrade" plus two bytes is one byte longer
    // than the loader report accepted below.
    Bytes upgrade_typo = Text("upgradX");
    upgrade_typo.push_back(1);
    Bytes upgrade_long = Text("upgrade");
    upgrade_long.insert(upgrade_long.end(), {1, 2});
    const struct {
        const char *name;
        int id;
        Bytes payload;
    } cases[] = {
        {"loader version with a bad magic", COMM_BOOT_VER_ID, bad_boot},
        {"upgrade report with a bad magic", UPGRADE_ID, upgrade_typo},
        {"upgrade report too long", UPGRADE_ID, upgrade_long},
        {"key of two bytes", RPT_KEY_ID, {0x41, 0x42}},
        {"mode report too short", RPT_SYS_MODE_ID, Text("sys_md")},
        {"package index too long", COMM_PKGINDEXITEM_ID, {0, 1, 2}},
        {"error word 0", RPT_ERROR_ID, {0, 0, 0, 0}},
        {"error word too long", RPT_ERROR_ID, {1, 0, 0, 0, 0}},
        {"charging cycles", RPT_CHARGING_CYCLE_ID, Pattern(7, 1)},
        {"heartbeat copy", COMM_HEART_BEAT_ID, Pattern(4, 2)},
        {"midnight reset", COMM_MIDNIGHT_RESET_ID, {}},
        {"MCU log line without its level", SPECIAL_LOG_ID, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Deal(c.id, c.payload), 0);
        EXPECT_EQ(g_InitFlag[c.id].load(), 0);
        // An ignored item must also log nothing.
        EXPECT_EQ(NewLog(), "");
    }
    EXPECT_EQ(BytesOf(g_stBootVer.load()), Bytes(12, 0));
    EXPECT_EQ(g_uKey.load().u8RptKeyVal, 0);
    // After all the ignored items the boot version is still zero, the key still 0 and the MCU mode
    // still SYS_MODE_END.
    EXPECT_EQ(g_eSysMode_MCU.load(), SYS_MODE_END);
}

TEST_F(ReadItem, LogsWhatOnlyTheMcuCanTell) {
    const struct {
        int id;
        Bytes payload;
        const char *line;
    } cases[] = {
        {RPT_ERROR_ID, {0x34, 0x12, 0, 0}, "<E>: MCU error=0x1234\n"},
        {RPT_TEST_INFO_ID, Pattern(9, 0),
         "<E>: ERROR: sizeof(TestInfo_st)(8) != mcu report size(9)\n"},
        {RPT_BLACKBOX_ID, {7, 0, 0, 0, 1, 0, 0, 0}, "<E>: BLACKBOX: Unknown id:7\n"},
        {5, {1}, "<E>: ap get unknown id =0x5\n"},
        {RPT_NAV_CACHE_DATA_ID, {}, "<E>: ap get unknown id =0x10\n"},
        {CMD_GET_BAT_INFO_ID, {}, "<E>: ap get unknown id =0x84\n"},
        {252, Pattern(3, 0), "<E>: ap get unknown id =0xfc\n"},
        // Shown whatever the print mask says.
        {RPT_SWITCH_ENABLED_MASK_ID, {0xfe, 0x1f, 0, 0}, "<S>: enabled mask=0x1ffe\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Deal(c.id, c.payload), 0);
        EXPECT_EQ(NewLog(), c.line);
    }
}

TEST_F(ReadItem, UpgradeLoaderReportEndsTheReader) {
    Bytes loader = Text("upgrade");
    // "upgrade" plus a zero byte is the 8-byte loader report. It returns -22 and logs it, but
    // leaves g_exit_process alone, so the caller must end the reader.
    loader.push_back(0);
    EXPECT_EQ(Deal(UPGRADE_ID, loader), ERR_MCU_IN_UPGREADE_MODE);
    EXPECT_EQ(ERR_MCU_IN_UPGREADE_MODE, -22);
    EXPECT_EQ(NewLog(), "<E>: MCU_IN_UPGREADE_MODE\n");
    EXPECT_EQ(g_exit_process.load(), 0);
}

Bytes ModeReport(const char magic[7], int mode) {
    // Copies exactly 7 bytes of magic: "sys_md" with its terminating zero, or "sys_mdX" without
    // one. The mode byte makes 8.
    Bytes b(magic, magic + 7);
    b.push_back(static_cast<uint8_t>(mode));
    return b;
}

TEST_F(ReadItem, ModeReportSetsTheMcuModeAndReactsToBootReasons) {
    constexpr const char *REQUEST_NORMAL_BOOT = "sysmode=0x0,reason=9,need_result=0\n";
    const struct {
        const char *name;
        Bytes payload;
        SysMode_e ap;
        int mcu_after;
        std::vector<std::string> logged;
        std::vector<std::string> not_logged;
    } cases[] = {
        {"bad magic", ModeReport("sys_mX", 3), SYS_MODE_NORMAL, SYS_MODE_END, {}, {"mcu mode"}},
        {"magic without its zero", ModeReport("sys_mdX", 1), SYS_MODE_NORMAL, SYS_MODE_END, {}, {}},
        {"bit mode",
         ModeReport("sys_md", 3),
         SYS_MODE_NORMAL,
         3,
         {"<S>: MCU RPT:mcu mode= 3\n"},
         {}},
        {"shutdown",
         ModeReport("sys_md", 6),
         SYS_MODE_NORMAL,
         6,
         {"<S>: MCU mode is SHUTDOWN now\n<S>: MCU RPT:mcu mode= 6\n"},
         {}},
        {"restarted by a soft reset",
         ModeReport("sys_md", 35),
         SYS_MODE_NORMAL,
         35,
         {REQUEST_NORMAL_BOOT, "<S>: MCU RPT:mcu mode= 23\n"},
         {}},
        {"powered on by the dock",
         ModeReport("sys_md", 64),
         SYS_MODE_NORMAL,
         64,
         {REQUEST_NORMAL_BOOT},
         {}},
        {"boot reason while the AP tests",
         ModeReport("sys_md", 67),
         SYS_MODE_FACTORY,
         67,
         {},
         {"sysmode="}},
        {"MCU resets the AP",
         ModeReport("sys_md", 68),
         SYS_MODE_NORMAL,
         68,
         {"<E>: \nERROR:mcu unknown mode (44)\n"},
         {"sysmode="}},
        {"past the last mode",
         ModeReport("sys_md", 0x7f),
         SYS_MODE_NORMAL,
         0x7f,
         {"unknown mode (7f)"},
         {}},
    };
    // Bit 24 stays set for every case, so the "MCU RPT" line shows whenever the magic is accepted.
    set_print_dev_switch(MaskBit(24));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetMcuStateStore();
        // The AP mode is set per case because the boot-reason reaction depends on it: a factory AP
        // sends no mode request.
        g_eSysMode_AP.store(c.ap);
        EXPECT_EQ(Deal(RPT_SYS_MODE_ID, c.payload), 0);
        // The flag is raised for every case, bad magic included; only the stored mode depends on
        // the magic. Modes are printed in hex, so 35 appears as 23 and 68 as 44.
        EXPECT_EQ(g_InitFlag[RPT_SYS_MODE_ID].load(), 1);
        EXPECT_EQ(static_cast<int>(g_eSysMode_MCU.load()), c.mcu_after);
        const std::string log = NewLog();
        for (const std::string &line : c.logged) {
            EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
        }
        for (const std::string &line : c.not_logged) {
            EXPECT_EQ(log.find(line), std::string::npos) << line << " in:\n" << log;
        }
    }
}

std::atomic<int> s_key_calls{0};
std::atomic<uint8_t> s_key_seen{0};
std::atomic<int> s_key_len{0};

void RecordKey(const Key_u *key, int len) {
    s_key_seen.store(key->u8RptKeyVal);
    s_key_len.store(len);
    s_key_calls.fetch_add(1);
}

TEST_F(ReadItem, KeyRepeatIsHandledOnceAndANewIndexAgain) {
    constexpr const char *REQUEST_SHUTDOWN_KEY = "sysmode=0x6,reason=2,need_result=0\n";
    const struct {
        uint8_t byte;
        bool handled;
        const char *line; // expected in the log, if any
    } steps[] = {
        {0x41, true, "<S>: KEY: START_STOP_SHORT\n"},
        {0x41, false, "<S>: re-report key,value=0x41, ignore it\n"},
        {0x81, true, "<S>: KEY: START_STOP_SHORT\n"}, // same key, next press
        {0x87, true, "<S>: KEY: COMPOSITE_START_STOP_3\n"},
        {0xca, true, "<S>: KEY: COMPOSITE_DOWN\n"},
        {0xc0, true, "<E>: KEY: unknown key value 0x0\n"},
        {0x0b, true, "<E>: KEY: unknown key value 0xb\n"},
        {0x42, true, REQUEST_SHUTDOWN_KEY},
        {0x42, false, nullptr},
        {0x82, true, REQUEST_SHUTDOWN_KEY},
    };
    // Bit 16 turns on the key traces.
    set_print_dev_switch(MaskBit(16));
    set_key_cb(RecordKey);
    s_key_calls.store(0);
    int calls = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(testing::Message() << "key byte 0x" << std::hex << int{step.byte});
        // The low six bits name the key and the rest tells presses apart: 0x41 repeated is
        // ignored, while 0x81 is the same key pressed again. 0xc0 and 0x0b have unknown key values
        // 0x0 and 0xb.
        EXPECT_EQ(Deal(RPT_KEY_ID, {step.byte}), 0);
        const std::string log = NewLog();
        if (step.line != nullptr) {
            EXPECT_NE(log.find(step.line), std::string::npos) << log;
        }
        // A shutdown request is logged once, and only for a handled byte whose low six bits are 2.
        EXPECT_EQ(Count(log, "sysmode=0x6,reason=2"),
                  (step.handled && (step.byte & 0x3f) == 2) ? 1u : 0u);
        if (step.handled) {
            ++calls;
            EXPECT_EQ(g_uKey.load().u8RptKeyVal, step.byte);
            EXPECT_EQ(s_key_seen.load(), step.byte);
            EXPECT_EQ(s_key_len.load(), 1);
            // Every handled key stores its byte, calls the callback with length 1 and logs the
            // call.
            EXPECT_NE(log.find("<N>: call ReadCallback\n"), std::string::npos);
        }
        EXPECT_EQ(s_key_calls.load(), calls);
        // The flag is raised even for an ignored repeat.
        EXPECT_EQ(g_InitFlag[RPT_KEY_ID].load(), 1);
    }

    // Without a callback the key is still taken in.
    set_key_cb(nullptr);
    EXPECT_EQ(Deal(RPT_KEY_ID, {0x43}), 0);
    EXPECT_EQ(g_uKey.load().u8RptKeyVal, 0x43);
    EXPECT_EQ(s_key_calls.load(), calls);
    EXPECT_EQ(NewLog().find("call ReadCallback"), std::string::npos);
}

std::atomic<int> s_dock_calls{0};
std::atomic<uint16_t> s_dock_seen{0};
std::atomic<int> s_acc_calls{0};
std::atomic<int64_t> s_acc_ts{0};
std::atomic<int> s_acc_len{0};

void RecordDock(const Sensor_u *dock, int len) {
    s_dock_seen.store(dock->u16Val);
    // A wrong length adds 100, so it shows as a jump in the count rather than as an extra call.
    s_dock_calls.fetch_add(len == 2 ? 1 : 100);
}

void RecordAcc(const GyroOdo_st *gyro_odo, int len) {
    s_acc_ts.store(gyro_odo->ts);
    s_acc_len.store(len);
    s_acc_calls.fetch_add(1);
}

TEST_F(ReadItem, DockAndMotionCallbacksGetTheStoredRecord) {
    s_dock_calls.store(0);
    s_acc_calls.store(0);
    set_dock_cb(RecordDock);
    set_acc_cb(RecordAcc);
    GyroOdo_st sample{};
    // Distinct bytes in ts make a shifted copy show; quat[3] of 1 is the identity rotation.
    sample.ts = 0x0102030405060708ll;
    sample.quat[3] = 1.0f;

    EXPECT_EQ(Deal(RPT_STATUS_DOCK_ID, {4, 0}), 0);
    EXPECT_EQ(Deal(RPT_GYRO_ODO_ID, BytesOf(sample)), 0);
    EXPECT_EQ(s_dock_calls.load(), 1);
    EXPECT_EQ(s_dock_seen.load(), 4);
    EXPECT_EQ(s_acc_calls.load(), 1);
    EXPECT_EQ(s_acc_ts.load(), sample.ts);
    // The callback gets the full 64-byte record.
    EXPECT_EQ(s_acc_len.load(), 64);

    // Malformed reports reach no callback.
    EXPECT_EQ(Deal(RPT_STATUS_DOCK_ID, {1}), 0);
    EXPECT_EQ(Deal(RPT_GYRO_ODO_ID, Pattern(63, 0)), 0);
    EXPECT_EQ(s_dock_calls.load(), 1);
    EXPECT_EQ(s_acc_calls.load(), 1);

    set_dock_cb(nullptr);
    set_acc_cb(nullptr);
    // With no callbacks set, the reports are still stored.
    EXPECT_EQ(Deal(RPT_STATUS_DOCK_ID, {1, 0}), 0);
    EXPECT_EQ(Deal(RPT_GYRO_ODO_ID, BytesOf(sample)), 0);
    EXPECT_EQ(s_dock_calls.load(), 1);
    EXPECT_EQ(s_acc_calls.load(), 1);
    EXPECT_EQ(g_uDock.load().u16Val, 1);
}

TEST_F(ReadItem, PackageIndexCountsEachGapOnce) {
    const struct {
        uint8_t index;
        const char *lost; // the loss reported, if any
    } steps[] = {
        {5, nullptr}, // the first index after start is never a loss
        {6, nullptr},
        {9, "<E>: lost data:should be index=0x7,recive index=0x9\n"},
        {10, nullptr},
        {254, "<E>: lost data:should be index=0xb,recive index=0xfe\n"},
        {255, nullptr},
        {1, nullptr}, // 0 is skipped
        {1, "<E>: lost data:should be index=0x2,recive index=0x1\n"},
        {2, nullptr},
        {255, "<E>: lost data:should be index=0x3,recive index=0xff\n"},
        {2, "<E>: lost data:should be index=0x1,recive index=0x2\n"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(int{step.index});
        // The link is closed here: asking for an answer must not disturb the count.
        EXPECT_EQ(Deal(COMM_PKGINDEXITEM_ID, {1, step.index}), 0);
        // Steps in order with no loss must log nothing.
        EXPECT_EQ(NewLog(), step.lost != nullptr ? step.lost : "");
    }
}

TEST_F(ReadItem, FactoryResultIsCutToTheCacheAndSetsNoFlag) {
    const std::string long_text(255, 'x');
    const struct {
        std::string sent;
        const char *before; // cache content before the report
        std::string kept;
        bool size_error;
    } cases[] = {
        {"0;\n", "", "0;\n", false},
        {"", "old", "old", false}, // an empty answer leaves the cache
        {long_text.substr(0, 63), "", long_text.substr(0, 63), false},
        {long_text.substr(0, 64), "", long_text.substr(0, 63), true},
        {long_text, "old", long_text.substr(0, 63), true},
    };
    // Bit 27 turns on the FacBit trace, which shows the cache after each report.
    set_print_dev_switch(MaskBit(27));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent.size());
        // Before each report the cache gets the case's old text, the awaited tag is set to 7 and
        // the matching tag item is delivered, so only the text length decides.
        g_CacheFacBitResult.publish(c.before, std::strlen(c.before));
        g_FacBitReplyTag.store(7);
        EXPECT_EQ(Deal(COMM_REPLY_TAG_ID, Bytes{7, 0, 0, 0}), 0);
        EXPECT_EQ(Deal(SPECIAL_FACTORY_ID, Text(c.sent)), 0);
        char cache[MCU_FACTORY_TEXT_MAX];
        g_CacheFacBitResult.copy(cache, sizeof(cache));
        // The cache keeps at most 63 characters: 64 or more are cut to 63 with a size error, and
        // an empty answer leaves the old text.
        EXPECT_EQ(std::string(cache), c.kept);
        // A factory answer never raises its flag.
        EXPECT_EQ(g_InitFlag[SPECIAL_FACTORY_ID].load(), 0);
        const std::string error =
            "<E>: ERROR:factory para size = " + std::to_string(c.sent.size()) + "> MAXSIZE(64)\n";
        EXPECT_EQ(NewLog(), (c.size_error ? error : "") + "<S>: FacBit:" + c.kept + "\n");
    }
}

TEST_F(ReadItem, OnlyTheAwaitedCommandTakesATextAnswer) {
    const Bytes tag7 = {7, 0, 0, 0};
    const Bytes tag8 = {8, 0, 0, 0};
    const Bytes index = {0, 1};
    const struct {
        const char *name;
        uint32_t awaited;
        std::vector<std::pair<int, Bytes>> items; // one package, after its index item
        const char *cached;
        size_t dropped; // texts logged as not awaited
    } cases[] = {
        {"its own tag",
         7,
         {{COMM_REPLY_TAG_ID, tag7}, {SPECIAL_FACTORY_ID, Text("a;\n")}},
         "a;\n",
         0},
        {"another command's tag",
         7,
         {{COMM_REPLY_TAG_ID, tag8}, {SPECIAL_FACTORY_ID, Text("b;\n")}},
         "",
         1},
        {"no tag", 7, {{SPECIAL_FACTORY_ID, Text("c;\n")}}, "", 1},
        {"nothing awaited",
         0,
         {{COMM_REPLY_TAG_ID, tag7}, {SPECIAL_FACTORY_ID, Text("d;\n")}},
         "",
         1},
        // A second copy of the awaited answer finds nobody waiting any more.
        {"a copy",
         7,
         {{COMM_REPLY_TAG_ID, tag7},
          {SPECIAL_FACTORY_ID, Text("e;\n")},
          {COMM_REPLY_TAG_ID, tag7},
          {SPECIAL_FACTORY_ID, Text("f;\n")}},
         "e;\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_CacheFacBitResult.clear();
        g_FacBitReplyTag.store(c.awaited);
        // Each case opens a fresh package with an index item, then delivers its items in order.
        EXPECT_EQ(Deal(COMM_PKGINDEXITEM_ID, index), 0);
        for (const auto &[id, payload] : c.items) {
            EXPECT_EQ(Deal(id, payload), 0);
        }
        char cache[MCU_FACTORY_TEXT_MAX];
        g_CacheFacBitResult.copy(cache, sizeof(cache));
        EXPECT_EQ(std::string(cache), c.cached);
        // A taken answer resets the awaited tag to 0; otherwise the awaited value stays.
        EXPECT_EQ(g_FacBitReplyTag.load(), *c.cached != '\0' ? 0u : c.awaited);
        const std::string log = NewLog();
        EXPECT_EQ(Count(log, "not awaited, dropped"), c.dropped);
        if (c.items.front().first == COMM_REPLY_TAG_ID && c.dropped > 0 && *c.cached == '\0') {
            // The warning names the tag that came, not the one awaited.
            char tag[32];
            // The tag payload is little-endian and below 256 here, so its first byte is the whole
            // tag.
            std::snprintf(tag, sizeof(tag), "tag 0x%x not", c.items.front().second[0]);
            EXPECT_NE(log.find(tag), std::string::npos) << log;
        }
    }
    // The tag of one package never carries over to the next.
    g_CacheFacBitResult.clear();
    g_FacBitReplyTag.store(7);
    EXPECT_EQ(Deal(COMM_PKGINDEXITEM_ID, index), 0);
    EXPECT_EQ(Deal(COMM_REPLY_TAG_ID, tag7), 0);
    // The new index item between the tag and the text starts another package, so the text finds no
    // tag and is not cached.
    EXPECT_EQ(Deal(COMM_PKGINDEXITEM_ID, Bytes{0, 2}), 0);
    EXPECT_EQ(Deal(SPECIAL_FACTORY_ID, Text("g;\n")), 0);
    EXPECT_TRUE(g_CacheFacBitResult.empty());
}

TEST_F(ReadItem, SecretCodeIsKeptUpTo99Characters) {
    const std::string digits(255, '7');
    const struct {
        const char *name;
        Bytes payload;
        std::string kept; // empty: none stored
        bool size_error;
    } cases[] = {
        {"empty", {}, "", false},
        {"starts with zero", {0, '1', '2'}, "", false},
        {"short", Text("1234"), "1234", false},
        {"99 characters", Text(digits.substr(0, 99)), digits.substr(0, 99), false},
        {"100 characters", Text(digits.substr(0, 100)), digits.substr(0, 99), false},
        {"101 characters", Text(digits.substr(0, 101)), digits.substr(0, 99), true},
    };
    // Bit 30 turns on the SecretCode trace, printed as "null" when nothing is stored.
    set_print_dev_switch(MaskBit(30));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetMcuStateStore();
        EXPECT_EQ(Deal(SPECIAL_SECRET_CODE_ID, c.payload), 0);
        char code[MCU_SECRET_CODE_SIZE];
        g_secret_code.copy(code, sizeof(code));
        // Up to 99 characters are kept: 100 are cut silently, while 101 are cut with a size error.
        // An empty payload or one starting with a zero byte stores nothing and leaves the flag at
        // 0.
        EXPECT_EQ(std::string(code), c.kept);
        EXPECT_EQ(g_InitFlag[SPECIAL_SECRET_CODE_ID].load(), c.kept.empty() ? 0 : 1);
        const std::string shown =
            c.kept.empty() ? "<S>: SecretCode:null\n" : "<S>: SecretCode:" + c.kept + "\n";
        EXPECT_EQ(NewLog(),
                  (c.size_error ? "<E>: ERROR:secret code size = 101> MAXSIZE(100)\n" : "") +
                      shown);
    }
}

TEST_F(ReadItem, McuLogLinesKeepTheMcuLevel) {
    const struct {
        uint8_t level;
        const char *line;
    } cases[] = {
        {LOG_LEVEL_DEBUG, "<D>: <mcu>:motor ok\n"},  {LOG_LEVEL_INFO, "<I>: <mcu>:motor ok\n"},
        {LOG_LEVEL_NOTICE, "<N>: <mcu>:motor ok\n"}, {LOG_LEVEL_WARNING, "<W>: <mcu>:motor ok\n"},
        {LOG_LEVEL_ERR, "<E>: <mcu>:motor ok\n"},    {LOG_LEVEL_CRIT, "<C>: <mcu>:motor ok\n"},
        {LOG_LEVEL_ALERT, "<C>: <mcu>:motor ok\n"},  {LOG_LEVEL_EMERG, "<C>: <mcu>:motor ok\n"},
        {127, "<E>: <mcu><?>:motor ok\n"},           {136, "<E>: <mcu><?>:motor ok\n"},
    };
    // Every id from SPECIAL_LOG_ID to SPECIAL_LOG_SAVE_WITH_TS_ID must give the same line for each
    // level.
    for (int id = SPECIAL_LOG_ID; id <= SPECIAL_LOG_SAVE_WITH_TS_ID; ++id) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "id " << id << " level " << int{c.level});
            // The first byte is the MCU level and the rest is the text. Levels past CRIT map to
            // "<C>", while an unknown level logs at "<E>" with "<?>".
            Bytes payload{c.level};
            const Bytes text = Text("motor ok\n");
            payload.insert(payload.end(), text.begin(), text.end());
            EXPECT_EQ(Deal(id, payload), 0);
            EXPECT_EQ(NewLog(), c.line);
        }
    }
}

struct LowPowerCase {
    const char *name;
    int soc;
    SysMode_e mcu;
    uint16_t dock;
    bool plays;
    bool shuts_down;
};

TEST_F(ReadItem, LowBatteryWarnsAndShutsDownOffTheDock) {
    constexpr const char *PLAY =
        "file:/opt/korvanel/resources/sounds/LOWPOWER.wav, vol:100, type 0\n";
    constexpr const char *SHUTDOWN = "sysmode=0x6,reason=5,need_result=0\n";
    const LowPowerCase cases[] = {
        {"factory mode", 9, SYS_MODE_FACTORY, 0, false, false},
        {"factory mode, nearly empty", 2, SYS_MODE_FACTORY, 0, false, false},
        {"bit mode", 3, SYS_MODE_BIT, 0, false, false},
        {"auto bit mode", 3, SYS_MODE_AUTO_BIT, 0, false, false},
        {"mode not known yet", 3, SYS_MODE_END, 0, false, false},
        {"10 %", 10, SYS_MODE_NORMAL, 0, false, false},
        {"9 %", 9, SYS_MODE_NORMAL, 0, true, false},
        {"4 % off the dock", 4, SYS_MODE_NORMAL, 0, true, false},
        {"3 % on the dock", 3, SYS_MODE_NORMAL, STATUS_DOCK_IN, true, false},
        {"3 % on the dock, value 4", 3, SYS_MODE_NORMAL, 4, true, false},
        {"3 % on a dock without power", 3, SYS_MODE_NORMAL, STATUS_DOCK_AC_OFF, true, true},
        {"0 % off the dock while idle", 0, SYS_MODE_IDLE, 0, true, true},
    };
    for (const LowPowerCase &c : cases) {
        SCOPED_TRACE(c.name);
        ResetMcuStateStore();
        g_eSysMode_MCU.store(c.mcu);
        // The dock status goes in as its own report first; the NewLog call below throws away its
        // lines.
        EXPECT_EQ(Deal(RPT_STATUS_DOCK_ID, BytesOf(c.dock)), 0);
        Bat_st bat{};
        bat.u8Soc = static_cast<uint8_t>(c.soc);
        bat.u16VolVal = 13000;
        NewLog();
        EXPECT_EQ(Deal(RPT_BATTERY_INFO_ID, BytesOf(bat)), 0);
        EXPECT_EQ(g_stBat.load().u8Soc, c.soc);
        const std::string log = NewLog();
        // The cases bear out that 9 % warns and 10 % does not, and that the factory, bit, auto-bit
        // and unknown modes never warn. Shutdown comes at 3 % on an unpowered dock and at 0 % off
        // the dock, but not at 4 % off the dock or 3 % on a powered one.
        EXPECT_EQ(Count(log, PLAY), c.plays ? 1u : 0u) << log;
        EXPECT_EQ(Count(log, SHUTDOWN), c.shuts_down ? 1u : 0u) << log;
        EXPECT_EQ(Count(log, "<S>: power low, now shutdown\n"), c.shuts_down ? 1u : 0u) << log;
        // Every report while the battery stays low warns again.
        EXPECT_EQ(Deal(RPT_BATTERY_INFO_ID, BytesOf(bat)), 0);
        EXPECT_EQ(Count(NewLog(), PLAY), c.plays ? 1u : 0u);
    }
}

struct TraceCase {
    int bit;
    int id;
    Bytes payload;
    std::string lines;
};

Bytes DevInfo(uint8_t gyro, uint8_t batt, uint8_t chr, uint8_t mcu) {
    DevInfo_st info{};
    info.u8HwId = 9;
    info.u8GyroType = gyro;
    info.u8BattType = batt;
    info.u8ChrIcType = chr;
    info.u8McuId = mcu;
    return BytesOf(info);
}

TEST_F(ReadItem, PrintMaskSelectsTheTraceOfEachReport) {
    Bat_st bat{};
    bat.u16VolVal = 14400;
    bat.u16IVal = 65436;
    bat.u8Soc = 80;
    bat.u8ChrgStatus = 1;
    bat.u8VolStatus = 2;
    bat.u8TmpStatus = 3;
    bat.u8CurrStatus = 4;
    McuBlackBox_st box{};
    box.u8Id = BBEVENTMCU_DISCHARGE;
    box.u32Ts = 4000000000u;
    FacCaliInfo_st cali{};
    cali.u16CliffThreshold[0] = 100;
    cali.u16CliffThreshold[1] = 200;
    cali.u16CliffThreshold[2] = 300;
    cali.u16CliffThreshold[3] = 65535;
    cali.f32WSCali = 1.5f;
    cali.f32GyroSensRatio = -0.25f;
    cali.s8AccCali[0] = -3;
    cali.s8AccCali[1] = 0;
    cali.s8AccCali[2] = 127;
    // u16IVal 65535 in a motor record prints as I:-1, while the battery's 65436 prints unsigned.
    const Motor_st motor = {.s16Spd = 1200, .u16IVal = 65535, .u8MotorStatus = 2, .s8Duty = -50};
    const Wheel_st wheel = {.u16LIVal = 12,
                            .u16RIVal = 345,
                            .s8LDuty = -7,
                            .s8RDuty = 8,
                            .u8LStatus = 0x10,
                            .u8RStatus = 0xab};
    const std::string sn32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    Bytes boot = BytesOf(BOOT_VER_MAGIC);
    for (uint8_t b : {0, 0, 0, 0, 1, 2, 3, 4}) {
        boot.push_back(b);
    }
    BootVer_st ver;
    std::memcpy(&ver, boot.data(), sizeof(ver));
    // The expected boot text comes from BootVer2Str itself, so only the mask gating and the prefix
    // are tested here.
    const std::string boot_text = BootVer2Str(&ver);

    // Two-byte values are little-endian: 0x2c,0x01 is 300 and 0x10,0x27 is 10000. In the cliff
    // cases, 0x1002 shows RF and LB, and 0x0f30 shows LF and RB, printed in the order RF, LF, RB,
    // LB at 3 characters each. With gyro 0, charger 0 and MCU 3, only the battery line appears.
    const std::vector<TraceCase> cases = {
        {0, RPT_MOTOR_WHEEL_INFO_ID, BytesOf(wheel),
         "[Wheel]:L_I:12 , R_I 345, L_Duty:-7, R_Duty:8, L_Status:0x10, R_Status:0xab\n"},
        {2, RPT_RANGE_WALL_ID, {0x2c, 0x01}, "wall:300 mm\n"},
        {3, RPT_RANGE_ULTRA_ID, {0x20, 0x03}, "\t\t\t\tultra:800 mm\n"},
        {5, RPT_BLACKBOX_ID, BytesOf(box), "BLACKBOX: DisCharging: 4000000000\n"},
        {6, RPT_DOCK_VOL_ID, {0x10, 0x27}, "DockVol=10000 mV\n"},
        {8, RPT_STATUS_BUMPER_ID, {0, 5}, "\t\t\tbumper l_cur=0  r_cur=1\n"},
        {9, RPT_STATUS_DROP_ID, {1, 0}, "\t\t\tdrop l_cur=1  r_cur=0\n"},
        {10, RPT_STATUS_DOCK_ID, {0x02, 0}, "\t\t\tdock = 0x2\n"},
        // Nibbles from the lowest: left-back, right-back, left-front, right-front.
        {11, RPT_STATUS_CLIFF_ID, {0x02, 0x10}, "cliff: RF" + std::string(7, ' ') + "LB\n"},
        {11, RPT_STATUS_CLIFF_ID, {0x30, 0x0f}, "cliff:    LF RB   \n"},
        {12, RPT_STATUS_DUSTIN_ID, {0x1a, 0}, "dustin =1a\n"},
        {13, COMM_CALI_INFO_ID, BytesOf(cali),
         "CALI_cliff =100\t200\t300\t65535\nCALI_Wall  =1.500000\n"
         "CALI_gyroSensRatio  = -0.250000\nCALI_acc   =-3\t0\t127\n"},
        {14, RPT_DEV_INFO_ID, DevInfo(1, 3, 1, 2),
         "Mcu=GD32\nGyroType=BOSCH_BMI160\nBatteryType=SWD_PA\nChargerType=BQ24773\n"},
        {14, RPT_DEV_INFO_ID, DevInfo(7, 5, 2, 1),
         "Mcu=STM32\nGyroType=Unknown\nBatteryType=Unknown\nChargerType=Unknown\n"},
        {14, RPT_DEV_INFO_ID, DevInfo(0, 4, 0, 3), "BatteryType=SWD_LG\n"},
        {17, RPT_MOTOR_SWEEP_INFO_ID, BytesOf(motor),
         "[Sweep]:Spd:1200, I:-1 , Duty:-50, Status:2\n"},
        {18, RPT_MOTOR_BRUSH_INFO_ID, BytesOf(motor),
         "[Brush]:Spd:1200, I:-1 , Duty:-50, Status:2\n"},
        {19, RPT_MOTOR_FAN_INFO_ID, BytesOf(motor), "[Fan]:Spd:1200, I:-1 , Duty:-50, Status:2\n"},
        {20, RPT_BATTERY_INFO_ID, BytesOf(bat),
         "bat soc:80, vol:14400, I:65436, chrg status:1, vol status:2, tmp status:3, I status:4\n"},
        {25, RPT_SN_ID, Text(sn32), "SN:" + sn32 + "\n"},
        {26, RPT_PN_ID, Text(std::string("PN-7") + std::string(28, '\0')), "PN:PN-7\n"},
        {28, RPT_STATUS_GYRO_CLI_ID, {0x81}, "GyroSelfCal: status=0x81\n"},
        {29, RPT_TEST_INFO_ID, {0, 1, 0xa, 0xff, 0x10, 5, 6, 7}, "TestInfo: 0,1,a,ff,10,5,6,7\n"},
        {31, COMM_BOOT_VER_ID, boot, "BootVer:" + boot_text + "\n"},
    };
    for (const TraceCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "bit " << c.bit << " id " << c.id);
        // The bit of a neighbour does not show the report.
        set_print_dev_switch(MaskBit(c.bit == 0 ? 1 : c.bit - 1));
        EXPECT_EQ(Deal(c.id, c.payload), 0);
        std::string log = NewLog();
        EXPECT_EQ(log, "");

        set_print_dev_switch(MaskBit(c.bit));
        EXPECT_EQ(Deal(c.id, c.payload), 0);
        std::string expected;
        size_t from = 0;
        // Each expected line gets the "<S>: " prefix; text after the last newline would be
        // dropped, so every expected string ends with one.
        for (size_t nl = c.lines.find('\n'); nl != std::string::npos;
             nl = c.lines.find('\n', from)) {
            expected += "<S>: " + c.lines.substr(from, nl + 1 - from);
            from = nl + 1;
        }
        EXPECT_EQ(NewLog(), expected);
    }
}

TEST_F(ReadItem, ClockReportsAtInfoUnlessAskedFor) {
    const Bytes report = {0x10, 0x27, 0, 0};
    EXPECT_EQ(Deal(RPT_RTC_ID, report), 0);
    // The four bytes are little-endian, giving 10000.
    EXPECT_EQ(g_McuTime.load(), 10000u);
    std::string log = NewLog();
    EXPECT_EQ(Count(log, "<I>: [Ts]mcu localtime="), 1u) << log;
    EXPECT_EQ(Count(log, "<I>: [Ts]ap  localtime="), 1u) << log;

    // Bit 32 raises both clock lines from info to level 0.
    set_print_dev_switch(MaskBit(32));
    EXPECT_EQ(Deal(RPT_RTC_ID, report), 0);
    log = NewLog();
    char expected[64];
    // The expected MCU line is built through mcutime2utc and localtime_r, so it follows the
    // machine's time zone.
    const time_t utc = mcutime2utc(10000);
    struct tm local {};
    localtime_r(&utc, &local);
    strftime(expected, sizeof(expected), "<S>: [Ts]mcu localtime=%Y-%m-%d %H:%M:%S\n", &local);
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    // For the AP line only the prefix and the start of the year are checked, since the AP clock
    // keeps moving.
    EXPECT_EQ(Count(log, "<S>: [Ts]ap  localtime=20"), 1u) << log;
}

// Angles in the motion trace: radians scaled by 57.3.
struct Attitude {
    double yaw, roll, pitch, angle;
};

Attitude ParseAttitude(const std::string &log) {
    // Fields missing from the log stay NAN, so every EXPECT_NEAR on them fails.
    Attitude a{NAN, NAN, NAN, NAN};
    const size_t eura = log.find("eura     = ");
    const size_t angle = log.find("angle    = \t\t\t\t\t");
    if (eura != std::string::npos) {
        std::sscanf(log.c_str() + eura, "eura     = %lf\t%lf\t%lf", &a.yaw, &a.roll, &a.pitch);
    }
    if (angle != std::string::npos) {
        std::sscanf(log.c_str() + angle, "angle    = \t\t\t\t\t%lf", &a.angle);
    }
    return a;
}

TEST_F(ReadItem, MotionTraceShowsTheAttitudeOfTheQuaternion) {
    constexpr double PI = std::numbers::pi;
    // A rotation by θ has the quaternion (axis·sin(θ/2), cos(θ/2)), so the half angles 15° and 45°
    // give 30° and 90° turns.
    const double half30 = 15.0 * PI / 180.0;
    const double half90 = 45.0 * PI / 180.0;
    const double rad30 = 30.0 * PI / 180.0;
    const struct {
        const char *name;
        float x, y, z, w;
        Attitude expected; // radians
    } cases[] = {
        {"level", 0, 0, 0, 1, {0, 0, 0, 0}},
        {"rolled 30 degrees",
         float(std::sin(half30)),
         0,
         0,
         float(std::cos(half30)),
         {0, rad30, 0, rad30}},
        {"pitched 30 degrees",
         0,
         float(std::sin(half30)),
         0,
         float(std::cos(half30)),
         {0, 0, rad30, rad30}},
        {"turned 90 degrees",
         0,
         0,
         float(std::sin(half90)),
         float(std::cos(half90)),
         {PI / 2, 0, 0, 0}},
    };
    set_print_dev_switch(MaskBit(1));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GyroOdo_st g{};
        g.acc[0] = 0.5f;
        g.acc[2] = 9.8f;
        g.gyro[1] = -0.125f;
        g.quat[0] = c.x;
        g.quat[1] = c.y;
        g.quat[2] = c.z;
        g.quat[3] = c.w;
        g.odo[0] = -12;
        g.odo[1] = 34;
        g.actual_VL = 0.25f;
        g.ts = 5000000000ll;
        EXPECT_EQ(Deal(RPT_GYRO_ODO_ID, BytesOf(g)), 0);
        const std::string log = NewLog();
        EXPECT_NE(log.find("<S>: acc      = 0.500000\t0.000000\t9.800000\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find("<S>: gyro     = 0.000000\t-0.125000\t0.000000\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find("<S>: quat     = "), std::string::npos) << log;
        EXPECT_NE(log.find("<S>: odo      = -12\t34\n<S>: 5000000000:actual_VL= 0.250000\n"),
                  std::string::npos)
            << log;
        const Attitude got = ParseAttitude(log);
        // The trace scales radians by 57.3 rather than 180/π, so 30° (0.5236 rad) is expected as
        // 30.002 and not as 30.
        EXPECT_NEAR(got.yaw, c.expected.yaw * 57.3, 1e-3) << log;
        EXPECT_NEAR(got.roll, c.expected.roll * 57.3, 1e-3) << log;
        EXPECT_NEAR(got.pitch, c.expected.pitch * 57.3, 1e-3) << log;
        EXPECT_NEAR(got.angle, c.expected.angle * 57.3, 2e-3) << log;
    }

    // The free conversion logs the same lines.
    QuaternionToEuler(std::sin(half30), 0, 0, std::cos(half30));
    const Attitude free_fn = ParseAttitude(NewLog());
    EXPECT_NEAR(free_fn.roll, rad30 * 57.3, 1e-3);
    EXPECT_NEAR(free_fn.angle, rad30 * 57.3, 2e-3);
}

TEST_F(ReadItem, PrintMaskIsReplacedWhole) {
    // check_print_env must return 0 here; the mask set by the test then applies.
    EXPECT_EQ(check_print_env(), 0);
    PrtDevTypeMsk_un mask{};
    mask.stPrtFlg.bGetSN = 1;
    mask.stPrtFlg.bGetRtc = 1;
    set_print_dev_switch(mask);
    // bGetSN is bit 25 and bGetRtc bit 32.
    EXPECT_EQ(g_uPrtMsk.load(), (uint64_t{1} << 25) | (uint64_t{1} << 32));
    mask.FullMask = 0x100400; // dock status and battery
    // Setting a mask replaces it whole: 0x100400 holds only bits 10 and 20, so SN, which had bit
    // 25 set before, no longer traces.
    set_print_dev_switch(mask);
    EXPECT_EQ(g_uPrtMsk.load(), 0x100400u);
    Bytes sn = Text("SN1");
    sn.resize(32);
    EXPECT_EQ(Deal(RPT_SN_ID, sn), 0);
    EXPECT_EQ(Deal(RPT_STATUS_DOCK_ID, {1, 0}), 0);
    // Only the dock line appears: bit 10 traces it, and the SN report is silent now that bit 25 is
    // gone.
    EXPECT_EQ(NewLog(), "<S>: \t\t\tdock = 0x1\n");
}

} // namespace
