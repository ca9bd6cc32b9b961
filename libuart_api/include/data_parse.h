#pragma once
// Payload records of the MCU items and the enumerations carried inside them. Each record is
// the byte image of its payload (little-endian, natural alignment of a 32-bit ARM, gaps spelled
// out as members and counted in the length), so a payload is taken in with one byte copy. Bit
// fields fill from the least significant bit, as GCC does on both targets. The asserts keep the
// x86-64 and armhf images identical.

#include <cstddef>
#include <cstdint>

#include "common_mcu.h"
#include "fw.h"

// System mode of the MCU and of the AP. 32-35 and 64-67 are boot reasons the MCU reports right
// after it started. A fixed underlying type: the MCU may report any byte.
enum SysMode_e : int {
    SYS_MODE_NORMAL = 0,
    SYS_MODE_IDLE = 1,
    SYS_MODE_FACTORY = 2,
    SYS_MODE_BIT = 3,
    SYS_MODE_AUTO_BIT = 4,
    SYS_MODE_APP_TEST = 5,
    SYS_MODE_SHUTDOWN = 6,
    SYS_MODE_PWRON_STARTKEY_ONLY = 0x20,
    SYS_MODE_RESET_WDT_ONLY = 33,
    SYS_MODE_RESET_KEY_ONLY = 34,
    SYS_MODE_RESET_SOFT_ONLY = 35,
    SYS_MODE_PWRON_DOCK_ONLY = 0x40,
    SYS_MODE_RESET_WDT_WITH_DOCK = 65,
    SYS_MODE_RESET_KEY_WITH_DOCK = 66,
    SYS_MODE_RESET_SOFT_WITH_DOCK = 67,
    SYS_MODE_MCU_RESET_AP = 68,
    // Also "mode not known yet".
    SYS_MODE_END = 69,
};

// The 6-bit key value of Key_u.
enum KeyAction_e : int {
    KEY_NONE = 0,
    START_STOP_SHORT = 1,
    START_STOP_LONG = 2,
    DOCK_BACK_SHORT = 3,
    DOCK_BACK_LONG = 4,
    COMPOSITE_SHORT = 5,
    COMPOSITE_LONG = 6,
    COMPOSITE_DOCK_BACK_3 = 7,
    START_STOP_DOWN = 8,
    DOCK_BACK_DOWN = 9,
    COMPOSITE_DOWN = 10,
    KEY_INVALID = 255,
};

// Device switch bits (DevSwitch_st, CMD_SET_DEV_SWITCH_ID). In a command the device bits
// select devices and SWITCH_ACTION says enable (set) or disable (clear).
enum DevId_e : uint32_t {
    SWITCH_ACTION = 0x1,
    SWITCH_BUMPER = 0x2,
    SWITCH_ULTRASONIC = 0x4,
    SWITCH_CLIFF = 0x8,
    SWITCH_WALL = 0x10,
    SWITCH_DROP = 0x20,
    SWITCH_DUSTIN = 0x40,
    SWITCH_BRUSH = 0x80,
    SWITCH_SWEEP = 0x100,
    SWITCH_FAN = 0x200,
    SWITCH_WHEEL_ODO = 0x400,
    SWITCH_GYRO = 0x800,
    SWITCH_BAT = 0x1000,
};
constexpr uint32_t SWITCH_ALL_ENABLE = 0xFFFFFFFFu;
constexpr uint32_t SWITCH_ALL_DISABLE = 0xFFFFFFFEu;

// Dock status, g_uDock read as a whole 16-bit value.
enum DockStatus_e : int {
    STATUS_DOCK_DC_OFF = 0,
    STATUS_DOCK_IN = 1,
    STATUS_DOCK_AC_OFF = 2,
    // Reported by some firmware while on the dock; means external power like STATUS_DOCK_IN.
    STATUS_DOCK_IN_POWERED = 4,
};
constexpr bool dock_on_external_power(uint16_t dock) {
    return dock == STATUS_DOCK_IN || dock == STATUS_DOCK_IN_POWERED;
}

