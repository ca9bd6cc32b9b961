#pragma once
// Factory commands that run on the AP alone: process, memory and directory listings, a core
// dump on request, the factory-defaults partition's write mode, OS version and chip id, MCU
// flash programming over SWD and the speaker tone. Each takes the whole command text, checks
// it and reports its outcome as a Result line (the listings' own output is their answer).

constexpr const char *OS_RELEASE_FILE = "/etc/os-release";
constexpr const char *OS_VERSION_KEY = "KORVANEL_VERSION";
constexpr const char *CPUINFO_FILE = "/proc/cpuinfo";
constexpr const char *CHIP_ID_KEY = "Chipid";
// Only the beginning of these files is searched.
constexpr int SYS_INFO_READ_MAX = 1024;
constexpr int SYS_INFO_VALUE_MAX = 128;
constexpr int FAC_ARG_SIZE = 128;

// Core files of a process killed by AT+KILL6 go to the log directory, named by time, signal
// and program.
constexpr const char *CORE_PATTERN_FILE = "/proc/sys/kernel/core_pattern";
constexpr const char *CORE_PATTERN = "/mnt/data/korvanel/kvlog/core.%t.%s.%e";

constexpr const char *SPEAKER_TONE_FILE = "/opt/korvanel/resources/sounds/1KHZ.wav";
constexpr int SPEAKER_TONE_VOLUME = 100;

// "ps -ef", "top", "df -h", "free -h": the shell's exit status.
int Do_Ps(const char *commandp);
int Do_Top(const char *commandp);
int Do_Df(const char *commandp);
int Do_Free(const char *commandp);
// "AT+LIST=" path "%": lists the one path (never through a shell); 0, or -1 without a path.
int Do_List(const char *commandp);
// "AT+KILL6=" pid "%": SIGABRT to that process; 0, or -1 unless pid is a positive decimal.
int Do_Kill6(const char *commandp);
// Remount /mnt/default read-write (AT+WRITEDFT%) or, after a sync, read-only (AT+WRITEOVER%).
int Do_WriteDefault(const char *commandp);
int Do_WriteOver(const char *commandp);
// OS build version from /etc/os-release and AP chip id from /proc/cpuinfo.
int Do_OS_Version(const char *commandp);
int Do_ApChipID(const char *commandp);
// "AT+SWD%": programs the MCU's flash with the image named in the firmware-match file.
int Do_SWD(const char *commandp);
// "AT+SP=1%": 1 kHz tone until the run is stopped; "AT+SP=0%": "ok;".
int Do_Speaker(const char *commandp);

// ---- Argument parsing of the handlers above (no side effects) ----

#include <sys/types.h>

// The text between the command's prefix and the first '%' (cut to FAC_ARG_SIZE - 1); false
// when it is empty. cmd must start with prefix.
bool fac_read_argument(const char *cmd, const char *prefix, char (&arg)[FAC_ARG_SIZE]);
// A process id as the kernel gives them: decimal digits only, above 0.
bool fac_parse_pid(const char *text, pid_t *pid);
// A password chpasswd would split or a terminal would act on.
bool fac_password_has_control(const char *text);

// Where the value of a key begins in a system file.
enum SysInfoValueStart_e {
    SYS_INFO_AFTER_LAST_UNDERSCORE, // the last '_' from the key's first character on
    SYS_INFO_AFTER_FIRST_COLON,     // the first ':' behind the key
};
// The value of key in text, from where start says up to the next line feed, spaces and tabs
// removed, at most size - 1 characters. Its length; 0 when there is none (key missing, no
// separator, no line feed behind it, or nothing left).
int get_sys_info_value(const char *text, const char *key, SysInfoValueStart_e start, char *value,
                       int size);

enum SpeakerCommand_e { SPEAKER_CMD_OTHER, SPEAKER_CMD_ON, SPEAKER_CMD_OFF };
SpeakerCommand_e speaker_command(const char *commandp);

// ---- LDS wiring checks ----

// "AT+LDS_RW%": serial loop-back, 0; "AT+LDS_PWM=1%" / "AT+LDS_PWM=0%": motor start / stop, the
// motor check's result. Anything else -1.
int Do_LDS(const char *commandp);

enum LdsCommand_e { LDS_CMD_OTHER, LDS_CMD_RW, LDS_CMD_PWM_ON, LDS_CMD_PWM_OFF };
LdsCommand_e lds_command(const char *commandp);

// ---- Battery readings ----

#include <cstdint>

constexpr int BAT_WAIT_MS = 1000;
constexpr int BAT_REQUEST_STEP_MS = 20;

// "AT+BATVOL?%": state of charge, voltage and current, asking the MCU for up to BAT_WAIT_MS
// while none is known; "fail,timeout;" then. Returns 0 either way.
int Do_BatVol(const char *commandp);
// "AT+PWRSOC?%": the state of charge alone; "fail;" and -1 when none is known in BAT_WAIT_MS.
int Do_PWRSOC(const char *commandp);

// ---- Full information report ----

constexpr const char *FULL_INFO_FILE = "/mnt/data/korvanel/kvlog/FullInfo.txt";
constexpr const char *KERNEL_CMDLINE_FILE = "/proc/cmdline";
constexpr const char *AP_BUILD_NUMBER_FILE = "/opt/korvanel/buildnumber";
constexpr const char *KERNEL_IMAGE_FILE = "/boot/zImage";
constexpr const char *HW_INFO_FILE = "/proc/korvanel/hwinfo";
// The MCU's records are asked for this long, then the report goes on with what arrived.
constexpr int FULL_INFO_MCU_WAIT_MS = 1000;

