/*
 * Tests the bench that runs commands inside an isolated copy of a robot's environment. Each test
 * builds a RunSetup, calls bench::Run or drives a bench::Live, and checks the Result: exit status,
 * streams, collected files, stub journal, leftovers and service logs. The isolation tests compare
 * the host before and after a run — process list, signal reach, network interfaces, mount table,
 * files and kernel settings — so a run must leave the host as it found it. Helper code spawns host
 * processes and scans /proc so the tests can see from outside what a run could reach.
 */
#include "bench.h"

#include "support/test_support.h"
#include "support/text_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared for the posix_spawn calls, which hand the test's own environment to the children they
// start.
extern char **environ;

namespace {

using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using namespace std::chrono_literals;

// Wraps a script as a shell run with a 60-second limit; callers then change the other fields of
// the returned setup.
bench::RunSetup Shell(const std::string &script) {
    bench::RunSetup setup;
    setup.argv = {"sh", "-c", script};
    setup.timeout = 60s;
    return setup;
}

// A host process the bench must not be able to reach; killed when the test ends.
class HostSleeper {
  public:
    // sleep is found through PATH; if spawning fails, pid_ stays -1, so pid() gives -1 and alive()
    // is false.
    HostSleeper() {
        std::vector<char *> args = {const_cast<char *>("sleep"), const_cast<char *>("1000"),
                                    nullptr};
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    // Kills and reaps the sleeper, so neither a stray process nor a zombie outlives the test.
    ~HostSleeper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // With WNOHANG, waitpid returns 0 only while the child still runs. Once it has died, this call
    // reaps it, and later calls return -1, so alive() stays false from then on.
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
};

// A set drops both order and duplicate lines, so comparisons ignore them.
std::set<std::string> Lines(const std::string &text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    return lines;
}

// Host pids whose command line starts with prefix.
std::vector<pid_t> HostProcessesStartingWith(const std::string &prefix) {
    std::vector<pid_t> found;
    // If opendir fails, the loop ends at once and the result is empty.
    DIR *proc = opendir("/proc");
    while (dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
        // Non-numeric /proc entries give atoi 0 and are skipped.
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        // cmdline holds the arguments separated by NUL bytes, so a prefix with embedded NULs
        // matches whole argument boundaries; a process that vanishes while being read simply fails
        // to match.
        std::string cmdline =
            test_support::ReadFile("/proc/" + std::string(entry->d_name) + "/cmdline");
        // rfind at position 0 is a starts-with test.
        if (cmdline.rfind(prefix, 0) == 0) {
            found.push_back(pid);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return found;
}

TEST(BenchIsolation, ProcessListShowsOnlyTheRun) {
    HostSleeper sleeper;
    bench::RunSetup setup;
    // The trailing "=" on each column suppresses the headers, leaving only pid and name on each
    // line.
    setup.argv = {"ps", "-e", "-o", "pid=,comm="};
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    std::set<std::string> names;
    for (const std::string &line : Lines(r.out)) {
        std::istringstream fields(line);
        pid_t pid = 0;
        std::string name;
        fields >> pid >> name;
        EXPECT_NE(pid, sleeper.pid());
        names.insert(name);
    }
    // Only the bench's own init and ps may show; the host sleeper is also checked by pid above.
    EXPECT_EQ(names, (std::set<std::string>{"bench_init", "ps"}));
}

TEST(BenchIsolation, HostProcessCannotBeSignalled) {
    HostSleeper sleeper;
    ASSERT_TRUE(sleeper.alive());
    // Signalling a host pid from inside the run must fail, giving a non-zero status, and the
    // sleeper must survive.
    bench::Result r = bench::Run(Shell("kill -KILL " + std::to_string(sleeper.pid())));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_NE(r.exit_status, 0);
    EXPECT_TRUE(sleeper.alive());
}

TEST(BenchIsolation, NetworkIsLoopbackOnlyUnlessAsked) {
    std::string host_interfaces;
    // The host's interfaces, listed the same way the run lists them, are the expected answer when
    // host_network is set.
    for (const auto &entry : std::filesystem::directory_iterator("/sys/class/net")) {
        host_interfaces += entry.path().filename().string() + "\n";
    }
    std::set<std::string> host = Lines(host_interfaces);
    for (bool host_network : {false, true}) {
        bench::RunSetup setup = Shell("ls /sys/class/net");
        setup.host_network = host_network;
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(Lines(r.out), host_network ? host : std::set<std::string>{"lo"});
    }
}

TEST(BenchIsolation, FilesVanishWithTheRunAndTheHostStaysUntouched) {
    // These paths lie in the bench's private trees, plus one under /tmp. existed records their
    // host state, so a path must afterwards exist on the host exactly when it did before.
    const std::vector<std::string> written = {
        "/mnt/data/korvanel/kvlog/mcu_probe.log", "/mnt/default/device.conf",
        "/mnt/reserve/blackbox.db", "/opt/korvanel/buildnumber", "/tmp/rcy123456789/x"};
    std::map<std::string, bool> existed;
    for (const std::string &path : written) {
        existed[path] = std::filesystem::exists(path);
    }
    std::string mounts = test_support::ReadFile("/proc/self/mountinfo");
    std::string script;
    for (const std::string &path : written) {
        // If any write fails, the script exits 1 and the Exited(0) check fails.
        script += "mkdir -p $(dirname " + path + ") && echo bench > " + path + " || exit 1; ";
    }
    // A write into /etc must be refused; if it succeeds, the script exits 2.
    script += "touch /etc/bench_probe_file 2>/dev/null && exit 2; exit 0";

    bench::Result r = bench::Run(Shell(script));

    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    // The run's private files are handed back in r.files, even though they no longer exist on the
    // host.
    EXPECT_EQ(r.files["/mnt/data/korvanel/kvlog/mcu_probe.log"], "bench\n");
    EXPECT_EQ(r.files["/mnt/default/device.conf"], "bench\n");
    EXPECT_EQ(r.files["/mnt/reserve/blackbox.db"], "bench\n");
    for (const std::string &path : written) {
        EXPECT_EQ(std::filesystem::exists(path), existed[path]) << path;
    }
    EXPECT_FALSE(std::filesystem::exists("/etc/bench_probe_file"));
    // An unchanged mount table shows the run left no mounts behind in the test's namespace.
    EXPECT_EQ(test_support::ReadFile("/proc/self/mountinfo"), mounts);
}

// What a run's root gets from trying to make the host writable again: a remount of / and of a
// writable host mount below it, then writes through both.
constexpr const char kBreakOut[] = R"(
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
MS_REMOUNT, MS_BIND = 32, 4096
def remount(path):
    if libc.mount(None, path.encode(), None, MS_REMOUNT | MS_BIND, None) == 0:
        return "remounted"
    return os.strerror(ctypes.get_errno())
def write(path):
    try:
        with open(path, "w") as f:
            f.write("bench")
        return "written"
    except OSError as e:
        return e.strerror
nested = sys.argv[1]
print("remount /:", remount("/"))
print("remount nested:", remount(nested))
print("write nested:", write(nested + "/probe"))
print("write /:", write("/bench_probe_file"))
)";

TEST(BenchIsolation, HostStaysReadOnlyThroughNestedMountsAndRemounts) {
    // A host mount below / that anybody may write (a tmpfs, mode 1777), made in a mount
    // namespace of a child so that the test's own stays as it is. It goes over a directory
    // every Debian host has outside the bench's private trees, so that the bench sees it
    // wherever the checkout lives.
    std::string nested;
    // The first of these that exists as a directory becomes the mount point.
    for (const char *candidate : {"/srv", "/media", "/home", "/usr/local"}) {
        struct stat st {};
        if (stat(candidate, &st) == 0 && S_ISDIR(st.st_mode)) {
            nested = candidate;
            break;
        }
    }
    ASSERT_FALSE(nested.empty()) << "no directory to mount the nested tree on";
    // The forked child reports only through this pipe and through its exit status.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        // unshare gives the child its own mount namespace. Making / recursively private keeps the
        // tmpfs from propagating back to the test's namespace. Each step needs privileges; any
        // failure prints the reason and exits 1.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", nested.c_str(), "tmpfs", 0, "mode=1777") != 0) {
            dprintf(out[1], "cannot mount the nested tree: %s\n", strerror(errno));
            _exit(1);
        }
        bench::RunSetup setup;
        setup.argv = {"python3", "-c", kBreakOut, nested};
        // A bench started from this namespace sees the tmpfs as a writable host mount below /.
        bench::Result r = bench::Run(setup);
        std::string text = r.error + r.err + r.out;
        // What reached the host, seen from outside the bench.
        for (const std::string &probe : {nested + "/probe", std::string("/bench_probe_file")}) {
            if (access(probe.c_str(), F_OK) == 0) {
                text += "host has " + probe + "\n";
            }
        }
        ssize_t ignored = write(out[1], text.data(), text.size());
        (void)ignored;
        // _exit skips the exit handlers and static destructors inherited from the parent.
        _exit(r.Exited(0) ? 0 : 1);
    }
    // Closing the parent's copy of the write end lets read reach end of file once the child exits.
    close(out[1]);
    std::string seen;
    char buffer[4096];
    for (ssize_t got; (got = read(out[0], buffer, sizeof(buffer))) > 0;) {
        seen.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    // Each attempt is refused; which error the kernel gives depends on where the tree is seen
    // from, so only the refusal counts.
    const std::vector<std::string> lines = test_support::Lines(seen);
    // Exactly four lines are allowed, so any "host has" line or error text fails the test here.
    ASSERT_EQ(lines.size(), 4u) << seen;
    const char *const attempts[] = {
        "remount /: ", "remount nested: ", "write nested: ", "write /: "};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // Each line must start with its attempt's label, in script order.
        EXPECT_EQ(lines[i].rfind(attempts[i], 0), 0u);
        EXPECT_EQ(lines[i].find("remounted"), std::string::npos);
        EXPECT_EQ(lines[i].find("written"), std::string::npos);
    }
}

TEST(BenchIsolation, CorePatternIsAScratchFile) {
    std::string host = test_support::ReadFile("/proc/sys/kernel/core_pattern");
    // The run writes a pattern and reads it back. Its own view, r.core_pattern and the unchanged
    // host value are all checked.
    bench::Result r = bench::Run(Shell("echo '/mnt/data/korvanel/kvlog/core.%t.%s.%e' > "
                                       "/proc/sys/kernel/core_pattern && "
                                       "cat /proc/sys/kernel/core_pattern"));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "/mnt/data/korvanel/kvlog/core.%t.%s.%e\n");
    EXPECT_EQ(r.core_pattern, "/mnt/data/korvanel/kvlog/core.%t.%s.%e\n");
    EXPECT_EQ(test_support::ReadFile("/proc/sys/kernel/core_pattern"), host);
}

