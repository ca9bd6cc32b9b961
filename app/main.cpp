// mcu_probe: options, start-up, dispatch of the one job of a run, and the one exit sequence.

#include "common_api/ApiKey.h"
#include "common_api/ApiLog.h"
#include "common_api/ApiMsg.h"
#include "common_api/ApiProcess.h"
#include "common_api/ApiProgress.h"
#include "common_api/ApiPthread.h"
#include "common_api/ApiSwitch.h"
#include "swd/DoSwd.h"
#include "thread/ThreadAudio.h"
#include "thread/ThreadRead.h"
#include "thread/ThreadSysMode.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "fac_bit/common/fac_bit_common.h"
#include "fac_bit/fac_bit_main.h"
#include "thread/ThreadStatus.h"
#include "thread/ThreadMove.h"
#include "thread/ThreadLed.h"
#include "thread/ThreadRandom.h"
#include "common_mcu.h"
#include "data_parse.h"
#include "fw.h"
#include "uart_api.h"

#include <atomic>
#include <bit>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

constexpr int VERSION_MAJOR = 3;
constexpr int VERSION_MINOR = 0;
constexpr int VERSION_BUILD = 1;

constexpr const char *OPTION_STRING = "p:v:d:t:u:f:s:b:e:m:w:X:lhgzcxr";

constexpr const char *MAIN_LOG_PATH = "/mnt/data/korvanel/kvlog/mcu_probe.log";
// Both logs hold one stamped record per line whatever a message carries.
constexpr long MAIN_LOG_STYLES = 0x8c | LOG_STYLE_RECORD;
constexpr long MAIN_LOG_ROTATE_SIZE = 10485760;
constexpr const char *COMMAND_LOG_PATH = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";
constexpr long COMMAND_LOG_STYLES = 0x84 | LOG_STYLE_RECORD;
constexpr int COMMAND_LOG_LEVEL = 1;
constexpr long COMMAND_LOG_ROTATE_SIZE = 102400;
constexpr long LOG_ROTATE_FILES = 9;
// Level of the main log that a -t run opens when no console level was chosen.
constexpr int FAC_BIT_MAIN_LOG_LEVEL = LOG_LVL_INFO;

constexpr size_t ARG_BUFFER_SIZE = 128;
constexpr size_t TEST_CASE_MAX = 63;
constexpr const char *SYSPWD_PREFIX = "AT+SYSPWD=";
constexpr size_t SYSPWD_PREFIX_LEN = 10;
constexpr const char *SYSPWD_SHOWN = "AT+SYSPWD=*";

constexpr int PLAY_VOLUME = 80;
constexpr int DISPLAY_KEY_WAIT_MS = 10000;
constexpr int PERCENT_MAX = 100;
// How long the exit sequence waits for a cancelled main thread before it ends the process.
constexpr int MAIN_STOP_WAIT_MS = 2000;
// The reader sees the end flag within its ~20 ms wait for a package; it ends its pass and logs
// its statistics instead of being cut off in it. Bounded, as a stuck reader is cancelled.
constexpr int READER_STOP_WAIT_MS = 500;
// After a signal the main thread sees the end flag in its job's poll and tears the job down
// itself (a BIT sequence asks for the shutdown mode) before it is cancelled; bounded, as a job
// blocked elsewhere is cancelled.
constexpr int MAIN_REACH_EXIT_WAIT_MS = 500;
// The command that programs the MCU over SWD from the factory table.
constexpr const char *SWD_COMMAND = "AT+SWD%";
constexpr const char *BUSY_RESULT = "fail,busy;";
// The answer of a -t run ended by a signal or a later run before its command answered.
constexpr const char *STOPPED_RESULT = "fail,stopped;";

// Which threads, and so which job, a run needs; bits from the lowest.
struct PthreadRequire_st {
    uint32_t bThreadDisplay : 1;
    uint32_t bThreadRead : 1;
    uint32_t bThreadMove : 1;
    uint32_t bThreadStatus : 1;
    uint32_t bThreadFacBit : 1;
    uint32_t bThreadLed : 1;
    uint32_t bThreadSysMode : 1;
    uint32_t bThreadLDS : 1;
    uint32_t bThreadUpgrade : 1;
    uint32_t bThreadSwd : 1;
    uint32_t bThreadPlayAudio : 1;
    uint32_t bThreadRandom : 1;
    uint32_t bReserved : 20;
};

union PthreadRequire_un {
    PthreadRequire_st st;
    uint32_t u32Mask;
};
static_assert(sizeof(PthreadRequire_un) == 4);
static_assert(std::bit_cast<uint32_t>(PthreadRequire_st{.bThreadRead = 1}) == 0x002);
static_assert(std::bit_cast<uint32_t>(PthreadRequire_st{.bThreadLDS = 1}) == 0x080);
static_assert(std::bit_cast<uint32_t>(PthreadRequire_st{.bThreadRandom = 1}) == 0x800);
constexpr uint32_t REQUIRE_READ_ONLY = std::bit_cast<uint32_t>(PthreadRequire_st{.bThreadRead = 1});