constexpr int FULL_INFO_TEXT_SIZE = 32;   // MAC, boot loader and AP versions
constexpr int FULL_INFO_HWINFO_SIZE = 36; // EMMC, DDR and compass texts

// The value of boot_ver= in a kernel command line (text is cut up), "Unknown" without one;
// false when the key has no value.
bool boot_version_from_cmdline(char *text, char (&version)[FULL_INFO_TEXT_SIZE]);
// The text right behind marker in the hardware information, up to a blank or line end and
// short of the field's end; empty when the marker is missing.
void hwinfo_value(const char *text, const char *marker, char (&value)[FULL_INFO_HWINFO_SIZE]);

// 1 when all size bytes at datap equal value, else 0; -1 (with its Result line) for a null
// pointer.
int is_init_data(const void *datap, uint8_t value, int size);
// "AT+FULLINFO%": writes the robot's identity, versions and calibration to FULL_INFO_FILE;
// "ok;" and 0, or "fail,<first missing item>;" and -1.
int Do_FullInfo(const char *commandp);

// ---- Clock and board angle ----

struct GyroOdo_st;

constexpr int RTC_REPORT_WAIT_MS = 1000;
// Times before this year are refused: the clock would be plainly unset.
constexpr int RTC_YEAR_MIN = 2016;
constexpr int BOARD_ANGLE_SAMPLES = 20;
constexpr int BOARD_ANGLE_BUFFER = 23;
constexpr int BOARD_ANGLE_WAIT_MS = 500;
constexpr int BOARD_ANGLE_RETRY_MS = 50;
constexpr int BOARD_ANGLE_RETRIES = 3;

// "AT+RTC=?%" reports the MCU's clock as local time; "AT+RTC=Y,M,D,h,m,s%" sets it.
int Do_RTC(const char *commandp);

struct tm;
enum RtcTimeCheck_e {
    RTC_TIME_OK = 0,
    RTC_TIME_BAD_FORMAT = -1,
    RTC_TIME_NOT_REAL = -2, // no such local time (30 February, minute 60)
    RTC_TIME_TOO_EARLY = -3,
};
// The local time named by "AT+RTC=Y,M,D,h,m,s%" (tm_isdst -1) when it is RTC_TIME_OK.
RtcTimeCheck_e rtc_parse_time(const char *commandp, struct tm *wanted);
// Attitude callback of the angle command: stores up to BOARD_ANGLE_SAMPLES reports, then
// unregisters itself.
void acc_cb_fun(const GyroOdo_st *gyro_odo, int len);
// "AT+ANGLE%": minimum, mean and maximum of the three acceleration axes and of the board's tilt
// (radians) over BOARD_ANGLE_SAMPLES attitude reports.
int Do_BoardAngle(const char *commandp);

// ---- Restore default and root password ----

#include <cstddef>

// eMMC partitions are found by name on the kernel command line ("env@mmcblk0p2"); only its
// first CMDLINE_SEARCH_MAX bytes are searched, and numbers outside 1..19 are not ours.
constexpr const char *CMDLINE_FILE = "/proc/cmdline";
constexpr int CMDLINE_SEARCH_MAX = 255;
constexpr const char *ENV_PARTITION_NAME = "env@mmcblk0p";
constexpr const char *RECOVERY_PARTITION_NAME = "recovery@mmcblk0p";
constexpr const char *MMC_PARTITION_FORMAT = "/dev/mmcblk0p%d";
constexpr int MMC_PARTITION_MIN = 1;
constexpr int MMC_PARTITION_MAX = 19;

// The boot loader reads its flag records from the environment partition at this offset plus
// the flag's own offset.
constexpr long BOOTLOADER_FLAG_BASE = 0x4B000;
constexpr long RESTORE_DEFAULT_FLAG_OFFSET = 0x3000;
constexpr const char *RESTORE_DEFAULT_FLAG_VALUE = "rstdft";
constexpr const char *BOOTLOADER_FLAG_MAGIC = "bootloader_message";
constexpr int BOOTLOADER_FLAG_FIELD_SIZE = 256;
constexpr int BOOTLOADER_FLAG_WRITE_TRIES = 3;

struct bootloader_flag {
    char magic[BOOTLOADER_FLAG_FIELD_SIZE];
    char value[BOOTLOADER_FLAG_FIELD_SIZE];
};
static_assert(sizeof(bootloader_flag) == 512);
static_assert(offsetof(bootloader_flag, magic) == 0);
static_assert(offsetof(bootloader_flag, value) == 256);

constexpr const char *BLACKBOX_DB_FILE = "/mnt/reserve/blackbox.db";
constexpr const char *BLACKBOX_CSV_FILE = "/mnt/reserve/kvBkBox.csv";
// mkdtemp template of the recovery system's mount point.
constexpr const char RECOVERY_MOUNT_TEMPLATE[] = "/tmp/rcy123456789.XXXXXX";
constexpr int SYSPWD_MAX = 127;

// The number after part_name on the kernel command line, or -1.
int kv_find_env_partition_index(const char *part_name);
// The same in a command line's text.
int kv_partition_index_in(const char *text, const char *part_name);
// Writes the flag record (value: size bytes at valuep) at BOOTLOADER_FLAG_BASE + flag_offset
// of the block device partition; 0 once it reads back equal, -1 otherwise.
int kv_write_bootloader_flag(const char *partition, long flag_offset, const void *valuep, int size);
// "AT+RE_DEFAULT%": the boot loader restores the factory defaults at the next boot; the
// black-box files go.
int Do_RestoreDefault(const char *commandp);
// "AT+SYSPWD=" password "%": root password of the recovery system and of the running system.
// The password goes to chpasswd on its standard input only.
int Do_SysPwd(const char *commandp);