TEST(BenchIsolation, HostDirectoryIsReachableOnlyAsShared) {
    // The private /tmp hides the host's; a program there stays runnable, and only a shared
    // directory takes writes.
    for (bool shared : {false, true}) {
        // A fresh directory each round, so a file left by the shared round cannot satisfy the
        // other one.
        test_support::TempDir dir;
        test_support::WriteFile(dir.file("probe.sh"),
                                "#!/bin/sh\necho written > " + dir.file("out.txt") + "\n");
        ASSERT_EQ(chmod(dir.file("probe.sh").c_str(), 0755), 0);
        bench::RunSetup setup;
        setup.argv = {dir.file("probe.sh")};
        if (shared) {
            setup.share = {dir.path()};
        }
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.ok()) << r.error;
        // Unshared, the redirect into the host directory is refused, and the test expects status 2
        // with no out.txt on the host; shared, the write lands on the host.
        EXPECT_EQ(r.exit_status, shared ? 0 : 2) << r.err;
        EXPECT_EQ(test_support::ReadFile(dir.file("out.txt")), shared ? "written\n" : "");
    }
}

TEST(BenchStubs, CallsAreJournalledInsteadOfRun) {
    // Bare names come through PATH, absolute paths through the stubs bound over the binaries.
    struct Case {
        std::string command;
        std::string journalled;
    };
    const Case cases[] = {
        {"shutdown -h now", "shutdown -h now"},
        {"/usr/sbin/shutdown -r now", "shutdown -r now"},
        {"/sbin/insmod /lib/modules/6.1/st480.ko", "insmod /lib/modules/6.1/st480.ko"},
        {"rmmod 8189es", "rmmod 8189es"},
        {"mount -o remount,rw /mnt/default", "mount -o remount,rw /mnt/default"},
        {"/usr/bin/umount /dev/mmcblk0p5", "umount /dev/mmcblk0p5"},
        {"start kvgardemon", "start kvgardemon"},
        {"/opt/korvanel/wlan/wifi_start.sh -c", "wifi_start.sh -c"},
        {"ifconfig wlan0 up", "ifconfig wlan0 up"},
    };
    std::string script;
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        // Any failing call stops the script with 1, so every stub must answer success when it has
        // no configuration.
        script += c.command + " || exit 1; ";
        expected.push_back(c.journalled);
    }
    script += "echo 'root:1234' | chpasswd";

    bench::Result r = bench::Run(Shell(script));

    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    // The journal line holds only the name; what the stub read from stdin is kept separately, in
    // input.
    expected.push_back("chpasswd");
    EXPECT_EQ(r.StubLines(), expected);
    // Each call's stdin is journalled: chpasswd got the piped line, and the first call read
    // nothing.
    EXPECT_EQ(r.stub_calls.back().input, "root:1234\n");
    EXPECT_EQ(r.stub_calls.front().input, "");
}

