/*
 * Handlers for the factory station's AT commands on the AP: each checks that the command is its
 * own with fac_own_command, does its work and writes one Result line through FAC_BIT_RESULT. The
 * work ranges over shell listings, a signal to a process, partition remounts, values read from
 * system files, MCU queries, a full information report file, the clock, the board angle,
 * restore-default and the root password. Shared helpers read a file's head, pick a key's value out
 * of text, run programs without a shell and find MMC partitions on the kernel command line. MCU
 * data arrives in shared atomics filled by the report reader; handlers request it with sent_cmd
 * and poll those values within a time limit, giving up once g_exit_process is set.
 */
#include "fac_bit/ap/ap_fac_case.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiProcess.h"
#include "common_api/ApiPthread.h"
#include "fac_bit/common/fac_bit_common.h"
#include "swd/DoSwd.h"
#include "thread/ThreadAudio.h"
#include "uart_api.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char *CMD_PS = "AT+PS%";
constexpr const char *CMD_TOP = "AT+TOP%";
constexpr const char *CMD_DF = "AT+DF%";
constexpr const char *CMD_FREE = "AT+FREE%";
constexpr const char *CMD_LIST = "AT+LIST=";
constexpr const char *CMD_KILL6 = "AT+KILL6=";
constexpr const char *CMD_WRITEDFT = "AT+WRITEDFT%";
constexpr const char *CMD_WRITEOVER = "AT+WRITEOVER%";
constexpr const char *CMD_OSVER = "AT+OSVER?%";
constexpr const char *CMD_APID = "AT+APID?%";
constexpr const char *CMD_SWD = "AT+SWD%";
// Prefix that claims every speaker command; the two exact forms below pick the action, and
// anything else with this prefix is answered not_support.
constexpr const char *CMD_SP = "AT+SP=";
constexpr const char *CMD_SP_ON = "AT+SP=1%";
constexpr const char *CMD_SP_OFF = "AT+SP=0%";

// Output goes to /dev/null: only the shell's exit status reaches the station, through
// report_remount.
constexpr const char *REMOUNT_DEFAULT_RW = "mount -o remount,rw /mnt/default >/dev/null 2>&1";
constexpr const char *REMOUNT_DEFAULT_RO = "mount -o remount,ro /mnt/default >/dev/null 2>&1";
constexpr int SPEAKER_POLL_MS = 100;

} // namespace

// The argument runs from the end of prefix to the first '%' or the end of cmd: "AT+LIST=/tmp%"
// gives "/tmp". Empty fails; a longer one is cut to FAC_ARG_SIZE - 1 characters without error.
// Only prefix's length is used, so the caller must already know that cmd starts with it.
bool fac_read_argument(const char *cmd, const char *prefix, char (&arg)[FAC_ARG_SIZE]) {
    const char *begin = cmd + strlen(prefix);
    size_t len = strcspn(begin, "%");
    if (len == 0) {
        return false;
    }
    if (len > FAC_ARG_SIZE - 1) {
        len = FAC_ARG_SIZE - 1;
    }
    memcpy(arg, begin, len);
    arg[len] = '\0';
    return true;
}

// Accepts only a non-empty run of decimal digits with a value from 1 to INT_MAX: "123" gives 123,
// while "0", "-5", " 7" and "2147483648" are refused, so kill never gets 0 or a negative id, which
// would address a process group.
bool fac_parse_pid(const char *text, pid_t *pid) {
    if (*text == '\0') {
        return false;
    }
    // Wider than int on armhf too, so that the step past INT_MAX is seen, not wrapped.
    long long value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) {
            return false;
        }
    }
    if (value == 0) {
        return false;
    }
    *pid = static_cast<pid_t>(value);
    return true;
}

namespace {

// The answer for a command whose argument is empty.
void report_invalid_para(const char *handler) {
    APP_LOG(LOG_LVL_ERR, "%s: sscanf fail\n", handler);
    FAC_BIT_RESULT("fail,Invalid_para;\n");
}

// READ_FAILED still leaves the bytes read before the error in the buffer; each caller decides
// whether to use them.
enum ReadStatus_e {
    READ_OK = 0,
    READ_OPEN_FAILED = -1,
    READ_FAILED = -2,
};

// The first size - 1 bytes of a file (or less, up to its end), zero-terminated; *len is how
// many were read, also when a read failed part way.
ReadStatus_e read_file_head(const char *path, char *text, int size, int *len) {
    *len = 0;
    text[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        APP_LOG(LOG_LVL_ERR, "%s: open %s: %s\n", __func__, path, strerror(errno));
        return READ_OPEN_FAILED;
    }
    ReadStatus_e status = READ_OK;
    int total = 0;
    // Loops because read may return fewer bytes than asked; stops at end of file (0) or after size
    // - 1 bytes, keeping one for the terminator: with size 1024 at most 1023 are read. An
    // interrupted read is retried, not counted as a failure.
    while (total < size - 1) {
        ssize_t n = read(fd, text + total, static_cast<size_t>(size - 1 - total));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            APP_LOG(LOG_LVL_ERR, "%s: read from %s: %s\n", __func__, path, strerror(errno));
            status = READ_FAILED;
        }
        if (n <= 0) {
            break;
        }
        total += static_cast<int>(n);
    }
    close(fd);
    text[total] = '\0';
    *len = total;
    return status;
}

} // namespace

// Finds the first occurrence of key, then takes the value after a separator on that key's line:
// its last '_' or its first ':'. Spaces and tabs are dropped anywhere in the value, not just at
// its ends, and it is cut to size - 1 characters. Returns the length, 0 when the key, the line end
// or the separator is missing. With key "VERSION" and the underscore rule, "VERSION=v_1 2\n" gives
// "12", length 2.
int get_sys_info_value(const char *text, const char *key, SysInfoValueStart_e start, char *value,
                       int size) {
    if (size <= 0) {
        return 0;
    }
    value[0] = '\0';
    const char *found = strstr(text, key);
    if (found == nullptr) {
        return 0;
    }
    // The value is on the key's own line; a later line may hold '_' or ':' too.
    const char *end = strchr(found, '\n');
    // A key on a last line without '\n' counts as absent, since its line end cannot be found.
    if (end == nullptr) {
        return 0;
    }
    const char *after_key = found + strlen(key);
    const char *separator = nullptr;
    if (start == SYS_INFO_AFTER_LAST_UNDERSCORE) {
        for (const char *p = after_key; p < end; ++p) {
            if (*p == '_') {
                separator = p;
            }
        }
    } else if (after_key < end) {
        separator =
            static_cast<const char *>(memchr(after_key, ':', static_cast<size_t>(end - after_key)));
    }
    if (separator == nullptr) {
        return 0;
    }
    const char *begin = separator + 1;
    APP_LOG(LOG_LVL_NOTICE, "found str, next delete space and tab\n");
    int len = 0;
    for (const char *p = begin; p < end && len < size - 1; ++p) {
        if (*p != ' ' && *p != '\t') {
            value[len++] = *p;
        }
    }
    value[len] = '\0';
    return len;
}

namespace {

// Reads a key's value from a system file and reports it, or the failure payload.
int report_sys_info(const char *path, const char *key, SysInfoValueStart_e start,
                    const char *fail_payload) {
    char text[SYS_INFO_READ_MAX + 1];
    char value[SYS_INFO_VALUE_MAX];
    int len = 0;
    // What could be read before a failure is searched all the same.
    if (read_file_head(path, text, sizeof(text), &len) != READ_OPEN_FAILED) {
        APP_LOG(LOG_LVL_NOTICE, "read str: %s\n", text);
        len = get_sys_info_value(text, key, start, value, sizeof(value));
    }
    // len is also 0 when the file could not be opened, so both failures give the fail payload.
    if (len <= 0) {
        FAC_BIT_RESULT("%s\n", fail_payload);
        return -1;
    }
    FAC_BIT_RESULT("ok,%s;\n", value);
    return 0;
}

// Any non-zero status fails, and the station sees that number in the answer.
int report_remount(const char *line) {
    int status = run_shell(line);
    if (status == 0) {
        FAC_BIT_RESULT("ok;\n");
        return 0;
    }
    FAC_BIT_RESULT("fail,ret=%d;\n", status);
    return -1;
}

// No Result line here: the handler returns run_shell's status, or -1 when the command is not its
// own.
int listing(const char *handler, const char *cmd, const char *own, const char *line) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", handler);
    if (!fac_own_command(cmd, own, false)) {
        return -1;
    }
    return run_shell(line);
}

} // namespace

