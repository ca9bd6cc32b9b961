// Size rotation while four threads write at full speed: every line accepted ends up, whole and
// in its writer's order, in the log or one of its archives.

#include "common_api/ApiLog.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::ReadFile;
using test_support::ReadGzipFile;
using test_support::TempDir;

TEST(LogRotation, FourWritersAtFullSpeedLoseAndTearNothing) {
    constexpr int kWriters = 4;
    // Each line is 52 bytes with its newline: 4 x 4000 x 52 = 832,000 bytes, about 6.3 times the
    // rotate size.
    constexpr int kLines = 4000;
    constexpr int kArchives = 9;
    // About 1 MB in all against 10 x 128 KiB of log and archives: nothing needs to be dropped.
    constexpr long kRotateSize = 128 * 1024;
    const std::string filler(40, 'x');

    TempDir dir;
    const std::string path = dir.file("busy.log");
    // The deleter runs on any early ASSERT return, so the handle is destroyed on every path.
    std::unique_ptr<LOG, void (*)(LOG *)> log(CreateLogHandle(),
                                              [](LOG *l) { DestroyLogHandle(l); });
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(SetLogOutput(log.get(), LOG_OUTPUT_FILE, path.c_str()), 0);
    ASSERT_EQ(SetLogStyles(log.get(), LOG_STYLE_FORMAT, nullptr), 0);
    ASSERT_EQ(SetLogLevel(log.get(), LOG_LVL_DEBUG), 0);
    ASSERT_EQ(SetLogRotateMode(log.get(), LOG_ROTATEMODE_SIZE), 0);
    ASSERT_EQ(SetLogRotateSize(log.get(), kRotateSize), 0);
    ASSERT_EQ(SetLogRotateFileCount(log.get(), kArchives), 0);

    // Each thread writes only its own slot, so the counts need no lock; a nonzero WriteLog return
    // counts as refused.
    std::vector<int> refused(kWriters, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i) {
                if (WriteLog(log.get(), __FILE__, __LINE__, LOG_LVL_INFO, "w%d n%06d %s\n", w, i,
                             filler.c_str()) != 0) {
                    ++refused[w];
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    // Destroys the handle after every writer has joined, so the files are read only once writing
    // has stopped.
    log.reset();
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(refused[w], 0) << "writer " << w;
    }

    // Oldest archive first, the live log last.
    std::string all;
    int archives = 0;
    for (int i = kArchives; i >= 1; --i) {
        const std::string archive = path + "." + std::to_string(i) + ".gz";
        // fopen only tests whether that archive exists; missing numbers are skipped.
        if (FILE *f = fopen(archive.c_str(), "r")) {
            fclose(f);
            all += ReadGzipFile(archive);
            ++archives;
        }
    }
    all += ReadFile(path);
    // 832,000 bytes over 131,072 per file means at least six rotations, so fewer than five
    // archives cannot hold the volume.
    EXPECT_GE(archives, 5) << "rotation did not happen as often as the volume requires";

    std::vector<int> next(kWriters, 0);
    std::istringstream in(all);
    int torn = 0;
    for (std::string line; std::getline(in, line);) {
        int w = -1;
        int n = -1;
        char rest[64] = {};
        // A whole line is 'w', one digit, " n", six digits, a blank and the 40-byte filler, 51
        // characters, such as "w2 n000017 xxxx..."; anything else counts as torn.
        if (sscanf(line.c_str(), "w%d n%d %63s", &w, &n, rest) != 3 || w < 0 || w >= kWriters ||
            filler != rest || line.size() != 1 + 1 + 2 + 6 + 1 + filler.size()) {
            ++torn;
            continue;
        }
        // Numbers must rise by exactly one per writer across archives and the live log, so a gap
        // or a swap shows here.
        EXPECT_EQ(n, next[w]) << "writer " << w << " out of order or lost a line";
        next[w] = n + 1;
    }
    EXPECT_EQ(torn, 0);
    for (int w = 0; w < kWriters; ++w) {
        // Ending at 4000 means no writer lost its last lines.
        EXPECT_EQ(next[w], kLines) << "writer " << w;
    }
}

} // namespace