TEST(BenchStubs, AnswerAsConfigured) {
    bench::RunSetup setup = Shell("ifconfig wlan0 up; echo \"status $?\"; "
                                  "iw wlan0 scan | grep -w signal:; "
                                  "ifconfig | grep -cw ^wlan0; "
                                  "ifconfig wlan0 down; ifconfig | grep -cw ^wlan0");
    // The stub fails "up" with 1, succeeds on "down" and otherwise prints an interface line. It
    // keeps no state, so wlan0 is counted once both before and after "down".
    setup.stubs["ifconfig"] = {.script = "case \"$2\" in up) exit 1;; down) exit 0;; esac; "
                                         "echo 'wlan0     Link encap:Ethernet'"};
    setup.stubs["iw"] = {.output = "BSS 00:11:22:33:44:55(on wlan0)\n\tsignal: -41.00 dBm\n"};
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "status 1\n\tsignal: -41.00 dBm\n1\n1\n");
    // A superset check, because the bare ifconfig calls are journalled too.
    EXPECT_THAT(r.StubLines(), IsSupersetOf({"ifconfig wlan0 up", "iw wlan0 scan"}));
}

TEST(BenchShim, ServesKernelFilesThroughEveryEntryPoint) {
    struct Case {
        const char *path;
        std::optional<std::string> fixture;
    };
    const Case cases[] = {
        {"/proc/modules", "8189es 1093632 0 - Live 0x00000000 (O)\n"},
        {"/proc/korvanel/hwinfo", "EMMC:T1\nDDR:D2\nCompass:C3\n"},
        {"/proc/modules", std::nullopt},
        {"/proc/korvanel/hwinfo", std::nullopt},
    };
    for (const Case &c : cases) {
        bench::RunSetup setup;
        (std::string(c.path) == "/proc/modules" ? setup.modules : setup.hwinfo) = c.fixture;
        std::string script;
        for (const char *api : {"fopen", "open", "ifstream", "stat", "access"}) {
            // Quoted: the build tree may be anywhere, a path with spaces included.
            script += "'" + std::string(SHIM_READER) + "' " + api + " " + c.path + "; echo '|'; ";
        }
        setup.argv = {"sh", "-c", script};
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        if (c.fixture) {
            const std::string &f = *c.fixture;
            EXPECT_EQ(r.out, f + "|\n" + f + "|\n" + f + "|\nsize " + std::to_string(f.size()) +
                                 "|\nreadable\n|\n")
                << c.path;
        } else {
            EXPECT_EQ(r.out, "missing\n|\nmissing\n|\nmissing\n|\nmissing\n|\nmissing\n|\n")
                << c.path;
        }
    }
}

