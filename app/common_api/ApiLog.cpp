/*
 * Formats and writes log lines through LOG handles, mirrors lines to the console while no main log
 * is open, and writes the program's Result lines. A handle is made by CreateLogHandle and then set
 * up: SetLogOutput picks the target and, for a file, the open, write, test and close operations
 * that SetLogOptions can later reselect. WriteLog and WriteLogV filter by level, then hold the
 * handle's mutex while WriteLineLocked rewinds the line buffer and runs the style pieces, which
 * append through LogBufAppend into a buffer that doubles up to its maximum. For a file,
 * WriteLineLocked then writes the line, fsyncs every fsync_period lines, closes or tests the file,
 * and rotates by size into numbered gzip archives. Each line's timestamp is taken once, and
 * WriteCleanup clears it after every line, on a normal return and on cancellation alike.
 */
#include "common_api/ApiLog.h"
#include "common_api/ApiProcess.h"
#include "common_api/ApiPthread.h"

#include "uart_api.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Set and read atomically, so a thread calling AppLog or WriteResult sees either null or a whole
// handle; each call loads the pointer once and uses that value throughout.
std::atomic<LOG *> g_LogMcuProbe{nullptr};
std::atomic<LOG *> g_LogCommand{nullptr};

namespace {
// Process-wide flag: WriteResult sets it, and nothing here clears it.
std::atomic<int> s_result_written{0};
} // namespace

void WriteResult(const char *file, int line, const char *payload) {
    int cancel_state = 0;
    // With cancellation disabled for the whole body, the log line, the stdout write and the flag
    // either all happen or none does; the caller's previous state is restored at the end.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    const size_t len = strlen(payload);
    // A line end is added only when the payload has none: "ok" gets "\n", "ok\n" gets nothing, and
    // an empty payload becomes a lone "\n".
    const char *line_end = len == 0 || payload[len - 1] != '\n' ? "\n" : "";
    LOG *command_log = g_LogCommand.load();
    if (command_log != nullptr) {
        // LOG_LVL_DEV passes LevelWritten whenever the command log's level is 0 or more.
        WriteLog(command_log, file, line, LOG_LVL_DEV, "Result |\t%s%s", payload, line_end);
    }
    fputs(payload, stdout);
    fputs(line_end, stdout);
    fflush(stdout);
    // Set only after the flush, so ResultWritten is true only once the payload has reached stdout.
    s_result_written.store(1);
    pthread_setcancelstate(cancel_state, nullptr);
}

bool ResultWritten(void) {
    return s_result_written.load() != 0;
}