// LedStatus_st.color.
enum LedColor_e : int {
    LED_NONE = 0,
    LED_RED = 1,
    LED_ORANGE = 2,
    LED_WHITE = 3,
};

// LedStatus_st.operation.
enum LedAction_e : int {
    LED_TURNON = 1,
    LED_TURNOFF = 2,
    LED_BLINK = 3,
    LED_FASTBLINK = 4,
    LED_BREATH = 5,
    LED_DEEPBREATH = 6,
};

// DebugPara_st.u32Mask.
enum DebugMask_e : uint32_t {
    DEBUG_CLOSE_ALL = 0,
    DEBUG_CLIFF = 2,
    DEBUG_MOTORS = 4,
    DEBUG_FAN_SPD = 8,
};

// McuBlackBox_st.u8Id.
enum BBEventMcu_e : int {
    BBEVENTMCU_CHARGE = 0,
    BBEVENTMCU_DISCHARGE = 1,
};

// DevInfo_st fields; 0 is invalid in each.
enum DevInfoGyro_e : int {
    DEVINFO_GYRO_INVALID = 0,
    DEVINFO_GYRO_BOSCH_BMI160 = 1,
};
enum DevInfoBatt_e : int {
    DEVINFO_BATT_INVALID = 0,
    DEVINFO_BATT_DSY_PA = 1,
    DEVINFO_BATT_DSY_LG = 2,
    DEVINFO_BATT_SWD_PA = 3,
    DEVINFO_BATT_SWD_LG = 4,
};
enum DevInfoChrIc_e : int {
    DEVINFO_CHRIC_INVALID = 0,
    DEVINFO_CHRIC_BQ24773 = 1,
};
enum DevInfoArch_e : int {
    DEVINFO_ARCH_INVALID = 0,
    DEVINFO_ARCH_STM32 = 1,
    DEVINFO_ARCH_GD32 = 2,
};

// ---- Reports (MCU to AP) ----

struct SysMode_st {
    char au8Magic[7]; // SYS_MODE_MAGIC
    uint8_t u8Mode;   // SysMode_e
};
static_assert(sizeof(SysMode_st) == 8);
static_assert(offsetof(SysMode_st, au8Magic) == 0);
static_assert(offsetof(SysMode_st, u8Mode) == 7);

// Zero-padded text; 32 characters fill it without terminator.
struct Sn_st {
    char as8SN[32];
};
static_assert(sizeof(Sn_st) == 32);
static_assert(offsetof(Sn_st, as8SN) == 0);

struct Key_st {
    uint8_t b6Val : 6;   // KeyAction_e
    uint8_t b2Index : 2; // changes with each new key event
};
union Key_u {
    Key_st stKey;
    uint8_t u8RptKeyVal;
};
static_assert(sizeof(Key_st) == 1);
static_assert(sizeof(Key_u) == 1);
static_assert(offsetof(Key_u, stKey) == 0);
static_assert(offsetof(Key_u, u8RptKeyVal) == 0);

struct GyroOdo_st {
    float acc[3];
    float gyro[3];
    float quat[4];  // x, y, z, w
    int32_t odo[2]; // left, right
    float actual_VL;
    uint8_t aPad[4];
    int64_t ts;
};
static_assert(sizeof(GyroOdo_st) == 64);
static_assert(alignof(GyroOdo_st) == 8);
static_assert(offsetof(GyroOdo_st, acc) == 0);
static_assert(offsetof(GyroOdo_st, gyro) == 12);
static_assert(offsetof(GyroOdo_st, quat) == 24);
static_assert(offsetof(GyroOdo_st, odo) == 40);
static_assert(offsetof(GyroOdo_st, actual_VL) == 48);
static_assert(offsetof(GyroOdo_st, aPad) == 52);
static_assert(offsetof(GyroOdo_st, ts) == 56);