TEST(BenchShim, RedirectedFileTakesWrites) {
    const std::string led = "/sys/bus/platform/devices/kv_leds/kvleds";
    bench::RunSetup setup = Shell("printf 'led0 on' > " + led);
    // An empty string makes the redirected file start empty; what the run writes comes back in
    // r.redirected.
    setup.redirects[led] = "";
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.redirected[led], "led0 on");
}

TEST(BenchFixtures, ReplaceTheRobotFiles) {
    bench::RunSetup setup = Shell("cat /proc/cmdline /proc/cpuinfo /etc/os-release /boot/zImage; "
                                  "stat -c %Y /boot/zImage; cat /opt/korvanel/buildnumber; "
                                  "/opt/korvanel/bin/hello; [ -d /mnt/data/korvanel/kvlog ] && "
                                  "echo logdir; "
                                  "printf rstdft | dd of=/dev/mmcblk0p2 bs=1 seek=12288 "
                                  "conv=notrunc 2>/dev/null");
    setup.cmdline = "boot_ver=V9 env@mmcblk0p2\n";
    setup.cpuinfo = "Chipid\t\t: 0123\n";
    setup.os_release = "KORVANEL_VERSION=1.2.3_0042\n";
    setup.zimage = "kernel\n";
    setup.zimage_mtime = 1234567890;
    setup.files["/opt/korvanel/buildnumber"] = "4711 build\n";
    setup.files["/opt/korvanel/bin/hello"] = {"#!/bin/sh\necho hello\n", 0755};
    // Partition 2 becomes a 0x4000-byte image starting with "ENV". The dd writes at 12288 = 0x3000
    // through /dev/mmcblk0p2, and the byte after the write is expected to be zero padding.
    setup.partitions[2] = {.size = 0x4000, .content = "ENV"};

    bench::Result r = bench::Run(setup);

    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "boot_ver=V9 env@mmcblk0p2\nChipid\t\t: 0123\nKORVANEL_VERSION=1.2.3_0042\n"
                     "kernel\n1234567890\n4711 build\nhello\nlogdir\n");
    const std::string &image = r.partitions[2];
    ASSERT_EQ(image.size(), 0x4000u);
    EXPECT_EQ(image.substr(0, 3), "ENV");
    EXPECT_EQ(image.substr(0x3000, 7), std::string("rstdft\0", 7));
}

