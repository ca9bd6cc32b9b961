/*
 * Decodes the MCU's report stream and keeps the latest value of each report for other threads.
 * thr_read_fn disables the heartbeat and sends two requests, then loops. get_package fills a
 * buffer, get_next walks its items, and deal_mcu_item dispatches each item by id. Most handlers
 * accept a payload only when its length equals the record size, store it, and then set that id's
 * flag in g_InitFlag. Some reports also trigger actions: MCU mode recovery, shutdown on a long key
 * press or low battery, answers to indexed packages, and factory texts matched to a waiting
 * command by reply tag.
 */
#include "thread/ThreadRead.h"

#include "common_api/ApiLog.h"
#include "common_mcu.h"
#include "thread/ThreadAudio.h"
#include "thread/ThreadSysMode.h"
#include "uart_api.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

// One flag per report id, set to 1 after that id's value is stored. mark_received indexes it
// directly by id.
constinit std::atomic<uint8_t> g_InitFlag[MCU_INIT_FLAG_COUNT]{};

// SYS_MODE_END means no valid mode report yet; low_power_rule treats it as unknown and does
// nothing.
constinit std::atomic<SysMode_e> g_eSysMode_MCU{SYS_MODE_END};
// The mode the AP wants. A boot-reason report from the MCU reads it to decide whether to push the
// MCU back to normal.
constinit std::atomic<SysMode_e> g_eSysMode_AP{SYS_MODE_NORMAL};
constinit std::atomic<uint32_t> g_McuTime{0};
constinit std::atomic<int> g_mcu_gyro_self_cal_status{0};

constinit SharedRecord<FwInfo_st> g_stFwInfo;
constinit SharedRecord<Sn_st> g_stSN;
constinit SharedRecord<Sn_st> g_stPN;
constinit SharedRecord<Key_u> g_uKey;
// Incremented for each new key event but not for a re-report, so a reader can detect a second
// press of the same key.
constinit std::atomic<uint32_t> g_KeyEventCount{0};
constinit SharedRecord<GyroOdo_st> g_stGyroOdo;
constinit SharedRecord<Bat_st> g_stBat;
constinit SharedRecord<DevSwitch_st> g_stDevSwitch;
constinit SharedRecord<TestInfo_st> g_stTestInfo;
constinit SharedRecord<McuBlackBox_st> g_stMcuBlackBox;
constinit SharedRecord<DevInfo_st> g_stDevInfo;
constinit SharedRecord<DockVol_st> g_stDockVol;
constinit SharedRecord<Sensor_u> g_uDock;
constinit SharedRecord<Sensor_u> g_uBumper;
constinit SharedRecord<Sensor_u> g_uDrop;
constinit SharedRecord<Sensor_u> g_uCliff;
constinit SharedRecord<Sensor_u> g_uDustin;
constinit SharedRecord<Distance_st> g_stWall;
constinit SharedRecord<Distance_st> g_stUltra;
constinit SharedRecord<Motor_st> g_stFan;
constinit SharedRecord<Motor_st> g_stBrush;
constinit SharedRecord<Motor_st> g_stSweep;
constinit SharedRecord<Wheel_st> g_stWheel;
constinit SharedRecord<FacCaliInfo_st> g_stFacCaliInfo;
constinit SharedRecord<BootVer_st> g_stBootVer;

// Factory/BIT text caches. g_FacBitAnswerMu makes claiming the awaited tag and publishing the text
// a single step.
constinit TextCache<MCU_FACTORY_TEXT_MAX> g_CacheFacBitResult;
constinit TextCache<MCU_FACTORY_TEXT_MAX> g_CacheBitResult;
// Non-zero while a command waits for its factory answer. deal_factory_result sets it back to 0
// when it claims the answer.
constinit std::atomic<uint32_t> g_FacBitReplyTag{0};
std::mutex g_FacBitAnswerMu;
constinit TextCache<MCU_SECRET_CODE_SIZE> g_secret_code;

// Returns every shared value to the starting state its declaration gives: flags cleared, MCU mode
// unknown, AP mode normal, records, caches and the awaited tag emptied.
void ResetMcuStateStore(void) {
    for (std::atomic<uint8_t> &flag : g_InitFlag) {
        flag.store(0, std::memory_order_relaxed);
    }
    g_eSysMode_MCU.store(SYS_MODE_END);
    g_eSysMode_AP.store(SYS_MODE_NORMAL);
    g_McuTime.store(0);
    g_mcu_gyro_self_cal_status.store(0);

    g_stFwInfo.clear();
    g_stSN.clear();
    g_stPN.clear();
    g_uKey.clear();
    g_stGyroOdo.clear();
    g_stBat.clear();
    g_stDevSwitch.clear();
    g_stTestInfo.clear();
    g_stMcuBlackBox.clear();
    g_stDevInfo.clear();
    g_stDockVol.clear();
    g_uDock.clear();
    g_uBumper.clear();
    g_uDrop.clear();
    g_uCliff.clear();
    g_uDustin.clear();
    g_stWall.clear();
    g_stUltra.clear();
    g_stFan.clear();
    g_stBrush.clear();
    g_stSweep.clear();
    g_stWheel.clear();
    g_stFacCaliInfo.clear();
    g_stBootVer.clear();

    g_CacheFacBitResult.clear();
    g_FacBitReplyTag.store(0);
    g_CacheBitResult.clear();
    g_secret_code.clear();
}

// ---- Report reader ----

constinit std::atomic<uint64_t> g_uPrtMsk{0};

// Registry record whose body, thr_read_fn, runs the report loop below.
PidItem_st stPidItem_Read = {
    .name = "ReadThread",
    .eThreadType = PthreadType_READ,
    .thread_func = thr_read_fn,
};

