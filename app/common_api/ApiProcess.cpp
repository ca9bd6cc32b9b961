#include "common_api/ApiProcess.h"

#include "common_api/ApiKey.h"
#include "common_api/ApiLog.h"
#include "common_api/ApiMsg.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"

#include <atomic>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *PROC_DIR = "/proc";
// The shell system() would use, also when PATH has none.
constexpr const char *SHELL_PATH = "/bin/sh";
// fgets buffer: a line of at most 1023 characters.
constexpr int STATUS_LINE_SIZE = 1024;
constexpr int SIGNAL_BY_NAME_MAX = 10;
// Room for every other run of the program that may still be around.
constexpr int OTHER_RUNS_MAX = 128;
// Gives a signalled process time to act on the signal before the next step.
constexpr useconds_t AFTER_SIGNAL_PAUSE_US = 100 * 1000;
// An earlier run asked to stop gets this long to finish its exit sequence (threads cancelled,
// queues deleted, logs closed) before it is killed.
constexpr int ORDERLY_END_WAIT_MS = 3000;
constexpr useconds_t END_POLL_US = 10 * 1000;
// The mark of a programming run; /tmp where the system has no /run.
constexpr const char *RUN_MARK_PATH = "/run/mcu_probe.programming";
constexpr const char *RUN_MARK_FALLBACK_PATH = "/tmp/mcu_probe.programming";
constexpr mode_t RUN_MARK_MODE = 0644;

// Runs take turns to end the runs before them, so that two runs started together do not end
// each other: the one that has the turn ends the other, which leaves in order.
constexpr const char *START_TURN_PATH = "/run/mcu_probe.starting";
constexpr const char *START_TURN_FALLBACK_PATH = "/tmp/mcu_probe.starting";
constexpr useconds_t START_TURN_POLL_US = 2 * 1000;
// How long a run just started may take to install its handler for SIGURG (its program loaded
// on a busy board).
constexpr int HANDLER_WAIT_MS = 3000;
constexpr useconds_t HANDLER_POLL_US = 1000;

int s_run_mark_fd = -1;
int s_start_turn_fd = -1;
bool s_run_mark_programming = false;

std::atomic<void (*)(int)> s_process_signal_handler{nullptr};
std::atomic<void (*)(void)> s_process_end_action{nullptr};
static_assert(std::atomic<void (*)(void)>::is_always_lock_free, "read from a signal handler");

void detached_end_handler(int) {
    g_exit_process.store(1);
}

// In the detached process only the forking thread exists. A log lock that another thread of the
// foreground held at the fork would never be released there, so each log gets a fresh one.
void renew_log_locks() {
    for (LOG *log : {g_LogMcuProbe.load(), g_LogCommand.load()}) {
        if (log != nullptr) {
            pthread_mutex_init(&log->thread_write_lock, nullptr);
        }
    }
}

bool is_pid_name(const char *entry) {
    if (*entry == '\0') {
        return false;
    }
    for (const char *c = entry; *c != '\0'; ++c) {
        if (!isdigit(static_cast<unsigned char>(*c))) {
            return false;
        }
    }
    return true;
}

int read_process_name(const char *pid_text, char *name, size_t size) {
    char path[64];
    const int length = snprintf(path, sizeof(path), "%s/%s/status", PROC_DIR, pid_text);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
        return -1; // not a process's directory name
    }
    return read_status_name(path, name, size);
}