TEST(BenchRun, CollectsStatusAndStreams) {
    struct Case {
        std::vector<std::string> argv;
        std::string input;
        std::chrono::milliseconds timeout;
        std::string out, err;
        int exit_status, signal;
        bool timed_out;
    };
    // The cases cover a normal exit, stdin input, death by a signal (exit_status -1), a timeout
    // that kills with SIGKILL yet keeps earlier output, and a missing command reported as 127 on
    // stderr.
    const Case cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", 60s, "out\n", "err\n", 3, 0, false},
        {{"tr", "a-z", "A-Z"}, "keys\n", 60s, "KEYS\n", "", 0, 0, false},
        {{"sh", "-c", "kill -TERM $$"}, "", 60s, "", "", -1, SIGTERM, false},
        {{"sh", "-c", "echo started; exec sleep 100"},
         "",
         300ms,
         "started\n",
         "",
         -1,
         SIGKILL,
         true},
        {{"no_such_command"},
         "",
         60s,
         "",
         "bench: cannot run no_such_command: No such file or directory\n",
         127,
         0,
         false},
    };
    for (const Case &c : cases) {
        bench::RunSetup setup;
        setup.argv = c.argv;
        setup.input = c.input;
        setup.timeout = c.timeout;
        bench::Result r = bench::Run(setup);
        // The last argument names the case in failure messages.
        const std::string &what = c.argv.back();
        // ok() is expected to hold in every case here, including signals, timeouts and a missing
        // command.
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.exit_status, c.exit_status) << what;
        EXPECT_EQ(r.signal, c.signal) << what;
        EXPECT_EQ(r.timed_out, c.timed_out) << what;
    }
}

