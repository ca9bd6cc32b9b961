/*
 * Tests the LOG handle API from end to end. Each test builds a handle, points it at a temporary
 * file, a standard stream or a fifo, writes through WriteLog or APP_LOG, and compares the bytes
 * that arrive with an expected layout. Expected lines are templates with {DT}, {MS}, {PID} and
 * {TID} fields, filled in for every millisecond between two clock readings, so a write that spans
 * a clock tick still matches one candidate. FdCapture redirects stdout or stderr into a pipe, and
 * ScopedEnv and PrintLevel put process-wide state back when a case ends. Some tests set handle
 * fields such as pressure_factor directly or lock thread_write_lock directly.
 */
#include "common_api/ApiLog.h"

#include "support/test_support.h"
#include "uart_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_support::ReadFile;
using test_support::ReadGzipFile;
using test_support::TempDir;
using test_support::WriteFile;

// Lets LogPtr pass the handle to DestroyLogHandle at scope end, so an ASSERT that returns early
// still releases it.
struct LogDeleter {
    void operator()(LOG *log) const { DestroyLogHandle(log); }
};
using LogPtr = std::unique_ptr<LOG, LogDeleter>;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function that
// returns a value. A failed step is recorded, the handle is still returned, and the test continues
// with it.
LogPtr FileLog(const std::string &path, long styles, int level = LOG_LVL_DEBUG) {
    LogPtr log(CreateLogHandle());
    EXPECT_NE(log, nullptr);
    EXPECT_EQ(SetLogOutput(log.get(), LOG_OUTPUT_FILE, path.c_str()), 0);
    EXPECT_EQ(SetLogStyles(log.get(), styles, nullptr), 0);
    EXPECT_EQ(SetLogLevel(log.get(), level), 0);
    return log;
}

bool Exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// Uses the wall clock rather than a monotonic one, because FillLine turns these values into local
// dates and times.
long long NowMs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void ReplaceAll(std::string &text, const std::string &from, const std::string &to) {
    // Each search resumes after the inserted text, so a replacement that itself contains from is
    // not expanded again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// Fills a line template: {DT} date and time, {MS} milliseconds, {PID}, {TID}.
std::string FillLine(std::string text, long long ms, pid_t tid) {
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm t{};
    localtime_r(&seconds, &t);
    char date_time[64];
    snprintf(date_time, sizeof(date_time), "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    char millis[8];
    // Zero-pads the millisecond part of the instant, e.g. 5007 ms gives "007". The 8-byte buffer
    // fits the three digits and the terminator.
    snprintf(millis, sizeof(millis), "%03lld", ms % 1000);
    ReplaceAll(text, "{DT}", date_time);
    ReplaceAll(text, "{MS}", millis);
    ReplaceAll(text, "{PID}", std::to_string(getpid()));
    ReplaceAll(text, "{TID}", std::to_string(tid));
    return text;
}

// Every text the template can give for a line written between the two instants, so that a tick
// of the clock during the write does not fail the comparison.
std::set<std::string> LineCandidates(const std::string &line_template, long long before_ms,
                                     long long after_ms, pid_t tid = gettid()) {
    // The default tid is gettid() evaluated in the caller's thread at each call. Duplicates
    // collapse in the set: a template without fields yields one entry, and with {MS} a 3 ms window
    // yields up to four entries.
    std::set<std::string> out;
    for (long long ms = before_ms; ms <= after_ms; ++ms) {
        out.insert(FillLine(line_template, ms, tid));
    }
    return out;
}

void MakeArchive(const std::string &archive, const std::string &content) {
    // Requires archive to end in ".gz". Dropping those three characters gives the plain file that
    // gzip -f compresses into archive, replacing any archive already there.
    std::string plain = archive.substr(0, archive.size() - 3);
    WriteFile(plain, content);
    std::string command = "gzip -f '" + plain + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    ASSERT_TRUE(Exists(archive));
}

// Redirects a descriptor of this process into a pipe until Take().
class FdCapture {
  public:
    // Flushes stdout first, so stdio text buffered before the capture goes to the real stream and
    // not into the pipe. The write end is closed once it has been duplicated onto fd_, so fd_ is
    // its only holder and reading sees end of file after Restore.
    explicit FdCapture(int fd) : fd_(fd) {
        fflush(stdout);
        EXPECT_EQ(pipe(pipe_), 0);
        saved_ = dup(fd_);
        dup2(pipe_[1], fd_);
        close(pipe_[1]);
    }
    ~FdCapture() {
        Restore();
        close(pipe_[0]);
    }
    // Restore must come before reading. While fd_ still points at the pipe, the read loop would
    // never see end of file and would block. The captured text must also fit in the pipe buffer,
    // or the writer blocks before Take is reached.
    std::string Take() {
        fflush(stdout);
        Restore();
        std::string text;
        char chunk[4096];
        ssize_t n = 0;
        while ((n = read(pipe_[0], chunk, sizeof(chunk))) > 0) {
            text.append(chunk, static_cast<size_t>(n));
        }
        return text;
    }

  private:
    // A saved_ value of -1 marks the capture as already restored, so the destructor after Take
    // does nothing a second time.
    void Restore() {
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
    }
    int fd_;
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
};

// ---- line layout ----

struct StyleCase {
    long styles;
    int level;
    // A line template in the FillLine field syntax, compared with the whole file.
    const char *expected;
};

TEST(WriteLog, LinesFollowTheStyleLayoutByteForByte) {
    // The cases show that DATETIME_MS takes the place of DATETIME when both are set, and that
    // without LOG_STYLE_FORMAT the message text is left out, so styles 0 writes nothing at all.
    const StyleCase cases[] = {
        {LOG_STYLE_FORMAT, LOG_LVL_ERR, "hello 42\n"},
        {LOG_STYLE_DATETIME | LOG_STYLE_FORMAT, LOG_LVL_ERR, "{DT} | hello 42\n"},
        {LOG_STYLE_DATETIME_MS | LOG_STYLE_FORMAT, LOG_LVL_ERR, "{DT}.{MS} hello 42\n"},
        {LOG_STYLE_DATETIME | LOG_STYLE_DATETIME_MS | LOG_STYLE_FORMAT, LOG_LVL_ERR,
         "{DT}.{MS} hello 42\n"},
        {LOG_STYLE_LEVEL | LOG_STYLE_FORMAT, LOG_LVL_WARN, "<W>: hello 42\n"},
        {LOG_STYLE_LEVEL | LOG_STYLE_FORMAT, LOG_LVL_DEV, "<S>: hello 42\n"},
        {LOG_STYLE_PID | LOG_STYLE_FORMAT, LOG_LVL_ERR, "{PID}: | hello 42\n"},
        {LOG_STYLE_TID | LOG_STYLE_FORMAT, LOG_LVL_ERR, "{TID}: | hello 42\n"},
        {LOG_STYLE_PID | LOG_STYLE_TID | LOG_STYLE_FORMAT, LOG_LVL_ERR,
         "{PID}:{TID}: | hello 42\n"},
        // The two logs of the program.
        {0x8C, LOG_LVL_DEBUG, "{DT}.{MS} <D>: hello 42\n"},
        {0x84, LOG_LVL_DEV, "{DT}.{MS} hello 42\n"},
        {0xBE, LOG_LVL_CRIT, "{DT}.{MS} <C>: {PID}:{TID}: | hello 42\n"},
        {LOG_STYLE_DATETIME | LOG_STYLE_LEVEL | LOG_STYLE_PID, LOG_LVL_INFO,
         "{DT} | <I>: {PID}: | "},
        {0x141 | LOG_STYLE_FORMAT, LOG_LVL_NOTICE, "hello 42\n"},
        {0, LOG_LVL_ERR, ""},
    };
    for (const StyleCase &c : cases) {
        // Each case gets its own directory and handle, so no line from one case can reach the next
        // case's file.
        SCOPED_TRACE(testing::Message() << "styles 0x" << std::hex << c.styles);
        TempDir dir;
        std::string path = dir.file("styles.log");
        LogPtr log = FileLog(path, c.styles);
        long long before = NowMs();
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, c.level, "hello %d\n", 42), 0);
        long long after = NowMs();
        std::set<std::string> expected = LineCandidates(c.expected, before, after);
        // Comparing the whole file checks that this line is the only thing written, with nothing
        // before or after it.
        EXPECT_EQ(expected.count(ReadFile(path)), 1u) << ReadFile(path);
    }
}