namespace {

// Largest package one get_package call may return.
constexpr int READ_BUF_SIZE = 4096;
// A pass that waits this long between reads, or a read that blocks this long, is reported.
constexpr uint64_t READ_PASS_WARN_MS = 40;
// Starting value of s_key_pre_index, before any key report has been seen.
constexpr uint8_t KEY_INDEX_NONE = 0xFF;

// Below 10% the low-power sound plays on each battery report. Below 4% and not on external power,
// the AP also asks for shutdown.
constexpr uint8_t LOW_POWER_SOC = 10;
constexpr uint8_t LOW_POWER_SHUTDOWN_SOC = 4;
constexpr const char *LOW_POWER_WAV = "/opt/korvanel/resources/sounds/LOWPOWER.wav";
constexpr int LOW_POWER_VOLUME = 100;

// Radians-to-degrees factor rounded to one decimal, used only for logged angles.
constexpr double RAD_TO_DEG = 57.3;
constexpr size_t TIME_TEXT_SIZE = 128;
constexpr const char *TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

// Written by the reader only; atomic because tests and a later run of the reader in the same
// process start from them again.
std::atomic<uint8_t> s_key_pre_index{KEY_INDEX_NONE};
std::atomic<uint8_t> s_package_id{0}; // 0: no index expected yet
// Gaps found in the package index sequence, reported when the reader exits.
std::atomic<uint32_t> s_lost_time{0};
// Reply tag met in the package being walked, 0 when none yet; every package starts afresh.
std::atomic<uint32_t> s_package_tag{0};

// Optional hooks installed by set_key_cb, set_dock_cb and set_acc_cb. Each is loaded per report
// and called on the reader thread.
std::atomic<KeyCallback_t> s_key_cb{nullptr};
std::atomic<DockCallback_t> s_dock_cb{nullptr};
std::atomic<AccCallback_t> s_acc_cb{nullptr};

// Reinterprets the 64-bit mask as the flag struct; deal_mcu_item reads it once per item so one
// item's logging sees a single mask.
PrtFlg_st print_flags() {
    return std::bit_cast<PrtFlg_st>(g_uPrtMsk.load(std::memory_order_relaxed));
}

// Release store after the record is written, so a thread that loads the flag with acquire ordering
// also sees the record.
void mark_received(int id) {
    g_InitFlag[id].store(1, std::memory_order_release);
}

// Copies a report of exactly the record's length into out.
template <typename T> bool take_report(const uint8_t *payload, int len, T *out) {
    if (len != static_cast<int>(sizeof(T))) {
        return false;
    }
    std::memcpy(out, payload, sizeof(T));
    return true;
}

// Stores a report of exactly the record's length into rec and sets its flag.
template <typename T>
bool store_report(int id, const uint8_t *payload, int len, SharedRecord<T> &rec, T *out) {
    if (!take_report(payload, len, out)) {
        return false;
    }
    // The record is stored before the flag is set, so a set flag never precedes its value.
    rec.store(*out);
    mark_received(id);
    return true;
}

// Two id ranges of power-on and reset modes, without and with dock; either one means the MCU has
// just started.
bool is_boot_reason(int mode) {
    return (mode >= SYS_MODE_PWRON_STARTKEY_ONLY && mode <= SYS_MODE_RESET_SOFT_ONLY) ||
           (mode >= SYS_MODE_PWRON_DOCK_ONLY && mode <= SYS_MODE_RESET_SOFT_WITH_DOCK);
}

void deal_sys_mode(const uint8_t *payload, int len, const PrtFlg_st &prt) {
    SysMode_st report;
    if (!take_report(payload, len, &report)) {
        return;
    }
    // A report with a bad magic is not a mode, but it did arrive.
    if (std::memcmp(report.au8Magic, SYS_MODE_MAGIC, SYS_MODE_MAGIC_LEN) != 0) {
        // The flag is set but g_eSysMode_MCU keeps its previous value.
        mark_received(RPT_SYS_MODE_ID);
        return;
    }
    const int mode = report.u8Mode;
    // Every mode with a valid magic is stored, including an unknown one that is only logged below.
    g_eSysMode_MCU.store(static_cast<SysMode_e>(mode));
    mark_received(RPT_SYS_MODE_ID);
    // The ordinary modes (normal to app test) need nothing more.
    if (mode == SYS_MODE_SHUTDOWN) {
        if (prt.bGetSysMode) {
            APP_LOG(LOG_LVL_DEV, "MCU mode is SHUTDOWN now\n");
        }
    } else if (is_boot_reason(mode)) {
        // The MCU restarted by itself: bring it back to where the AP is.
        if (g_eSysMode_AP.load() == SYS_MODE_NORMAL) {
            set_sysmode(SYS_MODE_NORMAL, REASON_MCU_BOOTUP, 0);
        }
    } else if (mode > SYS_MODE_APP_TEST) {
        APP_LOG(LOG_LVL_ERR, "\nERROR:mcu unknown mode (%x)\n", mode);
    }
    if (prt.bGetSysMode) {
        APP_LOG(LOG_LVL_DEV, "MCU RPT:mcu mode= %x\n", mode);
    }
}

// Shared by SN and PN: the same record type with a different destination, print flag and log
// format.
void deal_sn(int id, const uint8_t *payload, int len, SharedRecord<Sn_st> &rec, bool trace,
             const char *format) {
    Sn_st sn;
    if (!store_report(id, payload, len, rec, &sn)) {
        return;
    }
    if (trace) {
        // 32 characters fill the record without a terminator.
        char text[sizeof(sn.as8SN) + 1];
        std::memcpy(text, sn.as8SN, sizeof(sn.as8SN));
        text[sizeof(sn.as8SN)] = 0;
        APP_LOG(LOG_LVL_DEV, format, text);
    }
}

// Maps the 6-bit key value to its log line. Index 0 and values above 10 give nullptr, which
// deal_key logs as unknown.
const char *key_name(int value) {
    static constexpr const char *NAMES[] = {
        nullptr,
        "KEY: START_STOP_SHORT\n",
        "KEY: START_STOP_LONG\n",
        "KEY: DOCK_BACK_SHORT\n",
        "KEY: DOCK_BACK_LONG\n",
        "KEY: COMPOSITE_SHORT\n",
        "KEY: COMPOSITE_LONG\n",
        "KEY: COMPOSITE_START_STOP_3\n",
        "KEY: START_STOP_DOWN\n",
        "KEY: DOCK_BACK_DOWN\n",
        "KEY: COMPOSITE_DOWN\n",
    };
    if (value < 0 || value >= static_cast<int>(std::size(NAMES))) {
        return nullptr;
    }
    return NAMES[value];
}

void deal_key(const uint8_t *payload, int len, const PrtFlg_st &prt) {
    Key_u key;
    if (!take_report(payload, len, &key)) {
        return;
    }
    // The same event may be reported again; its 2-bit index changes only with a new event, so
    // the whole byte tells a repeat from a new press of the same key.
    if (key.u8RptKeyVal == s_key_pre_index.load(std::memory_order_relaxed)) {
        if (prt.bAutoKey) {
            APP_LOG(LOG_LVL_DEV, "re-report key,value=0x%x, ignore it\n", key.u8RptKeyVal);
        }
        return;
    }
    // The record, the event count, the remembered byte and then the flag are updated in that
    // order, all before logging and actions.
    g_uKey.store(key);
    g_KeyEventCount.fetch_add(1, std::memory_order_release);
    s_key_pre_index.store(key.u8RptKeyVal, std::memory_order_relaxed);
    mark_received(RPT_KEY_ID);

    const int value = key.stKey.b6Val;
    const char *name = key_name(value);
    if (name == nullptr) {
        APP_LOG(LOG_LVL_ERR, "KEY: unknown key value 0x%x\n", value);
    } else if (prt.bAutoKey) {
        APP_LOG(LOG_LVL_DEV, "%s", name);
    }
    // A long start/stop press requests shutdown before any key callback runs, whether or not a
    // callback is set.
    if (value == START_STOP_LONG) {
        set_sysmode(SYS_MODE_SHUTDOWN, REASON_SHUTDOWN_KEY, 0);
    }
    KeyCallback_t cb = s_key_cb.load();
    if (cb != nullptr) {
        APP_LOG(LOG_LVL_NOTICE, "call ReadCallback\n");
        // The callback receives the local copy and the payload length.
        cb(&key, len);
    }
}

// Logs one motion report. QuaternionToEuler prints the derived angles between the quaternion line
// and the odometer line.
void trace_motion(const GyroOdo_st &g) {
    APP_LOG(LOG_LVL_DEV, "acc      = %-2.6f\t%-2.6f\t%-2.6f\n", g.acc[0], g.acc[1], g.acc[2]);
    APP_LOG(LOG_LVL_DEV, "gyro     = %-2.6f\t%-2.6f\t%-2.6f\n", g.gyro[0], g.gyro[1], g.gyro[2]);
    APP_LOG(LOG_LVL_DEV, "quat     = %-2.6f\t%-2.6f\t%-2.6f\t %-2.6f\n", g.quat[0], g.quat[1],
            g.quat[2], g.quat[3]);
    QuaternionToEuler(g.quat[0], g.quat[1], g.quat[2], g.quat[3]);
    APP_LOG(LOG_LVL_DEV, "odo      = %d\t%d\n", g.odo[0], g.odo[1]);
    APP_LOG(LOG_LVL_DEV, "%lld:actual_VL= %-2.6f\n", static_cast<long long>(g.ts), g.actual_VL);
}

void low_power_rule(const Bat_st &bat) {
    const SysMode_e mcu = g_eSysMode_MCU.load();
    // Factory and test stations run on purpose with a weak battery; an unknown mode tells
    // nothing yet.
    if (bat.u8Soc >= LOW_POWER_SOC || mcu == SYS_MODE_END || mcu == SYS_MODE_FACTORY ||
        mcu == SYS_MODE_BIT || mcu == SYS_MODE_AUTO_BIT) {
        return;
    }
    // Example: soc 7 plays the sound only; soc 3 with the dock not on external power also requests
    // shutdown. The sound repeats with every qualifying report.
    play_wav_file(LOW_POWER_WAV, LOW_POWER_VOLUME, SPEAKER_PLAY_NORMAL);
    // Uses the latest stored dock record, which is the cleared value until a dock report has
    // arrived.
    if (!dock_on_external_power(g_uDock.load().u16Val) && bat.u8Soc < LOW_POWER_SHUTDOWN_SOC) {
        APP_LOG(LOG_LVL_DEV, "power low, now shutdown\n");
        set_sysmode(SYS_MODE_SHUTDOWN, REASON_SHUTDOWN_LOWPOWER, 0);
    }
}

void deal_battery(const uint8_t *payload, int len, const PrtFlg_st &prt) {
    Bat_st bat;
    if (!store_report(RPT_BATTERY_INFO_ID, payload, len, g_stBat, &bat)) {
        return;
    }
    if (prt.bAutoBatInfo) {
        APP_LOG(LOG_LVL_DEV,
                "bat soc:%hu, vol:%hu, I:%hu, chrg status:%hu, vol status:%hu, tmp status:%hu, I "
                "status:%hu\n",
                static_cast<unsigned short>(bat.u8Soc), bat.u16VolVal, bat.u16IVal,
                static_cast<unsigned short>(bat.u8ChrgStatus),
                static_cast<unsigned short>(bat.u8VolStatus),
                static_cast<unsigned short>(bat.u8TmpStatus),
                static_cast<unsigned short>(bat.u8CurrStatus));
    }
    low_power_rule(bat);
}

void deal_black_box(const uint8_t *payload, int len, const PrtFlg_st &prt) {
    McuBlackBox_st box;
    if (!take_report(payload, len, &box)) {
        return;
    }
    // Stored for every valid-sized report, known id or not, and it sets no flag.
    g_stMcuBlackBox.store(box);
    if (box.u8Id == BBEVENTMCU_CHARGE) {
        if (prt.bFreqBlackBox) {
            APP_LOG(LOG_LVL_DEV, "BLACKBOX: Charging: %u\n", box.u32Ts);
        }
    } else if (box.u8Id == BBEVENTMCU_DISCHARGE) {
        if (prt.bFreqBlackBox) {
            APP_LOG(LOG_LVL_DEV, "BLACKBOX: DisCharging: %u\n", box.u32Ts);
        }
    } else {
        APP_LOG(LOG_LVL_ERR, "BLACKBOX: Unknown id:%d\n", box.u8Id);
    }
}

// Invalid values print nothing, known ones print their name and any other value prints Unknown.
// BATTERIES is indexed by offset from DSY_PA, so its order must match the values DSY_PA..SWD_LG.
// MCU ids other than the two known ones print nothing.
void trace_dev_info(const DevInfo_st &info) {
    if (info.u8McuId == DEVINFO_ARCH_STM32) {
        APP_LOG(LOG_LVL_DEV, "Mcu=STM32\n");
    } else if (info.u8McuId == DEVINFO_ARCH_GD32) {
        APP_LOG(LOG_LVL_DEV, "Mcu=GD32\n");
    }
    if (info.u8GyroType == DEVINFO_GYRO_BOSCH_BMI160) {
        APP_LOG(LOG_LVL_DEV, "GyroType=%s\n", "BOSCH_BMI160");
    } else if (info.u8GyroType != DEVINFO_GYRO_INVALID) {
        APP_LOG(LOG_LVL_DEV, "GyroType=Unknown\n");
    }
    static constexpr const char *BATTERIES[] = {"DSY_PA", "DSY_LG", "SWD_PA", "SWD_LG"};
    if (info.u8BattType >= DEVINFO_BATT_DSY_PA && info.u8BattType <= DEVINFO_BATT_SWD_LG) {
        APP_LOG(LOG_LVL_DEV, "BatteryType=%s\n", BATTERIES[info.u8BattType - DEVINFO_BATT_DSY_PA]);
    } else if (info.u8BattType != DEVINFO_BATT_INVALID) {
        APP_LOG(LOG_LVL_DEV, "BatteryType=Unknown\n");
    }
    if (info.u8ChrIcType == DEVINFO_CHRIC_BQ24773) {
        APP_LOG(LOG_LVL_DEV, "ChargerType=%s\n", "BQ24773");
    } else if (info.u8ChrIcType != DEVINFO_CHRIC_INVALID) {
        APP_LOG(LOG_LVL_DEV, "ChargerType=Unknown\n");
    }
}

void format_local_time(time_t when, char *text, size_t size) {
    struct tm local {};
    localtime_r(&when, &local);
    if (strftime(text, size, TIME_FORMAT, &local) == 0) {
        // If strftime does not fit, the text is empty instead of left unterminated.
        text[0] = 0;
    }
}

// Logs the MCU time, converted by mcutime2utc, beside the AP's own time. The level is DEV when
// bGetRtc is set and INFO otherwise.
void deal_rtc(const uint8_t *payload, int len, const PrtFlg_st &prt) {
    uint32_t mcu_time = 0;
    if (!take_report(payload, len, &mcu_time)) {
        return;
    }
    g_McuTime.store(mcu_time);
    mark_received(RPT_RTC_ID);
    const int level = prt.bGetRtc ? LOG_LVL_DEV : LOG_LVL_INFO;
    char text[TIME_TEXT_SIZE];
    format_local_time(mcutime2utc(mcu_time), text, sizeof(text));
    APP_LOG(level, "[Ts]mcu localtime=%s\n", text);
    format_local_time(time(nullptr), text, sizeof(text));
    APP_LOG(level, "[Ts]ap  localtime=%s\n", text);
}

const char *cliff_text(unsigned nibble, const char *name) {
    // Two spaces keep the columns aligned for a sensor that reads clear.
    return nibble != 0 ? name : "  ";
}

void trace_motor(const char *format, const Motor_st &m) {
    APP_LOG(LOG_LVL_DEV, format, m.s16Spd, m.u16IVal, m.s8Duty, m.u8MotorStatus);
}

void deal_package_index(const uint8_t *payload, int len) {
    // The tag is cleared first, even when the item has a bad size, so a tag from an earlier
    // package never applies to this one.
    s_package_tag.store(0, std::memory_order_relaxed);
    PKGItem_st pkg;
    if (!take_report(payload, len, &pkg)) {
        return;
    }
    const uint8_t expected = s_package_id.load(std::memory_order_relaxed);
    // Example: after index 5 the reader expects 6. Receiving 8 logs a loss and counts one gap,
    // however many packages were skipped, and then expects 9.
    if (expected != 0 && pkg.u8Index != expected) {
        APP_LOG(LOG_LVL_ERR, "lost data:should be index=0x%x,recive index=0x%x\n", expected,
                pkg.u8Index);
        s_lost_time.fetch_add(1, std::memory_order_relaxed);
    }
    // Index 0 is never used: after 255 comes 1.
    uint8_t next = static_cast<uint8_t>(pkg.u8Index + 1);
    if (next == 0) {
        next = 1;
    }
    s_package_id.store(next, std::memory_order_relaxed);
    // The MCU asked for an answer, so the index is echoed back through sent_answer.
    if (pkg.u8Request != 0) {
        sent_answer(pkg.u8Index);
    }
}

void deal_time_sync(const uint8_t *payload, int len, const PrtFlg_st &prt) {
    McuTs_st ts;
    if (!take_report(payload, len, &ts)) {
        return;
    }
    // Sets the flag but keeps no record; the MCU time stamp only feeds cal_time_offset.
    mark_received(COMM_TS_ID);
    cal_time_offset(ts.ts);
    if (prt.bFreqMcuTs) {
        const unsigned long long now = GetCurTimeMs();
        APP_LOG(LOG_LVL_DEV, "timesync:  ap:%llu, mcu:%lld, offset:%lld\n", now,
                static_cast<long long>(ts.ts), static_cast<long long>(now) - ts.ts);
    }
}

void deal_cali_info(const uint8_t *payload, int len, const PrtFlg_st &prt) {
    FacCaliInfo_st cali;
    if (!store_report(COMM_CALI_INFO_ID, payload, len, g_stFacCaliInfo, &cali)) {
        return;
    }
    if (prt.bStatusCaliInfo) {
        APP_LOG(LOG_LVL_DEV, "CALI_cliff =%hu\t%hu\t%hu\t%hu\n", cali.u16CliffThreshold[0],
                cali.u16CliffThreshold[1], cali.u16CliffThreshold[2], cali.u16CliffThreshold[3]);
        APP_LOG(LOG_LVL_DEV, "CALI_Wall  =%f\n", cali.f32WSCali);
        APP_LOG(LOG_LVL_DEV, "CALI_gyroSensRatio  = %f\n", cali.f32GyroSensRatio);
        APP_LOG(LOG_LVL_DEV, "CALI_acc   =%d\t%d\t%d\n", cali.s8AccCali[0], cali.s8AccCali[1],
                cali.s8AccCali[2]);
    }
}

void deal_boot_ver(const uint8_t *payload, int len, const PrtFlg_st &prt) {
    BootVer_st ver;
    // A wrong magic drops the report without setting the flag, unlike a bad magic in a mode
    // report.
    if (!take_report(payload, len, &ver) || ver.u32Magic != BOOT_VER_MAGIC) {
        return;
    }
    g_stBootVer.store(ver);
    mark_received(COMM_BOOT_VER_ID);
    if (prt.bGetBootVer) {
        APP_LOG(LOG_LVL_DEV, "BootVer:%s\n", BootVer2Str(&ver));
    }
}

// Recognized by exact size and leading magic.
bool is_upgrade_report(const uint8_t *payload, int len) {
    return len == static_cast<int>(sizeof(Upgrade_st)) &&
           std::memcmp(payload, UPGRADE_MAGIC, UPGRADE_MAGIC_LEN) == 0;
}

void deal_reply_tag(const uint8_t *payload, int len) {
    ReplyTag_st tag;
    // A wrong-sized tag leaves the value cleared by the index item, so the answer that follows is
    // handled as untagged.
    if (take_report(payload, len, &tag)) {
        s_package_tag.store(tag.u32Tag, std::memory_order_relaxed);
    }
}

// Only the command that waits for a text may have it: an answer that comes after its command
// gave up, or a copy of an earlier one, would otherwise be taken as the next command's. An MCU of
// link revision 1 sends no tags: its text goes to whichever command waits.
void deal_factory_result(const uint8_t *payload, int len, const PrtFlg_st &prt) {
    const uint32_t received = s_package_tag.load(std::memory_order_relaxed);
    const bool untagged_link = mcu_link_revision() == MCU_LINK_REV_PLAIN;
    bool taken = false;
    if (received != 0 || untagged_link) {
        // Claimed and published in one step against the sender's clear-and-arm, so a text
        // claimed as its command gives up can never land in the next command's cache.
        std::lock_guard<std::mutex> lock(g_FacBitAnswerMu);
        uint32_t awaited = g_FacBitReplyTag.load();
        // Example: awaited 0x12 and received 0x12 is taken. Received 0 on an untagged link is
        // taken by whichever command waits. With awaited 0 the text is always dropped.
        if (awaited != 0 && (received == awaited || (untagged_link && received == 0))) {
            g_FacBitReplyTag.store(0);
            // Clipped to capacity - 1, leaving room for a terminator. An oversized answer is still
            // published, cut short, and then logged as too big below.
            size_t n = len > 0 ? static_cast<size_t>(len) : 0;
            if (n >= g_CacheFacBitResult.capacity()) {
                n = g_CacheFacBitResult.capacity() - 1;
            }
            // An empty answer leaves the cache as it was.
            if (n > 0) {
                g_CacheFacBitResult.publish(reinterpret_cast<const char *>(payload), n);
            }
            taken = true;
        }
    }
    if (!taken) {
        int shown = len;
        // Trailing CR and LF are trimmed only for the drop log; payload is not changed.
        while (shown > 0 && (payload[shown - 1] == '\n' || payload[shown - 1] == '\r')) {
            --shown;
        }
        APP_LOG(LOG_LVL_WARN, "FacBit: answer with tag 0x%x not awaited, dropped: %.*s\n", received,
                shown, reinterpret_cast<const char *>(payload));
        return;
    }
    // Logged after the clipped text has already been published.
    if (len >= static_cast<int>(g_CacheFacBitResult.capacity())) {
        APP_LOG(LOG_LVL_ERR, "ERROR:factory para size = %d> MAXSIZE(%d)\n", len,
                MCU_FACTORY_TEXT_MAX);
    }
    if (prt.bGetFacBit) {
        char text[MCU_FACTORY_TEXT_MAX];
        g_CacheFacBitResult.copy(text, sizeof(text));
        APP_LOG(LOG_LVL_DEV, "FacBit:%s\n", text);
    }
}

void deal_secret_code(const uint8_t *payload, int len, const PrtFlg_st &prt) {
    // An empty payload, or one starting with a zero byte, counts as no code: nothing is stored and
    // no flag is set.
    if (len <= 0 || payload[0] == 0) {
        if (prt.bGetSecretCode) {
            APP_LOG(LOG_LVL_DEV, "SecretCode:null\n");
        }
        return;
    }
    if (len > MCU_SECRET_CODE_SIZE) {
        APP_LOG(LOG_LVL_ERR, "ERROR:secret code size = %d> MAXSIZE(%d)\n", len,
                MCU_SECRET_CODE_SIZE);
    }
    // Published at the full received length; the cache handles the length itself.
    g_secret_code.publish(reinterpret_cast<const char *>(payload), static_cast<size_t>(len));
    mark_received(SPECIAL_SECRET_CODE_ID);
    if (prt.bGetSecretCode) {
        char text[MCU_SECRET_CODE_SIZE];
        g_secret_code.copy(text, sizeof(text));
        APP_LOG(LOG_LVL_DEV, "SecretCode:%s\n", text);
    }
}

// The first byte is the MCU's log level and the rest is the text. Critical, alert and emergency
// all map to CRIT, and an unknown level is logged as an error with a <?> mark.
void deal_mcu_log(const uint8_t *payload, int len) {
    // Without its level byte there is no line to show.
    if (len < 1) {
        return;
    }
    char text[MCU_ITEM_PAYLOAD_MAX + 1];
    const size_t n = static_cast<size_t>(len - 1);
    std::memcpy(text, payload + 1, n);
    // Terminated here because the text is not zero-terminated by the MCU's item layout.
    text[n] = 0;
    switch (payload[0]) {
    case LOG_LEVEL_DEBUG:
        APP_LOG(LOG_LVL_DEBUG, "<mcu>:%s", text);
        break;
    case LOG_LEVEL_INFO:
        APP_LOG(LOG_LVL_INFO, "<mcu>:%s", text);
        break;
    case LOG_LEVEL_NOTICE:
        APP_LOG(LOG_LVL_NOTICE, "<mcu>:%s", text);
        break;
    case LOG_LEVEL_WARNING:
        APP_LOG(LOG_LVL_WARN, "<mcu>:%s", text);
        break;
    case LOG_LEVEL_ERR:
        APP_LOG(LOG_LVL_ERR, "<mcu>:%s", text);
        break;
    case LOG_LEVEL_CRIT:
    case LOG_LEVEL_ALERT:
    case LOG_LEVEL_EMERG:
        APP_LOG(LOG_LVL_CRIT, "<mcu>:%s", text);
        break;
    default:
        APP_LOG(LOG_LVL_ERR, "<mcu><?>:%s", text);
        break;
    }
}

} // namespace