TEST(BenchRun, RefusesWhatItCannotSetUp) {
    struct Case {
        const char *what;
        bench::RunSetup setup;
        const char *error;
    };
    // Each case must be refused with an error containing the given text.
    Case cases[] = {{"no command", bench::RunSetup{}, "no command"},
                    {"file on the host's root", Shell("true"), "outside the bench's private"},
                    {"service that fails", Shell("true"), "service broken ended"}};
    // A fixture outside the private trees is refused, and the host file must not appear
    // afterwards.
    cases[1].setup.files["/etc/bench_probe_file"] = "x";
    // A service that exits with a failure makes the whole run fail.
    cases[2].setup.services.push_back({.name = "broken", .argv = {"sh", "-c", "exit 1"}});
    for (Case &c : cases) {
        bench::Result r = bench::Run(c.setup);
        EXPECT_THAT(r.error, HasSubstr(c.error)) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists("/etc/bench_probe_file"));
}

TEST(BenchParallel, TwoRunsDoNotInterfere) {
    // A host directory shared by both runs, used only as their meeting point.
    test_support::TempDir meeting;
    // Each run creates a message queue and a file, then waits for the other to have done the
    // same, so that both are alive together when they look around.
    auto setup_for = [&](const std::string &me, const std::string &other) {
        // Waits at most 2000 rounds of 0.01 s for the other run's file. ipcs printing 1 shows each
        // run sees only its own queue, and /mnt/data/who shows each run has its own copy.
        bench::RunSetup setup =
            Shell("ipcmk -Q >/dev/null && echo " + me + " > /mnt/data/who && touch " +
                  meeting.file(me) + " && i=0; while [ ! -e " + meeting.file(other) +
                  " ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done; "
                  "ipcs -q | grep -c '^0x'; cat /mnt/data/who");
        setup.share = {meeting.path()};
        setup.allowed_leftovers = {"queue"}; // the queue is what each run looks for
        return setup;
    };
    bench::Result a, b;
    // Run b is on a second thread while a runs here, so the two overlap; b is only read after
    // join.
    std::thread other([&] { b = bench::Run(setup_for("b", "a")); });
    a = bench::Run(setup_for("a", "b"));
    other.join();
    ASSERT_TRUE(a.Exited(0)) << a.error << a.err;
    ASSERT_TRUE(b.Exited(0)) << b.error << b.err;
    EXPECT_EQ(a.out, "1\na\n");
    EXPECT_EQ(b.out, "1\nb\n");
    EXPECT_EQ(a.files["/mnt/data/who"], "a\n");
    EXPECT_EQ(b.files["/mnt/data/who"], "b\n");
}