TEST(WriteLog, DateTimeFollowsTheClockAcrossSeconds) {
    TempDir dir;
    std::string path = dir.file("clock.log");
    LogPtr log = FileLog(path, 0x8C);
    std::set<std::string> seconds_seen;
    size_t consumed = 0;
    // Writes a line every 50 ms until two different second stamps have been seen, which takes at
    // most about 1 s. The 60 iterations allow about 3 s before the final check fails.
    for (int i = 0; i < 60 && seconds_seen.size() < 2; ++i) {
        long long before = NowMs();
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_INFO, "tick %d\n", i), 0);
        long long after = NowMs();
        std::string text = ReadFile(path);
        // consumed is the file length already checked, so line holds only what the latest write
        // appended.
        std::string line = text.substr(consumed);
        consumed = text.size();
        std::set<std::string> expected =
            LineCandidates("{DT}.{MS} <I>: tick " + std::to_string(i) + "\n", before, after);
        ASSERT_EQ(expected.count(line), 1u) << line;
        // The first 17 characters are "YYYYMMDD HH:MM:SS", the stamp down to the second.
        seconds_seen.insert(line.substr(0, 17));
        usleep(50 * 1000);
    }
    // Two different seconds show that the time is taken for each line, not once per handle.
    EXPECT_EQ(seconds_seen.size(), 2u);
}

struct LevelCase {
    int handle_level;
    int line_level;
    bool written;
};

TEST(WriteLog, LevelFilterAlwaysPassesLevelZeroUnlessTheHandleIsNegative) {
    // The expected results follow one rule: a line is written when its level is no greater than
    // the handle's. LOG_LVL_DEV therefore passes every handle level from 0 up, and only a negative
    // handle level blocks it.
    const LevelCase cases[] = {
        {1, LOG_LVL_DEV, true},
        {1, 1, true},
        {1, LOG_LVL_CRIT, false},
        {LOG_LVL_ERR, LOG_LVL_ERR, true},
        {LOG_LVL_ERR, LOG_LVL_WARN, false},
        {0, LOG_LVL_DEV, true},
        {0, LOG_LVL_CRIT, false},
        {-1, LOG_LVL_DEV, false},
    };
    for (const LevelCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "handle " << c.handle_level << " line " << c.line_level);
        TempDir dir;
        std::string path = dir.file("level.log");
        LogPtr log = FileLog(path, LOG_STYLE_FORMAT, c.handle_level);
        EXPECT_EQ(WriteLog(log.get(), __FILE__, __LINE__, c.line_level, "line\n"), 0);
        EXPECT_EQ(ReadFile(path), c.written ? "line\n" : "");
    }
}

