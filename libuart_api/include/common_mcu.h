#pragma once
// Vocabulary shared by the AP and the motor MCU: error codes of the MCU link, item ids, the
// level bytes of MCU log lines and the magic values carried in payloads.

#include <cstdint>

// Results of the MCU-link functions: 0 or a positive count on success, one of these on failure.
enum error_define : int {
    ERR_AP_OK = 0,
    ERROR_START = -1,
    ERR_NO_INIT = -2,
    ERR_TTY_SET = -3,
    ERR_TTY_OPEN = -4,
    ERR_MMAP = -5,
    ERR_WRITE = -7,
    ERR_TIME_OUT = -8,
    ERR_LOST_DATA = -10,
    ERR_PACKAGE_NOT_FOUND = -16,
    ERR_NO_SPACE = -17,
    ERR_NO_DATA = -18,
    ERR_CANT_GET = -19,
    ERR_VERSION_COMPATIBLE = -20,
    ERR_VERSION_IMCOMPATIBLE = -21,
    ERR_MCU_IN_UPGREADE_MODE = -22,
    ERR_OPEN = -24,
    ERR_AGAIN = -25,
    ERR_READ = -26,
    ERR_ALLOC = -27,
    ERR_FILE = -28,
    ERR_IOCTL = -30,
    ERR_INIT = -31,
    ERR_BUSY = -32,
    ERR_UNKNOWN = -55,
    ERR_UNSUPPORT = -56,
    ERR_FOUND_LOG = -99,
    ERROR_END = -100,

    ERR_CRC = -880,
    ERR_LOCATE = -881,
    ERR_OVER_SIZE = -882,
    // A caller passed an argument out of range (empty or over-long command, bad index).
    ERR_PARA = -887,
};

// Item ids. An item is id, payload length, payload; the payload layout is fixed by the id
// (data_parse.h). Names without a use here are kept so that logs and the simulated MCU speak
// the same vocabulary as the firmware.
enum McuMsgId_e : uint8_t {
    PACKAGE_START_ID = 0,

    // Reports, MCU to AP.
    RPT_FW_INFO_ID = 1,
    RPT_SYS_MODE_ID = 2,
    RPT_SN_ID = 3,
    RPT_ERROR_ID = 4,
    RPT_KEY_ID = 6,
    RPT_GYRO_ODO_ID = 7,
    RPT_BATTERY_INFO_ID = 8,
    RPT_SWITCH_ENABLED_MASK_ID = 9,
    RPT_TEST_INFO_ID = 10,
    RPT_BLACKBOX_ID = 11,
    RPT_PN_ID = 12,
    RPT_DEV_INFO_ID = 13,
    RPT_RTC_ID = 14,
    RPT_DOCK_VOL_ID = 15,
    RPT_NAV_CACHE_DATA_ID = 16,
    RPT_AP_CACHE_BUFF_ID = 17,
    RPT_CHARGING_CYCLE_ID = 18,
    RPT_STATUS_DOCK_ID = 32,
    RPT_STATUS_BUMPER_ID = 33,
    RPT_STATUS_DROP_ID = 34,
    RPT_STATUS_CLIFF_ID = 35,
    RPT_STATUS_DUSTIN_ID = 36,
    RPT_STATUS_GYRO_CLI_ID = 37,
    RPT_RANGE_WALL_ID = 64,
    RPT_RANGE_ULTRA_ID = 65,
    RPT_MOTOR_FAN_INFO_ID = 80,
    RPT_MOTOR_WHEEL_INFO_ID = 81,
    RPT_MOTOR_BRUSH_INFO_ID = 82,
    RPT_MOTOR_SWEEP_INFO_ID = 83,

    // Requests without payload: each asks for one report.
    CMD_GET_FW_INFO_ID = 128,
    CMD_GET_SYS_MODE_ID = 129,
    CMD_GET_ALL_STATUS_ID = 130,
    CMD_GET_SN_ID = 131,
    CMD_GET_BAT_INFO_ID = 132,
    CMD_GET_SWITCH_ENABLED_MASK_ID = 133,
    CMD_GET_TEST_INFO_ID = 134,
    CMD_GET_PN_ID = 135,
    CMD_GET_DEV_INFO_ID = 136,
    CMD_GET_RTC_ID = 137,
    CMD_GET_NAV_CACHE_DATA_ID = 138,
    CMD_GET_AP_CACHE_BUFF_ID = 139,
    CMD_GET_ERROR_ID = 140,
    CMD_GET_STATUS_DOCK_ID = 144,
    CMD_GET_STATUS_BUMPER_ID = 145,
    CMD_GET_STATUS_DROP_ID = 146,
    CMD_GET_STATUS_CLIFF_ID = 147,
    CMD_GET_STATUS_DUSTIN_ID = 148,
    CMD_GET_GYRO_CLI_STAT_ID = 149,
    CMD_GET_MOTOR_FAN_INFO_ID = 160,
    CMD_GET_MOTOR_WHEEL_INFO_ID = 161,
    CMD_GET_MOTOR_BRUSH_INFO_ID = 162,
    CMD_GET_MOTOR_SWEEP_INFO_ID = 163,