TEST(BenchLeftovers, WhatTheCommandLeavesBehindFailsExitedUnlessAllowed) {
    struct Case {
        const char *what;
        std::string script;
        std::vector<std::string> allowed;
        std::vector<std::string> leftovers; // parts of the leftover lines, in order
    };
    // A background sleep holding fd 3 open on /dev/zero outlives the shell that started it.
    const std::string detached = "sleep 100 >/dev/null 2>&1 3</dev/zero & exit 0";
    const Case cases[] = {
        {"detached child", detached, {}, {"sleep [sleep 100] fds: ", ", 3 /dev/zero"}},
        {"detached child allowed", detached, {"sleep"}, {}},
        {"child waited for", "sleep 0.01 & wait", {}, {}},
        {"queue and shared memory",
         "ipcmk -Q >/dev/null && ipcmk -M 4096 >/dev/null",
         {},
         {"queue key 0x", "shm key 0x"}},
        {"queue allowed", "ipcmk -Q >/dev/null", {"queue"}, {}},
        {"queue removed", "ipcrm -q $(ipcmk -Q | grep -o '[0-9]*$')", {}, {}},
    };
    for (const Case &c : cases) {
        bench::RunSetup setup = Shell(c.script);
        setup.allowed_leftovers = c.allowed;
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error;
        EXPECT_EQ(r.exit_status, 0) << c.what << ": " << r.err;
        // Exited(0) is false exactly when an unallowed leftover exists, even though the command
        // itself exited 0.
        EXPECT_EQ(r.Exited(0), c.leftovers.empty()) << c.what << ": " << r.error;
        std::string lines;
        for (const std::string &line : r.leftovers) {
            lines += line + "\n";
        }
        size_t at = 0;
        for (const std::string &part : c.leftovers) {
            // Searching from the previous match makes the expected parts appear in order.
            at = lines.find(part, at);
            ASSERT_NE(at, std::string::npos) << c.what << ": " << part << " in " << lines;
            EXPECT_THAT(r.error, HasSubstr(part)) << c.what;
        }
        if (c.leftovers.empty()) {
            EXPECT_EQ(lines, "") << c.what;
        }
    }
}

TEST(BenchLeftovers, ServicesAndWhatTheyMakeAreNotLeftovers) {
    bench::RunSetup setup = Shell("true");
    // The service creates a queue and a background sleep; neither may count as a leftover of the
    // run.
    setup.services.push_back({.name = "queue_keeper",
                              .argv = {"sh", "-c",
                                       "ipcmk -Q >&2; sleep 1000 & echo ready; "
                                       "while :; do sleep 0.05; done"}});
    bench::Result r = bench::Run(setup);
    EXPECT_TRUE(r.Exited(0)) << r.error << r.service_logs["queue_keeper"];
}

TEST(BenchLive, TerminalDeliversKeysAndKeepsTheSettings) {
    bench::RunSetup setup = Shell("[ -t 0 ] && stty -icanon -echo && echo ready && "
                                  "k=$(dd bs=1 count=1 2>/dev/null) && echo \"key=$k\" && "
                                  "read line && echo \"line=$line\"");
    // A terminal console gives the command a terminal on stdin, as [ -t 0 ] in the script checks.
    setup.console = bench::Console::Terminal;
    bench::Live live(setup);
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(live.WaitFor("ready", 30s)) << live.Output();
    // Read while the run is alive, so the stty change must already show.
    std::optional<termios> raw = live.Terminal();
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->c_lflag & (ICANON | ECHO), 0u);
    ASSERT_TRUE(live.Write("x"));
    ASSERT_TRUE(live.WaitFor("key=x", 30s)) << live.Output();
    ASSERT_TRUE(live.Write("typed\n"));
    // "typed\n" completes the read; Wait then collects the final result.
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.out;
    EXPECT_THAT(r.out, HasSubstr("line=typed"));
    // Echo stayed off: the typed line shows only in the command's own answer.
    EXPECT_EQ(r.out.find("typed"), r.out.rfind("typed"));
    ASSERT_TRUE(r.terminal.has_value());
    // r.terminal keeps the settings as they were at the end of the run.
    EXPECT_EQ(r.terminal->c_lflag & ICANON, 0u);
}

TEST(BenchServices, RunBeforeTheCommandAndStopAfterIt) {
    bench::RunSetup setup = Shell("readlink /dev/ttyS9");
    setup.services.push_back({.name = "fake_device",
                              .argv = {"sh", "-c",
                                       "echo booting >&2; ln -s /dev/null /dev/ttyS9; "
                                       "echo ready; trap 'echo stopped >&2; exit 0' TERM; "
                                       "while :; do sleep 0.05; done"}});
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "/dev/null\n");
    EXPECT_THAT(r.service_logs["fake_device"], HasSubstr("booting"));
    EXPECT_THAT(r.service_logs["fake_device"], HasSubstr("stopped"));
}

