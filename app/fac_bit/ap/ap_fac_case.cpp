#include "fac_bit/ap/ap_fac_case.h"

#include "common_api/ApiLog.h"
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
constexpr const char *CMD_SP = "AT+SP=";
constexpr const char *CMD_SP_ON = "AT+SP=1%";
constexpr const char *CMD_SP_OFF = "AT+SP=0%";

constexpr const char *REMOUNT_DEFAULT_RW = "mount -o remount,rw /mnt/default >/dev/null 2>&1";
constexpr const char *REMOUNT_DEFAULT_RO = "mount -o remount,ro /mnt/default >/dev/null 2>&1";
constexpr int SPEAKER_POLL_MS = 100;

bool has_prefix(const char *cmd, const char *prefix) {
    return strncmp(cmd, prefix, strlen(prefix)) == 0;
}

// Every handler refuses a command that is not its own with the same Result line.
bool own_command(const char *cmd, const char *expected, bool exact) {
    if (cmd != nullptr && (exact ? strcmp(cmd, expected) == 0 : has_prefix(cmd, expected))) {
        return true;
    }
    FAC_BIT_RESULT("fail,not_support;\n");
    return false;
}

// Our buffered output must reach the station before a child writes to the same stream.
void flush_before_child() {
    fflush(stdout);
    fflush(stderr);
}

// The status as a shell reports it ($?): the exit status, 128 + signal, -1 when nothing ran.
int shell_status(int wait_status) {
    if (wait_status == -1) {
        return -1;
    }
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

// Fixed command lines only: no outside text ever reaches a shell.
int run_shell(const char *line) {
    flush_before_child();
    return shell_status(system(line));
}

// Runs a program found in PATH with these arguments, without a shell; its status.
int run_program(char *const argv[]) {
    flush_before_child();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        APP_LOG(LOG_LVL_ERR, "%s: cannot start %s\n", __func__, argv[0]);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return shell_status(status);
}

// The text between the command's prefix and the first '%'; false when it is empty.
bool read_argument(const char *cmd, const char *prefix, char (&arg)[FAC_ARG_SIZE]) {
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

void report_invalid_para(const char *handler) {
    APP_LOG(LOG_LVL_ERR, "%s: sscanf fail\n", handler);
    FAC_BIT_RESULT("fail,Invalid_para;\n");
}

// A process id as the kernel gives them: decimal digits only, above 0.
bool parse_pid(const char *text, pid_t *pid) {
    if (*text == '\0') {
        return false;
    }
    long value = 0;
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

// The first size - 1 bytes of a file (or less), zero-terminated; -1 when it cannot be read.
int read_file_start(const char *path, char *text, int size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        APP_LOG(LOG_LVL_ERR, "%s: open %s: %s\n", __func__, path, strerror(errno));
        return -1;
    }
    int total = 0;
    while (total < size - 1) {
        ssize_t n = read(fd, text + total, static_cast<size_t>(size - 1 - total));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        total += static_cast<int>(n);
    }
    close(fd);
    text[total] = '\0';
    return total;
}

// Where the value of a key begins in a system file.
enum SysInfoValueStart_e {
    SYS_INFO_AFTER_LAST_UNDERSCORE, // the last '_' from the key's first character on
    SYS_INFO_AFTER_FIRST_COLON,     // the first ':' behind the key
};

// The value of key in text, from where start says up to the next line feed, spaces and tabs
// removed, at most size - 1 characters. Its length; 0 when there is none (key missing, no
// separator, no line feed behind it, or nothing left).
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
    const char *separator = start == SYS_INFO_AFTER_LAST_UNDERSCORE
                                ? strrchr(found, '_')
                                : strchr(found + strlen(key), ':');
    if (separator == nullptr) {
        return 0;
    }
    const char *begin = separator + 1;
    const char *end = strchr(begin, '\n');
    if (end == nullptr) {
        return 0;
    }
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

// Reads a key's value from a system file and reports it, or the failure payload.
int report_sys_info(const char *path, const char *key, SysInfoValueStart_e start,
                    const char *fail_payload) {
    char text[SYS_INFO_READ_MAX + 1];
    char value[SYS_INFO_VALUE_MAX];
    int len = 0;
    if (read_file_start(path, text, sizeof(text)) >= 0) {
        APP_LOG(LOG_LVL_NOTICE, "read str: %s\n", text);
        len = get_sys_info_value(text, key, start, value, sizeof(value));
    }
    if (len <= 0) {
        FAC_BIT_RESULT("%s\n", fail_payload);
        return -1;
    }
    FAC_BIT_RESULT("ok,%s;\n", value);
    return 0;
}

int report_remount(const char *line) {
    int status = run_shell(line);
    if (status == 0) {
        FAC_BIT_RESULT("ok;\n");
        return 0;
    }
    FAC_BIT_RESULT("fail,ret=%d;\n", status);
    return -1;
}

int listing(const char *handler, const char *cmd, const char *own, const char *line) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", handler);
    if (!own_command(cmd, own, false)) {
        return -1;
    }
    return run_shell(line);
}

} // namespace