struct Bat_st {
    uint16_t u16VolVal; // mV
    uint16_t u16IVal;   // mA
    uint8_t u8Soc;      // percent
    uint8_t u8ChrgStatus;
    uint8_t u8VolStatus;
    uint8_t u8TmpStatus;
    uint8_t u8CurrStatus;
    uint8_t u8Pad;
};
static_assert(sizeof(Bat_st) == 10);
static_assert(offsetof(Bat_st, u16VolVal) == 0);
static_assert(offsetof(Bat_st, u16IVal) == 2);
static_assert(offsetof(Bat_st, u8Soc) == 4);
static_assert(offsetof(Bat_st, u8ChrgStatus) == 5);
static_assert(offsetof(Bat_st, u8VolStatus) == 6);
static_assert(offsetof(Bat_st, u8TmpStatus) == 7);
static_assert(offsetof(Bat_st, u8CurrStatus) == 8);
static_assert(offsetof(Bat_st, u8Pad) == 9);

// Views of a 16-bit sensor status: whole value (dock, dust bin), left/right switches
// (bumper, drop; non-zero = active), four cliff nibbles (non-zero = cliff).
struct Sensor1_st {
    uint16_t u16Val;
};
struct Sensor2_st {
    uint8_t u8L;
    uint8_t u8R;
};
struct Sensor4_st {
    uint16_t u4LB : 4;
    uint16_t u4RB : 4;
    uint16_t u4LF : 4;
    uint16_t u4RF : 4;
};
union Sensor_u {
    uint16_t u16Val;
    Sensor1_st S1;
    Sensor2_st S2;
    Sensor4_st S4;
};
static_assert(sizeof(Sensor1_st) == 2);
static_assert(sizeof(Sensor2_st) == 2);
static_assert(offsetof(Sensor2_st, u8L) == 0);
static_assert(offsetof(Sensor2_st, u8R) == 1);
static_assert(sizeof(Sensor4_st) == 2);
static_assert(sizeof(Sensor_u) == 2);
static_assert(offsetof(Sensor_u, u16Val) == 0);
static_assert(offsetof(Sensor_u, S1) == 0);
static_assert(offsetof(Sensor_u, S2) == 0);
static_assert(offsetof(Sensor_u, S4) == 0);

struct Distance_st {
    uint16_t u16Distance; // mm
};
static_assert(sizeof(Distance_st) == 2);
static_assert(offsetof(Distance_st, u16Distance) == 0);

struct Motor_st {
    int16_t s16Spd;
    uint16_t u16IVal;
    uint8_t u8MotorStatus;
    int8_t s8Duty;
};
static_assert(sizeof(Motor_st) == 6);
static_assert(offsetof(Motor_st, s16Spd) == 0);
static_assert(offsetof(Motor_st, u16IVal) == 2);
static_assert(offsetof(Motor_st, u8MotorStatus) == 4);
static_assert(offsetof(Motor_st, s8Duty) == 5);

struct Wheel_st {
    uint16_t u16LIVal;
    uint16_t u16RIVal;
    int8_t s8LDuty;
    int8_t s8RDuty;
    uint8_t u8LStatus;
    uint8_t u8RStatus;
};
static_assert(sizeof(Wheel_st) == 8);
static_assert(offsetof(Wheel_st, u16LIVal) == 0);
static_assert(offsetof(Wheel_st, u16RIVal) == 2);
static_assert(offsetof(Wheel_st, s8LDuty) == 4);
static_assert(offsetof(Wheel_st, s8RDuty) == 5);
static_assert(offsetof(Wheel_st, u8LStatus) == 6);
static_assert(offsetof(Wheel_st, u8RStatus) == 7);

struct DevSwitch_st {
    uint32_t u32Mask; // DevId_e bits of the enabled devices
};
static_assert(sizeof(DevSwitch_st) == 4);
static_assert(offsetof(DevSwitch_st, u32Mask) == 0);

struct TestInfo_st {
    uint8_t u8Info[8];
};
static_assert(sizeof(TestInfo_st) == 8);
static_assert(offsetof(TestInfo_st, u8Info) == 0);

struct McuBlackBox_st {
    uint8_t u8Id; // BBEventMcu_e
    uint8_t aPad[3];
    uint32_t u32Ts;
};
static_assert(sizeof(McuBlackBox_st) == 8);
static_assert(offsetof(McuBlackBox_st, u8Id) == 0);
static_assert(offsetof(McuBlackBox_st, aPad) == 1);
static_assert(offsetof(McuBlackBox_st, u32Ts) == 4);