struct OversizeCase {
    long size;
    long max;
    long styles;
    const char *prefix;
    size_t message_len;
    bool kept;
};

TEST(WriteLog, MessageBeyondTheLargestBufferIsDroppedAndThePrefixKept) {
    // Default buffer: 16384 bytes less 2 reserved, "YYYYMMDD HH:MM:SS.mmm <E>: " takes 27.
    const OversizeCase cases[] = {
        {0, 0, 0x8C, "{DT}.{MS} <E>: ", 16382 - 27, true},
        {0, 0, 0x8C, "{DT}.{MS} <E>: ", 16382 - 27 + 1, false},
        {0, 0, 0x8C, "{DT}.{MS} <E>: ", 20000, false},
        {16, 64, LOG_STYLE_FORMAT, "", 62, true},
        {16, 64, LOG_STYLE_FORMAT, "", 63, false},
    };
    for (const OversizeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.max << " message " << c.message_len);
        TempDir dir;
        std::string path = dir.file("big.log");
        LogPtr log = FileLog(path, c.styles);
        ASSERT_EQ(SetLogBufferSize(log.get(), c.size, c.max), 0);
        // message_len counts the trailing newline: message_len - 1 'm' characters followed by
        // "\n".
        std::string message(c.message_len - 1, 'm');
        message += "\n";
        long long before = NowMs();
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_ERR, "%s", message.c_str()), 0);
        long long after = NowMs();
        // A dropped message leaves only the prefix, so the expected text is the prefix alone,
        // without a line end.
        std::string line_template = std::string(c.prefix) + (c.kept ? message : "");
        std::string text = ReadFile(path);
        EXPECT_EQ(LineCandidates(line_template, before, after).count(text), 1u)
            << text.size() << " bytes: " << text.substr(0, 40);
        // The next line is formatted from a clean buffer.
        before = NowMs();
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_ERR, "next\n"), 0);
        after = NowMs();
        // Takes only what the second write appended, starting after the first text's length.
        std::string next = ReadFile(path).substr(text.size());
        EXPECT_EQ(LineCandidates(std::string(c.prefix) + "next\n", before, after).count(next), 1u)
            << next;
    }
}

TEST(WriteLog, RecordStyleKeepsEachMessageOneLine) {
    struct Case {
        const char *message;
        const char *written;
    };
    // Each case writes one message and then "next\n". The second line shows whether the first
    // record was closed with exactly one line end.
    const Case cases[] = {
        {"Result |\tok;\n", "Result |\tok;\n"},
        // An answer without its line end still ends its record.
        {"Result |\tok;", "Result |\tok;\n"},
        // The line ends an answer brings are one line end.
        {"Result |\tok;\r\n\n", "Result |\tok;\n"},
        // A line feed inside cannot start a record of its own.
        {"Command |\tAT+X\nResult |\tok;%\n", "Command |\tAT+X\\nResult |\tok;%\n"},
        {"a\rb\x1b[2Jc\x7f\n", "a\\rb\\x1b[2Jc\\x7f\n"},
        {"", "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        const std::string path = dir.file("record.log");
        LogPtr log = FileLog(path, LOG_STYLE_FORMAT | LOG_STYLE_RECORD);
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_ERR, "%s", c.message), 0);
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_ERR, "next\n"), 0);
        EXPECT_EQ(ReadFile(path), std::string(c.written) + "next\n");
    }
    // A message too long for the largest buffer is cut, and still ends its line.
    TempDir dir;
    const std::string path = dir.file("long.log");
    LogPtr log = FileLog(path, LOG_STYLE_FORMAT | LOG_STYLE_RECORD);
    ASSERT_EQ(SetLogBufferSize(log.get(), 16, 64), 0);
    // The return value is not checked, because the outcome of a cut message is read from the file
    // instead. Forty line feeds, each escaped to two characters, cannot fit in the 62 usable
    // bytes.
    WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_ERR, "%s",
             std::string(40, '\n').append("x").c_str());
    ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_ERR, "next\n"), 0);
    const std::string text = ReadFile(path);
    // The only real line feed left in the file is the one six bytes from the end, just before
    // "next\n". So the cut record ended with one line end and kept none of its 40 raw line feeds.
    EXPECT_EQ(text.find('\n'), text.size() - 6) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "next\n");
}