int Do_Ps(const char *commandp) {
    return listing(__func__, commandp, CMD_PS, "ps -ef");
}

int Do_Top(const char *commandp) {
    // Without a terminal (a station reads a pipe) one batch screen is the listing.
    return listing(__func__, commandp, CMD_TOP, isatty(STDOUT_FILENO) ? "top" : "top -b -n 1");
}

int Do_Df(const char *commandp) {
    return listing(__func__, commandp, CMD_DF, "df -h");
}

int Do_Free(const char *commandp) {
    return listing(__func__, commandp, CMD_FREE, "free -h");
}

int Do_List(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_LIST, false)) {
        return -1;
    }
    char path[FAC_ARG_SIZE];
    if (!fac_read_argument(commandp, CMD_LIST, path)) {
        report_invalid_para(__func__);
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "Call CMD: ls %s\n", path);
    // The argument is one path whatever it holds: no shell, and "--" so it is never an option.
    char ls[] = "ls";
    char end_of_options[] = "--";
    char *const argv[] = {ls, end_of_options, path, nullptr};
    // run_program's status is ignored and no Result line is written; the handler returns 0.
    run_program(argv);
    return 0;
}

int Do_Kill6(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_KILL6, false)) {
        return -1;
    }
    char arg[FAC_ARG_SIZE];
    pid_t pid = 0;
    if (!fac_read_argument(commandp, CMD_KILL6, arg)) {
        report_invalid_para(__func__);
        return -1;
    }
    if (!fac_parse_pid(arg, &pid)) {
        APP_LOG(LOG_LVL_ERR, "%s: not a process id: %s\n", __func__, arg);
        FAC_BIT_RESULT("fail,Invalid_para;\n");
        return -1;
    }
    // Both shell commands run before the signal and their results are ignored; the pattern is
    // wrapped in single quotes for the shell.
    run_shell("ulimit -c unlimited > /dev/null 2>&1");
    char pattern[FAC_ARG_SIZE * 2];
    snprintf(pattern, sizeof(pattern), "echo '%s' > %s", CORE_PATTERN, CORE_PATTERN_FILE);
    run_shell(pattern);
    APP_LOG(LOG_LVL_NOTICE, "Call CMD: kill -6 %d\n", static_cast<int>(pid));
    // SIGABRT is signal 6, the number the command is named after.
    if (kill(pid, SIGABRT) != 0) {
        // The station learns why: no such process (3) or not allowed (1).
        const int error = errno;
        APP_LOG(LOG_LVL_ERR, "%s: kill %d: %s\n", __func__, static_cast<int>(pid), strerror(error));
        FAC_BIT_RESULT("fail,ret=%d;\n", error);
        return -1;
    }
    FAC_BIT_RESULT("ok;\n");
    return 0;
}

int Do_WriteDefault(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_WRITEDFT, true)) {
        return -1;
    }
    return report_remount(REMOUNT_DEFAULT_RW);
}

int Do_WriteOver(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_WRITEOVER, true)) {
        return -1;
    }
    // What was written while the partition was writable must be on it before it turns
    // read-only.
    sync();
    return report_remount(REMOUNT_DEFAULT_RO);
}

int Do_OS_Version(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_OSVER, true)) {
        return -1;
    }
    // The OS version is the text after the last '_' on the OS_VERSION_KEY line.
    return report_sys_info(OS_RELEASE_FILE, OS_VERSION_KEY, SYS_INFO_AFTER_LAST_UNDERSCORE,
                           "fail,NO_OS_VERSION;");
}

int Do_ApChipID(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_APID, true)) {
        return -1;
    }
    // The chip id is the text after the first ':' on the CHIP_ID_KEY line, with blanks removed.
    return report_sys_info(CPUINFO_FILE, CHIP_ID_KEY, SYS_INFO_AFTER_FIRST_COLON,
                           "fail,NO_CHIPID;");
}

int Do_SWD(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_SWD, true)) {
        return -1;
    }
    // Do_Swd's result is returned as it is; no Result line is written here.
    return Do_Swd(nullptr);
}

// Exact matches only: "AT+SP=1%" is ON, "AT+SP=0%" is OFF, while "AT+SP=2%" or "AT+SP=1" is OTHER.
SpeakerCommand_e speaker_command(const char *commandp) {
    if (strcmp(commandp, CMD_SP_OFF) == 0) {
        return SPEAKER_CMD_OFF;
    }
    return strcmp(commandp, CMD_SP_ON) == 0 ? SPEAKER_CMD_ON : SPEAKER_CMD_OTHER;
}

int Do_Speaker(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_SP, false)) {
        return -1;
    }
    const SpeakerCommand_e which = speaker_command(commandp);
    // OFF only answers ok: nothing is stopped here.
    if (which == SPEAKER_CMD_OFF) {
        FAC_BIT_RESULT("ok;\n");
        return 0;
    }
    if (which != SPEAKER_CMD_ON) {
        FAC_BIT_RESULT("fail,not_support;\n");
        return -1;
    }
    int ret =
        play_wav_file(SPEAKER_TONE_FILE, SPEAKER_TONE_VOLUME, SPEAKER_PLAY_BACKGROUND_PROCESS);
    // A negative return is an error code, which errno2str names in the answer.
    if (ret < 0) {
        FAC_BIT_RESULT("fail,%s;\n", errno2str(ret));
        return -1;
    }
    // The player reported the outcome; the tone goes on until the station stops the run.
    while (g_exit_process.load() == 0) {
        usleep(SPEAKER_POLL_MS * 1000);
    }
    return 0;
}

// ---- LDS wiring checks ----

#include "fac_bit/ap/lds_case.h"

// Exact whole-command matches, so "AT+LDS_PWM=2%" gives LDS_CMD_OTHER.
LdsCommand_e lds_command(const char *commandp) {
    static constexpr const char *CMD_LDS_RW = "AT+LDS_RW%";
    static constexpr const char *CMD_LDS_PWM_ON = "AT+LDS_PWM=1%";
    static constexpr const char *CMD_LDS_PWM_OFF = "AT+LDS_PWM=0%";
    if (strcmp(commandp, CMD_LDS_RW) == 0) {
        return LDS_CMD_RW;
    }
    if (strcmp(commandp, CMD_LDS_PWM_ON) == 0) {
        return LDS_CMD_PWM_ON;
    }
    return strcmp(commandp, CMD_LDS_PWM_OFF) == 0 ? LDS_CMD_PWM_OFF : LDS_CMD_OTHER;
}

// The prefix claims every LDS command; the switch acts only on the three exact forms.
int Do_LDS(const char *commandp) {
    static constexpr const char *CMD_LDS = "AT+LDS_";
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_LDS, false)) {
        return -1;
    }
    switch (lds_command(commandp)) {
    case LDS_CMD_RW:
        // Its result is not passed on: the handler returns 0.
        test_lds_uart_self_rw();
        return 0;
    case LDS_CMD_PWM_ON:
        return test_lds_pwm(1);
    case LDS_CMD_PWM_OFF:
        return test_lds_pwm(0);
    case LDS_CMD_OTHER:
        break;
    }
    // Reached for LDS_CMD_OTHER and for any value the switch does not list.
    FAC_BIT_RESULT("fail,not_support;\n");
    return -1;
}

// ---- Battery readings ----

#include "thread/ThreadRead.h"

namespace {

constexpr const char *CMD_PWRSOC = "AT+PWRSOC?%";
// State of charge is a percentage; a reading above 100 is not taken as an answer.
constexpr uint8_t BAT_SOC_MAX = 100;

// Unsigned difference of milliseconds: with start 1000, now 1500 and limit 500 it is true.
bool elapsed(uint64_t start_ms, int limit_ms) {
    return GetCurTimeMs() - start_ms >= static_cast<uint64_t>(limit_ms);
}

} // namespace

