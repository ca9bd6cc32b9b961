/*
 * Checks how Do_Swd finds the firmware image when it gets no path, only a match file naming it.
 * Each case runs Do_Swd in a forked child that has a private mount namespace with an empty tmpfs
 * over /opt. The image and the match file (MCU_FIRMWARE_MATCH) are written there, so the host's
 * files are never touched. The child sends standard output to a file and saves the first 64 bytes
 * of the simulated flash. The parent reads both back and compares them, with the result code,
 * against each case.
 */
#include "swd/DoSwd.h"

#include "swd/gpio_contrl.h"
#include "swd/sim_swd_target.h"
#include "swd/swd_capture.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using swd_sim::Chip;
using swd_sim::SimSwdTarget;

constexpr const char *kFirmwareDir = "/opt/korvanel/firmware/bin";

// Runs Do_Swd in a child with a private, empty /opt and standard output in a file; returns
// Do_Swd's result (as exit status, offset by 100) and leaves the output in *stdout_text.
int RunWithMatchFile(const char *match_content, const std::string &image, const char *argument,
                     std::string *stdout_text, std::vector<uint8_t> *flash) {
    test_support::TempDir dir;
    std::string out_path = dir.file("stdout");
    std::string flash_path = dir.file("flash");
    // Setup failures return 1 to 3, and Do_Swd's result is offset by 100. After the subtraction
    // below, a failed setup step therefore comes out negative and cannot pass for any result code.
    int status = test_support::RunInChild([&]() -> int {
        if (!test_support::EnterPrivateMountNamespace() ||
            mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) {
            return 1;
        }
        std::error_code error;
        std::filesystem::create_directories(kFirmwareDir, error);
        if (error) {
            return 2;
        }
        std::string image_path = std::string(kFirmwareDir) + "/mcu.bin";
        test_support::WriteFile(image_path, image);
        // A null match means no match file exists at all, which is a different case from an empty
        // file.
        if (match_content != nullptr) {
            test_support::WriteFile(MCU_FIRMWARE_MATCH, match_content);
        }
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
            return 3;
        }
        SimSwdTarget sim(Chip::Stm32);
        sim.Install();
        int rc = Do_Swd(argument);
        // The child ends with _exit, which flushes nothing, so the redirected output must be
        // flushed here or it is lost.
        fflush(stdout);
        // Only the first 64 bytes are kept, which is the size the test asserts before comparing
        // the image and its padding.
        test_support::WriteFile(flash_path,
                                std::string(sim.flash().begin(), sim.flash().begin() + 64));
        return 100 + rc;
    });
    *stdout_text = test_support::ReadFile(out_path);
    std::string bytes = test_support::ReadFile(flash_path);
    flash->assign(bytes.begin(), bytes.end());
    return status - 100;
}

TEST(DoSwdMatchFile, WithoutAPathTheMatchFileNamesTheImage) {
    const std::vector<uint8_t> program = swd_test::ProgramImage(22, 8);
    const std::string image(program.begin(), program.end());
    // An empty argument and a null one both leave Do_Swd without a path. Only the first line of
    // the match file counts, and its CRLF ending is stripped. An empty first line, or no usable
    // file, gives no_firmware, while a named image that is missing gives open.
    const struct {
        const char *name;
        const char *match;
        const char *argument;
        int rc;
        std::string payload;
    } cases[] = {
        {"CRLF line, -x", "/opt/korvanel/firmware/bin/mcu.bin\r\nignored\n", "", 0, "ok;\n"},
        {"bare line, factory command", "/opt/korvanel/firmware/bin/mcu.bin", nullptr, 0, "ok;\n"},
        {"empty match file", "", nullptr, ERROR_OPENBINFILE, "fail,no_firmware;\n"},
        {"empty first line", "\n/opt/korvanel/firmware/bin/mcu.bin\n", "", ERROR_OPENBINFILE,
         "fail,no_firmware;\n"},
        {"no match file", nullptr, nullptr, ERROR_OPENBINFILE, "fail,no_firmware;\n"},
        {"named image missing", "/opt/korvanel/firmware/bin/other.bin\n", nullptr,
         ERROR_OPENBINFILE, "fail,open;\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        std::vector<uint8_t> flash;
        EXPECT_EQ(RunWithMatchFile(c.match, image, c.argument, &out, &flash), c.rc);
        EXPECT_EQ(out, c.payload);
        if (c.rc == 0) {
            ASSERT_EQ(flash.size(), 64u);
            // The 22-byte image fills bytes 0 to 21, so byte 22 is the first byte past it, inside
            // the last written word.
            EXPECT_EQ(std::string(flash.begin(), flash.begin() + 22), image);
            EXPECT_EQ(flash[22], 0xFF); // the padding of the last word
        }
    }
}

} // namespace