// A partition that fills up in the middle of a record: the record is left out whole, and the
// next one starts on a line of its own. The file size limit gives the short write; it is set in
// a child so that the test process keeps its own.
TEST(WriteLog, ShortWriteLeavesNoPartOfTheRecord) {
    // first is 22 bytes and cut is 70, so the three limits are 29, 23 and 91 bytes.
    const std::string first = "Command |\tAT+BATVOL?%\n";
    const std::string cut = "Result |\t" + std::string(60, 'x') + "\n";
    struct Case {
        const char *name;
        long styles;
        rlim_t room; // bytes the limit leaves after the first record
    };
    const Case cases[] = {
        {"plain, a few bytes of room", LOG_STYLE_FORMAT, 7},
        {"record style, one byte of room", LOG_STYLE_FORMAT | LOG_STYLE_RECORD, 1},
        {"record style, all but the line end", LOG_STYLE_FORMAT | LOG_STYLE_RECORD,
         static_cast<rlim_t>(cut.size() - 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("command.txt");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // With SIGXFSZ ignored, writing past RLIMIT_FSIZE makes write return short or fail,
            // instead of killing the child.
            signal(SIGXFSZ, SIG_IGN);
            LogPtr log = FileLog(path, c.styles);
            int failed = 0;
            // Each step that does not give the expected result sets failed to 1, which becomes the
            // child's exit status.
            failed |= WriteLog(log.get(), __FILE__, __LINE__, 0, "%s", first.c_str()) != 0;
            // rlim_max stays unlimited, so the child can lift the limit again after the cut write.
            rlimit limit{.rlim_cur = first.size() + c.room, .rlim_max = RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
            // The short write is the writer's failure, not the process's.
            failed |= WriteLog(log.get(), __FILE__, __LINE__, 0, "%s", cut.c_str()) == 0;
            limit.rlim_cur = RLIM_INFINITY;
            setrlimit(RLIMIT_FSIZE, &limit);
            failed |= WriteLog(log.get(), __FILE__, __LINE__, 0, "next\n") != 0;
            // _exit skips the atexit handlers and the stdio buffers inherited from the gtest
            // parent. The handle is not destroyed either, so the file holds exactly what the three
            // writes left.
            _exit(failed);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The cut record is absent as a whole, and "next" starts directly after the first record.
        EXPECT_EQ(ReadFile(path), first + "next\n");
    }
}

// ---- outputs and paths ----

TEST(SetLogOutput, StandardStreamsAreWrittenWithoutAFile) {
    for (int output : {LOG_OUTPUT_STDOUT, LOG_OUTPUT_STDERR}) {
        SCOPED_TRACE(output);
        LogPtr log(CreateLogHandle());
        ASSERT_EQ(SetLogOutput(log.get(), output, nullptr), 0);
        ASSERT_EQ(SetLogStyles(log.get(), LOG_STYLE_LEVEL | LOG_STYLE_FORMAT, nullptr), 0);
        ASSERT_EQ(SetLogLevel(log.get(), LOG_LVL_INFO), 0);
        // The other stream is captured as well and must stay empty, showing that the line went
        // only to the chosen stream. output is also used as the descriptor to capture.
        FdCapture other(output == LOG_OUTPUT_STDOUT ? STDERR_FILENO : STDOUT_FILENO);
        FdCapture wanted(output);
        EXPECT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_NOTICE, "to %d\n", output), 0);
        EXPECT_EQ(wanted.Take(), "<N>: to " + std::to_string(output) + "\n");
        EXPECT_EQ(other.Take(), "");
    }
}

// Restores an environment variable when the test ends.
class ScopedEnv {
  public:
    // name_ keeps only the pointer, so name must outlive the object; the string literals used here
    // do.
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        if (const char *old = getenv(name)) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    // Puts back the earlier value, or removes the variable when it had none before.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char *name_;
    std::optional<std::string> old_;
};

struct PathCase {
    std::string path;
    int rc;
    std::string file; // where the line lands when rc is 0
};

TEST(SetLogOutput, ExpandsVariablesBetweenDollarSigns) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path());
    ScopedEnv log_dir("LOGTEST_DIR", dir.path());
    ScopedEnv log_name("LOGTEST_NAME", "named");
    ScopedEnv long_value("LOGTEST_LONG", std::string(300, 'v'));
    unsetenv("LOGTEST_UNSET");
    // Names that bring the expanded path to exactly 256 and 257 characters.
    std::string fill256(LOG_PATH_MAX - dir.path().size() - 1, 'a');
    std::string fill257 = fill256 + "a";
    // An odd dollar sign, an unset variable, a 300-character value that overflows the path, and an
    // empty name between "$$" are each rejected with LOG_RC_BAD_ARG.
    const PathCase cases[] = {
        {"$HOME$/home.log", 0, dir.file("home.log")},
        {"$LOGTEST_DIR$/$LOGTEST_NAME$.log", 0, dir.file("named.log")},
        {"$LOGTEST_DIR$/" + fill256, 0, dir.file(fill256)},
        {"$LOGTEST_DIR$/" + fill257, LOG_RC_BAD_ARG, ""},
        {"$LOGTEST_DIR$/lone$.log", LOG_RC_BAD_ARG, ""},
        {"$LOGTEST_UNSET$/x.log", LOG_RC_BAD_ARG, ""},
        {"$LOGTEST_DIR$/$LOGTEST_LONG$", LOG_RC_BAD_ARG, ""},
        {"$$/x.log", LOG_RC_BAD_ARG, ""},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.path);
        LogPtr log(CreateLogHandle());
        ASSERT_EQ(SetLogStyles(log.get(), LOG_STYLE_FORMAT, nullptr), 0);
        EXPECT_EQ(SetLogOutput(log.get(), LOG_OUTPUT_FILE, c.path.c_str()), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "expanded\n"), 0);
            EXPECT_EQ(ReadFile(c.file), "expanded\n");
        }
    }
}