bool is_directory(DIR *dir, const dirent *entry) {
    if (entry->d_type != DT_UNKNOWN) {
        return entry->d_type == DT_DIR;
    }
    struct stat st;
    return fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// The name is the second word of the first line ("Name:\t<name>").
int read_status_name(const char *path, char *name, size_t size) {
    if (size == 0) {
        return -1;
    }
    FILE *status = fopen(path, "re");
    if (status == nullptr) {
        return -1;
    }
    char line[STATUS_LINE_SIZE];
    char *got = fgets(line, sizeof(line), status);
    fclose(status);
    if (got == nullptr) {
        return -1;
    }
    const char *c = line;
    while (*c != '\0' && !isspace(static_cast<unsigned char>(*c))) {
        ++c;
    }
    while (*c != '\0' && isspace(static_cast<unsigned char>(*c))) {
        ++c;
    }
    size_t len = 0;
    while (c[len] != '\0' && !isspace(static_cast<unsigned char>(c[len])) && len + 1 < size) {
        ++len;
    }
    memcpy(name, c, len);
    name[len] = '\0';
    return 0;
}

int has_process_running_by_name(const char *name, pid_t *pids, int capacity) {
    if (pids == nullptr) {
        return ERR_PARA;
    }
    if (capacity <= 0) {
        return 0;
    }
    memset(pids, 0, sizeof(*pids) * static_cast<size_t>(capacity));
    if (name == nullptr) {
        return 0;
    }
    DIR *dir = opendir(PROC_DIR);
    if (dir == nullptr) {
        return 0;
    }
    int count = 0;
    char found_name[PROCESS_NAME_SIZE];
    while (count < capacity) {
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (!is_pid_name(entry->d_name) || !is_directory(dir, entry)) {
            continue;
        }
        if (read_process_name(entry->d_name, found_name, sizeof(found_name)) != 0) {
            continue;
        }
        if (strcmp(found_name, name) == 0) {
            pids[count++] = static_cast<pid_t>(atoi(entry->d_name));
        }
    }
    closedir(dir);
    return count;
}

int sent_signal_to_pid_by_name(const char *name, int sig) {
    pid_t pids[SIGNAL_BY_NAME_MAX];
    int count = has_process_running_by_name(name, pids, SIGNAL_BY_NAME_MAX);
    if (count <= 0) {
        return -1;
    }
    pid_t self = getpid();
    for (int i = 0; i < count; ++i) {
        if (pids[i] != self) {
            kill(pids[i], sig);
            APP_LOG(LOG_LVL_INFO, "sent signal %d to %d\n", sig, static_cast<int>(pids[i]));
        }
    }
    return 0;
}

int get_name_by_pid(pid_t pid, char *name, size_t size) {
    if (name == nullptr || size == 0) {
        return -1;
    }
    char pid_text[24];
    snprintf(pid_text, sizeof(pid_text), "%d", static_cast<int>(pid));
    return read_process_name(pid_text, name, size);
}

// Sends sig to every other process with the caller's name, each after before(pid, sig) when
// given; how many it reached (their pids in reached, up to OTHER_RUNS_MAX), or -1 when the
// caller's own name cannot be read.
static int signal_other_runs(int sig, pid_t *reached, void (*before)(pid_t, int) = nullptr) {
    char name[PROCESS_NAME_SIZE];
    APP_LOG(LOG_LVL_DEBUG, "Get Cur Process Name:\n");
    pid_t self = getpid();
    if (get_name_by_pid(self, name, sizeof(name)) != 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:can't get own process name\n", __FUNCTION__, __LINE__);
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "Cur Process Name:%s\n", name);
    pid_t pids[OTHER_RUNS_MAX];
    int count = has_process_running_by_name(name, pids, OTHER_RUNS_MAX);
    int signalled = 0;
    for (int i = 0; i < count; ++i) {
        if (pids[i] != self && before != nullptr) {
            before(pids[i], sig);
        }
        // A process that ended since the walk is simply not counted.
        if (pids[i] != self && kill(pids[i], sig) == 0) {
            APP_LOG(LOG_LVL_INFO, "sent signal %d to %d\n", sig, static_cast<int>(pids[i]));
            reached[signalled++] = pids[i];
        }
    }
    return signalled;
}

int sent_signal_to_other_pid(int sig) {
    pid_t reached[OTHER_RUNS_MAX];
    const int signalled = signal_other_runs(sig, reached);
    if (signalled > 0) {
        usleep(AFTER_SIGNAL_PAUSE_US);
    }
    return signalled;
}

void set_process_end_action(void (*action)(void)) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { atexit(run_process_end_action); });
    s_process_end_action.store(action);
}

void run_process_end_action(void) {
    void (*action)(void) = s_process_end_action.load();
    if (action != nullptr) {
        action();
    }
}

void end_process_now(void) {
    run_process_end_action();
    end_child_groups();
    del_all_msg();
    _exit(0);
}

bool process_alive(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "%s/%d/stat", PROC_DIR, static_cast<int>(pid));
    FILE *stat_file = fopen(path, "re");
    if (stat_file == nullptr) {
        return false;
    }
    // "pid (comm) state ...": the name may hold spaces and parentheses, the state follows the
    // last ')'.
    char line[STATUS_LINE_SIZE];
    const bool got = fgets(line, sizeof(line), stat_file) != nullptr;
    fclose(stat_file);
    const char *close = got ? strrchr(line, ')') : nullptr;
    if (close == nullptr || close[1] == '\0' || close[2] == '\0') {
        return false;
    }
    return close[2] != 'Z' && close[2] != 'X';
}