// Requests battery information every BAT_REQUEST_STEP_MS until battery_charge_known reports a
// reading in bat, BAT_WAIT_MS passes or the run stops. The command text is not checked.
int Do_BatVol(const char *commandp) {
    (void)commandp;
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    Bat_st bat{};
    const uint64_t start = GetCurTimeMs();
    while (g_exit_process.load() == 0 && !battery_charge_known(&bat) &&
           !elapsed(start, BAT_WAIT_MS)) {
        sent_cmd(CMD_GET_BAT_INFO_ID, 0, nullptr, 1);
        usleep(BAT_REQUEST_STEP_MS * 1000);
    }
    // Checked once more, so a reading that arrived during the last sleep still counts; a timeout
    // answers fail yet returns 0.
    if (!battery_charge_known(&bat)) {
        FAC_BIT_RESULT("fail,timeout;\n");
        return 0;
    }
    // u8Soc is widened for %hu; voltage and current are printed as read.
    FAC_BIT_RESULT("ok,soc,%hu,vol,%hu,I,%hu;\n", static_cast<unsigned short>(bat.u8Soc),
                   bat.u16VolVal, bat.u16IVal);
    return 0;
}

// Unlike Do_BatVol, the reading is checked before each request, so a charge already known answers
// at once, and the request passes 0 as its last argument where Do_BatVol passes 1.
int Do_PWRSOC(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_PWRSOC, true)) {
        return -1;
    }
    Bat_st bat{};
    const uint64_t start = GetCurTimeMs();
    while (g_exit_process.load() == 0 && !elapsed(start, BAT_WAIT_MS)) {
        // A reading above 100 is treated as none, and the loop goes on until the time limit.
        if (battery_charge_known(&bat) && bat.u8Soc <= BAT_SOC_MAX) {
            FAC_BIT_RESULT("ok,%d;\n", bat.u8Soc);
            return 0;
        }
        sent_cmd(CMD_GET_BAT_INFO_ID, 0, nullptr, 0);
        usleep(BAT_REQUEST_STEP_MS * 1000);
    }
    // Reached on a timeout and when the run is stopped.
    FAC_BIT_RESULT("fail;\n");
    return -1;
}

// ---- Full information report ----

#include "common_api/ApiModule.h"
#include "fac_bit/ap/lds_case.h"
#include "fac_bit/ap/wifi_case.h"

#include <cstdarg>
#include <cstddef>

#include <sys/stat.h>
#include <sys/utsname.h>