TEST(SetLogOutput, UnwritablePathFailsEachLineUntilItBecomesWritable) {
    TempDir dir;
    std::string sub = dir.file("later");
    std::string path = sub + "/app.log";
    LogPtr log(CreateLogHandle());
    ASSERT_EQ(SetLogStyles(log.get(), LOG_STYLE_FORMAT, nullptr), 0);
    // The directory does not exist yet. SetLogOutput reports LOG_RC_OPEN but keeps the path,
    // because once the directory is made the next line lands there.
    EXPECT_EQ(SetLogOutput(log.get(), LOG_OUTPUT_FILE, path.c_str()), LOG_RC_OPEN);
    EXPECT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "lost\n"), LOG_RC_OPEN);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "kept\n"), 0);
    EXPECT_EQ(ReadFile(path), "kept\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // umask(022) returns the mask that was in force when the file was created, and leaves 022 set
    // for the rest of the process. The file mode must be 0644 with those bits removed, e.g. a mask
    // of 027 gives 0640.
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~0u & (0777 & ~static_cast<unsigned>(umask(022))));
}

struct SetterCase {
    const char *name;
    std::function<int(LOG *)> call;
    int rc;
};

TEST(LogSetters, RejectBadHandlesAndValues) {
    // Each case runs on a fresh handle. Rotation mode NONE, sizes of zero or below, a file count
    // of zero, an unknown output, LOG_OUTPUT_KEEP before any output was set, and a file output
    // without a path are all refused.
    const SetterCase cases[] = {
        {"rotate mode 1", [](LOG *l) { return SetLogRotateMode(l, LOG_ROTATEMODE_SIZE); }, 0},
        {"rotate mode 0", [](LOG *l) { return SetLogRotateMode(l, LOG_ROTATEMODE_NONE); },
         LOG_RC_BAD_ARG},
        {"rotate mode 2", [](LOG *l) { return SetLogRotateMode(l, 2); }, LOG_RC_BAD_ARG},
        {"rotate size 1", [](LOG *l) { return SetLogRotateSize(l, 1); }, 0},
        {"rotate size 0", [](LOG *l) { return SetLogRotateSize(l, 0); }, LOG_RC_BAD_ARG},
        {"rotate size -5", [](LOG *l) { return SetLogRotateSize(l, -5); }, LOG_RC_BAD_ARG},
        {"file count 1", [](LOG *l) { return SetLogRotateFileCount(l, 1); }, 0},
        {"file count 0", [](LOG *l) { return SetLogRotateFileCount(l, 0); }, LOG_RC_BAD_ARG},
        {"output 3", [](LOG *l) { return SetLogOutput(l, 3, "x"); }, LOG_RC_BAD_ARG},
        {"keep output never set", [](LOG *l) { return SetLogOutput(l, LOG_OUTPUT_KEEP, "x"); },
         LOG_RC_BAD_ARG},
        {"file without path", [](LOG *l) { return SetLogOutput(l, LOG_OUTPUT_FILE, nullptr); },
         LOG_RC_BAD_ARG},
    };
    for (const SetterCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogPtr log(CreateLogHandle());
        EXPECT_EQ(c.call(log.get()), c.rc);
    }
    // Every setter, GetLogLevel and WriteLog must return LOG_RC_BAD_ARG when given a null handle.
    const std::function<int(LOG *)> null_calls[] = {
        [](LOG *l) { return SetLogOutput(l, LOG_OUTPUT_STDOUT, nullptr); },
        [](LOG *l) { return SetLogLevel(l, 3); },
        [](LOG *l) { return GetLogLevel(l); },
        [](LOG *l) { return SetLogStyles(l, 0x8C, nullptr); },
        [](LOG *l) { return SetLogOptions(l, LOG_OPTION_OPEN_AND_CLOSE); },
        [](LOG *l) { return SetLogFileChangeTest(l, 5); },
        [](LOG *l) { return SetLogFsyncPeriod(l, 5); },
        [](LOG *l) { return SetLogRotateMode(l, LOG_ROTATEMODE_SIZE); },
        [](LOG *l) { return SetLogRotateSize(l, 100); },
        [](LOG *l) { return SetLogRotateFileCount(l, 3); },
        [](LOG *l) { return SetLogBufferSize(l, 64, 128); },
        [](LOG *l) { return WriteLog(l, __FILE__, __LINE__, 0, "x\n"); },
    };
    for (const auto &call : null_calls) {
        EXPECT_EQ(call(nullptr), LOG_RC_BAD_ARG);
    }
}

// ---- keeping the file open or not ----

struct HoldCase {
    const char *name;
    int options; // 0: leave the default
    bool rotate;
    long pressure_factor;
    bool closed_after_line;
};

