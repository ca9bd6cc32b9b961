#pragma once
// The program's log handles (file, standard output or standard error, size rotation into gzip
// archives) and APP_LOG, the one logging call of the program.

#include <atomic>
#include <cstdarg>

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

struct tagLOG;
using LOG = tagLOG;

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

// Writes to the main log when it is open, else mirrors the line to the console when
// uart_api_print_level is at least the level.
void AppLog(const char *file, int line, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define APP_LOG(level, ...) AppLog(__FILE__, __LINE__, (level), __VA_ARGS__)
