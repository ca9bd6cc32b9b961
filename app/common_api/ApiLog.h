#pragma once
// The program's log handles (file, standard output or standard error, size rotation into gzip
// archives) and APP_LOG, the one logging call of the program.

#include <atomic>
#include <cstdarg>
#include <ctime>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

// Log levels. 0 is always written (traces and Result lines).
enum {
    LOG_LVL_DEV = 0,
    LOG_LVL_CRIT = 2,
    LOG_LVL_ERR = 3,
    LOG_LVL_WARN = 4,
    LOG_LVL_NOTICE = 5,
    LOG_LVL_INFO = 6,
    LOG_LVL_DEBUG = 7,
};

// Where a handle writes (SetLogOutput). LOG_OUTPUT_KEEP keeps the current one.
enum {
    LOG_OUTPUT_KEEP = -1,
    LOG_OUTPUT_STDOUT = 1,
    LOG_OUTPUT_STDERR = 2,
    LOG_OUTPUT_FILE = 11,
};

// How a file output is held (SetLogOptions, bits).
enum {
    LOG_OPTION_OPEN_AND_CLOSE = 1, // open and close for each line
    LOG_OPTION_CHANGE_TEST = 2,    // keep open, test the path every file_change_test_interval
    LOG_OPTION_OPEN_ONCE = 4,      // keep open, no test
};

// Line pieces (SetLogStyles, bits); the line order is fixed, not the bit order.
constexpr long LOG_STYLE_DATETIME = 0x02;    // "YYYYMMDD HH:MM:SS | "
constexpr long LOG_STYLE_DATETIME_MS = 0x04; // "YYYYMMDD HH:MM:SS.mmm ", wins over DATETIME
constexpr long LOG_STYLE_LEVEL = 0x08;       // "<E>: "
constexpr long LOG_STYLE_PID = 0x10;         // "1234:", then " | " after the ids
constexpr long LOG_STYLE_TID = 0x20;         // "1235:"
constexpr long LOG_STYLE_FORMAT = 0x80;      // the caller's message
// The message is one record of one line: its line ends (a run at the end) become one "\n", any
// other control character but a tab is escaped ("\\n", "\\r", "\\xHH"), and a message
// without a line end gets one. A value from outside can then neither glue two records together
// nor forge a line of its own.
constexpr long LOG_STYLE_RECORD = 0x100;

enum {
    LOG_ROTATEMODE_NONE = 0,
    LOG_ROTATEMODE_SIZE = 1,
};

// Results of the handle operations.
enum {
    LOG_RC_OK = 0,
    LOG_RC_NOT_OPEN = -1, // write with no open descriptor
    LOG_RC_NO_MEMORY = -11,
    LOG_RC_STAT = -12,     // file status unreadable during rotation
    LOG_RC_TOO_LONG = -13, // a piece longer than the largest buffer
    LOG_RC_BAD_ARG = -14,  // bad handle or argument, failed path expansion
    LOG_RC_OPEN = -22,
    LOG_RC_WRITE = -23,
};

constexpr int LOG_PATH_MAX = 256;
constexpr int LOG_STYLE_FUNC_MAX = 31;
constexpr long LOG_BUF_SIZE_DEFAULT = 1024;
constexpr long LOG_BUF_SIZE_MAX_DEFAULT = 16384;
constexpr long LOG_BUF_RESERVED = 2;
constexpr long LOG_CHANGE_TEST_INTERVAL_DEFAULT = 10;
constexpr long LOG_FSYNC_PERIOD_DEFAULT = 10000;
constexpr long LOG_ROTATE_FILE_COUNT_DEFAULT = 9;

struct tagLOG;
using LOG = tagLOG;

typedef struct tagLOGBUF {
    long max_buf_size;
    long buf_size;
    char *bufbase;
    char *bufptr; // next free byte
    long buf_remain_len;
} LOGBUF;

using LogOpenFunc = int (*)(LOG *log);
using LogWriteFunc = int (*)(LOG *log, const char *buf, long len);
using LogChangeTestFunc = int (*)(LOG *log);
using LogCloseFunc = int (*)(LOG *log);
// One line piece; also the runner that calls the pieces in order.
using LogStyleFunc = int (*)(LOG *log, const char *file, int line, int level, const char *format,
                             va_list args);

struct tagLOG {
    int output;
    char log_pathfilename[LOG_PATH_MAX + 1];

    LogOpenFunc pfuncOpenLogFirst;
    LogOpenFunc pfuncOpenLog;
    LogWriteFunc pfuncWriteLog;
    LogChangeTestFunc pfuncChangeTest;
    LogCloseFunc pfuncCloseLog;
    LogCloseFunc pfuncCloseLogFinally;

    int fd;
    char open_flag;

    int log_level; // read and written through std::atomic_ref
    long log_styles;
    LogStyleFunc pfuncLogStyle;
    LogStyleFunc pfuncLogStyles[LOG_STYLE_FUNC_MAX];
    int style_func_count;

    int log_options;
    long file_change_test_interval;
    long file_change_test_no;
    struct stat file_change_stat;

    long fsync_period;
    long fsync_elapse;

    int rotate_mode;
    long log_rotate_size;
    long rotate_file_no;
    long rotate_file_count;
    long pressure_factor;
    long skip_count;

    LOGBUF logbuf;

    struct timeval cache1_tv;
    struct tm cache1_stime;

    struct timeval cache2_logstyle_tv;
    struct tm cache2_logstyle_stime;
    char cache2_logstyle_date_buf[11];
    long cache2_logstyle_date_buf_len;
    char cache2_logstyle_datetime_buf[20];
    long cache2_logstyle_datetime_buf_len;

    pid_t cache2_logstyle_pid;
    char cache2_logstyle_pid_buf[21];
    long cache2_logstyle_pid_buf_len;
    pid_t cache2_logstyle_tid;
    char cache2_logstyle_tid_buf[21];
    long cache2_logstyle_tid_buf_len;

    struct timeval cache2_rotate_tv;
    struct tm cache2_rotate_stime;

    pthread_mutex_t thread_write_lock;
};

LOG *CreateLogHandle(void);
void DestroyLogHandle(LOG *log);
int SetLogOutput(LOG *log, int output, const char *path);
int SetLogLevel(LOG *log, int level);
int GetLogLevel(LOG *log);
int SetLogStyles(LOG *log, long styles, void *style_func);
int SetLogOptions(LOG *log, int options);
int SetLogFileChangeTest(LOG *log, long interval);
int SetLogFsyncPeriod(LOG *log, long period);
int SetLogRotateMode(LOG *log, int mode);
int SetLogRotateSize(LOG *log, long bytes);
int SetLogRotateFileCount(LOG *log, long count);
int SetLogBufferSize(LOG *log, long size, long max);
int WriteLog(LOG *log, const char *file, int line, int level, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
int WriteLogV(LOG *log, const char *file, int line, int level, const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));

// The main log and the command log; null until the entry point opens them.
extern std::atomic<LOG *> g_LogMcuProbe;
extern std::atomic<LOG *> g_LogCommand;

// One Result of a run: "Result |\t" and the payload into the command log when it is open, the
// payload on standard output (with a line end when it brings none), flushed at once for the
// station. Not cut short by a cancellation, so a payload is never half on the way.
void WriteResult(const char *file, int line, const char *payload);
// Whether this process has written a Result.
bool ResultWritten(void);

// Writes to the main log when it is open, else mirrors the line to the console when
// uart_api_print_level is at least the level.
void AppLog(const char *file, int line, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define APP_LOG(level, ...) AppLog(__FILE__, __LINE__, (level), __VA_ARGS__)