// Print-mask words for -d.
constexpr uint32_t PRT_ALL = 0xFFFFFFFFu;
constexpr uint32_t PRT_FREQ_WHEEL_CUR = 0x1;
constexpr uint32_t PRT_FREQ_ODO = 0x2;
constexpr uint32_t PRT_FREQ_WALL = 0x4;
constexpr uint32_t PRT_FREQ_ULTRA = 0x8;
constexpr uint32_t PRT_FREQ_MCU_TS = 0x10;
constexpr uint32_t PRT_FREQ_DOCK_VOL = 0x40;
constexpr uint32_t PRT_ALL_BUT_FREQ = 0xFFFFFF00u;

PthreadRequire_un s_Require{};
char test_case_args[ARG_BUFFER_SIZE];
char play_audio_str[ARG_BUFFER_SIZE];
char swd_file[ARG_BUFFER_SIZE];
char fw_name[ARG_BUFFER_SIZE];
int force = 0;
int set_sysmode_ = -1;
int set_sysmode_reason_ = -1;
// Zero until -d: every -d letter selects at least one report.
PrtDevTypeMsk_un uPrtMsk_tmp_{};
int s_lds_spd = 0;

// Zero while no thread of that role is known.
std::atomic<pthread_t> s_main_pid{0};
std::atomic<pthread_t> s_exit_pid{0};
// Set by the main thread on its way out after the exit sequence cancelled it.
std::atomic<int> s_main_stopped{0};
// Set by the main thread once it has reached the exit sequence that another thread runs.
std::atomic<int> s_main_at_exit{0};
// The status the exit sequence ends the run with: 0, or EXIT_JOB_FAILED once a job failed in
// a way its output alone does not tell a script (a failed upgrade, mode change, SWD run or
// sound).
constexpr int EXIT_JOB_FAILED = 1;
std::atomic<int> s_exit_status{0};
// Set by the first ending signal: from then on a signal ends the process at once.
std::atomic<int> s_exit_requested{0};
// The thread that runs the exit sequence after a signal is made ready at start-up and woken
// from the handler, because a handler may not create threads safely. A forked child does not
// have it; there the handler creates one.
sem_t s_exit_sem;
std::atomic<int> s_exit_waiter_ready{0};
// A run that programs the MCU lets no signal cut the programming short: an ending signal only
// takes effect when the programming is over, and the run then ends anyway.
std::atomic<int> s_programming_run{0};
// Until the options say whether the run programs, an ending signal is only kept: a programming
// run ignores it, any other run acts on it once it knows.
constexpr int RUN_KIND_UNKNOWN = 0;
constexpr int RUN_KIND_KNOWN = 1;
std::atomic<int> s_run_kind{RUN_KIND_UNKNOWN};
std::atomic<int> s_pending_signal{0};

[[noreturn]] void exit_print(void);

PrtDevTypeMsk_un print_mask(uint32_t low, uint32_t high) {
    PrtDevTypeMsk_un mask{};
    mask.FullMask = (static_cast<uint64_t>(high) << 32) | low;
    return mask;
}

// The library's trace lines follow the program's lines into the main log while it is open.
void trace_to_main_log(int level, const char *line) {
    LOG *log = g_LogMcuProbe.load();
    if (log != nullptr) {
        WriteLog(log, __FILE__, __LINE__, level, "%s", line);
    } else if (level <= uart_api_print_level.load()) {
        fputs(line, stderr);
    }
}

LOG *create_log(const char *path, long styles, int level, long rotate_size) {
    LOG *log = CreateLogHandle();
    if (log == nullptr) {
        return nullptr;
    }
    SetLogOutput(log, LOG_OUTPUT_FILE, path);
    SetLogStyles(log, styles, nullptr);
    SetLogLevel(log, level);
    SetLogRotateMode(log, LOG_ROTATEMODE_SIZE);
    SetLogRotateSize(log, rotate_size);
    SetLogRotateFileCount(log, LOG_ROTATE_FILES);
    return log;
}

bool open_main_log(int level) {
    LOG *log = create_log(MAIN_LOG_PATH, MAIN_LOG_STYLES, level, MAIN_LOG_ROTATE_SIZE);
    if (log == nullptr) {
        printf("create log handle fail\n");
        return false;
    }
    g_LogMcuProbe.store(log);
    uart_api_set_trace(trace_to_main_log);
    return true;
}

bool open_command_log(void) {
    LOG *log = create_log(COMMAND_LOG_PATH, COMMAND_LOG_STYLES, COMMAND_LOG_LEVEL,
                          COMMAND_LOG_ROTATE_SIZE);
    if (log == nullptr) {
        printf("create log handle fail\n");
        return false;
    }
    g_LogCommand.store(log);
    return true;
}

void set_level(int level) {
    LOG *log = g_LogMcuProbe.load();
    if (log != nullptr) {
        SetLogLevel(log, level);
    } else {
        uart_api_print_level.store(level);
    }
}