// Returns 0 for every item except a valid upgrade report. Most wrong-sized payloads are dropped
// without a log; the test-info case logs them.
int deal_mcu_item(int id, const uint8_t *payload, int len) {
    // The print flags are read once per item, so a change made while the item is handled applies
    // from the next item.
    const PrtFlg_st prt = print_flags();
    switch (id) {
    case RPT_FW_INFO_ID: {
        FwInfo_st fw;
        // Firmware info is stored and flagged but never logged.
        store_report(id, payload, len, g_stFwInfo, &fw);
        break;
    }
    case RPT_SYS_MODE_ID:
        deal_sys_mode(payload, len, prt);
        break;
    case RPT_SN_ID:
        deal_sn(id, payload, len, g_stSN, prt.bGetSN, "SN:%s\n");
        break;
    case RPT_ERROR_ID: {
        uint32_t error = 0;
        // The error word is logged when non-zero and is not stored.
        if (take_report(payload, len, &error) && error != 0) {
            APP_LOG(LOG_LVL_ERR, "MCU error=0x%x\n", error);
        }
        break;
    }
    case RPT_KEY_ID:
        deal_key(payload, len, prt);
        break;
    case RPT_GYRO_ODO_ID: {
        GyroOdo_st gyro_odo;
        if (!store_report(id, payload, len, g_stGyroOdo, &gyro_odo)) {
            break;
        }
        // The acceleration callback runs before the motion trace, on every valid report.
        AccCallback_t cb = s_acc_cb.load();
        if (cb != nullptr) {
            cb(&gyro_odo, len);
        }
        if (prt.bFreqOdo) {
            trace_motion(gyro_odo);
        }
        break;
    }
    case RPT_BATTERY_INFO_ID:
        deal_battery(payload, len, prt);
        break;
    case RPT_SWITCH_ENABLED_MASK_ID: {
        DevSwitch_st mask;
        if (take_report(payload, len, &mask)) {
            // The switch mask is stored and always logged but sets no flag.
            g_stDevSwitch.store(mask);
            APP_LOG(LOG_LVL_DEV, "enabled mask=0x%x\n", mask.u32Mask);
        }
        break;
    }
    case RPT_TEST_INFO_ID: {
        TestInfo_st info;
        if (!store_report(id, payload, len, g_stTestInfo, &info)) {
            APP_LOG(LOG_LVL_ERR, "ERROR: sizeof(TestInfo_st)(%u) != mcu report size(%u)\n",
                    static_cast<unsigned>(sizeof(TestInfo_st)), static_cast<unsigned>(len));
        } else if (prt.bGetTestInfo) {
            const uint8_t *b = info.u8Info;
            APP_LOG(LOG_LVL_DEV, "TestInfo: %x,%x,%x,%x,%x,%x,%x,%x\n", b[0], b[1], b[2], b[3],
                    b[4], b[5], b[6], b[7]);
        }
        break;
    }
    case RPT_BLACKBOX_ID:
        deal_black_box(payload, len, prt);
        break;
    case RPT_PN_ID:
        deal_sn(id, payload, len, g_stPN, prt.bGetPN, "PN:%s\n");
        break;
    case RPT_DEV_INFO_ID: {
        DevInfo_st info;
        if (store_report(id, payload, len, g_stDevInfo, &info) && prt.bStatusDevInfo) {
            trace_dev_info(info);
        }
        break;
    }
    case RPT_RTC_ID:
        deal_rtc(payload, len, prt);
        break;
    case RPT_DOCK_VOL_ID: {
        DockVol_st vol;
        if (store_report(id, payload, len, g_stDockVol, &vol) && prt.bFreqDockVol) {
            APP_LOG(LOG_LVL_DEV, "DockVol=%d mV\n", vol.u16Vol);
        }
        break;
    }
    // Accepted and ignored, so they are not logged as unknown ids.
    case RPT_CHARGING_CYCLE_ID:
    case COMM_HEART_BEAT_ID:
    case COMM_MIDNIGHT_RESET_ID:
        break;
    case RPT_STATUS_DOCK_ID: {
        Sensor_u dock;
        if (!store_report(id, payload, len, g_uDock, &dock)) {
            break;
        }
        if (prt.bStatusDock) {
            APP_LOG(LOG_LVL_DEV, "\t\t\tdock = 0x%x\n", dock.u16Val);
        }
        DockCallback_t cb = s_dock_cb.load();
        if (cb != nullptr) {
            cb(&dock, len);
        }
        break;
    }
    case RPT_STATUS_BUMPER_ID: {
        Sensor_u bumper;
        if (store_report(id, payload, len, g_uBumper, &bumper) && prt.bStatusBumper) {
            APP_LOG(LOG_LVL_DEV, "\t\t\tbumper l_cur=%d  r_cur=%d\n", bumper.S2.u8L != 0 ? 1 : 0,
                    bumper.S2.u8R != 0 ? 1 : 0);
        }
        break;
    }
    case RPT_STATUS_DROP_ID: {
        Sensor_u drop;
        if (store_report(id, payload, len, g_uDrop, &drop) && prt.bStatusDrop) {
            APP_LOG(LOG_LVL_DEV, "\t\t\tdrop l_cur=%d  r_cur=%d\n", drop.S2.u8L != 0 ? 1 : 0,
                    drop.S2.u8R != 0 ? 1 : 0);
        }
        break;
    }
    case RPT_STATUS_CLIFF_ID: {
        Sensor_u cliff;
        if (store_report(id, payload, len, g_uCliff, &cliff) && prt.bStatusCliff) {
            APP_LOG(LOG_LVL_DEV, "cliff: %s %s %s %s\n", cliff_text(cliff.S4.u4RF, "RF"),
                    cliff_text(cliff.S4.u4LF, "LF"), cliff_text(cliff.S4.u4RB, "RB"),
                    cliff_text(cliff.S4.u4LB, "LB"));
        }
        break;
    }
    case RPT_STATUS_DUSTIN_ID: {
        Sensor_u dustin;
        if (store_report(id, payload, len, g_uDustin, &dustin) && prt.bStatusDust) {
            APP_LOG(LOG_LVL_DEV, "dustin =%x\n", dustin.u16Val);
        }
        break;
    }
    case RPT_STATUS_GYRO_CLI_ID: {
        uint8_t status = 0;
        if (take_report(payload, len, &status)) {
            // Stored as an int with no flag set.
            g_mcu_gyro_self_cal_status.store(status);
            if (prt.bGetGyroSelfCal) {
                APP_LOG(LOG_LVL_DEV, "GyroSelfCal: status=0x%x\n", status);
            }
        }
        break;
    }
    case RPT_RANGE_WALL_ID: {
        Distance_st wall;
        if (store_report(id, payload, len, g_stWall, &wall) && prt.bFreqWall) {
            APP_LOG(LOG_LVL_DEV, "wall:%u mm\n", wall.u16Distance);
        }
        break;
    }
    case RPT_RANGE_ULTRA_ID: {
        Distance_st ultra;
        if (store_report(id, payload, len, g_stUltra, &ultra) && prt.bFreqUltra) {
            APP_LOG(LOG_LVL_DEV, "\t\t\t\tultra:%u mm\n", ultra.u16Distance);
        }
        break;
    }
    case RPT_MOTOR_FAN_INFO_ID: {
        Motor_st fan;
        if (store_report(id, payload, len, g_stFan, &fan) && prt.bAutoMotorFan) {
            trace_motor("[Fan]:Spd:%hu, I:%-3hd, Duty:%d, Status:%d\n", fan);
        }
        break;
    }
    case RPT_MOTOR_WHEEL_INFO_ID: {
        Wheel_st w;
        if (store_report(id, payload, len, g_stWheel, &w) && prt.bFreqWheelCur) {
            APP_LOG(LOG_LVL_DEV,
                    "[Wheel]:L_I:%-3hd, R_I %-3d, L_Duty:%d, R_Duty:%d, L_Status:0x%x, "
                    "R_Status:0x%x\n",
                    w.u16LIVal, w.u16RIVal, w.s8LDuty, w.s8RDuty, w.u8LStatus, w.u8RStatus);
        }
        break;
    }
    case RPT_MOTOR_BRUSH_INFO_ID: {
        Motor_st brush;
        if (store_report(id, payload, len, g_stBrush, &brush) && prt.bAutoMotorBrush) {
            trace_motor("[Brush]:Spd:%hu, I:%-3hd, Duty:%d, Status:%d\n", brush);
        }
        break;
    }
    case RPT_MOTOR_SWEEP_INFO_ID: {
        Motor_st sweep;
        if (store_report(id, payload, len, g_stSweep, &sweep) && prt.bAutoMotorSweep) {
            trace_motor("[Sweep]:Spd:%hu, I:%-3hd, Duty:%d, Status:%d\n", sweep);
        }
        break;
    }
    case COMM_PKGINDEXITEM_ID:
        deal_package_index(payload, len);
        break;
    case COMM_ANSWER_ID: {
        Answer_st answer;
        if (take_report(payload, len, &answer)) {
            // The MCU's answer to one of our indexed packages, passed on by index to deal_answer.
            deal_answer(answer.u8Index);
        }
        break;
    }
    case COMM_TS_ID:
        deal_time_sync(payload, len, prt);
        break;
    case COMM_SESSION_ID:
        // The link library keeps the session.
        break;
    case COMM_REPLY_TAG_ID:
        deal_reply_tag(payload, len);
        break;
    case COMM_CALI_INFO_ID:
        deal_cali_info(payload, len, prt);
        break;
    case COMM_BOOT_VER_ID:
        deal_boot_ver(payload, len, prt);
        break;
    case UPGRADE_ID:
        if (is_upgrade_report(payload, len)) {
            APP_LOG(LOG_LVL_ERR, "MCU_IN_UPGREADE_MODE\n");
            // The reader treats this as fatal: thr_read_fn returns this value and stops.
            return ERR_MCU_IN_UPGREADE_MODE;
        }
        break;
    case SPECIAL_FACTORY_ID:
        deal_factory_result(payload, len, prt);
        break;
    case SPECIAL_LOG_ID:
    case SPECIAL_LOG_WITH_TS_ID:
    case SPECIAL_LOG_SAVE_ID:
    case SPECIAL_LOG_SAVE_WITH_TS_ID:
        deal_mcu_log(payload, len);
        break;
    case SPECIAL_SECRET_CODE_ID:
        deal_secret_code(payload, len, prt);
        break;
    default:
        APP_LOG(LOG_LVL_ERR, "ap get unknown id =0x%x\n", id);
        break;
    }
    return 0;
}