TEST(BenchMcu, SimulatedMcuIsOnTheMcuPortAndTakesControlLines) {
    if (bench::SimMcuProgram().empty()) {
        GTEST_SKIP() << "sim_mcu is not built";
    }
    // [ -t 3 ] checks that /dev/ttyS2, opened read-write, is a terminal; cat waits on stdin and
    // keeps the command running while the control line is sent.
    bench::RunSetup setup = Shell("[ -t 3 ] 3<>/dev/ttyS2 && echo terminal; cat >/dev/null");
    setup.mcu = true;
    bench::Live live(setup);
    ASSERT_TRUE(live.error().empty()) << live.error();
    EXPECT_EQ(live.McuControl("ping"), "ok");
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.service_logs["sim_mcu"];
    EXPECT_EQ(r.out, "terminal\n");
}

// The interactive shell is ready to type in (the caller's start-up file read by the shell
// itself) and ends with one summary line, not every file and journal line of the run.
TEST(BenchShell, ReadsItsStartUpFileAndEndsWithOneSummaryLine) {
    test_support::TempDir dir;
    const std::string rc = dir.file("rc.sh");
    { std::ofstream(rc) << "export FROM_RC=ready\n"; }
    // Three lines are piped into the shell: an echo of the start-up file's variable, one file
    // write and exit 3; stderr is merged into the captured output.
    const std::string command = std::string("printf '%s\\n' 'echo \"rc=$FROM_RC\"' "
                                            "'echo x >/mnt/data/left.txt' 'exit 3' | ") +
                                MP_BENCH_CLI + " --rc " + rc + " --shell 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    // The shell's exit status 3 must come through as mp_bench's own.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << out;
    EXPECT_THAT(out, HasSubstr("rc=ready\n"));
    // The summary counts no stub calls and one file left, left.txt, while per-file lines stay out.
    EXPECT_THAT(out, HasSubstr("mp_bench: shell ended (status 3): 0 stub calls, 1 files left"));
    EXPECT_THAT(out, Not(HasSubstr("file left:")));
}

TEST(BenchLifeline, RunEndsWithItsCaller) {
    // mp_bench stands for a test process that is killed while its run goes on.
    const std::string token = "1000.4" + std::to_string(getpid());
    std::string mounts = test_support::ReadFile("/proc/self/mountinfo");
    std::vector<std::string> argv_text = {MP_BENCH_CLI, "--", "sleep", token};
    std::vector<char *> args;
    for (std::string &a : argv_text) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin and stderr of mp_bench go to /dev/null, while stdout is inherited from the test.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t caller = -1;
    ASSERT_EQ(posix_spawn(&caller, MP_BENCH_CLI, &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The sleep inside the bench, not the caller whose arguments hold the same words.
    const std::string sleep_cmdline = std::string("sleep\0", 6) + token;
    bool seen = false;
    // Up to 1000 polls, 10 ms apart, for the sleep to appear.
    for (int i = 0; i < 1000 && !seen; ++i) {
        seen = !HostProcessesStartingWith(sleep_cmdline).empty();
        std::this_thread::sleep_for(10ms);
    }
    // SIGKILL gives mp_bench no chance to clean up, so only the bench's own lifeline can end the
    // sleep.
    kill(caller, SIGKILL);
    waitpid(caller, nullptr, 0);
    // Asserted only after the kill, so a failure here does not leave mp_bench running.
    ASSERT_TRUE(seen);
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = HostProcessesStartingWith(sleep_cmdline).empty();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    // The killed run must leave no mounts behind on the host either.
    EXPECT_EQ(test_support::ReadFile("/proc/self/mountinfo"), mounts);
}

} // namespace