int current_level(void) {
    LOG *log = g_LogMcuProbe.load();
    return log != nullptr ? GetLogLevel(log) : uart_api_print_level.load();
}

// A Result line: into the command log when it is open, the payload on standard output.
void report_result(const char *payload) {
    WriteResult(__FILE__, __LINE__, payload);
}

[[noreturn]] void usage(const char *prog) {
    set_level(LOG_LVL_NOTICE);
    APP_LOG(LOG_LVL_NOTICE, "%s VERSION:%d.%d.%d\n", prog, VERSION_MAJOR, VERSION_MINOR,
            VERSION_BUILD);
    static const char *const lines[] = {
        "Usage:\n",
        "Options:\n",
        " -v <v1> <v2> <v3>     linespeed,angular velocity,linespeed when a turn\n",
        " -f <speed>            set fan speed 0~100\n",
        " -b <speed>            set brush speed 0~100\n",
        " -s <speed>            set sweep speed 0~100\n",
        " -e <wav_file>         play sound\n",
        " -g                    get mcu status\n",
        " -m <nisfb>            set mcu into the mode\n",
        "     n                    set mcu into nomal mode (default)\n",
        "     i                    set mcu into idle mode\n",
        "     s                    set mcu into shutdown mode\n",
        "     t                    set mcu into idle and wait wakeup event\n",
        " -p <adinweclg>        print mcu debug log\n",
        "     a                    print info and above log\n",
        "     d                    print debug and above log\n",
        "     i                    print info and above log\n",
        "     n                    print notice and above log\n",
        "     w                    print Warning and above log\n",
        "     e                    print erro and above log\n",
        "     c                    print crit and above log\n",
        "     l                    print alert and above log\n",
        "     g                    print emerg log\n",
        " -u <mcu_firmware>     upgrade_mcu fw\n",
        " -l                    test led command\n",
        " -t <abcd...z>         test case for debug\n",
        "     AT command           facotory or bit command\n",
        " -d <abcd...z>         debug the report result from mcu\n",
        "     a                    print all mcu status\n",
        "     d                    print dock vol if mcu report\n",
        "     s                    print all switch status(bumper,drop,dock,bat_info,key,dustin)\n",
        "     c                    print wheel current\n",
        "     l                    print acc_gyro_quat_odo_time\n",
        "     w                    print wall\n",
        "     u                    print ultra\n",
        "     t                    print mcu ts offset\n",
        " -w <lds_spd>         set lds spd(200~400)\n",
        " -r                   test random\n",
    };
    for (const char *line : lines) {
        APP_LOG(LOG_LVL_NOTICE, "%s", line);
    }
    exit(1);
}

// A value the option does not take: one line saying which option and what it takes, then the
// usage.
[[noreturn]] void refuse_value(const char *prog, char opt, const char *value,
                               const char *accepted) {
    fprintf(stderr, "%s: -%c %s: %s\n", prog, opt, value, accepted);
    fflush(stderr);
    usage(prog);
}

bool starts_with_digit(const char *text) {
    return text != nullptr && isdigit(static_cast<unsigned char>(text[0]));
}

// -f, -b, -s: a percentage.
bool parse_percent(const char *text, int *out) {
    if (!starts_with_digit(text)) {
        return false;
    }
    int value = atoi(text);
    if (value < 0 || value > PERCENT_MAX) {
        return false;
    }
    *out = value;
    return true;
}

bool parse_print_level(char letter) {
    static const struct {
        char letter;
        int level;
    } levels[] = {{'a', 6}, {'c', 2}, {'d', 7}, {'e', 3}, {'g', 0},
                  {'i', 6}, {'l', 1}, {'n', 5}, {'w', 4}};
    for (const auto &entry : levels) {
        if (entry.letter == letter) {
            uart_api_print_level.store(entry.level);
            return true;
        }
    }
    return false;
}

bool parse_print_mask(char letter) {
    static const struct {
        char letter;
        uint32_t low;
        uint32_t high;
    } masks[] = {
        {'a', PRT_ALL, PRT_ALL},     {'c', PRT_FREQ_WHEEL_CUR, 0},     {'l', PRT_FREQ_ODO, 0},
        {'w', PRT_FREQ_WALL, 0},     {'u', PRT_FREQ_ULTRA, 0},         {'t', PRT_FREQ_MCU_TS, 0},
        {'d', PRT_FREQ_DOCK_VOL, 0}, {'s', PRT_ALL_BUT_FREQ, PRT_ALL},
    };
    for (const auto &entry : masks) {
        if (entry.letter == letter) {
            uPrtMsk_tmp_ = print_mask(entry.low, entry.high);
            set_print_dev_switch(uPrtMsk_tmp_);
            return true;
        }
    }
    return false;
}