// Returns 0 once g_exit_process is set. Returns ERR_MCU_IN_UPGREADE_MODE as soon as an upgrade
// report is met, skipping the rest of that buffer and the exit statistics.
int thr_read_fn(void) {
    uint8_t buf[READ_BUF_SIZE] = {};
    const uint64_t read_ts_start = GetCurTimeMs();
    uint64_t before_read = read_ts_start;
    uint64_t after_read = read_ts_start;
    uint32_t read_suc = 0;
    uint32_t read_fail = 0;
    s_lost_time.store(0, std::memory_order_relaxed);

    // A size mismatch sets g_exit_process for the whole process. The three commands below are
    // still sent, but the loop never starts.
    if (check_print_env() != 0) {
        APP_LOG(LOG_LVL_ERR,
                "you need check PrtFlg_st size, maybe it over or less than sizeof(u32)\n");
        g_exit_process.store(1);
    }
    APP_LOG(LOG_LVL_NOTICE, "g_eSysMode_AP=0x%d\n", static_cast<int>(g_eSysMode_AP.load()));

    // The AP polls the MCU itself; a heartbeat would only add traffic.
    const HeartBeat_st heartbeat = {.u32HeartBeatInterval = HEARTBEAT_OFF};
    // The last argument is 0, so none of these start-up commands asks for acknowledgement.
    sent_cmd(COMM_HEART_BEAT_ID, sizeof(heartbeat), &heartbeat, 0);
    sent_cmd(CMD_GET_ALL_STATUS_ID, 0, nullptr, 0);
    sent_cmd(CMD_GET_RTC_ID, 0, nullptr, 0);

    while (g_exit_process.load() == 0) {
        // Cleared each pass so bytes from a longer earlier package never linger behind a shorter
        // one.
        std::memset(buf, 0, sizeof(buf));
        before_read = GetCurTimeMs();
        // The time since the last read ended is the time spent handling items. More than 40 ms is
        // logged, together with the buffer-full state.
        if (before_read - after_read > READ_PASS_WARN_MS) {
            APP_LOG(LOG_LVL_ERR, "deal data timeout: %lldms\n",
                    static_cast<long long>(before_read - after_read));
            if (isMcuMmapBufferFull() != 0) {
                APP_LOG(LOG_LVL_ERR, "-----McuMmapBufferFull\n");
            }
        }
        const int bytes = get_package(buf, sizeof(buf));
        after_read = GetCurTimeMs();
        if (after_read - before_read > READ_PASS_WARN_MS) {
            APP_LOG(LOG_LVL_ERR, "%s:%d: read data timeout %lld\n", __func__, __LINE__,
                    static_cast<long long>(after_read - before_read));
        }
        // An empty or failed read is only counted; the loop goes straight back to get_package.
        if (bytes <= 0) {
            ++read_fail;
            continue;
        }
        ++read_suc;
        uint8_t *cursor = buf;
        int remaining = bytes;
        uint8_t *payload = nullptr;
        int len = 0;
        int id;
        // get_next advances cursor and remaining and returns the next item's id. A result of 0 or
        // below ends this buffer.
        while ((id = get_next(&cursor, &remaining, &payload, &len)) > 0) {
            if (deal_mcu_item(id, payload, len) == ERR_MCU_IN_UPGREADE_MODE) {
                return ERR_MCU_IN_UPGREADE_MODE;
            }
        }
    }

    const uint64_t read_ts_end = GetCurTimeMs();
    APP_LOG(LOG_LVL_ERR, "thr_read_fn exit!!!\n");
    APP_LOG(LOG_LVL_NOTICE, "read start %llums, end %llums, time=%lldms\n",
            static_cast<unsigned long long>(read_ts_start),
            static_cast<unsigned long long>(read_ts_end),
            static_cast<long long>(read_ts_end - read_ts_start));
    APP_LOG(LOG_LVL_NOTICE, "read %lu package, read fail %lu times,lost %lu package\n",
            static_cast<unsigned long>(read_suc), static_cast<unsigned long>(read_fail),
            static_cast<unsigned long>(s_lost_time.load(std::memory_order_relaxed)));
    return 0;
}

