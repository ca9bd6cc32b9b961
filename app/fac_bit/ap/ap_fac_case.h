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