bool parse_sysmode(const char *letters) {
    if (letters[0] == '\0') {
        return false;
    }
    for (const char *c = letters; *c != '\0'; ++c) {
        switch (*c) {
        case 'i':
            set_sysmode_ = SYS_MODE_IDLE;
            set_sysmode_reason_ = REASON_SINGLE_TEST;
            break;
        case 'n':
            set_sysmode_ = SYS_MODE_NORMAL;
            set_sysmode_reason_ = REASON_SINGLE_TEST;
            break;
        case 's':
            set_sysmode_ = SYS_MODE_SHUTDOWN;
            set_sysmode_reason_ = REASON_SINGLE_TEST;
            break;
        case 't':
            set_sysmode_ = SYS_MODE_IDLE;
            set_sysmode_reason_ = REASON_TEST_IDLE;
            break;
        default:
            return false;
        }
    }
    return true;
}

// -t: the Command line, the checks of the command and its classification. -1 when the command
// log cannot be created; a refused command ends the run here.
int take_test_case(char *arg) {
    if (g_LogCommand.load() == nullptr && !open_command_log()) {
        return -1;
    }
    LOG *command_log = g_LogCommand.load();
    // A password never reaches a file or the console, however the command was typed.
    const char *password_word = find_password_word(arg);
    const bool has_password = password_word != nullptr;
    const size_t shown_len =
        has_password ? static_cast<size_t>(password_word - arg) + PASSWORD_WORD_LEN : 0;
    char shown_buffer[ARG_BUFFER_SIZE];
    snprintf(shown_buffer, sizeof(shown_buffer), "%.*s*", static_cast<int>(shown_len), arg);
    const bool exact_form = strncmp(arg, SYSPWD_PREFIX, SYSPWD_PREFIX_LEN) == 0;
    const char *shown = exact_form ? SYSPWD_SHOWN : has_password ? shown_buffer : arg;
    if (exact_form) {
        WriteLog(command_log, __FILE__, __LINE__, 0, "Command |\t%s*%%\n", SYSPWD_PREFIX);
    } else {
        WriteLog(command_log, __FILE__, __LINE__, 0, "Command |\t%s\n", shown);
    }
    if (strncmp(arg, "AT", 2) != 0) {
        report_result("fail,not_support");
        exit_print();
    }
    if (strncmp(arg, "AT+", 3) == 0) {
        g_eSysMode_AP.store(SYS_MODE_FACTORY);
    } else if (strncmp(arg, "AT#", 3) == 0) {
        g_eSysMode_AP.store(SYS_MODE_AUTO_BIT);
    } else {
        report_result("fail,not_support");
        exit_print();
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:set g_eSysMode_AP=0x%d\n", __func__,
            static_cast<int>(g_eSysMode_AP.load()));
    size_t size = strlen(arg);
    APP_LOG(LOG_LVL_NOTICE, "found factory case:size=%d,args=%s\n", static_cast<int>(size), shown);
    const size_t copied = size > TEST_CASE_MAX ? 0 : size + 1;
    memcpy(test_case_args, arg, copied);
    if (has_password) {
        // The argument is what the process list shows as our command line.
        const size_t kept = exact_form ? SYSPWD_PREFIX_LEN : shown_len;
        memset(arg + kept, '*', size - kept);
    }
    if (size > TEST_CASE_MAX) {
        report_result("fail,OVERSIZE;");
        exit_print();
    }
    s_Require.st.bThreadFacBit = 1;
    if (CheckFACCommandType(test_case_args) != FAC_BIT_COMMAND_WITHOUT_MCU) {
        s_Require.st.bThreadRead = 1;
    }
    return 0;
}

