/*
 * Checks the /dev/mem GPIO backend against a sparse regular file bound over /dev/mem, inside a
 * forked child's private mount namespace. The file is seeded with configuration and pull values
 * first. The child records, from /proc, its open flags and mappings of /dev/mem, drives both SWD
 * pins high, closes the backend and records again. The parent then checks the open mode, the
 * one-page shared mapping at the GPIO page offset, that nothing is left after exit, and which
 * words of the file changed.
 */
#include "swd/gpio_contrl.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr off_t kPage = 0x01C20000; // the GPIO controller's page, physical
// The file reaches the end of the GPIO page, so a one-page mapping at offset kPage lies wholly
// inside it.
constexpr off_t kFileSize = kPage + 4096;
constexpr uint32_t kCfg = 0x824;
constexpr uint32_t kData = 0x834;
constexpr uint32_t kPull = 0x840;
constexpr uint32_t kCfgBefore = 0x72345678; // SWCLK disabled, other pins odd functions
constexpr uint32_t kPullBefore = 0x00000AAA;

// pread leaves the file offset alone; on a short read the failure is recorded and 0 is returned.
uint32_t ReadWord(int fd, off_t offset) {
    uint32_t value = 0;
    EXPECT_EQ(pread(fd, &value, sizeof(value), offset), static_cast<ssize_t>(sizeof(value)));
    return value;
}

void WriteWord(int fd, off_t offset, uint32_t value) {
    ASSERT_EQ(pwrite(fd, &value, sizeof(value), offset), static_cast<ssize_t>(sizeof(value)));
}

// The descriptor and the mapping of /dev/mem as the kernel shows them to the process.
std::string DevMemReport() {
    std::string report;
    DIR *fds = opendir("/proc/self/fd");
    // If /proc/self/fd cannot be opened, the loop body never runs and only the maps scan below
    // contributes.
    while (dirent *entry = (fds != nullptr) ? readdir(fds) : nullptr) {
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not terminate its result; the zeroed buffer and the size minus one keep it
        // terminated.
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
            std::string(target) == "/dev/mem") {
            std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
            std::string line;
            while (std::getline(info, line)) {
                // Only the "flags:" line of fdinfo is kept, and its value is octal.
                if (line.rfind("flags:", 0) == 0) {
                    report += line + "\n";
                }
            }
        }
    }
    if (fds != nullptr) {
        closedir(fds);
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // A line of /proc/self/maps ends with the mapped file's path, so a suffix match selects
        // the /dev/mem mappings.
        if (line.size() >= 8 && line.compare(line.size() - 8, 8, "/dev/mem") == 0) {
            report += "map:" + line + "\n";
        }
    }
    return report;
}

// The shipped backend against a file that stands at /dev/mem in a private mount namespace
// (a tmpfs over /dev holds nothing else): the file shows where the backend wrote.
TEST(SwdGpioDevMem, MapsTheGpioPageOfDevMemSharedReadWriteAndSynchronous) {
    test_support::TempDir dir;
    const std::string fake = dir.file("mem");
    const std::string report_path = dir.file("report");
    {
        int fd = open(fake.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Unwritten words of the sparse file read as zero, which the final loop relies on.
        ASSERT_EQ(ftruncate(fd, kFileSize), 0); // sparse
        WriteWord(fd, kPage + kCfg, kCfgBefore);
        WriteWord(fd, kPage + kPull, kPullBefore);
        close(fd);
    }
    // The inode and device are kept so the child can prove that /dev/mem is this very file.
    struct stat fake_st {};
    ASSERT_EQ(stat(fake.c_str(), &fake_st), 0);

    int status = test_support::RunInChild([&]() -> int {
        if (!test_support::EnterPrivateMountNamespace() ||
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            return 10;
        }
        // BindOver needs an existing target, so an empty file is created first.
        test_support::WriteFile("/dev/mem", "");
        if (!test_support::BindOver(fake, "/dev/mem")) {
            return 11;
        }
        // Only ever the file: never the machine's memory.
        struct stat st {};
        if (stat("/dev/mem", &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != fake_st.st_ino ||
            st.st_dev != fake_st.st_dev) {
            return 12;
        }
        // The /dev/mem backend is selected explicitly before init.
        swd_gpio_set_ops(&g_SwdGpioDevMem);
        if (swd_gpio_init() != 0) {
            return 13;
        }
        // This report is taken while the mapping is live; the one taken after swd_gpio_exit should
        // be empty.
        std::string report = DevMemReport();
        SetCLKHigh();
        SetIOHigh();
        swd_gpio_exit();
        report += "after exit:" + DevMemReport();
        test_support::WriteFile(report_path, report);
        return 0;
    });
    ASSERT_EQ(status, 0);

    std::string report = test_support::ReadFile(report_path);
    unsigned flags = 0;
    // The first line of the report is the descriptor's flags line.
    ASSERT_EQ(sscanf(report.c_str(), "flags:\t%o", &flags), 1) << report;
    EXPECT_EQ(flags & O_ACCMODE, static_cast<unsigned>(O_RDWR));
    EXPECT_EQ(flags & O_SYNC, static_cast<unsigned>(O_SYNC));
    size_t map = report.find("map:");
    ASSERT_NE(map, std::string::npos) << report;
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    unsigned long offset = 0;
    // A maps line reads start-end perms offset, so the four fields give the length, access,
    // sharing and file offset of the mapping.
    ASSERT_EQ(sscanf(report.c_str() + map, "map:%lx-%lx %4s %lx", &start, &end, perms, &offset), 4);
    EXPECT_EQ(end - start, 4096u);
    // "rw-s" means readable, writable and shared, so stores reach the file.
    EXPECT_STREQ(perms, "rw-s");
    EXPECT_EQ(offset, static_cast<unsigned long>(kPage));
    // Unmapped and closed at the end.
    EXPECT_EQ(report.substr(report.find("after exit:")), "after exit:");

    int fd = open(fake.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // SWCLK (pin 7) made an output with its pull-down, then both pins driven high.
    EXPECT_EQ(ReadWord(fd, kPage + kCfg), (kCfgBefore & ~(0xFu << 28)) | (1u << 28));
    // The pull field of pin 7 is bits 14 and 15, so 0xAAA becomes 0x8AAA.
    EXPECT_EQ(ReadWord(fd, kPage + kPull), kPullBefore | (2u << 14));
    // Data bits 7 and 6, so the word must read 0xC0.
    EXPECT_EQ(ReadWord(fd, kPage + kData), (1u << 7) | (1u << 6));
    // Nothing else in the page was touched.
    for (uint32_t reg = 0; reg < 4096; reg += 4) {
        // Apart from the three registers checked above, every word of the page stayed zero as the
        // sparse file began.
        if (reg != kCfg && reg != kPull && reg != kData) {
            EXPECT_EQ(ReadWord(fd, kPage + reg), 0u) << std::hex << reg;
        }
    }
    close(fd);
}

} // namespace