namespace {

// Buffers for report sources are this plus one for the terminator; a longer file is read only this
// far.
constexpr int FULL_INFO_READ_MAX = 1023;
// Counted from the start of a marker in the hardware information text.
constexpr int FULL_INFO_HWINFO_END = 31;
// Lines are written at the same level the report's handle is set to.
constexpr int FULL_INFO_LINE_LEVEL = 1;
constexpr const char *BOOT_VER_KEY = "boot_ver=";
constexpr const char *BOOT_VER_UNKNOWN = "Unknown";

// NUL counts as an end, so copy_word never runs past a string's terminator.
bool ends_word(char c) {
    return c == '\0' || c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

// Copies src up to the first blank or line end, at most max characters, terminated.
void copy_word(char *dst, const char *src, int max) {
    int i = 0;
    for (; i < max && !ends_word(src[i]); ++i) {
        dst[i] = src[i];
    }
    // dst needs max + 1 bytes; callers pass the buffer size minus one.
    dst[i] = '\0';
}

void report_fail(const char *item) {
    FAC_BIT_RESULT("fail,%s;\n", item);
}

// At most FULL_INFO_READ_MAX bytes of a file, terminated; false after reporting open_item or
// read_item as the failure when it cannot be opened or read.
bool read_info_file(const char *path, char (&text)[FULL_INFO_READ_MAX + 1], const char *open_item,
                    const char *read_item) {
    int len = 0;
    // Bytes read before a read error are not used: READ_FAILED fails the report.
    switch (read_file_head(path, text, sizeof(text), &len)) {
    case READ_OPEN_FAILED:
        report_fail(open_item);
        return false;
    case READ_FAILED:
        report_fail(read_item);
        return false;
    case READ_OK:
        break;
    }
    return true;
}

// The report is written under a temporary name and takes its own name only when complete: a
// reader never meets a partial report, whether the command failed, was stopped or the
// partition filled up. A report of an earlier run is removed first, so that a failed command
// leaves none rather than one that could pass for its answer.
class FullInfoFile {
  public:
    FullInfoFile() = default;
    FullInfoFile(const FullInfoFile &) = delete;
    FullInfoFile &operator=(const FullInfoFile &) = delete;
    ~FullInfoFile() { discard(); }

    // Both the final name and the .part name are removed before the log handle is made, so even a
    // failed open leaves no old report. Only the pointer to path is kept, so it must outlive the
    // object.
    bool open_new(const char *path) {
        path_ = path;
        // part_path_ is set before any failure return, so discard can remove the partial file
        // later.
        snprintf(part_path_, sizeof(part_path_), "%s%s", path, PART_SUFFIX);
        unlink(path);
        unlink(part_path_);
        log_ = CreateLogHandle();
        if (log_ == nullptr) {
            return false;
        }
        // The first failing setter ends the chain; the handle stays and the destructor releases
        // it.
        return SetLogOutput(log_, LOG_OUTPUT_FILE, part_path_) == LOG_RC_OK &&
               SetLogStyles(log_, LOG_STYLE_FORMAT, nullptr) == LOG_RC_OK &&
               SetLogLevel(log_, FULL_INFO_LINE_LEVEL) == LOG_RC_OK;
    }

    // One line of the report, written at once. A line that cannot be written (a full data
    // partition) is the command's failure, named by the line's key: the Result line is
    // written, the partial report removed, and false returned.
    bool line(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        const int rc = WriteLogV(log_, __FILE__, __LINE__, FULL_INFO_LINE_LEVEL, format, args);
        va_end(args);
        if (rc >= 0) {
            return true;
        }
        // The key is the format text up to its '=': "MacAddr=%s\n" gives "fail,write_MacAddr;". A
        // format without '=' names no key.
        const char *key_end = strchr(format, '=');
        const int key_len = key_end != nullptr ? static_cast<int>(key_end - format) : 0;
        APP_LOG(LOG_LVL_ERR, "%s: write %.*s fail, ret=%d\n", path_, key_len, format, rc);
        FAC_BIT_RESULT("fail,write_%.*s;\n", key_len, format);
        // Callers stop at the first false: the handle is gone after discard.
        discard();
        return false;
    }

    // The whole report on the disk, then under its name; false when it could not be.
    bool commit() {
        // The handle is closed first, so the file is complete before it is synced and renamed.
        close_log();
        // A failed rename leaves the .part file, which discard removes; the final name then stays
        // absent.
        if (!sync_part() || rename(part_path_, path_) != 0) {
            APP_LOG(LOG_LVL_ERR, "%s: cannot complete the report: %s\n", path_, strerror(errno));
            discard();
            return false;
        }
        // From here discard leaves the renamed file alone, also when the destructor runs.
        committed_ = true;
        return true;
    }

  private:
    static constexpr const char *PART_SUFFIX = ".part";

    void close_log() {
        if (log_ != nullptr) {
            DestroyLogHandle(log_);
            log_ = nullptr;
        }
    }

    // The rename must not reach the disk before the lines it names.
    bool sync_part() const {
        // Reopened by name, since the log handle that wrote it has already been destroyed.
        const int fd = open(part_path_, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool synced = fsync(fd) == 0;
        close(fd);
        return synced;
    }

    void discard() {
        close_log();
        // The empty-path check keeps an object that never opened from unlinking anything.
        if (!committed_ && part_path_[0] != '\0') {
            unlink(part_path_);
        }
    }

    LOG *log_ = nullptr;
    const char *path_ = "";
    char part_path_[PATH_MAX] = {};
    bool committed_ = false;
};

} // namespace

// Modifies text: strtok_r writes a NUL after the value. "console=ttyS0 boot_ver=1.2.3 quiet" gives
// "1.2.3". Without the key the version is "Unknown" and the result still true; a key followed only
// by spaces or the end returns false.
bool boot_version_from_cmdline(char *text, char (&version)[FULL_INFO_TEXT_SIZE]) {
    char *found = strstr(text, BOOT_VER_KEY);
    if (found == nullptr) {
        APP_LOG(LOG_LVL_ERR, "No boot_ver found\n");
        copy_word(version, BOOT_VER_UNKNOWN, FULL_INFO_TEXT_SIZE - 1);
        return true;
    }
    char *save = nullptr;
    char *value = strtok_r(found + strlen(BOOT_VER_KEY), " ", &save);
    if (value == nullptr) {
        APP_LOG(LOG_LVL_ERR, "read_boot_version: parse boot_ver fail: %s\n", text);
        return false;
    }
    APP_LOG(LOG_LVL_NOTICE, "Got boot_ver %s\n", value);
    copy_word(version, value, FULL_INFO_TEXT_SIZE - 1);
    return true;
}

namespace {

// The value of boot_ver= on the kernel command line, "Unknown" without one. False when the
// file cannot be read or the key has no value (its Result line is written).
bool read_boot_version(char (&version)[FULL_INFO_TEXT_SIZE]) {
    char text[FULL_INFO_READ_MAX + 1];
    if (!read_info_file(KERNEL_CMDLINE_FILE, text, "open", "read_boot_ver")) {
        return false;
    }
    APP_LOG(LOG_LVL_NOTICE, "CommandLine=%s\n", text);
    if (!boot_version_from_cmdline(text, version)) {
        report_fail("BootLoaderVer");
        return false;
    }
    return true;
}

// The AP version is the first word of the build number file: "1.0.42 rc\n" gives "1.0.42". An
// empty file leaves it empty, which write_device_lines reports as ApVer.
bool read_ap_version(char (&version)[FULL_INFO_TEXT_SIZE]) {
    char text[FULL_INFO_READ_MAX + 1];
    if (!read_info_file(AP_BUILD_NUMBER_FILE, text, "open_ap_ver", "read_ap_ver")) {
        return false;
    }
    copy_word(version, text, FULL_INFO_TEXT_SIZE - 1);
    return true;
}

// One MCU record the report needs: report indexes g_InitFlag, and request is the command sent
// while that flag is 0.
struct McuInfoRequest {
    uint8_t report; // its report-received flag
    uint8_t request;
    const char *name;
};

// The row order is the asking order: a record is asked for only once all rows above it have
// arrived. The calibration row asks with the same id it is flagged under.
constexpr McuInfoRequest MCU_INFO_REQUESTS[] = {
    {RPT_TEST_INFO_ID, CMD_GET_TEST_INFO_ID, "CMD_GET_TEST_INFO_ID"},
    {RPT_PN_ID, CMD_GET_PN_ID, "CMD_GET_PN_ID"},
    {RPT_RTC_ID, CMD_GET_RTC_ID, "CMD_GET_RTC_ID"},
    {RPT_FW_INFO_ID, CMD_GET_FW_INFO_ID, "CMD_GET_FW_INFO_ID"},
    {RPT_DEV_INFO_ID, CMD_GET_DEV_INFO_ID, "CMD_GET_DEV_INFO_ID"},
    {COMM_CALI_INFO_ID, COMM_CALI_INFO_ID, "COMM_CALI_INFO_ID"},
};

// Asks for the first record that has not arrived, again and again, until all are there or the
// time is up; a record still missing then fails at its own line.
void collect_mcu_info() {
    const uint64_t start = GetCurTimeMs();
    while (g_exit_process.load() == 0 &&
           GetCurTimeMs() - start < static_cast<uint64_t>(FULL_INFO_MCU_WAIT_MS)) {
        const McuInfoRequest *missing = nullptr;
        for (const McuInfoRequest &row : MCU_INFO_REQUESTS) {
            if (g_InitFlag[row.report].load() == 0) {
                missing = &row;
                break;
            }
        }
        if (missing == nullptr) {
            APP_LOG(LOG_LVL_NOTICE, "Get all info from mcu, next get AP info\n");
            return;
        }
        APP_LOG(LOG_LVL_NOTICE, "Sent cmd:%s\n", missing->name);
        sent_cmd(missing->request, 0, nullptr, 1);
    }
}

} // namespace

// Never past FULL_INFO_HWINFO_END counted from the marker's start.
void hwinfo_value(const char *text, const char *marker, char (&value)[FULL_INFO_HWINFO_SIZE]) {
    memset(value, 0, sizeof(value));
    const char *found = strstr(text, marker);
    if (found == nullptr) {
        return;
    }
    const int first = static_cast<int>(strlen(marker));
    copy_word(value, found + first, FULL_INFO_HWINFO_END - first);
}

namespace {

// Any other id prints "Unknown"; the line is still written.
const char *mcu_id_name(uint8_t id) {
    switch (id) {
    case DEVINFO_ARCH_STM32:
        return "STM32";
    case DEVINFO_ARCH_GD32:
        return "GD32";
    default:
        return "Unknown";
    }
}

const char *battery_name(uint8_t type) {
    switch (type) {
    case DEVINFO_BATT_DSY_PA:
        return "DSY_PA";
    case DEVINFO_BATT_DSY_LG:
        return "DSY_LG";
    case DEVINFO_BATT_SWD_PA:
        return "SWD_PA";
    case DEVINFO_BATT_SWD_LG:
        return "SWD_LG";
    default:
        return "Unknown";
    }
}

// An item is missing while all its bytes are zero (or it cannot be checked).
bool missing(const void *datap, int size) {
    // A null pointer (-1 from is_init_data) also counts as missing.
    return is_init_data(datap, 0, size) != 0;
}

// Lines 1 to 4: what the AP knows of itself. False after a missing item (Result line written).
bool write_ap_lines(FullInfoFile &file, const char (&mac)[FULL_INFO_TEXT_SIZE],
                    const char (&boot_ver)[FULL_INFO_TEXT_SIZE], const struct utsname &uts) {
    if (missing(mac, sizeof(mac))) {
        report_fail("Mac");
        return false;
    }
    if (!file.line("MacAddr=%s\n", mac)) {
        return false;
    }
    if (missing(boot_ver, sizeof(boot_ver))) {
        report_fail("BootLoaderVer");
        return false;
    }
    if (!file.line("BootLoaderVer=%s\n", boot_ver)) {
        return false;
    }
    // uts counts as missing only when every byte of the structure is zero.
    if (missing(&uts, sizeof(uts))) {
        report_fail("KernelVer");
        return false;
    }
    if (!file.line("KernelVer=%s\n", uts.release)) {
        return false;
    }
    // KernelBuildTime is the kernel image file's modification time in seconds since the epoch.
    struct stat st {};
    if (stat(KERNEL_IMAGE_FILE, &st) != 0) {
        report_fail("KernelBuildTime");
        return false;
    }
    if (!file.line("KernelBuildTime=%lu\n", static_cast<unsigned long>(st.st_mtime))) {
        return false;
    }
    return true;
}

struct HwInfo {
    char emmc[FULL_INFO_HWINFO_SIZE];
    char ddr[FULL_INFO_HWINFO_SIZE];
    char compass[FULL_INFO_HWINFO_SIZE];
};

// Lines 5 to 25. False after a missing item (Result line written).
bool write_device_lines(FullInfoFile &file, const HwInfo &hw,
                        const char (&ap_ver)[FULL_INFO_TEXT_SIZE]) {
    // The three hardware lines share one check-and-write step; item is the failure name, which
    // differs from the key for DDR and Compass.
    const struct {
        const char *text;
        const char *format;
        const char *item;
    } hw_lines[] = {
        {hw.emmc, "EMMC=%s\n", "EMMC"},
        {hw.ddr, "DDR=%s\n", "Ddr"},
        {hw.compass, "CompassID=%s\n", "Compass"},
    };
    for (const auto &row : hw_lines) {
        if (missing(row.text, FULL_INFO_HWINFO_SIZE)) {
            report_fail(row.item);
            return false;
        }
        if (!file.line(row.format, row.text)) {
            return false;
        }
    }
    if (missing(ap_ver, sizeof(ap_ver))) {
        report_fail("ApVer");
        return false;
    }
    if (!file.line("ApVer=%s\n", ap_ver)) {
        return false;
    }

    // The whole LDS union must not be all zero; version and uid are then read through its two
    // views.
    if (missing(&g_uLdsInfo, sizeof(g_uLdsInfo))) {
        report_fail("Lds");
        return false;
    }
    const LDS_ATTRIBUTES_st &lds = g_uLdsInfo.lds_attributes;
    if (!file.line("LdsVer=%d.%d\n", lds_version_major(lds.software_version),
                   lds_version_minor(lds.software_version))) {
        return false;
    }
    // The uid is taken from the byte view at the offset the attributes view gives it.
    const uint8_t *uid = &g_uLdsInfo.data_octal[offsetof(LDS_ATTRIBUTES_st, uid)];
    // A uid shorter than its field ends at its first NUL: no NUL byte enters the text file.
    if (!file.line("LdsID=%.*s\n", LDS_UID_SIZE, reinterpret_cast<const char *>(uid))) {
        return false;
    }

    // Each MCU record is loaded once into a local value, so its check and its line see the same
    // data even if a report arrives meanwhile.
    const FwInfo_st fw = g_stFwInfo.load();
    if (missing(&fw, sizeof(fw))) {
        report_fail("McuVer");
        return false;
    }
    if (!file.line("McuVer=%s\n", FwInfo2Str(&fw))) {
        return false;
    }

    const TestInfo_st test = g_stTestInfo.load();
    if (missing(&test, sizeof(test))) {
        FAC_BIT_RESULT("fail,TestInfo\n");
        return false;
    }
    const uint8_t *t = test.u8Info;
    // Eight bytes in hex without padding: bytes 0x12, 0x0A, 0x00 begin the value "12a0".
    if (!file.line("TestInfo=%x%x%x%x%x%x%x%x\n", t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7])) {
        return false;
    }

    const Sn_st pn = g_stPN.load();
    if (missing(&pn, sizeof(pn))) {
        report_fail("PN");
        return false;
    }
    // A part number of all 32 characters has no terminator.
    if (!file.line("PN=%.*s\n", static_cast<int>(sizeof(pn.as8SN)), pn.as8SN)) {
        return false;
    }

    // An RTC of 0 counts as not reported; rtc_query also clears it to 0 before asking.
    const uint32_t mcu_time = g_McuTime.load();
    if (mcu_time == 0) {
        report_fail("RTC");
        return false;
    }
    if (!file.line("RTC=%lu\n", static_cast<unsigned long>(mcu_time))) {
        return false;
    }

    const DevInfo_st dev = g_stDevInfo.load();
    if (missing(&dev, sizeof(dev))) {
        report_fail("DEVINFO");
        return false;
    }
    if (!file.line("McuID=%s\n", mcu_id_name(dev.u8McuId))) {
        return false;
    }
    if (!file.line("BatID=%s\n", battery_name(dev.u8BattType))) {
        return false;
    }
    // One known part each for gyro and charger; any other type code still writes a line, with
    // Unknown.
    if (dev.u8GyroType == DEVINFO_GYRO_BOSCH_BMI160) {
        if (!file.line("GyroID=%s\n", "BOSCH_BMI160")) {
            return false;
        }
    } else {
        if (!file.line("GyroID=Unknown\n")) {
            return false;
        }
    }
    if (!file.line(dev.u8ChrIcType == DEVINFO_CHRIC_BQ24773 ? "ChargerID=BQ24773\n"
                                                            : "ChargerID=Unknown\n")) {
        return false;
    }

    const FacCaliInfo_st cali = g_stFacCaliInfo.load();
    if (missing(&cali, sizeof(cali))) {
        report_fail("CaliInfo");
        return false;
    }
    // The three accelerometer offsets are signed bytes, printed as ints.
    if (!file.line("AccCal=%d,%d,%d\n", cali.s8AccCali[0], cali.s8AccCali[1], cali.s8AccCali[2])) {
        return false;
    }
    if (!file.line("GyroCal=%f\n", static_cast<double>(cali.f32GyroSensRatio))) {
        return false;
    }
    if (!file.line("WallSensorCal=%f\n", static_cast<double>(cali.f32WSCali))) {
        return false;
    }
    // Four cliff thresholds, printed as CliffCal1 to CliffCal4.
    for (int i = 0; i < 4; ++i) {
        if (!file.line("CliffCal%d=%hu\n", i + 1, cali.u16CliffThreshold[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

// 1 when all size bytes equal value, 0 at the first that differs, -1 with a fail line for null
// data. A size of 0 or less gives 1: an empty item counts as all value.
int is_init_data(const void *datap, uint8_t value, int size) {
    if (datap == nullptr) {
        FAC_BIT_RESULT("fail,%s_para;\n", __func__);
        return -1;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(datap);
    for (int i = 0; i < size; ++i) {
        if (bytes[i] != value) {
            return 0;
        }
    }
    return 1;
}

// The order matters: the old report goes first, then AP sources are read, MCU records are
// collected before the lines that use them, and init_lds, free_lds_dock and
// try_reload_compass_driver run before the hardware file is read. Every failure writes its own
// Result line and returns -1; the FullInfoFile destructor then removes the partial file. The
// command text is not checked.
int Do_FullInfo(const char *commandp) {
    (void)commandp;
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    FullInfoFile file;
    if (!file.open_new(FULL_INFO_FILE)) {
        report_fail("CreateFullInfoFile");
        return -1;
    }
    // A negative result stops the command before any line is written.
    if (try_reload_wifi_driver() < 0) {
        report_fail("reload_wifi");
        return -1;
    }
    char boot_ver[FULL_INFO_TEXT_SIZE] = {};
    if (!read_boot_version(boot_ver)) {
        return -1;
    }
    char ap_ver[FULL_INFO_TEXT_SIZE] = {};
    if (!read_ap_version(ap_ver)) {
        return -1;
    }
    collect_mcu_info();

    char mac[FULL_INFO_TEXT_SIZE] = {};
    if (GetSysMacBySocket(mac) != 0) {
        report_fail("mac");
        return -1;
    }
    // Forces a terminator whatever GetSysMacBySocket left in the buffer.
    mac[FULL_INFO_TEXT_SIZE - 1] = '\0';
    struct utsname uts {};
    if (uname(&uts) != 0) {
        FAC_BIT_RESULT("fail,KernelVer\n");
        return -1;
    }
    if (!write_ap_lines(file, mac, boot_ver, uts)) {
        return -1;
    }

    // Their results are not checked; only the hardware file read afterwards can fail the command
    // here.
    init_lds();
    free_lds_dock();
    try_reload_compass_driver();
    char text[FULL_INFO_READ_MAX + 1];
    // The hardware file's failures are reported with the names the stations know.
    if (!read_info_file(HW_INFO_FILE, text, "open", "read_boot_ver")) {
        return -1;
    }
    HwInfo hw{};
    hwinfo_value(text, "EMMC:", hw.emmc);
    hwinfo_value(text, "DDR:", hw.ddr);
    hwinfo_value(text, "Compass:", hw.compass);
    if (!write_device_lines(file, hw, ap_ver)) {
        return -1;
    }
    // The station fetches the file once it reads the answer.
    if (!file.commit()) {
        report_fail("CreateFullInfoFile");
        return -1;
    }
    FAC_BIT_RESULT("ok;\n");
    return 0;
}

// ---- Clock and board angle ----

#include "common_api/ApiSwitch.h"
#include "data_parse.h"

#include <atomic>
#include <cmath>
#include <ctime>

#include <sys/time.h>

namespace {

constexpr const char *CMD_RTC_QUERY = "AT+RTC=?%";
constexpr const char *CMD_ANGLE = "AT+ANGLE%";
constexpr int RTC_POLL_MS = 10;
constexpr int RTC_TEXT_SIZE = 64;
// 19 characters of local time, well inside RTC_TEXT_SIZE.
constexpr const char *RTC_TEXT_FORMAT = "%Y-%m-%d %H:%M:%S";

// Samples of one AT+ANGLE run, written only by acc_cb_fun at index BoardAngleNum and read by
// Do_BoardAngle once the count is complete.
GyroOdo_st s_stGyroOdoForFac[BOARD_ANGLE_BUFFER];
// Written by the report reader's callback after the sample it counts (release), read by the
// command (acquire), so every counted sample is complete when the command reads it.
std::atomic<int> BoardAngleNum{0};

// Clears g_McuTime first, so that only a report arriving after this request ends the wait: 0 means
// none yet. The wait polls every RTC_POLL_MS up to RTC_REPORT_WAIT_MS.
int rtc_query(const char *commandp) {
    g_McuTime.store(0);
    if (sent_cmd(CMD_GET_RTC_ID, 0, nullptr, 1) < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:sent cmd fail\n", commandp);
        FAC_BIT_RESULT("fail,timeout;\n");
        return -1;
    }
    const uint64_t start = GetCurTimeMs();
    uint32_t mcu_time = g_McuTime.load();
    while (mcu_time == 0 && g_exit_process.load() == 0 &&
           GetCurTimeMs() - start < static_cast<uint64_t>(RTC_REPORT_WAIT_MS)) {
        usleep(RTC_POLL_MS * 1000);
        mcu_time = g_McuTime.load();
    }
    if (mcu_time == 0) {
        APP_LOG(LOG_LVL_ERR, "%s:no mcu time report\n", commandp);
        FAC_BIT_RESULT("fail,timeout;\n");
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:mcu report ts=%lu\n", commandp,
            static_cast<unsigned long>(mcu_time));
    // The MCU count becomes a time_t, then local time; a conversion failure still answers ok, with
    // an empty time.
    const time_t utc = mcutime2utc(mcu_time);
    struct tm local {};
    char text[RTC_TEXT_SIZE] = "";
    if (localtime_r(&utc, &local) == nullptr ||
        strftime(text, sizeof(text), RTC_TEXT_FORMAT, &local) == 0) {
        text[0] = '\0';
    }
    FAC_BIT_RESULT("ok,%s;\n", text);
    return 0;
}

void report_invalid_time() {
    FAC_BIT_RESULT("fail,Invalid_time;\n");
}

constexpr int RTC_FIELD_COUNT = 6;
constexpr const char *CMD_RTC_SET = "AT+RTC=";

// The six decimal fields of "AT+RTC=Y,M,D,h,m,s%", read as "%d" reads them, except that a field
// beyond int is refused rather than cut to its low bits (a year 2^32 + 2016 is no 2016).
RtcTimeCheck_e rtc_read_fields(const char *commandp, int *fields) {
    // Each field is read by strtoll, which like %d skips leading blanks and takes a sign: " 7" and
    // "+7" both read 7. Text after the sixth field, such as the closing '%', is not checked.
    if (strncmp(commandp, CMD_RTC_SET, strlen(CMD_RTC_SET)) != 0) {
        return RTC_TIME_BAD_FORMAT;
    }
    const char *p = commandp + strlen(CMD_RTC_SET);
    for (int i = 0; i < RTC_FIELD_COUNT; ++i) {
        if (i > 0) {
            if (*p != ',') {
                return RTC_TIME_BAD_FORMAT;
            }
            ++p;
        }
        char *end = nullptr;
        errno = 0;
        const long long value = strtoll(p, &end, 10);
        if (end == p) {
            return RTC_TIME_BAD_FORMAT;
        }
        // ERANGE catches text past long long, the bounds the rest past int: "4294969312" is
        // refused.
        if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
            return RTC_TIME_NOT_REAL;
        }
        fields[i] = static_cast<int>(value);
        p = end;
    }
    return RTC_TIME_OK;
}

// The MCU clock counts 32-bit seconds from its epoch: a time outside them would be saturated.
bool mcu_clock_holds(time_t utc) {
    // -1 is mktime's failure value; the bounds are the times of MCU counts 0 and UINT32_MAX.
    return utc != static_cast<time_t>(-1) && utc >= mcutime2utc(0) &&
           utc <= mcutime2utc(UINT32_MAX);
}

} // namespace

// The fields are checked by a round trip: mktime normalises them, localtime_r converts back, and
// any field that moved means the date does not exist. Day 30 of month 2 turns into a day of month
// 3, so the month differs and NOT_REAL is returned. On success result holds the fields as given,
// with tm_isdst -1.
RtcTimeCheck_e rtc_parse_time(const char *commandp, struct tm *result) {
    int fields[RTC_FIELD_COUNT] = {};
    const RtcTimeCheck_e read = rtc_read_fields(commandp, fields);
    if (read != RTC_TIME_OK) {
        APP_LOG(LOG_LVL_ERR, read == RTC_TIME_BAD_FORMAT ? "format error;\n" : "time not right;\n");
        return read;
    }
    const int year = fields[0], month = fields[1], day = fields[2], hour = fields[3],
              minute = fields[4], second = fields[5];
    // Far outside any date: the field offsets below would overflow.
    if (year < INT_MIN + 1900 || month == INT_MIN) {
        APP_LOG(LOG_LVL_ERR, "time not right;\n");
        return RTC_TIME_NOT_REAL;
    }
    struct tm wanted {};
    wanted.tm_year = year - 1900;
    wanted.tm_mon = month - 1;
    wanted.tm_mday = day;
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    wanted.tm_sec = second;
    wanted.tm_isdst = -1;
    struct tm work = wanted;
    const time_t time_tmp = mktime(&work);
    APP_LOG(LOG_LVL_NOTICE, "rtc_set:%d:time_tmp=%lu,check now\n", __LINE__,
            static_cast<unsigned long>(time_tmp));
    struct tm check {};
    localtime_r(&time_tmp, &check);
    // A year carried from the months may lie near the top of int.
    const long long check_year = check.tm_year + 1900LL;
    APP_LOG(LOG_LVL_NOTICE, "src:%d-%d-%d %d:%d:%d, but check %lld-%d-%d %d:%d:%d\n", year, month,
            day, hour, minute, second, check_year, check.tm_mon + 1, check.tm_mday, check.tm_hour,
            check.tm_min, check.tm_sec);
    // mktime moves a date that does not exist (30 February, minute 60) to one that does.
    if (check_year != year || check.tm_mon + 1 != month || check.tm_mday != day ||
        check.tm_hour != hour || check.tm_min != minute || check.tm_sec != second) {
        APP_LOG(LOG_LVL_ERR, "time not right;\n");
        return RTC_TIME_NOT_REAL;
    }
    // Checked after the round trip, so a date that does not exist is NOT_REAL even when it is also
    // too early.
    if (year < RTC_YEAR_MIN) {
        APP_LOG(LOG_LVL_ERR, "time before 2016,you want set is %d;\n", year);
        return RTC_TIME_TOO_EARLY;
    }
    *result = wanted;
    return RTC_TIME_OK;
}

namespace {

// Turns local fields into the MCU's count: parse, shift by the timezone gettimeofday reports,
// mktime, range check, convert, send. Any parse failure answers fail,Invalid_time.
int rtc_set(const char *commandp) {
    struct tm wanted {};
    if (rtc_parse_time(commandp, &wanted) != RTC_TIME_OK) {
        report_invalid_time();
        return -1;
    }
    struct timeval tv {};
    struct timezone tz {};
    gettimeofday(&tv, &tz);

    struct tm work = wanted;
    // tz_minuteswest counts minutes west of Greenwich; subtracting 60 times it from the seconds
    // lets mktime carry the shift: a value of -60 adds 3600 seconds.
    work.tm_sec -= 60 * tz.tz_minuteswest;
    const time_t utc = mktime(&work);
    APP_LOG(LOG_LVL_NOTICE, "utc time=%lu\n", static_cast<unsigned long>(utc));
    struct tm utc_tm {};
    gmtime_r(&utc, &utc_tm);
    APP_LOG(LOG_LVL_NOTICE, "utc time?:%d-%d-%d %d:%d:%d\n", utc_tm.tm_year + 1900,
            utc_tm.tm_mon + 1, utc_tm.tm_mday, utc_tm.tm_hour, utc_tm.tm_min, utc_tm.tm_sec);
    if (!mcu_clock_holds(utc)) {
        APP_LOG(LOG_LVL_ERR, "time out of the mcu clock range;\n");
        report_invalid_time();
        return -1;
    }
    const uint32_t mcu_time = utc2mcutime(utc);
    APP_LOG(LOG_LVL_NOTICE, "to local time=%lu\n", static_cast<unsigned long>(mcu_time));

    // The MCU takes the AP's byte order, which is little-endian on both targets.
    const int ret = sent_cmd(CMD_SET_RTC_ID, sizeof(mcu_time), &mcu_time, 1);
    if (ret < 0) {
        APP_LOG(LOG_LVL_ERR, "sent_cmd fail, ret=%d;\n", ret);
        FAC_BIT_RESULT("fail,unknown;\n");
        return ret;
    }
    // ret is the send's non-negative result, returned as it is.
    FAC_BIT_RESULT("ok;\n");
    return ret;
}

// Min, running sum and max of one quantity over the samples; the mean is the sum over the sample
// count at the end.
struct AngleStats {
    float min;
    float sum;
    float max;
};

// The first sample sets all three, so no starting extreme is needed.
void take_sample(AngleStats &stats, float value, bool first) {
    if (first) {
        stats = {value, value, value};
        return;
    }
    stats.sum += value;
    if (value < stats.min) {
        stats.min = value;
    }
    if (value > stats.max) {
        stats.max = value;
    }
}

// The board's tilt from the attitude quaternion (x, y, z, w): pitch and roll, then the angle
// between the board's normal and the vertical.
float board_tilt(const GyroOdo_st &sample) {
    const double q0 = sample.quat[0];
    const double q1 = sample.quat[1];
    const double q2 = sample.quat[2];
    const double q3 = sample.quat[3];
    // Pitch and roll from the quaternion with quat[3] as w; the tilt is acos(cos pitch times cos
    // roll), in radians: pitch 0 and roll 0.1 give 0.1.
    const float pitch = static_cast<float>(-asin(2 * q0 * q2 - 2 * q3 * q1));
    const float roll =
        static_cast<float>(atan2(2 * q1 * q2 + 2 * q3 * q0, 1 - 2 * q0 * q0 - 2 * q1 * q1));
    return static_cast<float>(
        acos(cos(static_cast<double>(pitch)) * cos(static_cast<double>(roll))));
}

} // namespace

// Exactly "AT+RTC=?%" queries; any other text goes to rtc_set, which refuses what does not parse.
int Do_RTC(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s:%s\n", __func__, commandp != nullptr ? commandp : "");
    if (commandp == nullptr) {
        report_invalid_time();
        return -1;
    }
    if (strcmp(commandp, CMD_RTC_QUERY) == 0) {
        return rtc_query(commandp);
    }
    return rtc_set(commandp);
}

// Runs on the report reader's thread for each report while registered; stores at most
// BOARD_ANGLE_SAMPLES samples and unregisters itself when the last arrives. A report of the wrong
// size is ignored.
void acc_cb_fun(const GyroOdo_st *gyro_odo, int len) {
    if (gyro_odo == nullptr || len != static_cast<int>(sizeof(GyroOdo_st))) {
        return;
    }
    // Relaxed is enough: while registered, only this callback writes the count; the release store
    // below publishes the sample.
    const int n = BoardAngleNum.load(std::memory_order_relaxed);
    // A late report after the count is full only unregisters again.
    if (n >= BOARD_ANGLE_SAMPLES) {
        set_acc_cb(nullptr);
        return;
    }
    s_stGyroOdoForFac[n] = *gyro_odo;
    BoardAngleNum.store(n + 1, std::memory_order_release);
    if (n + 1 == BOARD_ANGLE_SAMPLES) {
        set_acc_cb(nullptr);
    }
}

// The count is reset before the callback is registered, so this run's samples start at index 0.
// After BOARD_ANGLE_WAIT_MS with no sample it fails at once; otherwise it waits up to
// BOARD_ANGLE_RETRIES more steps of BOARD_ANGLE_RETRY_MS for the rest.
int Do_BoardAngle(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_ANGLE, true)) {
        return -1;
    }
    BoardAngleNum.store(0);
    // The gyro switch is enabled and stays enabled after the command.
    contrl_single_dev(SWITCH_GYRO, 1);
    set_acc_cb(acc_cb_fun);
    usleep(BOARD_ANGLE_WAIT_MS * 1000);
    APP_LOG(LOG_LVL_NOTICE, "%s:%d:Wait enough time,BoardAngleNum=%d\n", __func__, __LINE__,
            BoardAngleNum.load());
    if (BoardAngleNum.load() == 0) {
        FAC_BIT_RESULT("fail,no_data;\n");
        set_acc_cb(nullptr);
        return -1;
    }
    for (int i = 0; i < BOARD_ANGLE_RETRIES && BoardAngleNum.load() < BOARD_ANGLE_SAMPLES; ++i) {
        usleep(BOARD_ANGLE_RETRY_MS * 1000);
    }
    const int count = BoardAngleNum.load(std::memory_order_acquire);
    APP_LOG(LOG_LVL_NOTICE, "%s:%d:check BoardAngleNum=%d\n", __func__, __LINE__, count);
    if (count < BOARD_ANGLE_SAMPLES) {
        FAC_BIT_RESULT("fail,mcu_report_slow;\n");
        set_acc_cb(nullptr);
        return -1;
    }

    // a is the tilt; x, y and z are the raw accelerometer axes.
    AngleStats x{}, y{}, z{}, a{};
    for (int i = 0; i < BOARD_ANGLE_SAMPLES; ++i) {
        const GyroOdo_st &sample = s_stGyroOdoForFac[i];
        const bool first = i == 0;
        take_sample(x, sample.acc[0], first);
        take_sample(y, sample.acc[1], first);
        take_sample(z, sample.acc[2], first);
        take_sample(a, board_tilt(sample), first);
        if (first) {
            APP_LOG(LOG_LVL_NOTICE,
                    "init,x:%0.2f,%0.2f,%0.2f,y:%0.2f,%0.2f,%0.2f,z:%0.2f,%0.2f,%0.2f,a:%0.2f,"
                    "%0.2f,%0.2f;\n",
                    x.min, x.sum, x.max, y.min, y.sum, y.max, z.min, z.sum, z.max, a.min, a.sum,
                    a.max);
        }
    }
    // Every mean is over BOARD_ANGLE_SAMPLES, the number of samples summed.
    const float n = static_cast<float>(BOARD_ANGLE_SAMPLES);
    FAC_BIT_RESULT("ok,x:%0.2f,%0.2f,%0.2f,y:%0.2f,%0.2f,%0.2f,z:%0.2f,%0.2f,%0.2f,a:%0.2f,%0.2f,"
                   "%0.2f;\n",
                   x.min, x.sum / n, x.max, y.min, y.sum / n, y.max, z.min, z.sum / n, z.max, a.min,
                   a.sum / n, a.max);
    return 0;
}

// ---- Restore default and root password ----

namespace {

constexpr const char *CMD_SYSPWD = "AT+SYSPWD=";
// chpasswd reads "user:password" lines.
constexpr const char *ROOT_PASSWORD_LINE = "root:%s\n";
// Room for "root:", at most FAC_ARG_SIZE - 1 password characters, the line end and NUL:
// FAC_ARG_SIZE + 6 bytes.
constexpr int PASSWORD_LINE_SIZE = FAC_ARG_SIZE + 8;
// Within PIPE_BUF the line goes into the empty pipe in one write, which run_program_with_input
// relies on.
static_assert(PASSWORD_LINE_SIZE <= PIPE_BUF);

constexpr int MMC_PATH_SIZE = 32;
constexpr int MOUNT_LINE_SIZE = 128;

} // namespace

// Any byte below 0x20, or 0x7F, counts, so a newline cannot add a second user:password line to
// chpasswd's input; bytes from 0x80 up pass.
bool fac_password_has_control(const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

namespace {

// Runs argv (found in PATH, no shell) with input on its standard input; its status. input fits
// the pipe, so it is written before the child starts and nothing can block or raise SIGPIPE.
int run_program_with_input(char *const argv[], const char *input) {
    // Both ends are close-on-exec; the dup2 in the child gives it a standard input without that
    // flag.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        APP_LOG(LOG_LVL_ERR, "%s: pipe: %s\n", __func__, strerror(errno));
        return -1;
    }
    const size_t len = strlen(input);
    const bool written = write(fds[1], input, len) == static_cast<ssize_t>(len);
    // The write end is closed before the spawn, so the child reads end of file after the line and
    // holds no copy of the write end.
    close(fds[1]);
    if (!written) {
        close(fds[0]);
        APP_LOG(LOG_LVL_ERR, "%s: cannot pass the input of %s\n", __func__, argv[0]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    const int status = spawn_and_wait(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    return status;
}

// Sets root's password with chpasswd, inside root_dir when it is given.
int set_root_password(const char *password, const char *root_dir) {
    char line[PASSWORD_LINE_SIZE];
    snprintf(line, sizeof(line), ROOT_PASSWORD_LINE, password);
    char program[] = "chpasswd";
    char root_option[] = "-R";
    char dir[FAC_ARG_SIZE] = {};
    char *argv[] = {program, nullptr, nullptr, nullptr};
    if (root_dir != nullptr) {
        // Copied into a writable buffer because argv holds char *; a longer path is cut to
        // FAC_ARG_SIZE - 1 characters.
        snprintf(dir, sizeof(dir), "%s", root_dir);
        argv[1] = root_option;
        argv[2] = dir;
    }
    const int status = run_program_with_input(argv, line);
    // The line holding the password is wiped from the stack whatever the outcome.
    explicit_bzero(line, sizeof(line));
    return status;
}

// Unmounts a partition, or what is mounted on a directory.
void umount_partition(const char *partition) {
    char line[MOUNT_LINE_SIZE];
    // The result is ignored, so it can be called when nothing is mounted.
    snprintf(line, sizeof(line), "umount %s > /dev/null 2>&1", partition);
    run_shell(line);
}

// The partition number after part_name, or -1 (logged) when it is missing or not ours.
int find_partition(const char *handler, const char *part_name) {
    const int index = kv_find_env_partition_index(part_name);
    // Only indexes from MMC_PARTITION_MIN to MMC_PARTITION_MAX pass, so a -1 from the lookup fails
    // here too.
    if (index < MMC_PARTITION_MIN || index > MMC_PARTITION_MAX) {
        APP_LOG(LOG_LVL_ERR, "%s: find %s fail\n", handler, part_name);
        return -1;
    }
    return index;
}

// Sets the same root password twice: inside the recovery partition, mounted on a fresh directory,
// then on the running system. The recovery step goes first and its failure skips the second; each
// step answers its own fail code.
int set_passwords(const char *password) {
    const int index = find_partition("Do_SysPwd", RECOVERY_PARTITION_NAME);
    if (index < 0) {
        FAC_BIT_RESULT("fail: no_recy;\n");
        return -1;
    }
    char partition[MMC_PATH_SIZE];
    snprintf(partition, sizeof(partition), MMC_PARTITION_FORMAT, index);
    // A directory of this run's own: nobody else can have put anything under a fixed name.
    char mount_point[sizeof(RECOVERY_MOUNT_TEMPLATE)];
    // Copied because mkdtemp rewrites the template's last six characters in place.
    memcpy(mount_point, RECOVERY_MOUNT_TEMPLATE, sizeof(mount_point));
    if (mkdtemp(mount_point) == nullptr) {
        APP_LOG(LOG_LVL_ERR, "%s: mkdtemp: %s\n", __func__, strerror(errno));
        FAC_BIT_RESULT("fail,mountB;\n");
        return -1;
    }
    // A mount left over from an earlier run would hide the fresh one.
    umount_partition(partition);
    char line[MOUNT_LINE_SIZE];
    snprintf(line, sizeof(line), "mount -t ext4 %s %s > /dev/null 2>&1", partition, mount_point);
    if (run_shell(line) != 0) {
        rmdir(mount_point);
        FAC_BIT_RESULT("fail,mountR;\n");
        return -1;
    }
    const int recovery_status = set_root_password(password, mount_point);
    // Flushes the recovery's changed files before it is unmounted.
    sync();
    // Released on failure too: the recovery system is never left mounted.
    umount_partition(mount_point);
    rmdir(mount_point);
    if (recovery_status != 0) {
        FAC_BIT_RESULT("fail,mountR;\n");
        return -1;
    }
    if (set_root_password(password, nullptr) != 0) {
        FAC_BIT_RESULT("fail,set_a;\n");
        return -1;
    }
    sync();
    FAC_BIT_RESULT("ok;\n");
    return 0;
}

} // namespace

// Reads at most CMDLINE_SEARCH_MAX bytes of CMDLINE_FILE; a partial read (READ_FAILED) also gives
// -1.
int kv_find_env_partition_index(const char *part_name) {
    char text[CMDLINE_SEARCH_MAX + 1];
    int len = 0;
    if (read_file_head(CMDLINE_FILE, text, sizeof(text), &len) != READ_OK) {
        return -1;
    }
    return kv_partition_index_in(text, part_name);
}

// Finds part_name, skips to the next '@', expects "mmcblk0p" right after it and reads the decimal
// number there: "name@mmcblk0p7" gives 7. offset stays -1 when that literal does not match.
int kv_partition_index_in(const char *text, const char *part_name) {
    const char *found = strstr(text, part_name);
    if (found == nullptr) {
        APP_LOG(LOG_LVL_ERR, "kv_find_env_partition_index: can't find %s\n", part_name);
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "kv_find_env_partition_index: %s\n", found);
    int offset = -1;
    sscanf(found, "%*[^@]@mmcblk0p%n", &offset);
    // A number beyond int must not wrap into one of our partitions.
    const char *digits = offset < 0 ? found : found + offset;
    char *end = nullptr;
    errno = 0;
    const long long value = offset < 0 ? 0 : strtoll(digits, &end, 10);
    if (offset < 0 || end == digits || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        APP_LOG(LOG_LVL_ERR, "kv_find_env_partition_index: sscanf fail\n");
        return -1;
    }
    const int index = static_cast<int>(value);
    APP_LOG(LOG_LVL_NOTICE, "kv_find_env_partition_index: %s index is %d\n", part_name, index);
    return index;
}

// Writes one record, the magic plus a value of at most BOOTLOADER_FLAG_FIELD_SIZE bytes and zeros
// after, at BOOTLOADER_FLAG_BASE + flag_offset; then syncs, reads it back and compares. A mismatch
// retries up to BOOTLOADER_FLAG_WRITE_TRIES times; any I/O error stops at once. 0 after a matching
// read-back, -1 otherwise.
int kv_write_bootloader_flag(const char *partition, long flag_offset, const void *valuep,
                             int size) {
    // The value has one field of the record; more would overrun it.
    if (partition == nullptr || valuep == nullptr || size < 0 ||
        size > BOOTLOADER_FLAG_FIELD_SIZE) {
        APP_LOG(LOG_LVL_ERR, "%s: invalid flag\n", __func__);
        return -1;
    }
    bootloader_flag record = {};
    memcpy(record.magic, BOOTLOADER_FLAG_MAGIC, strlen(BOOTLOADER_FLAG_MAGIC));
    memcpy(record.value, valuep, static_cast<size_t>(size));

    const int fd = open(partition, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        APP_LOG(LOG_LVL_ERR, "open %s error\n", partition);
        return -1;
    }
    const off_t at = static_cast<off_t>(BOOTLOADER_FLAG_BASE + flag_offset);
    for (int attempt = 0; attempt < BOOTLOADER_FLAG_WRITE_TRIES; ++attempt) {
        if (pwrite(fd, &record, sizeof(record), at) != static_cast<ssize_t>(sizeof(record))) {
            APP_LOG(LOG_LVL_ERR, "write %s error\n", partition);
            close(fd);
            return -1;
        }
        sync();
        bootloader_flag back = {};
        if (pread(fd, &back, sizeof(back), at) != static_cast<ssize_t>(sizeof(back))) {
            APP_LOG(LOG_LVL_ERR, "read %s error\n", partition);
            close(fd);
            return -1;
        }
        // The compare covers the whole record, magic and zero padding included.
        if (memcmp(&back, &record, sizeof(record)) == 0) {
            close(fd);
            return 0;
        }
    }
    close(fd);
    return -1;
}

// Writes RESTORE_DEFAULT_FLAG_VALUE as a bootloader flag in the env partition, then deletes the
// black-box database and CSV. Both failures answer fail, but only a missing partition returns -1.
// The command text is not checked.
int Do_RestoreDefault(const char *commandp) {
    (void)commandp;
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    const int index = find_partition(__func__, ENV_PARTITION_NAME);
    if (index < 0) {
        FAC_BIT_RESULT("fail: no_env;\n");
        return -1;
    }
    char partition[MMC_PATH_SIZE];
    snprintf(partition, sizeof(partition), MMC_PARTITION_FORMAT, index);
    // The value goes with its terminating NUL.
    const int written =
        kv_write_bootloader_flag(partition, RESTORE_DEFAULT_FLAG_OFFSET, RESTORE_DEFAULT_FLAG_VALUE,
                                 static_cast<int>(strlen(RESTORE_DEFAULT_FLAG_VALUE) + 1));
    if (written != 0) {
        // The black box stays: the defaults will not be restored.
        FAC_BIT_RESULT("fail,unknown;\n");
        return 0;
    }
    // unlink results are ignored, so files already gone still answer ok.
    unlink(BLACKBOX_DB_FILE);
    unlink(BLACKBOX_CSV_FILE);
    FAC_BIT_RESULT("ok;\n");
    return 0;
}

// The password cannot hold '%', which ends the argument; it is wiped from this frame on every path
// after it is read.
int Do_SysPwd(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_SYSPWD, false)) {
        return -1;
    }
    char password[FAC_ARG_SIZE] = {};
    if (!fac_read_argument(commandp, CMD_SYSPWD, password)) {
        report_invalid_para(__func__);
        return -1;
    }
    if (fac_password_has_control(password)) {
        explicit_bzero(password, sizeof(password));
        APP_LOG(LOG_LVL_ERR, "%s: control character in the password\n", __func__);
        FAC_BIT_RESULT("fail,Invalid_para;\n");
        return -1;
    }
    const int ret = set_passwords(password);
    explicit_bzero(password, sizeof(password));
    return ret;
}