// Parses the command line into the run's state. 0 to go on, -1 for the status 255 failures;
// the usage and the refused -t commands end the process here.
int parse_options(int argc, char *argv[]) {
    int opt;
    while ((opt = getopt(argc, argv, OPTION_STRING)) != -1) {
        switch (opt) {
        case 'p':
            if (!parse_print_level(optarg[0])) {
                APP_LOG(LOG_LVL_ERR, "not support options -p %c\n", optarg[0]);
                refuse_value(argv[0], 'p', optarg, "takes one of the letters a d i n w e c l g");
            }
            break;
        case 'd':
            if (!parse_print_mask(optarg[0])) {
                APP_LOG(LOG_LVL_ERR, "not support options -d %c\n", optarg[0]);
                refuse_value(argv[0], 'd', optarg, "takes one of the letters a d s c l w u t");
            }
            break;
        case 't':
            if (take_test_case(optarg) < 0) {
                return -1;
            }
            break;
        case 'u':
            if (strlen(optarg) >= ARG_BUFFER_SIZE) {
                APP_LOG(LOG_LVL_ERR, "error: mcu firmware path so long\n");
                return -1;
            }
            strcpy(fw_name, optarg);
            s_Require.st.bThreadUpgrade = 1;
            s_Require.st.bThreadRead = 1;
            uart_api_print_level.store(LOG_LVL_NOTICE);
            break;
        case 'z':
            force = 1;
            g_SwdFlashAnyImage = 1;
            break;
        case 'f':
        case 'b':
        case 's': {
            int value = 0;
            if (!parse_percent(optarg, &value)) {
                refuse_value(argv[0], static_cast<char>(opt), optarg,
                             "takes a speed from 0 to 100 (percent)");
            }
            (opt == 'f' ? fan_speed : opt == 'b' ? brush_speed : sweep_speed) = value;
            s_Require.st.bThreadMove = 1;
            s_Require.st.bThreadRead = 1;
            break;
        }
        case 'v':
            // The option's own argument and the two words after it.
            if (optind + 1 >= argc || !starts_with_digit(optarg) ||
                !starts_with_digit(argv[optind]) || !starts_with_digit(argv[optind + 1])) {
                refuse_value(argv[0], 'v', optarg,
                             "takes three numbers: line speed, angular velocity, line speed "
                             "while turning");
            }
            temp_v = strtof(optarg, nullptr);
            temp_w = strtof(argv[optind], nullptr);
            temp_v_when_w = strtof(argv[optind + 1], nullptr);
            optind += 2;
            s_Require.st.bThreadMove = 1;
            s_Require.st.bThreadRead = 1;
            break;
        case 'e':
            if (strlen(optarg) >= ARG_BUFFER_SIZE) {
                printf("error: wav file path so long\n");
                return -1;
            }
            strcpy(play_audio_str, optarg);
            s_Require.st.bThreadPlayAudio = 1;
            break;
        case 'g':
            s_Require.st.bThreadStatus = 1;
            s_Require.st.bThreadRead = 1;
            break;
        case 'l':
            s_Require.st.bThreadLed = 1;
            s_Require.st.bThreadRead = 1;
            break;
        case 'r':
            s_Require.st.bThreadRandom = 1;
            s_Require.st.bThreadRead = 1;
            break;
        case 'm':
            if (!parse_sysmode(optarg)) {
                refuse_value(argv[0], 'm', optarg, "takes the letters n, i, s or t");
            }
            s_Require.st.bThreadSysMode = 1;
            s_Require.st.bThreadRead = 1;
            break;
        case 'w':
            if (!starts_with_digit(optarg) || atoi(optarg) < 0) {
                refuse_value(argv[0], 'w', optarg, "takes a motor speed in rpm (200~400)");
            }
            s_lds_spd = atoi(optarg);
            s_Require.st.bThreadLDS = 1;
            break;
        case 'X':
            if (strlen(optarg) >= ARG_BUFFER_SIZE) {
                printf("error: mcu firmware path so long\n");
                return -1;
            }
            if (optarg[0] == '\0') {
                printf("error: need with mcu firmware path\n");
                return -1;
            }
            strcpy(swd_file, optarg);
            s_Require.st.bThreadSwd = 1;
            break;
        case 'x':
            s_Require.st.bThreadSwd = 1;
            break;
        case 'c':
            if (g_LogMcuProbe.load() == nullptr && !open_main_log(uart_api_print_level.load())) {
                return -1;
            }
            break;
        case 'h':
            usage(argv[0]);
        default:
            // getopt has reported the unknown option or the missing argument itself.
            break;
        }
    }
    return 0;
}

// After parsing: which log takes which level.
int setup_logs(void) {
    LOG *main_log = g_LogMcuProbe.load();
    if (main_log != nullptr) {
        SetLogLevel(main_log, uart_api_print_level.load());
    }
    if (g_LogCommand.load() != nullptr) {
        // A factory run keeps its trace in the file unless a console level was chosen.
        if (uart_api_print_level.load() == 0 && main_log == nullptr &&
            !open_main_log(FAC_BIT_MAIN_LOG_LEVEL)) {
            return -1;
        }
    } else if (main_log != nullptr) {
        uart_api_print_level.store(0);
    }
    return 0;
}

void log_thread_start_failure(const PidItem_st &item, int result) {
    APP_LOG(LOG_LVL_ERR, "ERROR:can't create %s thread: %s\n", item.name, errno2str(result));
}

// Starts a console thread and waits until it has ended.
void run_console(PidItem_st *item) {
    int ret = kv_pthread_create(item);
    if (ret != 0) {
        log_thread_start_failure(*item, ret);
        return;
    }
    kv_pthread_join(item);
}