int check_print_env(void) {
    // 0 only when the flag struct is exactly 64 bits, the size of g_uPrtMsk.
    return sizeof(PrtFlg_st) == sizeof(uint64_t) ? 0 : -1;
}

void set_print_dev_switch(PrtDevTypeMsk_un mask) {
    const uint64_t bits = std::bit_cast<uint64_t>(mask);
    // Stores only when the bits change.
    if (g_uPrtMsk.load() != bits) {
        g_uPrtMsk.store(bits);
    }
}

void set_key_cb(KeyCallback_t cb) {
    s_key_cb.store(cb);
}

void set_dock_cb(DockCallback_t cb) {
    s_dock_cb.store(cb);
}

void set_acc_cb(AccCallback_t cb) {
    s_acc_cb.store(cb);
}

// Derives pitch, roll and yaw in radians from a quaternion given as x, y, z, w and logs them in
// degrees. It also logs the tilt as acos(cos pitch · cos roll). Example: the identity (0, 0, 0, 1)
// gives all three angles 0 and a tilt of 0.
void QuaternionToEuler(double x, double y, double z, double w) {
    const double pitch = -std::asin(2 * x * z - 2 * w * y);
    const double roll = std::atan2(2 * y * z + 2 * w * x, -2 * x * x - 2 * y * y + 1);
    const float yaw =
        static_cast<float>(std::atan2(2 * (x * y + w * z), w * w + x * x - y * y - z * z));
    const float inclination = static_cast<float>(std::acos(std::cos(pitch) * std::cos(roll)));
    APP_LOG(LOG_LVL_DEV, "eura     = %-2.6f\t%-2.6f\t%-2.6f\n", yaw * RAD_TO_DEG,
            static_cast<float>(roll) * RAD_TO_DEG, static_cast<float>(pitch) * RAD_TO_DEG);
    APP_LOG(LOG_LVL_DEV, "angle    = \t\t\t\t\t%-2.6f\n", inclination * RAD_TO_DEG);
}

// Resets the reader's private state, the print mask and the callbacks. Mask 0 turns every trace
// flag off and all hooks become null.
void ResetReadState(void) {
    s_key_pre_index.store(KEY_INDEX_NONE);
    s_package_id.store(0);
    s_lost_time.store(0);
    s_package_tag.store(0);
    g_uPrtMsk.store(0);
    s_key_cb.store(nullptr);
    s_dock_cb.store(nullptr);
    s_acc_cb.store(nullptr);
}

// Copies the latest battery record into *bat, which must be valid. Returns true only after a
// battery report has been stored and its soc is not BAT_SOC_UNKNOWN.
bool battery_charge_known(Bat_st *bat) {
    *bat = g_stBat.load();
    return g_InitFlag[RPT_BATTERY_INFO_ID].load() != 0 && bat->u8Soc != BAT_SOC_UNKNOWN;
}