    // Commands, AP to MCU.
    CMD_SET_SYS_MODE_ID = 176,
    CMD_SET_DEV_SWITCH_ID = 177,
    CMD_SET_LED_MODE_ID = 179,
    CMD_SET_ODO_CLEAN_ID = 180,
    CMD_SET_GYRO_CLI_ID = 181,
    CMD_SENT_MAINBOARD_TEMP_ID = 182,
    CMD_SET_CHARGE_ID = 183,
    CMD_SET_MOBILITY_RESULT_ID = 184,
    CMD_SET_RTC_ID = 185,
    CMD_SET_PIDPARA_ID = 186,
    CMD_SET_LED_LEVEL_ID = 187,
    CMD_SET_NAV_CACHE_DATA_ID = 188,
    CMD_SET_AP_CACHE_BUFF_ID = 189,
    CMD_SET_MOTOR_WHEEL_SPD_ID = 192,
    CMD_SET_MOTOR_FAN_SPD_ID = 193,
    CMD_SET_MOTOR_BRUSH_PARA_ID = 195,
    CMD_SET_MOTOR_SWEEP_PARA_ID = 196,
    CMD_SET_DEBUG_ID = 207,

    // Link housekeeping.
    COMM_PKGINDEXITEM_ID = 208,
    COMM_ANSWER_ID = 209,
    COMM_TS_ID = 210,
    COMM_HEART_BEAT_ID = 211,
    COMM_MIDNIGHT_RESET_ID = 212,
    COMM_CALI_INFO_ID = 213,
    COMM_SESSION_ID = 214,
    COMM_REPLY_TAG_ID = 215,
    COMM_LINK_REV_ID = 216,
    COMM_BOOT_VER_ID = 240,
    UPGRADE_ID = 245,

    // Text items.
    SPECIAL_FACTORY_ID = 246,
    SPECIAL_LOG_ID = 247,
    SPECIAL_LOG_WITH_TS_ID = 248,
    SPECIAL_LOG_SAVE_ID = 249,
    SPECIAL_LOG_SAVE_WITH_TS_ID = 250,
    SPECIAL_SECRET_CODE_ID = 251,
};

// Level byte in front of the text of an MCU log line (ids 247-250).
enum McuLogLevel_e : uint8_t {
    LOG_LEVEL_DEBUG = 128,
    LOG_LEVEL_INFO = 129,
    LOG_LEVEL_NOTICE = 130,
    LOG_LEVEL_WARNING = 131,
    LOG_LEVEL_ERR = 132,
    LOG_LEVEL_CRIT = 133,
    LOG_LEVEL_ALERT = 134,
    LOG_LEVEL_EMERG = 135,
};

// Item header: id byte, length byte. A payload is at most 255 bytes.
constexpr int MCU_ITEM_HEAD_LEN = 2;
constexpr int MCU_ITEM_PAYLOAD_MAX = 255;

// SysMode_st.au8Magic: "sys_md" with its terminating zero, all 7 bytes compared.
constexpr char SYS_MODE_MAGIC[] = "sys_md";
constexpr int SYS_MODE_MAGIC_LEN = 7;
static_assert(sizeof(SYS_MODE_MAGIC) == SYS_MODE_MAGIC_LEN);

// Upgrade_st.magic: the 7 letters "upgrade" without terminator.
constexpr char UPGRADE_MAGIC[] = "upgrade";
constexpr int UPGRADE_MAGIC_LEN = 7;
static_assert(sizeof(UPGRADE_MAGIC) == UPGRADE_MAGIC_LEN + 1);

// BootVer_st.u32Magic of a valid boot loader report.
constexpr uint32_t BOOT_VER_MAGIC = 0x5A5AC33Cu;

// HeartBeat_st.u32HeartBeatInterval.
constexpr uint32_t HEARTBEAT_ON = 0u;
constexpr uint32_t HEARTBEAT_OFF = 0xFFFFFFFFu;

// Text of an AT command sent with SPECIAL_FACTORY_ID, and the answer cache that holds the
// MCU's reply (at most 63 characters and a terminating zero).
constexpr int MCU_FACTORY_TEXT_MAX = 64;
// Secret code cache: at most 99 characters and a terminating zero.
constexpr int MCU_SECRET_CODE_SIZE = 100;
