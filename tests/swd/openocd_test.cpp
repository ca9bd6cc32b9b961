// OpenOCD, an SWD host written by others, drives the simulated STM32 and GD32 at pin level
// through its sysfsgpio adapter (openocd_gpio_bridge.cpp), with its stm32f1x flash driver and
// no work area: the target must hold for a host that is not ours. The one step OpenOCD cannot
// finish, removing read protection (its option-byte wait is shorter than the mass erase that
// removal starts), is done by our programmer on the chip OpenOCD locked.

#include "swd/DoSwd.h"
#include "swd/sim_swd_target.h"
#include "swd/swd_capture.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using swd_sim::Chip;
using swd_sim::SimSwdTarget;

constexpr size_t kImageBytes = 12 * 1024;
constexpr int kOpenOcdSeconds = 60;

// Every step checks what it did; a failed check or command ends OpenOCD with an error.
constexpr const char *kSequence = R"(
adapter driver sysfsgpio
transport select swd
sysfsgpio swd_nums 39 38
gdb_port disabled
telnet_port disabled
tcl_port disabled
set WORKAREASIZE 0
source [find target/stm32f1x.cfg]
proc expect {what got want} {
    if {$got != $want} { error "$what: $got, expected $want" }
    echo "passed: $what"
}
init
halt
expect halted [$_TARGETNAME curstate] halted
expect cpuid [format 0x%08x [read_memory 0xE000ED00 32 1]] 0x411fc231
expect dev_id [format 0x%03x [expr {[read_memory 0xE0042000 32 1] & 0xfff}]] 0x410
flash probe 0
expect flash_kib [read_memory 0x1FFFF7E0 16 1] 64
flash erase_sector 0 0 last
echo "passed: erase"
flash write_image $image 0x08000000
echo "passed: write"
verify_image $image 0x08000000
echo "passed: verify"
reset run
expect running [$_TARGETNAME curstate] running
halt
expect halted_again [$_TARGETNAME curstate] halted
stm32f1x mass_erase 0
expect mass_erased [format 0x%08x [read_memory 0x08002FFC 32 1]] 0xffffffff
stm32f1x lock 0
reset halt
expect flash_closed [catch {read_memory 0x08000000 32 1}] 1
shutdown
)";

std::map<std::string, uint64_t> ReadStats(const std::string &path) {
    std::map<std::string, uint64_t> stats;
    std::ifstream in(path);
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        stats[key] = value;
    }
    return stats;
}

// Runs OpenOCD on the script with the bridge preloaded; its exit status (or -1) and its output.
int RunOpenOcd(const std::string &script, const std::string &dir, const char *chip,
               std::string *output) {
    std::string log = dir + "/openocd.log";
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e) {
        env_strings.emplace_back(*e);
    }
    env_strings.push_back(std::string("LD_PRELOAD=") + MP_OPENOCD_BRIDGE);
    env_strings.push_back(std::string("MP_SWD_BRIDGE_CHIP=") + chip);
    env_strings.push_back("MP_SWD_BRIDGE_DIR=" + dir);
    std::vector<char *> env;
    for (std::string &e : env_strings) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    std::string script_arg = script;
    char *argv[] = {const_cast<char *>("openocd"), const_cast<char *>("-f"), script_arg.data(),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "openocd", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *output = "openocd not found: scripts/setup installs it";
        return -1;
    }
    int status = 0;
    bool ended = test_support::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                       kOpenOcdSeconds * 1000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    *output = test_support::ReadFile(log);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenOcdHost, ProgramsVerifiesRunsErasesAndLocksBothChips) {
    if (std::string(MP_OPENOCD_BRIDGE).empty()) {
        GTEST_SKIP() << "the bridge runs inside OpenOCD, which is neither instrumented nor "
                        "an armhf program: this build does not make it";
    }
    for (Chip chip : {Chip::Stm32, Chip::Gd32}) {
        const char *name = chip == Chip::Stm32 ? "stm32" : "gd32";
        SCOPED_TRACE(name);
        test_support::TempDir dir;
        const std::vector<uint8_t> image = swd_test::ProgramImage(kImageBytes, 12);
        const std::string image_path = dir.file("image.bin");
        test_support::WriteFile(image_path, std::string(image.begin(), image.end()));
        const std::string script = dir.file("sequence.cfg");
        test_support::WriteFile(script, "set image " + image_path + "\n" + kSequence);

        std::string output;
        ASSERT_EQ(RunOpenOcd(script, dir.path(), name, &output), 0) << output;
        for (const char *step :
             {"halted", "cpuid", "dev_id", "flash_kib", "erase", "write", "verify", "running",
              "halted_again", "mass_erased", "flash_closed"}) {
            EXPECT_TRUE(swd_test::Contains(output, std::string("passed: ") + step + "\n"))
                << step << "\n"
                << output;
        }
        std::map<std::string, uint64_t> stats = ReadStats(dir.file("stats"));
        EXPECT_EQ(stats["contention"], 0u);
        EXPECT_EQ(stats["write_parity_errors"], 0u);
        EXPECT_EQ(stats["flash_programs"], kImageBytes / 2); // half-word by half-word
        EXPECT_EQ(stats["mass_erases"], 2u);                 // erase_sector of all, mass_erase

        // What OpenOCD left: the flash erased, read protection loaded. Our programmer removes
        // the protection (which erases the flash again) and programs the image.
        SimSwdTarget sim(chip);
        std::string flash = test_support::ReadFile(dir.file("flash"));
        ASSERT_EQ(flash.size(), sim.flash().size());
        std::copy(flash.begin(), flash.end(), sim.flash().begin());
        std::istringstream options(test_support::ReadFile(dir.file("options")));
        std::array<uint16_t, 8> ob{};
        for (uint16_t &value : ob) {
            unsigned v = 0;
            ASSERT_TRUE(options >> std::hex >> v);
            value = static_cast<uint16_t>(v);
        }
        sim.SetOptionBytes(ob);
        ASSERT_TRUE(sim.ReadProtectionLoaded());
        sim.Install();
        swd_test::Outcome out = swd_test::Capture([&] { return Do_Swd(image_path.c_str()); });
        EXPECT_EQ(out.stdout_text, "ok;\n");
        EXPECT_FALSE(sim.ReadProtectionLoaded());
        EXPECT_EQ(sim.stats().rdp_erases, 1u);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), sim.flash().begin()));
        EXPECT_EQ(sim.stats().contention, 0u);
    }
}

} // namespace