// Opens and checks the MCU link, runs the upgrade or starts the report reader. Returns only
// when the job may go on.
void start_mcu_link(void) {
    if (init_uart() < 0) {
        report_result("fail:INIT_UART");
        exit_print();
    }
    if (s_Require.st.bThreadUpgrade) {
        set_upgrade_progress(progress_update);
        int ret = upgrade_mcu(fw_name, force);
        progress_end();
        if (ret < 0) {
            APP_LOG(LOG_LVL_ERR, "upgrade mcu error:%d:%s\n", ret, errno2str(ret));
            s_exit_status.store(EXIT_JOB_FAILED);
        } else {
            APP_LOG(LOG_LVL_NOTICE, "upgrade mcu ok\n");
        }
        exit_print();
    }

    FwInfo_st fw{};
    int ret = check_version(&fw);
    g_stFwInfo.store(fw);
    const FirmwareVer_st &ver = fw.stFirmwareVer;
    if (ret == ERR_VERSION_COMPATIBLE) {
        APP_LOG(LOG_LVL_ERR,
                "WARNNING: mcu version is not equal the uart tran version,\nuse compatible "
                "mode!!!\n");
        APP_LOG(LOG_LVL_ERR, "\tmcu version=%d,%d,%d\n\n", ver.FirmwareVerMajor,
                ver.FirmwareVerMinor, ver.FirmwareVerBuild);
    } else if (ret == ERR_CANT_GET) {
        report_result("fail:NO_VERSION");
        exit_print();
    } else if (ret == ERR_MCU_IN_UPGREADE_MODE) {
        APP_LOG(LOG_LVL_ERR, "ERROR:mcu is upgrade mode now.\n");
        report_result("fail:MCU_MODE");
        APP_LOG(LOG_LVL_ERR, "\tPlease use -u Options to update mcu\n");
        exit_print();
    } else if (ret < 0) {
        APP_LOG(LOG_LVL_ERR, "ERROR:version imcompatible:mcu version=%d,%d,%d\n\n",
                ver.FirmwareVerMajor, ver.FirmwareVerMinor, ver.FirmwareVerBuild);
        report_result("fail:IMCOMPATIBLE_VERSION");
        APP_LOG(LOG_LVL_ERR, "\tPlease use -u Options to update mcu\n");
        exit_print();
    }

    if (mcu_link_revision() == MCU_LINK_REV_PLAIN) {
        APP_LOG(LOG_LVL_WARN,
                "WARNING: MCU speaks link revision %d (no sessions, no reply tags): a lost "
                "package may cost an answer or run a command twice\n",
                MCU_LINK_REV_PLAIN);
    } else {
        APP_LOG(LOG_LVL_INFO, "MCU link revision %d\n", mcu_link_revision());
    }

    int mode = check_mcu_mode();
    if (mode < 0) {
        APP_LOG(LOG_LVL_ERR, "cant get mcu mode:%s\n", errno2str(mode));
        if (s_Require.st.bThreadFacBit) {
            // A station reads one payload line for its command, whatever ended the run.
            report_result("fail:NO_MCU_MODE");
        }
        exit_print();
    }
    g_eSysMode_MCU.store(static_cast<SysMode_e>(mode));
    if (mode != SYS_MODE_NORMAL) {
        APP_LOG(LOG_LVL_NOTICE, "NOTICE: MCU_MODE: 0x%x,AP_MODE: 0x%x\n", mode,
                static_cast<int>(g_eSysMode_AP.load()));
    }

    ret = kv_pthread_create(&stPidItem_Read);
    if (ret != 0) {
        APP_LOG(LOG_LVL_ERR, "ERROR:can't create read thread: %s\n", errno2str(ret));
        report_result("fail:THREAD");
        exit_print();
    }
}

// Mirrors the MCU's reports (the reader prints them) until "q", the end of input or the end of
// the run.
void display_job(void) {
    enable_switch_all();
    while (g_exit_process.load() == 0) {
        char key = GetPressedKey(DISPLAY_KEY_WAIT_MS);
        if (key == 'q' || key == 'Q') {
            break;
        }
        if (key == static_cast<char>(EOF) && feof(stdin)) {
            // No keyboard any more, as for the consoles: a script whose command line lost an
            // argument must not wait here for ever.
            break;
        }
    }
}

[[noreturn]] void dispatch(void) {
    const PthreadRequire_st &req = s_Require.st;
    if (req.bThreadFacBit) {
        DoFacBitCase(test_case_args);
        exit_print();
    }
    if (req.bThreadLed) {
        run_console(&stPidItem_Led);
        exit_print();
    }
    if (req.bThreadSysMode) {
        int ret = set_sysmode(static_cast<SysMode_e>(set_sysmode_),
                              static_cast<SysModeReason_e>(set_sysmode_reason_), 1);
        if (ret != 0) {
            APP_LOG(LOG_LVL_ERR, "ERROR:can't create sysmode thread: %s\n", errno2str(ret));
            // A mode change cut short by the run's ending (a signal during shutdown) did not fail.
            if (g_exit_process.load() == 0) {
                s_exit_status.store(EXIT_JOB_FAILED);
            }
            exit_print();
        }
    }
    if (req.bThreadMove) {
        run_console(&stPidItem_Move);
    } else if (req.bThreadRandom) {
        run_console(&stPidItem_Random);
    } else if (req.bThreadStatus) {
        run_console(&stPidItem_Status);
    } else if (req.bThreadDisplay) {
        display_job();
    }
    exit_print();
}