struct DevInfo_st {
    uint8_t u8HwId;
    uint8_t u8GyroType;  // DevInfoGyro_e
    uint8_t u8BattType;  // DevInfoBatt_e
    uint8_t u8ChrIcType; // DevInfoChrIc_e
    uint8_t u8McuId;     // DevInfoArch_e
    uint8_t reserved[11];
};
static_assert(sizeof(DevInfo_st) == 16);
static_assert(offsetof(DevInfo_st, u8HwId) == 0);
static_assert(offsetof(DevInfo_st, u8GyroType) == 1);
static_assert(offsetof(DevInfo_st, u8BattType) == 2);
static_assert(offsetof(DevInfo_st, u8ChrIcType) == 3);
static_assert(offsetof(DevInfo_st, u8McuId) == 4);
static_assert(offsetof(DevInfo_st, reserved) == 5);

struct DockVol_st {
    uint16_t u16Vol; // mV
};
static_assert(sizeof(DockVol_st) == 2);
static_assert(offsetof(DockVol_st, u16Vol) == 0);

struct McuTs_st {
    int64_t ts; // MCU clock, ms
};
static_assert(sizeof(McuTs_st) == 8);
static_assert(offsetof(McuTs_st, ts) == 0);

// First item of every package.
struct PKGItem_st {
    uint8_t u8Request; // non-zero: the sender wants an answer for this package
    uint8_t u8Index;   // 1..255, 0 is skipped
};
static_assert(sizeof(PKGItem_st) == 2);
static_assert(offsetof(PKGItem_st, u8Request) == 0);
static_assert(offsetof(PKGItem_st, u8Index) == 1);

struct Answer_st {
    uint8_t u8Index;
};
static_assert(sizeof(Answer_st) == 1);
static_assert(offsetof(Answer_st, u8Index) == 0);

// AP to MCU: the AP's session, in every package that asks for an answer; a new number makes the
// MCU forget the answer it keeps for replay. MCU to AP: the session the MCU is in, in every
// package it sends (0: none since it booted).
struct Session_st {
    uint32_t u32Session; // never 0 when the AP opens one
};
static_assert(sizeof(Session_st) == 4);
static_assert(offsetof(Session_st, u32Session) == 0);

// Travels in front of a request's text item (246) and back in front of its text answer, so an
// answer is taken only by the request that waits for it.
struct ReplyTag_st {
    uint32_t u32Tag; // never 0
};
static_assert(sizeof(ReplyTag_st) == 4);
static_assert(offsetof(ReplyTag_st, u32Tag) == 0);

// Link revision: the AP names the highest it speaks in its start-up question, the MCU answers
// with the highest it speaks; both then use the lower one. An MCU that ignores the item speaks
// revision 1 (no sessions, no reply tags, no replay).
struct LinkRev_st {
    uint8_t u8Revision;
};
static_assert(sizeof(LinkRev_st) == 1);
static_assert(offsetof(LinkRev_st, u8Revision) == 0);

struct HeartBeat_st {
    uint32_t u32HeartBeatInterval; // HEARTBEAT_ON or HEARTBEAT_OFF
};
static_assert(sizeof(HeartBeat_st) == 4);
static_assert(offsetof(HeartBeat_st, u32HeartBeatInterval) == 0);

struct FacCaliInfo_st {
    uint16_t u16CliffThreshold[4];
    float f32WSCali;
    float f32GyroSensRatio;
    int8_t s8AccCali[3];
    uint8_t u8Pad;
};
static_assert(sizeof(FacCaliInfo_st) == 20);
static_assert(offsetof(FacCaliInfo_st, u16CliffThreshold) == 0);
static_assert(offsetof(FacCaliInfo_st, f32WSCali) == 8);
static_assert(offsetof(FacCaliInfo_st, f32GyroSensRatio) == 12);
static_assert(offsetof(FacCaliInfo_st, s8AccCali) == 16);
static_assert(offsetof(FacCaliInfo_st, u8Pad) == 19);

// ---- Commands (AP to MCU) ----