TEST(WriteLog, FileIsClosedAfterEachLineOnlyWhenOptionsOrRotationSaySo) {
    const HoldCase cases[] = {
        {"open and close per line", LOG_OPTION_OPEN_AND_CLOSE, false, 0, true},
        {"change test", 0, false, 0, false},
        {"open once", LOG_OPTION_OPEN_ONCE, false, 0, false},
        {"rotation without pressure factor", 0, true, 0, true},
        {"rotation with pressure factor", 0, true, 1, false},
    };
    for (const HoldCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("hold.log");
        LogPtr log(CreateLogHandle());
        if (c.options != 0) {
            ASSERT_EQ(SetLogOptions(log.get(), c.options), 0);
        }
        ASSERT_EQ(SetLogOutput(log.get(), LOG_OUTPUT_FILE, path.c_str()), 0);
        ASSERT_EQ(SetLogStyles(log.get(), LOG_STYLE_FORMAT, nullptr), 0);
        if (c.rotate) {
            ASSERT_EQ(SetLogRotateMode(log.get(), LOG_ROTATEMODE_SIZE), 0);
            ASSERT_EQ(SetLogRotateSize(log.get(), 1 << 20), 0);
            // The field is set directly on the handle; no setter for it is called in these tests.
            log->pressure_factor = c.pressure_factor;
        }
        // The first size check closes the file whatever the factor; the lines after it show
        // whether it stays open.
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "zero\n"), 0);
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "one\n"), 0);
        // Unlinking shows whether the handle keeps the file open. An open descriptor keeps writing
        // into the removed file, so the path stays absent, while reopening for each line creates
        // the file again.
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "two\n"), 0);
        if (c.closed_after_line) {
            // Reopened for the line, in append mode.
            ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "three\n"), 0);
            EXPECT_EQ(ReadFile(path), "two\nthree\n");
        } else {
            // The line went to the file still held open.
            EXPECT_FALSE(Exists(path));
        }
    }
}

struct ChangeCase {
    const char *name;
    long interval; // 0: the default period
    std::function<void(const std::string &)> disturb;
    int first_line_in_new_file;
    const char *expected;
};

TEST(WriteLog, ChangeTestReopensARemovedOrShrunkFile) {
    const ChangeCase cases[] = {
        {"removed, default period", 0, [](const std::string &p) { unlink(p.c_str()); }, 11,
         "line 11\n"},
        {"removed, period 1", 1, [](const std::string &p) { unlink(p.c_str()); }, 3, "line 3\n"},
        {"replaced by a smaller file", 1,
         [](const std::string &p) {
             // The new file is shorter than what the handle has already written. Its "x\n" must be
             // kept, and the next line appended after it.
             rename(p.c_str(), (p + ".moved").c_str());
             WriteFile(p, "x\n");
         },
         3, "x\nline 3\n"},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("change.log");
        LogPtr log = FileLog(path, LOG_STYLE_FORMAT);
        if (c.interval != 0) {
            ASSERT_EQ(SetLogFileChangeTest(log.get(), c.interval), 0);
        }
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "line %d\n", 1), 0);
        c.disturb(path);
        for (int i = 2; i <= c.first_line_in_new_file; ++i) {
            ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "line %d\n", i), 0);
        }
        EXPECT_EQ(ReadFile(path), c.expected);
    }
}

// ---- rotation ----

struct ShiftCase {
    const char *name;
    std::vector<int> present; // archives before the rotation, each holding "archive <n>\n"
    long file_count;
    std::map<int, std::string> after; // archive -> content; "" means absent
};

TEST(WriteLog, RotationShiftsTheArchivesAndCompressesTheLog) {
    const std::string log_text = "old\nnew\n";
    // The log is compressed into .1.gz, and each archive N moves to N + 1. The shift stops at the
    // first missing index, so archive 4 stays after a gap. Archives beyond file_count are left as
    // they are, while the last kept index is overwritten.
    const ShiftCase cases[] = {
        {"nine of nine",
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         9,
         {{1, log_text},
          {2, "archive 1\n"},
          {3, "archive 2\n"},
          {4, "archive 3\n"},
          {5, "archive 4\n"},
          {6, "archive 5\n"},
          {7, "archive 6\n"},
          {8, "archive 7\n"},
          {9, "archive 8\n"},
          {10, ""}}},
        {"three of nine",
         {1, 2, 3},
         9,
         {{1, log_text}, {2, "archive 1\n"}, {3, "archive 2\n"}, {4, "archive 3\n"}, {5, ""}}},
        {"gap stops the shift",
         {1, 2, 4},
         9,
         {{1, log_text}, {2, "archive 1\n"}, {3, "archive 2\n"}, {4, "archive 4\n"}, {5, ""}}},
        {"more present than kept",
         {1, 2, 3},
         2,
         {{1, log_text}, {2, "archive 1\n"}, {3, "archive 3\n"}, {4, ""}}},
        {"none", {}, 9, {{1, log_text}, {2, ""}}},
    };
    for (const ShiftCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("rot.log");
        auto archive = [&](int i) { return path + "." + std::to_string(i) + ".gz"; };
        for (int i : c.present) {
            MakeArchive(archive(i), "archive " + std::to_string(i) + "\n");
        }
        WriteFile(path, "old\n");
        LogPtr log = FileLog(path, LOG_STYLE_FORMAT);
        ASSERT_EQ(SetLogRotateMode(log.get(), LOG_ROTATEMODE_SIZE), 0);
        // "new\n" brings the 4-byte file to 8 bytes, the rotation size, so this single write
        // triggers the rotation.
        ASSERT_EQ(SetLogRotateSize(log.get(), 8), 0);
        ASSERT_EQ(SetLogRotateFileCount(log.get(), c.file_count), 0);
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "new\n"), 0);
        for (const auto &[index, content] : c.after) {
            SCOPED_TRACE(archive(index));
            if (content.empty()) {
                EXPECT_FALSE(Exists(archive(index)));
            } else {
                EXPECT_EQ(ReadGzipFile(archive(index)), content);
            }
        }
        EXPECT_FALSE(Exists(path));
        // No uncompressed .1 copy is left beside the archive.
        EXPECT_FALSE(Exists(path + ".1"));
        // The next line starts a fresh file.
        ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "fresh\n"), 0);
        EXPECT_EQ(ReadFile(path), "fresh\n");
    }
}