// The one way a run ends: stop every thread, close the link, close the logs, then exit with
// s_exit_status.
[[noreturn]] void exit_print(void) {
    pthread_t self = pthread_self();
    pthread_t none = 0;
    if (!s_exit_pid.compare_exchange_strong(none, self)) {
        // Another thread runs the exit sequence and cancels this one.
        if (pthread_equal(self, s_main_pid.load())) {
            s_main_at_exit.store(1);
        }
        for (;;) {
            pause();
        }
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:pid=%lu\n", __func__, static_cast<unsigned long>(self));
    ExitTerminal();
    g_exit_process.store(1);
    kv_pthread_wait_end(&stPidItem_Read, READER_STOP_WAIT_MS);
    const pthread_t running_main = s_main_pid.load();
    if (running_main != 0 && !pthread_equal(running_main, self)) {
        for (int waited = 0; waited < MAIN_REACH_EXIT_WAIT_MS && s_main_at_exit.load() == 0;
             ++waited) {
            usleep(1000);
        }
    }
    kv_pthread_cancel_all();

    // The main thread goes before the link and the logs it may still be using.
    pthread_t main_pid = s_main_pid.exchange(0);
    bool main_gone = true;
    if (main_pid != 0 && !pthread_equal(main_pid, self)) {
        pthread_cancel(main_pid);
        // Waited for through a flag: the main thread cannot be joined everywhere (sanitizers).
        main_gone = false;
        for (int waited = 0; waited < MAIN_STOP_WAIT_MS && !main_gone; ++waited) {
            usleep(1000);
            main_gone = s_main_stopped.load() != 0;
        }
    }

    // What the main thread started after the sweep above (a signal during start-up), and the
    // AP test workers of a BIT sequence that it had no time to tear down; they may still use
    // the link.
    if (main_gone) {
        kv_pthread_cancel_all();
        exit_ap_bit_pthread();
    }
    close_uart();
    ExitTerminal();

    // A command ended before it answered still gives the station its one answer.
    if (s_exit_requested.load() != 0 && s_Require.st.bThreadFacBit && !ResultWritten()) {
        report_result(STOPPED_RESULT);
    }
    if (g_LogCommand.load() != nullptr) {
        APP_LOG(LOG_LVL_NOTICE, "DestroyLogHandle g_LogComm\n");
        DestroyLogHandle(g_LogCommand.exchange(nullptr));
    }
    if (g_LogMcuProbe.load() != nullptr) {
        APP_LOG(LOG_LVL_NOTICE, "DestroyLogHandle g_LogMcuProbe and cancel main thread\n");
        uart_api_set_trace(nullptr);
        DestroyLogHandle(g_LogMcuProbe.exchange(nullptr));
    }
    end_child_groups();
    fflush(stdout);
    fflush(stderr);
    if (!main_gone) {
        // The main thread did not stop: leave without running destructors under it, but
        // without leaving queues behind either.
        end_process_now();
    }
    exit(s_exit_status.load());
}

void *exit_thread_fn(void *) {
    exit_print();
}

void *exit_waiter_fn(void *) {
    while (sem_wait(&s_exit_sem) != 0) {
    }
    exit_print();
}

void signal_cb(int sig) {
    if (s_run_kind.load() == RUN_KIND_UNKNOWN) {
        s_pending_signal.store(sig);
        // The kind may have become known meanwhile; then whoever takes the signal acts on it.
        if (s_run_kind.load() == RUN_KIND_UNKNOWN || s_pending_signal.exchange(0) == 0) {
            return;
        }
    }
    if (s_programming_run.load() != 0) {
        return;
    }
    if (sig == SIGPIPE) {
        // Every later write to the closed pipe raises it again; the first one is enough.
        signal(SIGPIPE, SIG_IGN);
        if (s_exit_requested.load() != 0) {
            return;
        }
    }
    if (s_exit_requested.exchange(1) != 0) {
        // A later run may repeat its request; only a person's second signal cuts the ending.
        if (sig == SIGURG) {
            return;
        }
        end_process_now();
    }
    if (s_exit_pid.load() != 0) {
        // The run is already ending in order by itself (the terminal restored, the logs
        // closed on the way): a first signal lets it finish; a second one ends it at once.
        return;
    }
    if (s_exit_waiter_ready.load() != 0) {
        sem_post(&s_exit_sem);
        return;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, exit_thread_fn, nullptr) != 0) {
        end_process_now();
    }
    pthread_detach(thread);
}

// Only the forking thread lives on in a child: no waiter, and no main thread unless it forked.
void forget_threads_after_fork(void) {
    s_exit_waiter_ready.store(0);
    if (!pthread_equal(s_main_pid.load(), pthread_self())) {
        s_main_pid.store(0);
    }
}

// An abort still removes the run's queues, ends its host commands and restores the terminal.
void abort_cb(int) {
    ExitTerminal();
    end_child_groups();
    del_all_msg();
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
}

// The signals that end a run: a later run's SIGURG, Ctrl-C, SIGTERM, a hang-up of the
// technician's session, a reader of our output that went away.
void install_ending_signals(void) {
    set_process_signal_handler(signal_cb);
    for (int sig : {SIGURG, SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        signal(sig, signal_cb);
    }
    signal(SIGABRT, abort_cb);
}

void install_signal_handler(void) {
    sem_init(&s_exit_sem, 0, 0);
    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, exit_waiter_fn, nullptr) == 0) {
        pthread_detach(waiter);
        s_exit_waiter_ready.store(1);
    }
    pthread_atfork(nullptr, nullptr, forget_threads_after_fork);
    install_ending_signals();
}

