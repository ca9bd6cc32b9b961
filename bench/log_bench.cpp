// Cost of one log line through WriteLog for each output mode of a handle, with the main log's
// line styles, against a file sink of a common C++ logging library that flushes every line:
// both end each line in one write() to the file, so the difference is the line building and
// the handle's own bookkeeping. The files live in a fresh temporary directory and are cut
// back while the clock is stopped, so a long run does not fill the disk.

#include "common_api/ApiLog.h"
#include "redirect.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

// The main log's pieces: "YYYYMMDD HH:MM:SS.mmm <N>: message".
constexpr long MAIN_LOG_STYLES = LOG_STYLE_DATETIME_MS | LOG_STYLE_LEVEL | LOG_STYLE_FORMAT;
constexpr long MAIN_LOG_ROTATE_SIZE = 10 * 1024 * 1024;
constexpr long LINES_BETWEEN_CUTS = 1 << 16;

// A battery line as the report reader writes it at every report.
constexpr const char *LINE_FORMAT =
    "bat soc:%hu, vol:%hu, I:%hu, chrg status:%hu, vol status:%hu, tmp status:%hu, I status:%hu\n";

class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        path_ = std::string(base != nullptr ? base : "/tmp") + "/log_bench.XXXXXX";
        if (mkdtemp(path_.data()) == nullptr) {
            path_.clear();
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string File(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

int WriteLine(LOG *log, int64_t n) {
    const auto v = static_cast<unsigned short>(n & 0x7FFF);
    return WriteLog(log, __FILE__, __LINE__, LOG_LVL_NOTICE, LINE_FORMAT,
                    static_cast<unsigned short>(87), v, static_cast<unsigned short>(230),
                    static_cast<unsigned short>(1), static_cast<unsigned short>(0),
                    static_cast<unsigned short>(0), static_cast<unsigned short>(0));
}

// Calls write_line(n) once per iteration; the file at path is cut back with the clock stopped.
template <typename WriteLineFn>
void RunLines(benchmark::State &state, const std::string &path, WriteLineFn write_line) {
    int64_t n = 0;
    for (auto _ : state) {
        write_line(n);
        if (++n % LINES_BETWEEN_CUTS == 0) {
            state.PauseTiming();
            if (truncate(path.c_str(), 0) != 0) {
                state.SkipWithError("cannot cut the log file back");
            }
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WriteLogFile(benchmark::State &state, int options, bool rotate) {
    TempDir dir;
    const std::string path = dir.File("mcu_probe.log");
    LOG *log = CreateLogHandle();
    SetLogOutput(log, LOG_OUTPUT_FILE, path.c_str());
    SetLogStyles(log, MAIN_LOG_STYLES, nullptr);
    SetLogLevel(log, LOG_LVL_NOTICE);
    SetLogOptions(log, options);
    if (rotate) {
        SetLogRotateMode(log, LOG_ROTATEMODE_SIZE);
        SetLogRotateSize(log, MAIN_LOG_ROTATE_SIZE);
    }
    RunLines(state, path, [&](int64_t n) { benchmark::DoNotOptimize(WriteLine(log, n)); });
    DestroyLogHandle(log);
}

void BM_WriteLogStream(benchmark::State &state, int output) {
    TempDir dir;
    const std::string path = dir.File("console.txt");
    bench_support::Redirect redirect(output == LOG_OUTPUT_STDOUT ? STDOUT_FILENO : STDERR_FILENO,
                                     path.c_str());
    LOG *log = CreateLogHandle();
    SetLogOutput(log, output, nullptr);
    SetLogStyles(log, MAIN_LOG_STYLES, nullptr);
    SetLogLevel(log, LOG_LVL_NOTICE);
    RunLines(state, path, [&](int64_t n) { benchmark::DoNotOptimize(WriteLine(log, n)); });
    DestroyLogHandle(log);
}

void BM_LibraryFileSinkFlushEachLine(benchmark::State &state) {
    TempDir dir;
    const std::string path = dir.File("library.log");
    auto logger = spdlog::basic_logger_mt("bench", path, true);
    logger->set_pattern("%Y%m%d %H:%M:%S.%e <%L>: %v");
    logger->flush_on(spdlog::level::trace);
    RunLines(state, path, [&](int64_t n) {
        const auto v = static_cast<unsigned short>(n & 0x7FFF);
        logger->info("bat soc:{}, vol:{}, I:{}, chrg status:{}, vol status:{}, tmp status:{}, I "
                     "status:{}",
                     87, v, 230, 1, 0, 0, 0);
    });
    spdlog::drop("bench");
}

} // namespace

BENCHMARK_CAPTURE(BM_WriteLogFile, open_and_close, LOG_OPTION_OPEN_AND_CLOSE, false);
BENCHMARK_CAPTURE(BM_WriteLogFile, change_test, LOG_OPTION_CHANGE_TEST, false);
BENCHMARK_CAPTURE(BM_WriteLogFile, open_once, LOG_OPTION_OPEN_ONCE, false);
BENCHMARK_CAPTURE(BM_WriteLogFile, change_test_rotating, LOG_OPTION_CHANGE_TEST, true);
BENCHMARK_CAPTURE(BM_WriteLogStream, stdout, LOG_OUTPUT_STDOUT);
BENCHMARK_CAPTURE(BM_WriteLogStream, stderr, LOG_OUTPUT_STDERR);
BENCHMARK(BM_LibraryFileSinkFlushEachLine);

BENCHMARK_MAIN();