struct PressureCase {
    long pressure_factor;
    int rotating_line;
};

TEST(WriteLog, PressureFactorSpacesTheSizeChecks) {
    // 10-byte lines, rotation at 30 bytes. Without a factor the size is checked after every
    // line; with factor 1 the check after line 1 skips until (30 - 10) / 10 / 1 + 1 = 3 writes
    // later, so the file overshoots to line 4.
    const PressureCase cases[] = {{0, 3}, {1, 4}};
    for (const PressureCase &c : cases) {
        SCOPED_TRACE(c.pressure_factor);
        TempDir dir;
        std::string path = dir.file("pressure.log");
        LogPtr log = FileLog(path, LOG_STYLE_FORMAT);
        ASSERT_EQ(SetLogRotateMode(log.get(), LOG_ROTATEMODE_SIZE), 0);
        ASSERT_EQ(SetLogRotateSize(log.get(), 30), 0);
        log->pressure_factor = c.pressure_factor;
        std::string written;
        // Before each line, checks that no archive exists yet, so the rotation must happen exactly
        // at rotating_line. Each "line %04d\n" is 10 bytes.
        for (int i = 1; i <= c.rotating_line; ++i) {
            EXPECT_FALSE(Exists(path + ".1.gz")) << "before line " << i;
            char line[32];
            snprintf(line, sizeof(line), "line %04d\n", i);
            written += line;
            ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "%s", line), 0);
        }
        // The archive holds every line written, including the one whose size check triggered the
        // rotation.
        EXPECT_EQ(ReadGzipFile(path + ".1.gz"), written);
    }
}

// ---- threads ----

struct WriterArgs {
    LOG *log;
    int writer;
    // Each writer thread stores its own id here, so every line's TID field can be matched to the
    // writer named in its text.
    std::atomic<pid_t> tid{0};
};