struct WheelSpd_st {
    float fLineSpd;
    float fAngularSpd;
    int32_t s32Force; // non-zero: force the command
};
static_assert(sizeof(WheelSpd_st) == 12);
static_assert(offsetof(WheelSpd_st, fLineSpd) == 0);
static_assert(offsetof(WheelSpd_st, fAngularSpd) == 4);
static_assert(offsetof(WheelSpd_st, s32Force) == 8);

struct MotorSpd_st {
    int8_t s8Value; // 0-100
    int8_t s8Force;
};
static_assert(sizeof(MotorSpd_st) == 2);
static_assert(offsetof(MotorSpd_st, s8Value) == 0);
static_assert(offsetof(MotorSpd_st, s8Force) == 1);

struct Charge_st {
    uint8_t u8Enable;
};
static_assert(sizeof(Charge_st) == 1);
static_assert(offsetof(Charge_st, u8Enable) == 0);

struct GyroCli_st {
    uint8_t enable; // 1 start gyro self-calibration, 0 stop
};
static_assert(sizeof(GyroCli_st) == 1);
static_assert(offsetof(GyroCli_st, enable) == 0);

struct DebugPara_st {
    uint32_t u32Mask; // DebugMask_e bits
};
static_assert(sizeof(DebugPara_st) == 4);
static_assert(offsetof(DebugPara_st, u32Mask) == 0);

struct LedLightLevel_st {
    uint8_t u8Level;
};
static_assert(sizeof(LedLightLevel_st) == 1);
static_assert(offsetof(LedLightLevel_st, u8Level) == 0);

struct LedStatus_st {
    int8_t color;     // LedColor_e
    int8_t operation; // LedAction_e
    int8_t repeat;
};
static_assert(sizeof(LedStatus_st) == 3);
static_assert(offsetof(LedStatus_st, color) == 0);
static_assert(offsetof(LedStatus_st, operation) == 1);
static_assert(offsetof(LedStatus_st, repeat) == 2);

struct CmdLed_st {
    LedStatus_st stAct;
    LedStatus_st stPostAct; // runs after stAct ends
};
static_assert(sizeof(CmdLed_st) == 6);
static_assert(offsetof(CmdLed_st, stAct) == 0);
static_assert(offsetof(CmdLed_st, stPostAct) == 3);

// ---- Payload lengths per id ----

// Length marks besides a fixed length: any length is taken (texts, ignored items), or the id
// is not carried in that direction by this program.
constexpr int MCU_LEN_ANY = -1;
constexpr int MCU_LEN_NONE = -2;

struct McuItemLen_st {
    uint8_t id;
    int16_t rpt; // payload of a report (MCU to AP)
    int16_t cmd; // payload of a command (AP to MCU)
};