namespace {

// True once pid has a handler for sig ("SigCgt:" of its status), or when that cannot be read.
bool catches_signal(pid_t pid, int sig) {
    char path[64];
    snprintf(path, sizeof(path), "%s/%d/status", PROC_DIR, static_cast<int>(pid));
    FILE *status = fopen(path, "re");
    if (status == nullptr) {
        return true;
    }
    char line[STATUS_LINE_SIZE];
    unsigned long long caught = 0;
    bool found = false;
    while (!found && fgets(line, sizeof(line), status) != nullptr) {
        found = sscanf(line, "SigCgt: %llx", &caught) == 1;
    }
    fclose(status);
    return !found || (caught & (1ULL << (sig - 1))) != 0;
}

// A run started a moment ago may not have its handler yet: a SIGURG then would be ignored, and
// the run killed later. Its first instructions install it, so the wait is short and bounded.
void wait_until_catches(pid_t pid, int sig) {
    for (int waited_us = 0; waited_us < HANDLER_WAIT_MS * 1000 && g_exit_process.load() == 0 &&
                            !catches_signal(pid, sig) && process_alive(pid);
         waited_us += HANDLER_POLL_US) {
        usleep(HANDLER_POLL_US);
    }
}

} // namespace

int take_start_turn(void) {
    int fd = open(START_TURN_PATH, O_RDWR | O_CREAT | O_CLOEXEC, RUN_MARK_MODE);
    if (fd < 0) {
        fd = open(START_TURN_FALLBACK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, RUN_MARK_MODE);
    }
    if (fd < 0) {
        APP_LOG(LOG_LVL_WARN, "%s:%d:no start turn:%s\n", __func__, __LINE__, strerror(errno));
        return 0;
    }
    // Polled rather than blocking, so that a run ended while it waits leaves at once.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (g_exit_process.load() != 0) {
            close(fd);
            return -1;
        }
        usleep(START_TURN_POLL_US);
    }
    s_start_turn_fd = fd;
    return 0;
}

void end_start_turn(void) {
    if (s_start_turn_fd >= 0) {
        close(s_start_turn_fd);
        s_start_turn_fd = -1;
    }
}

void kill_bakground_processing(void) {
    // SIGURG lets an earlier run end in order; SIGKILL ends one that could not in time. Only the
    // runs found here are signalled: one that starts after this look is a later run, which ends
    // this one in its turn.
    pid_t reached[OTHER_RUNS_MAX];
    const int count = signal_other_runs(SIGURG, reached, wait_until_catches);
    for (int waited_us = 0; count > 0; waited_us += END_POLL_US) {
        bool any_alive = false;
        for (int i = 0; i < count; ++i) {
            any_alive = any_alive || process_alive(reached[i]);
        }
        // A run ended while it waits leaves the others to the run that ends it.
        if (!any_alive || g_exit_process.load() != 0) {
            return;
        }
        if (waited_us >= ORDERLY_END_WAIT_MS * 1000) {
            break;
        }
        usleep(END_POLL_US);
    }
    for (int i = 0; i < count; ++i) {
        if (process_alive(reached[i]) && kill(reached[i], SIGKILL) == 0) {
            APP_LOG(LOG_LVL_INFO, "sent signal %d to %d\n", SIGKILL, static_cast<int>(reached[i]));
        }
    }
}