TEST(WriteLog, ConcurrentWritersLoseAndInterleaveNothing) {
    constexpr int kLines = 10000;
    TempDir dir;
    std::string path = dir.file("threads.log");
    LogPtr log = FileLog(path, LOG_STYLE_DATETIME_MS | LOG_STYLE_PID | LOG_STYLE_TID |
                                   LOG_STYLE_LEVEL | LOG_STYLE_FORMAT);
    WriterArgs args[2] = {{log.get(), 0}, {log.get(), 1}};
    std::vector<std::thread> threads;
    for (WriterArgs &a : args) {
        threads.emplace_back([&a] {
            a.tid = gettid();
            for (int i = 0; i < kLines; ++i) {
                WriteLog(a.log, __FILE__, __LINE__, LOG_LVL_INFO, "writer %d line %d\n", a.writer,
                         i);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    std::string text = ReadFile(path);
    int next[2] = {0, 0};
    size_t start = 0;
    int lines = 0;
    // Walks every line. The 9 counted fields exclude %n, which records how many characters were
    // consumed, so trailing text fails the match. Each writer's sequence numbers must rise by one,
    // showing no line was lost, repeated, reordered or split.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(start, end + 1 - start);
        start = end + 1;
        ++lines;
        int date = 0, hh = 0, mm = 0, ss = 0, ms = 0, writer = -1, seq = -1, used = 0;
        unsigned pid = 0, tid = 0;
        int fields = sscanf(line.c_str(), "%8d %2d:%2d:%2d.%3d <I>: %u:%u: | writer %d line %d\n%n",
                            &date, &hh, &mm, &ss, &ms, &pid, &tid, &writer, &seq, &used);
        ASSERT_EQ(fields, 9) << line;
        ASSERT_EQ(static_cast<size_t>(used), line.size()) << line;
        ASSERT_TRUE(writer == 0 || writer == 1) << line;
        EXPECT_EQ(pid, static_cast<unsigned>(getpid()));
        // Indexing args is only reached after the writer number was checked to be 0 or 1.
        EXPECT_EQ(tid, static_cast<unsigned>(args[writer].tid.load())) << line;
        ASSERT_EQ(seq, next[writer]) << line;
        ++next[writer];
    }
    EXPECT_EQ(lines, 2 * kLines);
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

void *BlockedWriter(void *arg) {
    LOG *log = static_cast<LOG *>(arg);
    // 12000 bytes is far more than the 4096-byte pipe can hold, so the write blocks with the pipe
    // full.
    std::string big(12000, 'b');
    WriteLog(log, __FILE__, __LINE__, LOG_LVL_DEV, "%s\n", big.c_str());
    return nullptr;
}

TEST(WriteLog, WriterCancelledInsideWriteReleasesTheHandle) {
    TempDir dir;
    std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening the read end without blocking first lets the handle's later open of the fifo for
    // writing find a reader instead of waiting for one.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // F_SETPIPE_SZ returns the capacity actually set, which can be larger than requested. The wait
    // below compares against that returned value.
    int capacity = fcntl(reader, F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    LogPtr log = FileLog(path, LOG_STYLE_FORMAT);
    pthread_t writer{};
    ASSERT_EQ(pthread_create(&writer, nullptr, BlockedWriter, log.get()), 0);
    // Wait until the writer is stuck in write() on the full pipe.
    int queued = 0;
    // Polls FIONREAD every 1 ms, for up to about 10 s, until the fifo holds capacity bytes,
    // meaning the writer has filled it.
    for (int i = 0; i < 10000 && queued < capacity; ++i) {
        usleep(1000);
        ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
    }
    ASSERT_EQ(queued, capacity);
    // write is a cancellation point, so a deferred cancel takes effect inside the blocked call.
    ASSERT_EQ(pthread_cancel(writer), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(writer, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    // A lock left held would hang the next writer.
    ASSERT_EQ(pthread_mutex_trylock(&log->thread_write_lock), 0);
    pthread_mutex_unlock(&log->thread_write_lock);

    char drain[8192];
    // The reader does not block, so this loop ends once the fifo is empty. The partly written big
    // line is discarded, and the next read sees only the new line.
    while (read(reader, drain, sizeof(drain)) > 0) {
    }
    ASSERT_EQ(WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_DEV, "after\n"), 0);
    ssize_t n = read(reader, drain, sizeof(drain));
    // Exactly 6 bytes: the line written after the cancel, with no leftover from the cancelled one.
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(drain, 6), "after\n");
    close(reader);
}

// ---- console mirror ----

class PrintLevel {
  public:
    // uart_api_print_level is shared across the process. PrintLevel sets it for one case and puts
    // the saved value back at scope end.
    explicit PrintLevel(int level) : saved_(uart_api_print_level.load()) {
        uart_api_print_level = level;
    }
    ~PrintLevel() { uart_api_print_level = saved_; }

  private:
    int saved_;
};

struct MirrorCase {
    int print_level;
    int level;
    int fd; // 0: nothing printed
    const char *tag;
};

TEST(AppLog, MirrorsToTheConsoleWithTagAndStream) {
    // Requires that no main log handle is set, so APP_LOG only prints to the console in this test.
    ASSERT_EQ(g_LogMcuProbe.load(), nullptr);
    // CRIT and ERR go to stderr, and the other levels to stdout. Print level 3 passes ERR but not
    // WARN, print level 0 passes only DEV, and -1 passes nothing. DEV is tagged "<DEV>" on the
    // console.
    const MirrorCase cases[] = {
        {7, LOG_LVL_CRIT, STDERR_FILENO, "<C>"},
        {7, LOG_LVL_ERR, STDERR_FILENO, "<E>"},
        {7, LOG_LVL_WARN, STDOUT_FILENO, "<W>"},
        {7, LOG_LVL_NOTICE, STDOUT_FILENO, "<N>"},
        {7, LOG_LVL_INFO, STDOUT_FILENO, "<I>"},
        {7, LOG_LVL_DEBUG, STDOUT_FILENO, "<D>"},
        {7, LOG_LVL_DEV, STDOUT_FILENO, "<DEV>"},
        {0, LOG_LVL_DEV, STDOUT_FILENO, "<DEV>"},
        {3, LOG_LVL_ERR, STDERR_FILENO, "<E>"},
        {3, LOG_LVL_WARN, 0, ""},
        {0, LOG_LVL_ERR, 0, ""},
        {-1, LOG_LVL_DEV, 0, ""},
    };
    for (const MirrorCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "print level " << c.print_level << " level " << c.level);
        PrintLevel print_level(c.print_level);
        FdCapture out(STDOUT_FILENO);
        FdCapture err(STDERR_FILENO);
        unsigned long long before = GetCurTimeMs();
        APP_LOG(c.level, "mirror %s\n", "text");
        unsigned long long after = GetCurTimeMs();
        std::string printed_out = out.Take();
        std::string printed_err = err.Take();
        std::set<std::string> expected;
        for (unsigned long long ms = before; ms <= after; ++ms) {
            char stamp[32];
            // The stamp is the millisecond value right-aligned in eight columns inside brackets,
            // with one candidate for each millisecond the call spanned.
            snprintf(stamp, sizeof(stamp), "[%8llu]", ms);
            expected.insert(std::string(stamp) + c.tag + "mirror text\n");
        }
        auto as_expected = [&](int fd, const std::string &printed) {
            // A case with fd 0 matches neither descriptor, so both captures must be empty.
            return c.fd == fd ? expected.count(printed) == 1 : printed.empty();
        };
        EXPECT_TRUE(as_expected(STDOUT_FILENO, printed_out)) << printed_out;
        EXPECT_TRUE(as_expected(STDERR_FILENO, printed_err)) << printed_err;
    }
}

TEST(AppLog, WritesToTheMainLogWhenItIsOpen) {
    TempDir dir;
    std::string path = dir.file("main.log");
    LogPtr log = FileLog(path, LOG_STYLE_LEVEL | LOG_STYLE_FORMAT, LOG_LVL_WARN);
    PrintLevel print_level(7);
    g_LogMcuProbe = log.get();
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    // With the main log set, nothing is printed even at print level 7. The INFO line is filtered
    // by the WARN handle level, and the DEV line passes with the tag "<S>".
    APP_LOG(LOG_LVL_ERR, "to file %d\n", 1);
    APP_LOG(LOG_LVL_INFO, "filtered %d\n", 2);
    APP_LOG(LOG_LVL_DEV, "trace %d\n", 3);
    std::string printed = out.Take() + err.Take();
    // Cleared before the handle is destroyed at scope end, so no later APP_LOG reaches a freed
    // handle.
    g_LogMcuProbe = nullptr;
    EXPECT_EQ(ReadFile(path), "<E>: to file 1\n<S>: trace 3\n");
    EXPECT_EQ(printed, "");
}

} // namespace