namespace {

constexpr int LOG_FILE_MODE = 0644;
constexpr char LOG_STYLE_SEPARATOR[] = " | ";
constexpr char ARCHIVE_NAME_FORMAT[] = "%s.%d.gz";
constexpr char PLAIN_ARCHIVE_NAME_FORMAT[] = "%s.1";
// Room for the log path plus ".<number>.gz".
constexpr size_t ARCHIVE_NAME_SIZE = LOG_PATH_MAX + 32;

// Indexed by level. Level 0, used for traces and Results, shows as "<S>" in files; StyleLevel
// prints an empty tag for any level outside 0..7.
const char *const sg_aszLogLevelDesc[] = {"<S>", "<S>", "<C>", "<E>", "<W>", "<N>", "<I>", "<D>"};
constexpr int LOG_LEVEL_DESC_COUNT = sizeof(sg_aszLogLevelDesc) / sizeof(sg_aszLogLevelDesc[0]);

// Console tags of the mirror; level 0 shows as a developer trace.
const char *const s_aszConsoleTag[] = {"<DEV>", "<S>", "<C>", "<E>", "<W>", "<N>", "<I>", "<D>"};
constexpr int CONSOLE_TAG_COUNT = sizeof(s_aszConsoleTag) / sizeof(s_aszConsoleTag[0]);

// ---- line buffer ----

int LogBufGrow(LOG *log) {
    LOGBUF *b = &log->logbuf;
    // Doubling capped at max_buf_size. For example, 1024 becomes 2048, but at 16384 with a maximum
    // of 16384 the new size is no larger, so the piece is reported as too long.
    long size = std::min(b->buf_size * 2, b->max_buf_size);
    if (size <= b->buf_size) {
        return LOG_RC_TOO_LONG;
    }
    long used = b->bufptr - b->bufbase;
    char *base = static_cast<char *>(realloc(b->bufbase, static_cast<size_t>(size)));
    if (base == nullptr) {
        return LOG_RC_NO_MEMORY;
    }
    b->bufbase = base;
    b->buf_size = size;
    b->bufptr = base + used;
    // The two reserved bytes are kept outside buf_remain_len. For example, a new size of 2048 with
    // 100 bytes used leaves 1946.
    b->buf_remain_len = size - LOG_BUF_RESERVED - used;
    return LOG_RC_OK;
}

// Appends one formatted piece, doubling the buffer until it fits. A piece that does not fit at
// the largest size is left out and the text stays terminated where it stood.
int LogBufAppendV(LOG *log, const char *format, va_list args) {
    LOGBUF *b = &log->logbuf;
    for (;;) {
        // vsnprintf counts the terminator in its size, hence remain + 1. For example, an empty
        // 1024-byte buffer has remain 1022 and room 1023: a 1022-character piece fits and one
        // reserved byte stays free.
        size_t room = b->buf_remain_len >= 0 ? static_cast<size_t>(b->buf_remain_len) + 1 : 0;
        va_list copy;
        va_copy(copy, args);
        // vsnprintf consumes the list it is given, so each attempt formats from a fresh copy and
        // args stays usable for the retry after growing.
        int n = vsnprintf(b->bufptr, room, format, copy);
        va_end(copy);
        // After an error, vsnprintf may have left a partial piece after bufptr. Terminating at
        // bufptr drops it, so the text ends at the previous piece.
        if (n < 0) {
            *b->bufptr = '\0';
            return LOG_RC_TOO_LONG;
        }
        if (n <= b->buf_remain_len) {
            b->bufptr += n;
            b->buf_remain_len -= n;
            return LOG_RC_OK;
        }
        // A larger buffer makes the next loop pass format the whole piece again from the start.
        int rc = LogBufGrow(log);
        if (rc < 0) {
            *b->bufptr = '\0';
            return rc;
        }
    }
}

int LogBufAppend(LOG *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
int LogBufAppend(LOG *log, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = LogBufAppendV(log, format, args);
    va_end(args);
    return rc;
}

// ---- style pieces ----

// The time of the line being built, taken once so that every piece shows the same instant.
void LineTime(LOG *log) {
    // All zero means no time has been taken since ClearLineTime. WriteCleanup clears it after
    // every line, so each line reads the clock once.
    if (log->cache1_tv.tv_sec == 0 && log->cache1_tv.tv_usec == 0) {
        gettimeofday(&log->cache1_tv, nullptr);
        time_t seconds = log->cache1_tv.tv_sec;
        localtime_r(&seconds, &log->cache1_stime);
    }
}

void ClearLineTime(LOG *log) {
    memset(&log->cache1_tv, 0, sizeof(log->cache1_tv));
    memset(&log->cache1_stime, 0, sizeof(log->cache1_stime));
}

int AppendDateTime(LOG *log) {
    LineTime(log);
    // The formatted text is reused while the second is unchanged; within one second only the
    // milliseconds differ.
    if (log->cache2_logstyle_datetime_buf_len == 0 ||
        log->cache2_logstyle_tv.tv_sec != log->cache1_tv.tv_sec) {
        const struct tm &t = log->cache1_stime;
        int n = snprintf(log->cache2_logstyle_datetime_buf,
                         sizeof(log->cache2_logstyle_datetime_buf), "%04d%02d%02d %02d:%02d:%02d",
                         t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        long max_len = static_cast<long>(sizeof(log->cache2_logstyle_datetime_buf)) - 1;
        // snprintf returns the length it wanted, or a negative value on error, so the clamp keeps
        // the stored length inside the buffer. "YYYYMMDD HH:MM:SS" is 17 characters and fits the
        // 20 bytes.
        log->cache2_logstyle_datetime_buf_len = std::clamp(static_cast<long>(n), 0L, max_len);
        log->cache2_logstyle_tv = log->cache1_tv;
        log->cache2_logstyle_stime = log->cache1_stime;
    }
    return LogBufAppend(log, "%.*s", static_cast<int>(log->cache2_logstyle_datetime_buf_len),
                        log->cache2_logstyle_datetime_buf);
}

int StyleDateTime(LOG *log, const char *, int, int, const char *, va_list) {
    int rc = AppendDateTime(log);
    if (rc < 0) {
        return rc;
    }
    return LogBufAppend(log, "%s", LOG_STYLE_SEPARATOR);
}

int StyleDateTimeMs(LOG *log, const char *, int, int, const char *, va_list) {
    int rc = AppendDateTime(log);
    if (rc < 0) {
        return rc;
    }
    // A tv_usec of 123456 prints ".123 ".
    return LogBufAppend(log, ".%03ld ", static_cast<long>(log->cache1_tv.tv_usec / 1000));
}

int StyleLevel(LOG *log, const char *, int, int level, const char *, va_list) {
    const char *name =
        (level >= 0 && level < LOG_LEVEL_DESC_COUNT) ? sg_aszLogLevelDesc[level] : "";
    // The tag is padded to three columns: "<E>: ", or three spaces for an unknown level.
    return LogBufAppend(log, "%-3s: ", name);
}

int AppendId(LOG *log, pid_t id, pid_t *cached, char *text, size_t text_size, long *text_len) {
    // The text is cached per handle and rebuilt whenever the id differs from the last one
    // formatted, so lines from alternating threads rebuild the tid text each time.
    if (*text_len == 0 || *cached != id) {
        int n = snprintf(text, text_size, "%u:", static_cast<unsigned>(id));
        *text_len = std::clamp(static_cast<long>(n), 0L, static_cast<long>(text_size) - 1);
        *cached = id;
    }
    return LogBufAppend(log, "%.*s", static_cast<int>(*text_len), text);
}

int StylePid(LOG *log, const char *, int, int, const char *, va_list) {
    return AppendId(log, getpid(), &log->cache2_logstyle_pid, log->cache2_logstyle_pid_buf,
                    sizeof(log->cache2_logstyle_pid_buf), &log->cache2_logstyle_pid_buf_len);
}

int StyleTid(LOG *log, const char *, int, int, const char *, va_list) {
    return AppendId(log, gettid(), &log->cache2_logstyle_tid, log->cache2_logstyle_tid_buf,
                    sizeof(log->cache2_logstyle_tid_buf), &log->cache2_logstyle_tid_buf_len);
}

int StyleSeparator(LOG *log, const char *, int, int, const char *, va_list) {
    return LogBufAppend(log, "%s", LOG_STYLE_SEPARATOR);
}

bool EscapedInRecord(unsigned char c) {
    // A tab stays as it is; every other byte below 0x20, and DEL, is escaped.
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Rewrites the message that starts at offset start as one record (LOG_STYLE_RECORD).
int MakeRecord(LOG *log, long start) {
    LOGBUF *b = &log->logbuf;
    const char *begin = b->bufbase + start;
    const char *end = b->bufptr;
    // A trailing run of CR and LF is dropped, because MakeRecord ends the record with exactly one
    // "\n".
    while (end > begin && (end[-1] == '\n' || end[-1] == '\r')) {
        --end;
    }
    std::string record;
    record.reserve(static_cast<size_t>(end - begin) + 1);
    for (const char *p = begin; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!EscapedInRecord(c)) {
            record += static_cast<char>(c);
        } else if (c == '\n') {
            record += "\\n";
        } else if (c == '\r') {
            record += "\\r";
        } else {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            record += hex;
        }
    }
    // record is a separate copy, so the buffer can be rewound over the raw message before the
    // escaped text goes in. For example, "a\r\nb\n\n" becomes "a\\r\\nb" followed by one "\n".
    b->bufptr = b->bufbase + start;
    b->buf_remain_len = b->buf_size - LOG_BUF_RESERVED - start;
    *b->bufptr = '\0';
    int rc = LogBufAppend(log, "%s\n", record.c_str());
    if (rc < 0) {
        // Too long even at the largest buffer: what fits, still ended as a line.
        const size_t room = b->buf_remain_len > 0 ? static_cast<size_t>(b->buf_remain_len) : 0;
        const size_t keep = std::min(record.size(), room);
        memcpy(b->bufptr, record.data(), keep);
        b->bufptr += keep;
        *b->bufptr++ = '\n';
        *b->bufptr = '\0';
        b->buf_remain_len -= static_cast<long>(keep) + 1;
    }
    return rc;
}

int StyleFormat(LOG *log, const char *, int, int, const char *format, va_list args) {
    // An offset rather than a pointer, because growing the buffer may move bufbase; it lets
    // MakeRecord rewrite only the message and not the pieces before it.
    const long start = log->logbuf.bufptr - log->logbuf.bufbase;
    int rc = LogBufAppendV(log, format, args);
    if ((log->log_styles & LOG_STYLE_RECORD) != 0) {
        // With records on, the result of the record write replaces the result of the raw append.
        rc = MakeRecord(log, start);
    }
    return rc;
}

// A piece that does not fit is left out; the pieces after it still run, as the line is written
// with what it holds.
int RunStyles(LOG *log, const char *file, int line, int level, const char *format, va_list args) {
    for (int i = 0; i < log->style_func_count; ++i) {
        // Each piece gets the same args. Only StyleFormat reads them, through LogBufAppendV's
        // va_copy, so the list is never used up.
        log->pfuncLogStyles[i](log, file, line, level, format, args);
    }
    return LOG_RC_OK;
}

// ---- file and stream operations ----

int OpenLogFile(LOG *log) {
    // 0644 rather than world-writable; close-on-exec keeps the log out of the shell commands the
    // program runs.
    int fd = open(log->log_pathfilename, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, LOG_FILE_MODE);
    if (fd < 0) {
        return LOG_RC_OPEN;
    }
    log->fd = fd;
    log->open_flag = 1;
    return LOG_RC_OK;
}

void CloseLogFile(LOG *log) {
    // fd and open_flag are reset even when nothing was open, so later checks of open_flag hold.
    if (log->open_flag) {
        close(log->fd);
    }
    log->fd = -1;
    log->open_flag = 0;
}

int OpenLogFirst(LOG *log) {
    return OpenLogFile(log);
}

int OpenLogPerLine(LOG *log) {
    return OpenLogFile(log);
}

// A short write (a full partition, the file size limit) left the first n bytes of a record at
// the end of the file; the next record would be glued onto them. With O_APPEND the descriptor's
// offset is the end of what this write put there, so the file goes back to where the record
// began, unless another writer has appended since (then its record would be cut instead).
void DropShortWrite(int fd, ssize_t n) {
    const off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    // Nothing is truncated when the offset is below n, the status is unreadable, or the size
    // differs from the offset.
    if (end < n || fstat(fd, &st) != 0 || st.st_size != end) {
        return;
    }
    // The truncation is retried only when a signal interrupted it.
    while (ftruncate(fd, end - n) != 0 && errno == EINTR) {
    }
}

int WriteLogFd(LOG *log, const char *buf, long len) {
    if (!log->open_flag) {
        return LOG_RC_NOT_OPEN;
    }
    // The write is not retried. A result of 0 or -1 is reported as LOG_RC_WRITE and nothing is
    // truncated.
    const ssize_t n = write(log->fd, buf, static_cast<size_t>(len));
    const bool whole = n == static_cast<ssize_t>(len);
    if (!whole && n > 0) {
        DropShortWrite(log->fd, n);
    }
    return whole ? LOG_RC_OK : LOG_RC_WRITE;
}

// Someone removed or truncated the file (log cleaning, a copy-and-truncate): drop the
// descriptor so that the next line recreates the file instead of writing into the void.
int ChangeTest(LOG *log) {
    // A countdown: with an interval of 10, only every tenth line reads the file status.
    if (--log->file_change_test_no > 0) {
        return LOG_RC_OK;
    }
    log->file_change_test_no = log->file_change_test_interval;
    struct stat st;
    if (stat(log->log_pathfilename, &st) != 0) {
        CloseLogFile(log);
        // Zeroed so that the first test after the file is recreated only records its size.
        memset(&log->file_change_stat, 0, sizeof(log->file_change_stat));
        return LOG_RC_OK;
    }
    // After calloc or a zeroing, the stored size is 0, so that test records the size and closes
    // nothing.
    if (st.st_size < log->file_change_stat.st_size) {
        CloseLogFile(log);
    }
    log->file_change_stat = st;
    return LOG_RC_OK;
}

int CloseLogPerLine(LOG *log) {
    CloseLogFile(log);
    return LOG_RC_OK;
}

int CloseLogFinally(LOG *log) {
    CloseLogFile(log);
    return LOG_RC_OK;
}

void SelectFileOperations(LOG *log) {
    // Open-and-close opens before and closes after each line. Otherwise SetLogOutput opens the
    // file through OpenLogFirst, and WriteLineLocked reopens it through the same function whenever
    // it was closed. ChangeTest runs only when LOG_OPTION_CHANGE_TEST is set.
    if (log->log_options & LOG_OPTION_OPEN_AND_CLOSE) {
        log->pfuncOpenLogFirst = nullptr;
        log->pfuncOpenLog = OpenLogPerLine;
        log->pfuncWriteLog = WriteLogFd;
        log->pfuncChangeTest = nullptr;
        log->pfuncCloseLog = CloseLogPerLine;
        log->pfuncCloseLogFinally = nullptr;
    } else {
        log->pfuncOpenLogFirst = OpenLogFirst;
        log->pfuncOpenLog = nullptr;
        log->pfuncWriteLog = WriteLogFd;
        log->pfuncChangeTest = ChangeTest;
        log->pfuncCloseLog = nullptr;
        log->pfuncCloseLogFinally = CloseLogFinally;
    }
}

// ---- rotation ----

bool PathExists(const char *path) {
    return access(path, F_OK) == 0;
}

void ArchiveName(const LOG *log, int index, char *name) {
    snprintf(name, ARCHIVE_NAME_SIZE, ARCHIVE_NAME_FORMAT, log->log_pathfilename, index);
}

// Archive 1 is the newest. Each present archive moves up by one, the one at the count limit is
// deleted; a gap ends the shift, as nothing above it needs to move.
int ShiftArchives(LOG *log) {
    // For example, with a count of 9 and archives 1 to 3 present, top becomes 4 and the renames go
    // 3→4, 2→3, 1→2. With all nine present, archive 9 is deleted and 8→9 down to 1→2 follow.
    long count = log->rotate_file_count;
    long top = 1;
    char name[ARCHIVE_NAME_SIZE];
    while (top <= count) {
        ArchiveName(log, static_cast<int>(top), name);
        if (!PathExists(name)) {
            break;
        }
        ++top;
    }
    if (top > count) {
        top = count;
        ArchiveName(log, static_cast<int>(top), name);
        unlink(name);
    }
    char to[ARCHIVE_NAME_SIZE];
    // Renames run from the top down, so none overwrites an archive that has not yet moved.
    for (long i = top - 1; i >= 1; --i) {
        ArchiveName(log, static_cast<int>(i), name);
        ArchiveName(log, static_cast<int>(i + 1), to);
        if (rename(name, to) != 0) {
            return LOG_RC_STAT;
        }
    }
    return LOG_RC_OK;
}

// gzip runs without a shell: the path may come from an environment variable. It is spawned,
// not forked: a fork runs the fork handlers, and one of them takes the thread registry's lock,
// which the exit sweep holds while it logs, so a rotation there would deadlock.
void RunGzip(const char *path) {
    // A cancelled wait would leave the child unreaped and the archive half made.
    NoCancel no_cancel;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return;
    }
    // The child's stdout and stderr both go to /dev/null. "--" ends gzip's options, so a path
    // starting with "-" is taken as a file name.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char *argv[] = {const_cast<char *>("gzip"), const_cast<char *>("-f"), const_cast<char *>("--"),
                    const_cast<char *>(path), nullptr};
    const pid_t pid = spawn_child(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent waits only when the spawn returned a child id.
    if (pid > 0) {
        wait_child(pid);
    }
}

void CompressLog(LOG *log) {
    if (!PathExists(log->log_pathfilename)) {
        return;
    }
    char plain[ARCHIVE_NAME_SIZE];
    // gzip -f turns "<path>.1" into "<path>.1.gz", the archive-1 name ShiftArchives has just
    // vacated, overwriting it if present.
    snprintf(plain, sizeof(plain), PLAIN_ARCHIVE_NAME_FORMAT, log->log_pathfilename);
    unlink(plain);
    if (rename(log->log_pathfilename, plain) != 0) {
        return;
    }
    RunGzip(plain);
}

int CheckRotateSize(LOG *log, long written) {
    // The file is closed at every check, so the next line reopens it through the open operation;
    // after a rotation, that creates a fresh file at the path.
    CloseLogFile(log);
    struct stat st;
    if (stat(log->log_pathfilename, &st) != 0) {
        return LOG_RC_STAT;
    }
    // off_t: 64 bits also on the 32-bit board, where a long would cut a big file's size.
    const off_t size = st.st_size;
    if (size < log->log_rotate_size) {
        log->file_change_stat = st;
        // The number of lines before the next check is estimated from the last line's length. For
        // example, a limit of 1000000, a size of 600000, 100 bytes written and a factor of 4 give
        // 400000 / 100 / 4 + 1 = 1001. A factor of 0 or less checks every line.
        if (log->pressure_factor <= 0) {
            log->skip_count = 1;
        } else {
            // Far from the limit, the writes until it can be reached need no check.
            long per_write = written > 0 ? written : 1;
            // Below the limit, which is a long, so the count fits one.
            log->skip_count = static_cast<long>(((log->log_rotate_size - size) / per_write) /
                                                log->pressure_factor) +
                              1;
        }
        return LOG_RC_OK;
    }
    // The shift only runs once the size has reached the limit; compression runs only if the shift
    // succeeded.
    int rc = ShiftArchives(log);
    if (rc == LOG_RC_OK) {
        CompressLog(log);
    }
    // Zeroed so that ChangeTest does not take the new, smaller file for a truncated one.
    memset(&log->file_change_stat, 0, sizeof(log->file_change_stat));
    // sync() flushes filesystem buffers system-wide, so the renames and the new archive reach
    // storage.
    sync();
    log->skip_count = 1;
    return rc;
}

// ---- writing ----

bool LevelWritten(int handle_level, int level) {
    // With a handle level of 4, ERR (3) is written and INFO (6) is not; DEV is written at any
    // handle level of 0 or more.
    if (level == LOG_LVL_DEV) {
        return handle_level >= 0;
    }
    return level <= handle_level;
}

void UnlockOnExit(void *arg) {
    // Cleanup handler for SetLogBufferSize; it runs on cancellation and also on the pop at the
    // end.
    pthread_mutex_unlock(&static_cast<LOG *>(arg)->thread_write_lock);
}

// Lets a writer cancelled inside write() leave the handle usable for the others.
void WriteCleanup(void *arg) {
    LOG *log = static_cast<LOG *>(arg);
    // Also runs on the normal path through pthread_cleanup_pop(1), so every line ends with its
    // time cleared.
    ClearLineTime(log);
    pthread_mutex_unlock(&log->thread_write_lock);
}

int WriteLineLocked(LOG *log, const char *file, int line, int level, const char *format,
                    va_list args) {
    LOGBUF *b = &log->logbuf;
    // Each line starts at the start of the buffer; nothing carries over from the previous line.
    b->bufptr = b->bufbase;
    b->buf_remain_len = b->buf_size - LOG_BUF_RESERVED;
    if (b->bufbase != nullptr && b->buf_size > 0) {
        *b->bufptr = '\0';
    }
    if (log->pfuncLogStyle != nullptr) {
        // The line is built before the open step, so a failed open still costs the formatting.
        log->pfuncLogStyle(log, file, line, level, format, args);
    }

    if (!log->open_flag) {
        // Open-and-close uses pfuncOpenLog; a held file uses pfuncOpenLogFirst to reopen after a
        // close by ChangeTest or a rotation check.
        LogOpenFunc open_fn =
            log->pfuncOpenLog != nullptr ? log->pfuncOpenLog : log->pfuncOpenLogFirst;
        if (open_fn == nullptr) {
            return LOG_RC_NOT_OPEN;
        }
        int rc = open_fn(log);
        if (rc < 0) {
            return rc;
        }
    }

    long len = b->bufptr - b->bufbase;
    int rc =
        log->pfuncWriteLog != nullptr ? log->pfuncWriteLog(log, b->bufbase, len) : LOG_RC_NOT_OPEN;
    // Standard output and standard error stop here: no fsync, close, test or rotation applies to
    // them.
    if (log->output != LOG_OUTPUT_FILE) {
        return rc;
    }

    // With the default period of 10000, every 10000th line is fsynced. A period of 0 or less
    // fsyncs every line.
    if (--log->fsync_elapse <= 0) {
        fsync(log->fd);
        log->fsync_elapse = log->fsync_period;
    }

    // Exactly one of these runs: the per-line close for open-and-close, or the change test when
    // its option bit is set.
    if (log->open_flag) {
        if (log->pfuncCloseLog != nullptr) {
            log->pfuncCloseLog(log);
        } else if ((log->log_options & LOG_OPTION_CHANGE_TEST) && log->pfuncChangeTest != nullptr) {
            log->pfuncChangeTest(log);
        }
    }

    // Rotation needs both the size mode and a size limit above 0.
    if (log->rotate_mode == LOG_ROTATEMODE_SIZE && log->log_rotate_size > 0) {
        if (--log->skip_count <= 0) {
            int rotate_rc = CheckRotateSize(log, len);
            // A write error takes precedence over a rotation error in the result.
            if (rc == LOG_RC_OK) {
                rc = rotate_rc;
            }
        }
    }
    return rc;
}

// Replaces each $NAME$ by the value of the environment variable NAME.
int ExpandPath(const char *path, char *out) {
    // For example, "$HOME$/app.log" with HOME set to "/root" gives "/root/app.log". A "$" without
    // its closing "$", an unset variable, or a result longer than LOG_PATH_MAX characters fails.
    // out must hold LOG_PATH_MAX + 1 bytes.
    size_t used = 0;
    const char *p = path;
    while (*p != '\0') {
        if (*p != '$') {
            if (used >= static_cast<size_t>(LOG_PATH_MAX)) {
                return LOG_RC_BAD_ARG;
            }
            out[used++] = *p++;
            continue;
        }
        const char *end = strchr(p + 1, '$');
        if (end == nullptr) {
            return LOG_RC_BAD_ARG;
        }
        std::string name(p + 1, end);
        const char *value = getenv(name.c_str());
        if (value == nullptr) {
            return LOG_RC_BAD_ARG;
        }
        size_t value_len = strlen(value);
        if (used + value_len > static_cast<size_t>(LOG_PATH_MAX)) {
            return LOG_RC_BAD_ARG;
        }
        memcpy(out + used, value, value_len);
        used += value_len;
        p = end + 1;
    }
    out[used] = '\0';
    return LOG_RC_OK;
}

} // namespace

LOG *CreateLogHandle(void) {
    // calloc makes output 0, which is no valid output, so until SetLogOutput every write stops at
    // the open step with LOG_RC_NOT_OPEN.
    LOG *log = static_cast<LOG *>(calloc(1, sizeof(LOG)));
    if (log == nullptr) {
        return nullptr;
    }
    log->logbuf.bufbase = static_cast<char *>(malloc(LOG_BUF_SIZE_DEFAULT));
    if (log->logbuf.bufbase == nullptr) {
        free(log);
        return nullptr;
    }
    if (pthread_mutex_init(&log->thread_write_lock, nullptr) != 0) {
        free(log->logbuf.bufbase);
        free(log);
        return nullptr;
    }
    log->logbuf.bufbase[0] = '\0';
    log->logbuf.bufptr = log->logbuf.bufbase;
    log->logbuf.buf_size = LOG_BUF_SIZE_DEFAULT;
    log->logbuf.max_buf_size = LOG_BUF_SIZE_MAX_DEFAULT;
    log->logbuf.buf_remain_len = LOG_BUF_SIZE_DEFAULT - LOG_BUF_RESERVED;
    log->fd = -1;
    // Level 0 lets only LOG_LVL_DEV lines through.
    log->log_level = 0;
    log->log_options = LOG_OPTION_CHANGE_TEST;
    log->file_change_test_interval = LOG_CHANGE_TEST_INTERVAL_DEFAULT;
    log->file_change_test_no = LOG_CHANGE_TEST_INTERVAL_DEFAULT;
    log->fsync_period = LOG_FSYNC_PERIOD_DEFAULT;
    log->fsync_elapse = LOG_FSYNC_PERIOD_DEFAULT;
    log->rotate_mode = LOG_ROTATEMODE_NONE;
    log->rotate_file_no = 1;
    log->rotate_file_count = LOG_ROTATE_FILE_COUNT_DEFAULT;
    log->pressure_factor = 0;
    log->pfuncLogStyle = RunStyles;
    return log;
}

void DestroyLogHandle(LOG *log) {
    if (log == nullptr) {
        return;
    }
    free(log->logbuf.bufbase);
    // Only a file descriptor is closed; standard output and standard error are left open.
    if (log->output == LOG_OUTPUT_FILE) {
        CloseLogFile(log);
    }
    pthread_mutex_destroy(&log->thread_write_lock);
    memset(static_cast<void *>(log), 0, sizeof(*log));
    free(log);
}

int SetLogOutput(LOG *log, int output, const char *path) {
    if (log == nullptr) {
        return LOG_RC_BAD_ARG;
    }
    int target = output == LOG_OUTPUT_KEEP ? log->output : output;
    if (target != LOG_OUTPUT_STDOUT && target != LOG_OUTPUT_STDERR && target != LOG_OUTPUT_FILE) {
        return LOG_RC_BAD_ARG;
    }
    char expanded[LOG_PATH_MAX + 1] = "";
    // All validation happens before anything changes, so a rejected call leaves the handle as it
    // was.
    if (path != nullptr && ExpandPath(path, expanded) != LOG_RC_OK) {
        return LOG_RC_BAD_ARG;
    }
    if (target == LOG_OUTPUT_FILE && expanded[0] == '\0') {
        return LOG_RC_BAD_ARG;
    }

    if (log->output == LOG_OUTPUT_FILE) {
        CloseLogFile(log);
    }
    memcpy(log->log_pathfilename, expanded, sizeof(log->log_pathfilename));
    // When no holding mode is set, the change test is chosen.
    if ((log->log_options &
         (LOG_OPTION_OPEN_AND_CLOSE | LOG_OPTION_CHANGE_TEST | LOG_OPTION_OPEN_ONCE)) == 0) {
        log->log_options |= LOG_OPTION_CHANGE_TEST;
    }
    log->output = target;

    if (target != LOG_OUTPUT_FILE) {
        log->pfuncOpenLogFirst = nullptr;
        log->pfuncOpenLog = nullptr;
        log->pfuncWriteLog = WriteLogFd;
        log->pfuncChangeTest = nullptr;
        log->pfuncCloseLog = nullptr;
        log->pfuncCloseLogFinally = nullptr;
        // For a console output, the options become OPEN_ONCE regardless of what was set before.
        // open_flag is set, so WriteLineLocked never opens or closes these descriptors.
        log->log_options = LOG_OPTION_OPEN_ONCE;
        log->fd = target == LOG_OUTPUT_STDOUT ? STDOUT_FILENO : STDERR_FILENO;
        log->open_flag = 1;
        return LOG_RC_OK;
    }

    log->fd = -1;
    log->open_flag = 0;
    SelectFileOperations(log);
    // A held file is opened at once. A failure is returned, but the handle already targets the
    // file, and the next line tries the open again.
    if (log->pfuncOpenLogFirst != nullptr) {
        return log->pfuncOpenLogFirst(log);
    }
    return LOG_RC_OK;
}

int SetLogLevel(LOG *log, int level) {
    if (log == nullptr) {
        return LOG_RC_BAD_ARG;
    }
    // Consoles change the level while other threads write lines.
    std::atomic_ref<int>(log->log_level).store(level, std::memory_order_relaxed);
    return LOG_RC_OK;
}

int GetLogLevel(LOG *log) {
    if (log == nullptr) {
        return LOG_RC_BAD_ARG;
    }
    return std::atomic_ref<int>(log->log_level).load(std::memory_order_relaxed);
}

int SetLogStyles(LOG *log, long styles, void * /*style_func*/) {
    if (log == nullptr) {
        return LOG_RC_BAD_ARG;
    }
    // Pieces always run in this order, whatever the bit order. For example, LEVEL|PID|TID|FORMAT
    // gives "<E>: 1234:1235: | message".
    int count = 0;
    LogStyleFunc *list = log->pfuncLogStyles;
    if (styles & LOG_STYLE_DATETIME_MS) {
        list[count++] = StyleDateTimeMs;
    } else if (styles & LOG_STYLE_DATETIME) {
        list[count++] = StyleDateTime;
    }
    if (styles & LOG_STYLE_LEVEL) {
        list[count++] = StyleLevel;
    }
    if (styles & LOG_STYLE_PID) {
        list[count++] = StylePid;
    }
    if (styles & LOG_STYLE_TID) {
        list[count++] = StyleTid;
    }
    // One separator after the ids, whether one id or both are shown.
    if (styles & (LOG_STYLE_PID | LOG_STYLE_TID)) {
        list[count++] = StyleSeparator;
    }
    // LOG_STYLE_RECORD is read by StyleFormat from log_styles, so it has an effect only together
    // with LOG_STYLE_FORMAT.
    if (styles & LOG_STYLE_FORMAT) {
        list[count++] = StyleFormat;
    }
    for (int i = count; i < LOG_STYLE_FUNC_MAX; ++i) {
        list[i] = nullptr;
    }
    log->style_func_count = count;
    // The style_func argument is ignored.
    log->log_styles = styles;
    log->pfuncLogStyle = RunStyles;
    return LOG_RC_OK;
}

int SetLogOptions(LOG *log, int options) {
    if (log == nullptr) {
        return LOG_RC_BAD_ARG;
    }
    // The change-test interval is reset to its default here, so SetLogFileChangeTest has to come
    // after this call.
    log->log_options = options;
    log->file_change_test_interval = LOG_CHANGE_TEST_INTERVAL_DEFAULT;
    log->file_change_test_no = LOG_CHANGE_TEST_INTERVAL_DEFAULT;
    // Keep the operations in step with the options when they change after the output was set.
    if (log->output == LOG_OUTPUT_FILE) {
        SelectFileOperations(log);
    }
    return LOG_RC_OK;
}

int SetLogFileChangeTest(LOG *log, long interval) {
    if (log == nullptr) {
        return LOG_RC_BAD_ARG;
    }
    // The countdown restarts at once, so the first test comes after interval lines.
    log->file_change_test_interval = interval;
    log->file_change_test_no = interval;
    return LOG_RC_OK;
}

int SetLogFsyncPeriod(LOG *log, long period) {
    if (log == nullptr) {
        return LOG_RC_BAD_ARG;
    }
    // A period of 0 or less makes every line fsync.
    log->fsync_period = period;
    log->fsync_elapse = period;
    return LOG_RC_OK;
}

int SetLogRotateMode(LOG *log, int mode) {
    // Only the size mode is accepted, so rotation cannot be switched back off here.
    if (log == nullptr || mode != LOG_ROTATEMODE_SIZE) {
        return LOG_RC_BAD_ARG;
    }
    log->rotate_mode = mode;
    return LOG_RC_OK;
}

int SetLogRotateSize(LOG *log, long bytes) {
    if (log == nullptr || bytes <= 0) {
        return LOG_RC_BAD_ARG;
    }
    log->log_rotate_size = bytes;
    return LOG_RC_OK;
}

int SetLogRotateFileCount(LOG *log, long count) {
    if (log == nullptr || count <= 0) {
        return LOG_RC_BAD_ARG;
    }
    log->rotate_file_count = count;
    return LOG_RC_OK;
}

int SetLogBufferSize(LOG *log, long size, long max) {
    if (log == nullptr) {
        return LOG_RC_BAD_ARG;
    }
    int rc = LOG_RC_OK;
    // The buffer is shared with writers, so it is changed only under the write lock.
    pthread_mutex_lock(&log->thread_write_lock);
    pthread_cleanup_push(UnlockOnExit, log);
    if (max > 0) {
        log->logbuf.max_buf_size = max;
    }
    if (size > 0) {
        // Any buffered text is discarded, and the next line starts at the new base.
        char *base = static_cast<char *>(realloc(log->logbuf.bufbase, static_cast<size_t>(size)));
        if (base == nullptr) {
            rc = LOG_RC_NO_MEMORY;
        } else {
            base[0] = '\0';
            log->logbuf.bufbase = base;
            log->logbuf.bufptr = base;
            log->logbuf.buf_size = size;
            log->logbuf.buf_remain_len = size - LOG_BUF_RESERVED;
        }
    }
    pthread_cleanup_pop(1);
    return rc;
}

int WriteLogV(LOG *log, const char *file, int line, int level, const char *format, va_list args) {
    if (log == nullptr) {
        return LOG_RC_BAD_ARG;
    }
    // A file output without a path quietly drops the line and reports success.
    if (log->output == LOG_OUTPUT_FILE && log->log_pathfilename[0] == '\0') {
        return LOG_RC_OK;
    }
    // The level is checked before locking, so filtered lines never wait for the mutex.
    if (!LevelWritten(std::atomic_ref<int>(log->log_level).load(std::memory_order_relaxed),
                      level)) {
        return LOG_RC_OK;
    }
    int rc = LOG_RC_OK;
    pthread_mutex_lock(&log->thread_write_lock);
    pthread_cleanup_push(WriteCleanup, log);
    // A null format writes nothing and returns LOG_RC_OK, but the cleanup still runs.
    if (format != nullptr) {
        rc = WriteLineLocked(log, file, line, level, format, args);
    }
    // pthread_cleanup_pop(1) runs WriteCleanup on the normal path too, unlocking the mutex and
    // clearing the line time.
    pthread_cleanup_pop(1);
    return rc;
}

int WriteLog(LOG *log, const char *file, int line, int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = WriteLogV(log, file, line, level, format, args);
    va_end(args);
    return rc;
}

void AppLog(const char *file, int line, int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Without a main log, the console mirror filters by uart_api_print_level, with the same rule
    // that a lower level is more important.
    LOG *log = g_LogMcuProbe.load();
    if (log != nullptr) {
        WriteLogV(log, file, line, level, format, args);
    } else if (uart_api_print_level.load(std::memory_order_relaxed) >= level) {
        const char *tag = (level >= 0 && level < CONSOLE_TAG_COUNT) ? s_aszConsoleTag[level] : "";
        // CRIT and ERR go to stderr; every other level goes to stdout.
        FILE *out = (level == LOG_LVL_CRIT || level == LOG_LVL_ERR) ? stderr : stdout;
        // One stdio call per line keeps lines of different threads apart.
        char small[512];
        va_list copy;
        va_copy(copy, args);
        // Formatting into a copy keeps args unused for the second pass when the line is longer
        // than 511 characters.
        int n = vsnprintf(small, sizeof(small), format, copy);
        va_end(copy);
        unsigned long long now = GetCurTimeMs();
        if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
            fprintf(out, "[%8llu]%s%s", now, tag, small);
        } else if (n >= 0) {
            std::string text(static_cast<size_t>(n) + 1, '\0');
            vsnprintf(text.data(), text.size(), format, args);
            fprintf(out, "[%8llu]%s%s", now, tag, text.c_str());
        }
    }
    va_end(args);
}