bool is_programming_run(void) {
    const PthreadRequire_st &req = s_Require.st;
    return req.bThreadSwd || req.bThreadUpgrade ||
           (req.bThreadFacBit && strncmp(test_case_args, SWD_COMMAND, strlen(SWD_COMMAND)) == 0);
}

// Another run is programming the MCU (or, for a programming run, other runs are starting and
// would end it): this one neither signals it nor uses the link.
void refuse_busy(int mark) {
    fprintf(stderr, "%s\n",
            mark == RUN_MARK_STARTING
                ? "error: another mcu_probe run is starting, try again later"
                : "error: another mcu_probe run is programming the MCU, try again later");
    if (g_LogCommand.load() != nullptr) {
        report_result(BUSY_RESULT);
    }
    APP_LOG(LOG_LVL_ERR, "%s:%d:the MCU is being programmed by another run\n", __func__, __LINE__);
    DestroyLogHandle(g_LogCommand.exchange(nullptr));
    uart_api_set_trace(nullptr);
    DestroyLogHandle(g_LogMcuProbe.exchange(nullptr));
}

// Now that the options say what the run is: a programming run goes on whatever came; any other
// run acts on a signal kept meanwhile.
void settle_run_kind(bool programming) {
    s_programming_run.store(programming ? 1 : 0);
    s_run_kind.store(RUN_KIND_KNOWN);
    const int pending = s_pending_signal.exchange(0);
    if (pending != 0) {
        signal_cb(pending);
    }
}

int run(int argc, char *argv[]) {
    // A run can be ended in order from its first instruction: a later run or a station may
    // signal it while it is still starting.
    s_main_pid.store(pthread_self());
    install_signal_handler();
    // Reports show as they arrive also when the console is a pipe to a station or a logger.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    uart_api_print_level.store(0);
    if (parse_options(argc, argv) < 0 || setup_logs() < 0) {
        return -1;
    }

    const bool programming = is_programming_run();
    settle_run_kind(programming);
    const int mark = claim_run_mark(programming);
    if (mark != 0) {
        refuse_busy(mark);
        return -1;
    }
    if (!programming && take_start_turn() != 0) {
        exit_print();
    }
    kill_bakground_processing();
    end_start_turn();
    release_run_mark();
    if (g_exit_process.load() != 0) {
        exit_print();
    }
    sweep_orphan_msg();
    if (s_Require.st.bThreadSwd) {
        // The Result line is printed; a script also learns of a failure from the status.
        const int swd = Do_Swd(swd_file);
        if (swd != 0) {
            fprintf(stderr, "mcu_probe: SWD programming failed: %s\n", swd_failure_reason(swd));
            s_exit_status.store(EXIT_JOB_FAILED);
        }
        exit_print();
    }

    init_kv_pthread();
    APP_LOG(LOG_LVL_NOTICE, "mcu_probe version: %d.%d.%d, pid=%lu\n", VERSION_MAJOR, VERSION_MINOR,
            VERSION_BUILD, static_cast<unsigned long>(pthread_self()));

    // The default job's level is settled before the first thread writes to the logs.
    if (s_Require.u32Mask == 0 || s_Require.u32Mask == REQUIRE_READ_ONLY) {
        s_Require.st.bThreadDisplay = 1;
        s_Require.st.bThreadRead = 1;
    }
    if (s_Require.st.bThreadDisplay && current_level() == 0 && uPrtMsk_tmp_.FullMask == 0) {
        set_level(LOG_LVL_NOTICE);
        set_print_dev_switch(print_mask(PRT_ALL, PRT_ALL));
    }

    if (kv_pthread_create(&stPidItem_Audio) != 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:exit\n", __func__, __LINE__);
        exit_print();
    }
    if (s_Require.st.bThreadPlayAudio) {
        APP_LOG(LOG_LVL_INFO, "call play_wav %s\n", play_audio_str);
        const int played = play_wav_file(play_audio_str, PLAY_VOLUME, SPEAKER_PLAY_WAIT_PLAY_OVER);
        if (played != 0) {
            fprintf(stderr, "%s: cannot play %s: %s\n", argv[0], play_audio_str, errno2str(played));
            s_exit_status.store(EXIT_JOB_FAILED);
        }
    }
    if (kv_pthread_create(&stPidItem_SysMode) != 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:exit\n", __func__, __LINE__);
        exit_print();
    }

    if (s_Require.st.bThreadRead) {
        start_mcu_link();
    }
    dispatch();
}

} // namespace

int main(int argc, char *argv[]) {
    try {
        return run(argc, argv);
    } catch (...) {
        // The exit sequence cancels the main thread when a signal ended the run.
        unpoison_unwound_stack();
        s_main_stopped.store(1);
        throw;
    }
}