int claim_run_mark(bool programming) {
    int fd = open(RUN_MARK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, RUN_MARK_MODE);
    if (fd < 0) {
        fd = open(RUN_MARK_FALLBACK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, RUN_MARK_MODE);
    }
    if (fd < 0) {
        APP_LOG(LOG_LVL_WARN, "%s:%d:no run mark:%s\n", __func__, __LINE__, strerror(errno));
        return 0;
    }
    if (flock(fd, (programming ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        // Shared holders only: no run programs, others are starting.
        const bool starting = programming && flock(fd, LOCK_SH | LOCK_NB) == 0;
        close(fd);
        return starting ? RUN_MARK_STARTING : RUN_MARK_PROGRAMMING;
    }
    s_run_mark_fd = fd;
    s_run_mark_programming = programming;
    return 0;
}

void release_run_mark(void) {
    if (s_run_mark_fd >= 0 && !s_run_mark_programming) {
        close(s_run_mark_fd);
        s_run_mark_fd = -1;
    }
}

void set_process_signal_handler(void (*handler)(int)) {
    s_process_signal_handler.store(handler);
}

int background_processing(void) {
    if (daemon(0, 0) != 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:daemon error:%s\n", __FUNCTION__, __LINE__, strerror(errno));
        return -1;
    }
    void (*handler)(int) = s_process_signal_handler.load();
    if (handler != nullptr) {
        signal(SIGURG, handler);
    }
    return 0;
}

int detach_into_background(void) {
    fflush(stdout);
    fflush(stderr);
    ExitTerminal();
    // When the foreground leads the terminal's session, its end hangs up the terminal's
    // process group, which the detached process is part of until it has a session of its own.
    signal(SIGHUP, SIG_IGN);
    // The ending signals stay blocked until the detached process has its own handler; the
    // program's handler would run the foreground's exit sequence there.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGURG);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    const pid_t foreground = getpid();
    const int rc = background_processing();
    if (getpid() == foreground) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        APP_LOG(LOG_LVL_ERR, "%s:%d:background_processing fail ret=%d\n", __func__, __LINE__, rc);
        return -1;
    }
    renew_log_locks();
    record_msg_owner();
    // Its output goes to /dev/null: a broken pipe can only be a leftover of the foreground.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = detached_end_handler;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGURG, SIGTERM, SIGINT}) {
        sigaction(sig, &action, nullptr);
    }
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    return 0;
}

void flush_before_child(void) {
    fflush(stdout);
    fflush(stderr);
}

int shell_status(int wait_status) {
    if (wait_status == -1) {
        return -1;
    }
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

namespace {

// Groups of children still running; read from a signal handler.
constexpr int CHILD_GROUPS_MAX = 32;
std::atomic<pid_t> s_child_groups[CHILD_GROUPS_MAX];
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from a signal handler");

void remember_child(pid_t pid) {
    for (std::atomic<pid_t> &slot : s_child_groups) {
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, pid)) {
            return;
        }
    }
}

void forget_child(pid_t pid) {
    for (std::atomic<pid_t> &slot : s_child_groups) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) {
            return;
        }
    }
}

void end_child_on_cancel(void *arg) {
    const pid_t pid = *static_cast<pid_t *>(arg);
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    forget_child(pid);
}

} // namespace

pid_t spawn_child(char *const argv[], const posix_spawn_file_actions_t *actions) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        return -1;
    }
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return -1;
    }
    remember_child(pid);
    return pid;
}

int wait_child(pid_t pid) {
    int status = -1;
    pthread_cleanup_push(end_child_on_cancel, &pid);
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    pthread_cleanup_pop(0);
    forget_child(pid);
    return shell_status(status);
}

void end_child_groups(void) {
    for (std::atomic<pid_t> &slot : s_child_groups) {
        const pid_t pid = slot.exchange(0);
        if (pid > 0) {
            kill(-pid, SIGKILL);
        }
    }
}

int run_shell(const char *line) {
    char *argv[] = {const_cast<char *>(SHELL_PATH), const_cast<char *>("-c"),
                    const_cast<char *>(line), nullptr};
    return spawn_and_wait(argv, nullptr);
}

int spawn_and_wait(char *const argv[], const posix_spawn_file_actions_t *actions) {
    flush_before_child();
    const pid_t pid = spawn_child(argv, actions);
    if (pid < 0) {
        APP_LOG(LOG_LVL_ERR, "%s: cannot start %s\n", __func__, argv[0]);
        return -1;
    }
    return wait_child(pid);
}

int run_program(char *const argv[]) {
    return spawn_and_wait(argv, nullptr);
}

ShellOutput_st open_shell_output(const char *line) {
    ShellOutput_st output = {.stream = nullptr, .pid = -1};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return output;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char *argv[] = {const_cast<char *>(SHELL_PATH), const_cast<char *>("-c"),
                    const_cast<char *>(line), nullptr};
    flush_before_child();
    output.pid = spawn_child(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (output.pid < 0) {
        close(fds[0]);
        return output;
    }
    output.stream = fdopen(fds[0], "r");
    if (output.stream == nullptr) {
        close(fds[0]);
        wait_child(output.pid);
        output.pid = -1;
    }
    return output;
}

int close_shell_output(ShellOutput_st *output) {
    if (output == nullptr || output->stream == nullptr) {
        return -1;
    }
    fclose(output->stream);
    output->stream = nullptr;
    const int status = wait_child(output->pid);
    output->pid = -1;
    return status;
}