int Do_Ps(const char *commandp) {
    return listing(__func__, commandp, CMD_PS, "ps -ef");
}

int Do_Top(const char *commandp) {
    return listing(__func__, commandp, CMD_TOP, "top");
}

int Do_Df(const char *commandp) {
    return listing(__func__, commandp, CMD_DF, "df -h");
}

int Do_Free(const char *commandp) {
    return listing(__func__, commandp, CMD_FREE, "free -h");
}

int Do_List(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!own_command(commandp, CMD_LIST, false)) {
        return -1;
    }
    char path[FAC_ARG_SIZE];
    if (!read_argument(commandp, CMD_LIST, path)) {
        report_invalid_para(__func__);
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "Call CMD: ls %s\n", path);
    // The argument is one path whatever it holds: no shell, and "--" so it is never an option.
    char ls[] = "ls";
    char end_of_options[] = "--";
    char *const argv[] = {ls, end_of_options, path, nullptr};
    run_program(argv);
    return 0;
}

int Do_Kill6(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!own_command(commandp, CMD_KILL6, false)) {
        return -1;
    }
    char arg[FAC_ARG_SIZE];
    pid_t pid = 0;
    if (!read_argument(commandp, CMD_KILL6, arg)) {
        report_invalid_para(__func__);
        return -1;
    }
    if (!parse_pid(arg, &pid)) {
        APP_LOG(LOG_LVL_ERR, "%s: not a process id: %s\n", __func__, arg);
        FAC_BIT_RESULT("fail,Invalid_para;\n");
        return -1;
    }
    run_shell("ulimit -c unlimited > /dev/null 2>&1");
    char pattern[FAC_ARG_SIZE * 2];
    snprintf(pattern, sizeof(pattern), "echo '%s' > %s", CORE_PATTERN, CORE_PATTERN_FILE);
    run_shell(pattern);
    APP_LOG(LOG_LVL_NOTICE, "Call CMD: kill -6 %d\n", static_cast<int>(pid));
    if (kill(pid, SIGABRT) != 0) {
        // Not reported to the station: the process may simply have ended.
        APP_LOG(LOG_LVL_ERR, "%s: kill %d: %s\n", __func__, static_cast<int>(pid), strerror(errno));
    }
    return 0;
}

int Do_WriteDefault(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!own_command(commandp, CMD_WRITEDFT, true)) {
        return -1;
    }
    return report_remount(REMOUNT_DEFAULT_RW);
}

int Do_WriteOver(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!own_command(commandp, CMD_WRITEOVER, true)) {
        return -1;
    }
    // What was written while the partition was writable must be on it before it turns
    // read-only.
    sync();
    return report_remount(REMOUNT_DEFAULT_RO);
}

int Do_OS_Version(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!own_command(commandp, CMD_OSVER, true)) {
        return -1;
    }
    return report_sys_info(OS_RELEASE_FILE, OS_VERSION_KEY, SYS_INFO_AFTER_LAST_UNDERSCORE,
                           "fail,NO_OS_VERSION;");
}

int Do_ApChipID(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!own_command(commandp, CMD_APID, true)) {
        return -1;
    }
    return report_sys_info(CPUINFO_FILE, CHIP_ID_KEY, SYS_INFO_AFTER_FIRST_COLON,
                           "fail,NO_CHIPID;");
}

int Do_SWD(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!own_command(commandp, CMD_SWD, true)) {
        return -1;
    }
    return Do_Swd(nullptr);
}

int Do_Speaker(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!own_command(commandp, CMD_SP, false)) {
        return -1;
    }
    if (strcmp(commandp, CMD_SP_OFF) == 0) {
        FAC_BIT_RESULT("ok;\n");
        return 0;
    }
    if (strcmp(commandp, CMD_SP_ON) != 0) {
        FAC_BIT_RESULT("fail,not_support;\n");
        return -1;
    }
    int ret =
        play_wav_file(SPEAKER_TONE_FILE, SPEAKER_TONE_VOLUME, SPEAKER_PLAY_BACKGROUND_PROCESS);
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