// Ids missing here are neither sent nor accepted.
inline constexpr McuItemLen_st MCU_ITEM_LENS[] = {
    {RPT_FW_INFO_ID, sizeof(FwInfo_st), MCU_LEN_NONE},
    {RPT_SYS_MODE_ID, sizeof(SysMode_st), MCU_LEN_NONE},
    {RPT_SN_ID, sizeof(Sn_st), MCU_LEN_NONE},
    {RPT_ERROR_ID, sizeof(uint32_t), MCU_LEN_NONE},
    {RPT_KEY_ID, sizeof(Key_u), MCU_LEN_NONE},
    {RPT_GYRO_ODO_ID, sizeof(GyroOdo_st), MCU_LEN_NONE},
    {RPT_BATTERY_INFO_ID, sizeof(Bat_st), MCU_LEN_NONE},
    {RPT_SWITCH_ENABLED_MASK_ID, sizeof(DevSwitch_st), MCU_LEN_NONE},
    {RPT_TEST_INFO_ID, sizeof(TestInfo_st), MCU_LEN_NONE},
    {RPT_BLACKBOX_ID, sizeof(McuBlackBox_st), MCU_LEN_NONE},
    {RPT_PN_ID, sizeof(Sn_st), MCU_LEN_NONE},
    {RPT_DEV_INFO_ID, sizeof(DevInfo_st), MCU_LEN_NONE},
    {RPT_RTC_ID, sizeof(uint32_t), MCU_LEN_NONE},
    {RPT_DOCK_VOL_ID, sizeof(DockVol_st), MCU_LEN_NONE},
    {RPT_CHARGING_CYCLE_ID, MCU_LEN_ANY, MCU_LEN_NONE},
    {RPT_STATUS_DOCK_ID, sizeof(Sensor_u), MCU_LEN_NONE},
    {RPT_STATUS_BUMPER_ID, sizeof(Sensor_u), MCU_LEN_NONE},
    {RPT_STATUS_DROP_ID, sizeof(Sensor_u), MCU_LEN_NONE},
    {RPT_STATUS_CLIFF_ID, sizeof(Sensor_u), MCU_LEN_NONE},
    {RPT_STATUS_DUSTIN_ID, sizeof(Sensor_u), MCU_LEN_NONE},
    {RPT_STATUS_GYRO_CLI_ID, sizeof(uint8_t), MCU_LEN_NONE},
    {RPT_RANGE_WALL_ID, sizeof(Distance_st), MCU_LEN_NONE},
    {RPT_RANGE_ULTRA_ID, sizeof(Distance_st), MCU_LEN_NONE},
    {RPT_MOTOR_FAN_INFO_ID, sizeof(Motor_st), MCU_LEN_NONE},
    {RPT_MOTOR_WHEEL_INFO_ID, sizeof(Wheel_st), MCU_LEN_NONE},
    {RPT_MOTOR_BRUSH_INFO_ID, sizeof(Motor_st), MCU_LEN_NONE},
    {RPT_MOTOR_SWEEP_INFO_ID, sizeof(Motor_st), MCU_LEN_NONE},

    {CMD_GET_FW_INFO_ID, MCU_LEN_NONE, 0},
    {CMD_GET_SYS_MODE_ID, MCU_LEN_NONE, 0},
    {CMD_GET_ALL_STATUS_ID, MCU_LEN_NONE, 0},
    {CMD_GET_SN_ID, MCU_LEN_NONE, 0},
    {CMD_GET_BAT_INFO_ID, MCU_LEN_NONE, 0},
    {CMD_GET_SWITCH_ENABLED_MASK_ID, MCU_LEN_NONE, 0},
    {CMD_GET_TEST_INFO_ID, MCU_LEN_NONE, 0},
    {CMD_GET_PN_ID, MCU_LEN_NONE, 0},
    {CMD_GET_DEV_INFO_ID, MCU_LEN_NONE, 0},
    {CMD_GET_RTC_ID, MCU_LEN_NONE, 0},
    {CMD_GET_NAV_CACHE_DATA_ID, MCU_LEN_NONE, 0},
    {CMD_GET_AP_CACHE_BUFF_ID, MCU_LEN_NONE, 0},
    {CMD_GET_ERROR_ID, MCU_LEN_NONE, 0},
    {CMD_GET_STATUS_DOCK_ID, MCU_LEN_NONE, 0},
    {CMD_GET_STATUS_BUMPER_ID, MCU_LEN_NONE, 0},
    {CMD_GET_STATUS_DROP_ID, MCU_LEN_NONE, 0},
    {CMD_GET_STATUS_CLIFF_ID, MCU_LEN_NONE, 0},
    {CMD_GET_STATUS_DUSTIN_ID, MCU_LEN_NONE, 0},
    {CMD_GET_GYRO_CLI_STAT_ID, MCU_LEN_NONE, 0},
    {CMD_GET_MOTOR_FAN_INFO_ID, MCU_LEN_NONE, 0},
    {CMD_GET_MOTOR_WHEEL_INFO_ID, MCU_LEN_NONE, 0},
    {CMD_GET_MOTOR_BRUSH_INFO_ID, MCU_LEN_NONE, 0},
    {CMD_GET_MOTOR_SWEEP_INFO_ID, MCU_LEN_NONE, 0},

    {CMD_SET_SYS_MODE_ID, MCU_LEN_NONE, sizeof(SysMode_st)},
    {CMD_SET_DEV_SWITCH_ID, MCU_LEN_NONE, sizeof(uint32_t)},
    {CMD_SET_LED_MODE_ID, MCU_LEN_NONE, sizeof(CmdLed_st)},
    {CMD_SET_ODO_CLEAN_ID, MCU_LEN_NONE, 0},
    {CMD_SET_GYRO_CLI_ID, MCU_LEN_NONE, sizeof(GyroCli_st)},
    {CMD_SET_CHARGE_ID, MCU_LEN_NONE, sizeof(Charge_st)},
    {CMD_SET_RTC_ID, MCU_LEN_NONE, sizeof(uint32_t)},
    {CMD_SET_LED_LEVEL_ID, MCU_LEN_NONE, sizeof(LedLightLevel_st)},
    {CMD_SET_MOTOR_WHEEL_SPD_ID, MCU_LEN_NONE, sizeof(WheelSpd_st)},
    {CMD_SET_MOTOR_FAN_SPD_ID, MCU_LEN_NONE, sizeof(MotorSpd_st)},
    {CMD_SET_MOTOR_BRUSH_PARA_ID, MCU_LEN_NONE, sizeof(MotorSpd_st)},
    {CMD_SET_MOTOR_SWEEP_PARA_ID, MCU_LEN_NONE, sizeof(MotorSpd_st)},
    {CMD_SET_DEBUG_ID, MCU_LEN_NONE, sizeof(DebugPara_st)},

    {COMM_PKGINDEXITEM_ID, sizeof(PKGItem_st), MCU_LEN_NONE},
    {COMM_ANSWER_ID, sizeof(Answer_st), MCU_LEN_NONE},
    {COMM_TS_ID, sizeof(McuTs_st), MCU_LEN_NONE},
    // The MCU's copies of the heartbeat are taken and ignored.
    {COMM_HEART_BEAT_ID, MCU_LEN_ANY, sizeof(HeartBeat_st)},
    {COMM_MIDNIGHT_RESET_ID, MCU_LEN_ANY, MCU_LEN_NONE},
    // The AP asks with an empty item; the MCU answers with the record.
    {COMM_CALI_INFO_ID, sizeof(FacCaliInfo_st), 0},
    {COMM_BOOT_VER_ID, sizeof(BootVer_st), 0},
    {COMM_SESSION_ID, sizeof(Session_st), sizeof(Session_st)},
    {COMM_REPLY_TAG_ID, sizeof(ReplyTag_st), sizeof(ReplyTag_st)},
    {COMM_LINK_REV_ID, sizeof(LinkRev_st), sizeof(LinkRev_st)},
    {UPGRADE_ID, sizeof(Upgrade_st), MCU_LEN_NONE},

    // Texts: the AT command goes without terminator (1..MCU_FACTORY_TEXT_MAX characters).
    {SPECIAL_FACTORY_ID, MCU_LEN_ANY, MCU_LEN_ANY},
    {SPECIAL_LOG_ID, MCU_LEN_ANY, MCU_LEN_NONE},
    {SPECIAL_LOG_WITH_TS_ID, MCU_LEN_ANY, MCU_LEN_NONE},
    {SPECIAL_LOG_SAVE_ID, MCU_LEN_ANY, MCU_LEN_NONE},
    {SPECIAL_LOG_SAVE_WITH_TS_ID, MCU_LEN_ANY, MCU_LEN_NONE},
    {SPECIAL_SECRET_CODE_ID, MCU_LEN_ANY, 0},
};

// Payload length of a report with this id: a length, MCU_LEN_ANY, or MCU_LEN_NONE for an id
// that is not accepted as a report.
constexpr int mcu_report_len(uint8_t id) {
    for (const McuItemLen_st &row : MCU_ITEM_LENS) {
        if (row.id == id) {
            return row.rpt;
        }
    }
    return MCU_LEN_NONE;
}

// Payload length of a command with this id, sent by the AP; marks as for mcu_report_len.
constexpr int mcu_command_len(uint8_t id) {
    for (const McuItemLen_st &row : MCU_ITEM_LENS) {
        if (row.id == id) {
            return row.cmd;
        }
    }
    return MCU_LEN_NONE;
}
