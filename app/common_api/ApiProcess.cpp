#include "common_api/ApiProcess.h"

#include "common_api/ApiKey.h"
#include "common_api/ApiLog.h"
#include "common_api/ApiMsg.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *PROC_DIR = "/proc";
// fgets buffer: a line of at most 1023 characters.
constexpr int STATUS_LINE_SIZE = 1024;
constexpr int SIGNAL_BY_NAME_MAX = 10;
// Room for every other run of the program that may still be around.
constexpr int OTHER_RUNS_MAX = 128;
// Gives a signalled process time to act on the signal before the next step.
constexpr useconds_t AFTER_SIGNAL_PAUSE_US = 100 * 1000;

std::atomic<void (*)(int)> s_process_signal_handler{nullptr};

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

// The name is the second word of the first line ("Name:\t<name>").
int read_process_name(const char *pid_text, char *name, size_t size) {
    char path[64];
    snprintf(path, sizeof(path), "%s/%s/status", PROC_DIR, pid_text);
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

bool is_directory(DIR *dir, const dirent *entry) {
    if (entry->d_type != DT_UNKNOWN) {
        return entry->d_type == DT_DIR;
    }
    struct stat st;
    return fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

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

int sent_signal_to_other_pid(int sig) {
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
        // A process that ended since the walk is simply not counted.
        if (pids[i] != self && kill(pids[i], sig) == 0) {
            APP_LOG(LOG_LVL_INFO, "sent signal %d to %d\n", sig, static_cast<int>(pids[i]));
            ++signalled;
        }
    }
    if (signalled > 0) {
        usleep(AFTER_SIGNAL_PAUSE_US);
    }
    return signalled;
}

void end_process_now(void) {
    del_all_msg();
    _exit(0);
}

void kill_bakground_processing(void) {
    // SIGURG lets a background run end in order; SIGKILL ends one that could not.
    sent_signal_to_other_pid(SIGURG);
    sent_signal_to_other_pid(SIGKILL);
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

int run_shell(const char *line) {
    flush_before_child();
    return shell_status(system(line));
}

int spawn_and_wait(char *const argv[], const posix_spawn_file_actions_t *actions) {
    flush_before_child();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv, environ) != 0) {
        APP_LOG(LOG_LVL_ERR, "%s: cannot start %s\n", __func__, argv[0]);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return shell_status(status);
}

int run_program(char *const argv[]) {
    return spawn_and_wait(argv, nullptr);
}
