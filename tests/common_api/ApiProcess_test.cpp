#include "common_api/ApiProcess.h"

#include "common_mcu.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_support::RunInChild;

int StatusCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs fn in a new PID namespace with its own /proc, so the lookups see only the processes the
// test starts and no signal can reach anything outside. fn does not run as the namespace's init
// (which would ignore the signals under test) but as its child. Returns fn's exit status, or
// 128 + signal when a signal ended it.
int InPidNamespace(const std::function<int()> &fn) {
    return RunInChild([&] {
        if (!test_support::EnterPrivateMountNamespace() || unshare(CLONE_NEWPID) != 0) {
            perror("namespaces");
            return 90;
        }
        pid_t init = fork();
        if (init == 0) {
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                perror("mount /proc");
                _exit(91);
            }
            pid_t worker = fork();
            if (worker == 0) {
                _exit(fn());
            }
            int status = 0;
            // Everything else in the namespace is killed when its init ends.
            while (waitpid(worker, &status, 0) < 0) {
                if (errno != EINTR) {
                    _exit(92);
                }
            }
            _exit(StatusCode(status));
        }
        int status = 0;
        if (init < 0 || waitpid(init, &status, 0) != init) {
            return 93;
        }
        return StatusCode(status);
    });
}

// fn's expectations, checked inside the namespace; failures are printed by the child.
void ExpectInPidNamespace(const std::function<void()> &fn) {
    int status = InPidNamespace([&] {
        // A signal that never comes fails the test (SIGALRM) instead of hanging it.
        alarm(60);
        fn();
        fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "see the failures printed above; 128 + n: ended by signal n";
}

void Rename(const char *name) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

// Starts a child that takes the given name and waits for signals; returns once it is renamed.
// on_urg, when set, becomes its SIGURG handler.
pid_t StartNamed(const char *name, void (*on_urg)(int) = nullptr) {
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        Rename(name);
        if (on_urg != nullptr) {
            signal(SIGURG, on_urg);
        }
        if (write(ready[1], "r", 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char byte = 0;
    if (pid < 0 || read(ready[0], &byte, 1) != 1) {
        pid = -1;
    }
    close(ready[0]);
    return pid;
}

// How the child ended (128 + signal), or -1 while it still runs.
int EndOf(pid_t pid, bool wait) {
    int status = 0;
    pid_t got = waitpid(pid, &status, wait ? 0 : WNOHANG);
    return got == pid ? StatusCode(status) : -1;
}

std::vector<pid_t> Sorted(std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

TEST(ProcessLookup, FindsExactNamesOnlyUpToCapacity) {
    ExpectInPidNamespace([] {
        const pid_t x = StartNamed("probe_x");
        const pid_t xy1 = StartNamed("probe_xy");
        const pid_t xy2 = StartNamed("probe_xy");
        const pid_t plain = StartNamed("probe");
        struct Case {
            const char *name;
            std::vector<pid_t> expected;
        };
        const std::vector<Case> cases = {
            {"probe_x", {x}}, {"probe_xy", {xy1, xy2}}, {"probe", {plain}},
            {"probe_", {}},   {"probe_xyz", {}},        {"probe_X", {}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<pid_t> pids(8, -7);
            int count = has_process_running_by_name(c.name, pids.data(), 8);
            ASSERT_EQ(count, static_cast<int>(c.expected.size()));
            EXPECT_EQ(Sorted({pids.begin(), pids.begin() + count}), Sorted(c.expected));
            EXPECT_EQ(std::count(pids.begin() + count, pids.end(), 0), 8 - count);
        }

        // The count stops at capacity, and nothing past it is touched.
        pid_t small[3] = {-7, -7, -7};
        EXPECT_EQ(has_process_running_by_name("probe_xy", small, 1), 1);
        EXPECT_TRUE(small[0] == xy1 || small[0] == xy2);
        EXPECT_EQ(small[1], -7);

        EXPECT_EQ(has_process_running_by_name("probe_x", nullptr, 4), ERR_PARA);
    });
}

TEST(ProcessLookup, GetNameByPidReadsTheStatusName) {
    ExpectInPidNamespace([] {
        const pid_t x = StartNamed("probe_x");
        char name[PROCESS_NAME_SIZE] = {};
        EXPECT_EQ(get_name_by_pid(x, name, sizeof(name)), 0);
        EXPECT_STREQ(name, "probe_x");

        char small[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(get_name_by_pid(x, small, sizeof(small)), 0);
        EXPECT_STREQ(small, "pro");

        // Nothing else runs in the namespace, so this pid is free.
        EXPECT_EQ(get_name_by_pid(x + 1000, name, sizeof(name)), -1);
    });
}

TEST(ProcessSignals, SignalByNameReachesEveryExactMatchButTheCaller) {
    ExpectInPidNamespace([] {
        Rename("probe_self");
        const pid_t xy1 = StartNamed("probe_xy");
        const pid_t xy2 = StartNamed("probe_xy");
        const pid_t x = StartNamed("probe_x");

        EXPECT_EQ(sent_signal_to_pid_by_name("probe_xy", SIGTERM), 0);
        EXPECT_EQ(EndOf(xy1, true), 128 + SIGTERM);
        EXPECT_EQ(EndOf(xy2, true), 128 + SIGTERM);
        EXPECT_EQ(EndOf(x, false), -1);

        EXPECT_EQ(sent_signal_to_pid_by_name("nobody", SIGTERM), -1);
        // The caller counts as found but is not signalled (SIGTERM would end this process).
        EXPECT_EQ(sent_signal_to_pid_by_name("probe_self", SIGTERM), 0);
        EXPECT_EQ(EndOf(x, false), -1);
    });
}

TEST(ProcessSignals, OtherRunsOfTheSameNameAreSignalledNeverTheCaller) {
    ExpectInPidNamespace([] {
        Rename("probe_self");
        const pid_t twin1 = StartNamed("probe_self");
        const pid_t twin2 = StartNamed("probe_self");
        const pid_t other = StartNamed("probe_other");

        EXPECT_EQ(sent_signal_to_other_pid(SIGTERM), 2);
        EXPECT_EQ(EndOf(twin1, true), 128 + SIGTERM);
        EXPECT_EQ(EndOf(twin2, true), 128 + SIGTERM);
        EXPECT_EQ(EndOf(other, false), -1);

        EXPECT_EQ(sent_signal_to_other_pid(SIGTERM), 0);
    });
}

TEST(ProcessSignals, KillBackgroundProcessingEndsOtherRunsEvenWhenTheyIgnoreSigurg) {
    ExpectInPidNamespace([] {
        Rename("probe_self");
        // SIGURG is ignored by default, so only the following SIGKILL ends this one.
        const pid_t earlier_run = StartNamed("probe_self");
        const pid_t other = StartNamed("probe_other");

        kill_bakground_processing();
        EXPECT_EQ(EndOf(earlier_run, true), 128 + SIGKILL);
        EXPECT_EQ(EndOf(other, false), -1);
    });
}

volatile sig_atomic_t s_urg_seen = 0;
void OnUrg(int) {
    s_urg_seen = 1;
}

// What the detached process found about itself.
struct Detached {
    int own_session;
    char cwd[64];
    int stdin_is_null;
    int stdout_is_null;
    int stderr_is_null;
    int handler_installed;
    int handler_ran;
};

bool IsDevNull(int fd) {
    struct stat st {};
    struct stat null {};
    return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null.st_rdev;
}

TEST(BackgroundProcessing, DetachesAndReinstallsTheRegisteredHandlerForSigurg) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    int status = RunInChild([&] {
        // The detached process is re-parented here, so it can be reaped.
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        pid_t caller = fork();
        if (caller == 0) {
            signal(SIGURG, SIG_DFL);
            set_process_signal_handler(OnUrg);
            if (background_processing() != 0) {
                _exit(1);
            }
            Detached d{};
            d.own_session = getsid(0) == getpid();
            if (getcwd(d.cwd, sizeof(d.cwd)) == nullptr) {
                d.cwd[0] = '\0';
            }
            d.stdin_is_null = IsDevNull(STDIN_FILENO);
            d.stdout_is_null = IsDevNull(STDOUT_FILENO);
            d.stderr_is_null = IsDevNull(STDERR_FILENO);
            struct sigaction action {};
            sigaction(SIGURG, nullptr, &action);
            d.handler_installed = action.sa_handler == OnUrg;
            raise(SIGURG);
            d.handler_ran = s_urg_seen;
            _exit(write(report[1], &d, sizeof(d)) == sizeof(d) ? 0 : 1);
        }
        int caller_status = 0;
        waitpid(caller, &caller_status, 0);
        while (wait(nullptr) > 0) {
        }
        return StatusCode(caller_status);
    });
    close(report[1]);
    // The calling process itself ends with status 0 once its detached copy runs.
    EXPECT_EQ(status, 0);
    Detached seen{};
    ASSERT_EQ(read(report[0], &seen, sizeof(seen)), static_cast<ssize_t>(sizeof(seen)));
    close(report[0]);
    EXPECT_TRUE(seen.own_session);
    EXPECT_STREQ(seen.cwd, "/");
    EXPECT_TRUE(seen.stdin_is_null);
    EXPECT_TRUE(seen.stdout_is_null);
    EXPECT_TRUE(seen.stderr_is_null);
    EXPECT_TRUE(seen.handler_installed);
    EXPECT_TRUE(seen.handler_ran);
}

} // namespace
