// The bench's init program: started by the bench library with the host path of a run's
// directory, it enters fresh namespaces and runs the plan found there.
//
// Two processes: the holder stays in the caller's PID namespace, forwards a stop request and
// ends the run when the caller disappears (its lifeline closes); its child is PID 1 of the new
// namespace, builds the file system view, starts the services and the command, reaps
// everything, stops the services and copies the collected files out. When PID 1 ends, the
// kernel kills whatever is left in the namespace; the holder returns to the caller's
// namespaces, and the bench's mounts go with the last process that saw them.
#include "bench_mounts.h"
#include "bench_plan.h"
#include "bench_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using bench::Plan;
using bench::SetupError;

// A service that does not print its ready line in this time fails the run.
constexpr int kServiceReadyMs = 10000;
// How long stopped services get to end on SIGTERM before everything is killed.
constexpr int kServiceStopMs = 3000;
constexpr int kPollStepMs = 20;
// Processes still ending when the command ended (a child it signalled on its way out) get this
// long before they count as left behind.
constexpr int kLeftoverGraceMs = 1000;
// Enough of a leftover's command line to recognise it.
constexpr size_t kCmdlineShown = 120;

void Report(const std::vector<std::string> &fields) {
    std::string line = bench::FormatRecord(fields);
    // A lost report only means the caller is gone; there is nobody left to tell.
    ssize_t ignored = write(bench::kReportFd, line.data(), line.size());
    (void)ignored;
}

int MakeSignalFd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Drains the signal descriptor; returns true when a stop (SIGTERM) was among the signals.
bool ReadSignals(int sfd) {
    bool stop = false;
    signalfd_siginfo info{};
    while (read(sfd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        stop = stop || info.ssi_signo == SIGTERM;
    }
    return stop;
}

// What a child of the bench starts with: no blocked signals, default dispositions.
void ResetSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTTIN, SIGTTOU, SIGTERM, SIGCHLD}) {
        signal(sig, SIG_DFL);
    }
}

std::vector<char *> CArgs(std::vector<std::string> &args) {
    std::vector<char *> out;
    for (std::string &a : args) {
        out.push_back(a.data());
    }
    out.push_back(nullptr);
    return out;
}

// In a forked child only: execvp looks up PATH in the environment it is handed here.
[[noreturn]] void Exec(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char *> args = CArgs(argv);
    std::vector<char *> vars = CArgs(env);
    environ = vars.data();
    // Only the standard streams: descriptors the caller leaked to the bench are not the run's.
    close_range(3, ~0U, 0);
    execvp(args[0], args.data());
    dprintf(STDERR_FILENO, "bench: cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

// The System V objects of the run's IPC namespace, one line each ("queue key 0x0000162e id 0").
std::set<std::string> IpcObjects() {
    const std::pair<const char *, const char *> kinds[] = {
        {"/proc/sysvipc/msg", "queue"}, {"/proc/sysvipc/shm", "shm"}, {"/proc/sysvipc/sem", "sem"}};
    std::set<std::string> objects;
    for (const auto &[file, kind] : kinds) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            long long key = 0;
            long long id = 0;
            if (fields >> key >> id) {
                char text[96];
                snprintf(text, sizeof(text), "%s key 0x%08x id %lld", kind,
                         static_cast<unsigned>(key), id);
                objects.insert(text);
            }
        }
    }
    return objects;
}

struct ProcessStat {
    std::string comm;
    char state = '?';
    pid_t session = 0;
};

bool ReadStat(pid_t pid, ProcessStat *stat) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The name may hold spaces and parentheses: it ends at the last ')'.
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    stat->comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    pid_t parent = 0;
    pid_t group = 0;
    return static_cast<bool>(rest >> stat->state >> parent >> group >> stat->session);
}

// "process 12 sleep [sleep 100] fds: 0 /dev/null, 1 pipe:[4711]"
std::string DescribeProcess(pid_t pid, const std::string &comm) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream in(dir + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!cmdline.empty() && cmdline.back() == '\0') {
        cmdline.pop_back();
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.size() > kCmdlineShown) {
        cmdline = cmdline.substr(0, kCmdlineShown) + "...";
    }
    std::vector<int> fds;
    if (DIR *fd_dir = opendir((dir + "/fd").c_str())) {
        while (dirent *entry = readdir(fd_dir)) {
            if (entry->d_name[0] != '.') {
                fds.push_back(atoi(entry->d_name));
            }
        }
        closedir(fd_dir);
    }
    std::sort(fds.begin(), fds.end());
    std::string text = "process " + std::to_string(pid) + " " + comm + " [" + cmdline + "] fds:";
    const char *separator = " ";
    for (int fd : fds) {
        char target[PATH_MAX];
        ssize_t got =
            readlink((dir + "/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
        text += separator + std::to_string(fd) + " " +
                (got >= 0 ? std::string(target, static_cast<size_t>(got)) : "?");
        separator = ", ";
    }
    return text;
}

struct Service {
    std::string name;
    pid_t pid = -1;
    int out = -1; // its stdout, drained into its log
    int log = -1;
    bool running = true;
};

class Init {
  public:
    Init(const Plan &plan, const bench::RunTrees &trees) : plan_(plan), trees_(trees) {}

    int Run() {
        sfd_ = MakeSignalFd();
        try {
            if (sfd_ < 0) {
                throw SetupError(std::string("signalfd: ") + strerror(errno));
            }
            bench::BuildFileSystem(plan_, trees_);
            if (plan_.private_network) {
                bench::BringUpLoopback();
                for (const bench::PlanInterface &interface : plan_.interfaces) {
                    bench::AddInterface(interface);
                }
            }
            sethostname("bench", 5);
            for (const bench::PlanService &service : plan_.services) {
                StartService(service);
            }
            bench::BindStubs(plan_);
            ipc_before_ = IpcObjects();
            StartCommand();
        } catch (const SetupError &e) {
            Report({"error", e.what()});
            Shutdown();
            return 1;
        }
        Report({"started"});
        WaitCommand();
        // A command killed on request could not clean up: what it left says nothing.
        if (!stop_requested_) {
            ReportLeftovers();
        }
        Shutdown();
        try {
            bench::CollectFiles(plan_);
        } catch (const SetupError &e) {
            Report({"error", std::string("collect: ") + e.what()});
        }
        if (WIFSIGNALED(command_status_)) {
            Report({"status", "signal", std::to_string(WTERMSIG(command_status_))});
        } else {
            Report({"status", "exit", std::to_string(WEXITSTATUS(command_status_))});
        }
        return 0;
    }

  private:
    // The command's own variables replace those of the same name (getenv takes the first).
    std::vector<std::string> CommandEnv() const {
        std::vector<std::string> env;
        for (const std::string &var : plan_.env) {
            std::string name = var.substr(0, var.find('=') + 1);
            bool replaced = false;
            for (const std::string &own : plan_.command_env) {
                replaced = replaced || own.rfind(name, 0) == 0;
            }
            if (!replaced) {
                env.push_back(var);
            }
        }
        env.insert(env.end(), plan_.command_env.begin(), plan_.command_env.end());
        return env;
    }

    std::string LogPath(const std::string &name) const {
        return std::string(bench::kBenchDir) + "/" + bench::kLogDir + "/" + name + ".log";
    }

    void StartService(const bench::PlanService &plan) {
        Service service;
        service.name = plan.name;
        service.log = open(LogPath(plan.name).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        int pipe_fds[2];
        if (service.log < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) {
            throw SetupError("service " + plan.name + ": " + strerror(errno));
        }
        service.pid = fork();
        if (service.pid < 0) {
            throw SetupError("fork: " + std::string(strerror(errno)));
        }
        if (service.pid == 0) {
            ResetSignals();
            setsid();
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, STDIN_FILENO);
            dup2(pipe_fds[1], STDOUT_FILENO);
            dup2(service.log, STDERR_FILENO);
            Exec(plan.argv, plan_.env);
        }
        close(pipe_fds[1]);
        service.out = pipe_fds[0];
        fcntl(service.out, F_SETFL, O_NONBLOCK);
        services_.push_back(service);
        WaitReady(services_.back(), plan.ready);
    }

    void WaitReady(Service &service, const std::string &ready) {
        std::string seen;
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceReadyMs);
        while (true) {
            seen += Drain(service);
            std::istringstream lines(seen);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (line == ready && lines.good()) {
                    return;
                }
            }
            ReapAll();
            if (!service.running) {
                throw SetupError("service " + service.name + " ended before it was ready; see " +
                                 LogPath(service.name));
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw SetupError("service " + service.name + " not ready after " +
                                 std::to_string(kServiceReadyMs) + " ms");
            }
            // Once its stdout is closed only its end can come, through SIGCHLD.
            pollfd fds[2] = {{service.out, POLLIN, 0}, {sfd_, POLLIN, 0}};
            poll(fds, 2, static_cast<int>(left.count()));
            stop_requested_ = ReadSignals(sfd_) || stop_requested_;
        }
    }

    // Moves what a service printed into its log and returns it; closes its stdout at the end.
    std::string Drain(Service &service) {
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while (service.out >= 0 && (got = read(service.out, buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        if (got == 0 && service.out >= 0) {
            close(service.out);
            service.out = -1;
        }
        if (!text.empty()) {
            ssize_t ignored = write(service.log, text.data(), text.size());
            (void)ignored;
        }
        return text;
    }

    void StartCommand() {
        command_ = fork();
        if (command_ < 0) {
            throw SetupError("fork: " + std::string(strerror(errno)));
        }
        if (command_ != 0) {
            return;
        }
        ResetSignals();
        // A caller's terminal stays the caller's: only a run's own pseudo-terminal becomes the
        // controlling terminal of the command's session.
        if (plan_.console != bench::Console::Inherit) {
            setsid();
        }
        if (plan_.console == bench::Console::Terminal) {
            ioctl(STDIN_FILENO, TIOCSCTTY, 0);
        }
        if (chdir(plan_.cwd.c_str()) != 0) {
            dprintf(STDERR_FILENO, "bench: cannot enter %s: %s\n", plan_.cwd.c_str(),
                    strerror(errno));
            _exit(127);
        }
        Exec(plan_.argv, CommandEnv());
    }

    void ReapAll() {
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == command_) {
                command_status_ = status;
                command_done_ = true;
            }
            for (Service &s : services_) {
                if (s.pid == pid) {
                    s.running = false;
                }
            }
        }
    }

    void KillCommand() {
        kill(-command_, SIGKILL);
        kill(command_, SIGKILL);
    }

    void WaitCommand() {
        while (!command_done_) {
            std::vector<pollfd> fds = {{sfd_, POLLIN, 0}, {bench::kLifelineFd, POLLIN, 0}};
            for (const Service &s : services_) {
                fds.push_back({s.out, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                break;
            }
            if (fds[1].revents != 0) {
                // The caller is gone: nobody will read a result.
                kill(-1, SIGKILL);
                _exit(1);
            }
            stop_requested_ = ReadSignals(sfd_) || stop_requested_;
            if (stop_requested_) {
                KillCommand();
            }
            for (Service &s : services_) {
                Drain(s);
            }
            ReapAll();
        }
    }

    bool Allowed(const std::string &name) const {
        return std::find(plan_.allowed_leftovers.begin(), plan_.allowed_leftovers.end(), name) !=
               plan_.allowed_leftovers.end();
    }

    // Processes of the run other than the services (and what they started) and the allowed ones.
    std::vector<std::pair<pid_t, std::string>> LeftoverProcesses() const {
        std::vector<std::pair<pid_t, std::string>> left;
        if (DIR *proc = opendir("/proc")) {
            while (dirent *entry = readdir(proc)) {
                pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
                ProcessStat stat;
                // A zombie has ended; its parent, if not the bench, is reported itself.
                if (pid <= 1 || IsService(pid) || !ReadStat(pid, &stat) || stat.state == 'Z' ||
                    IsService(stat.session) || Allowed(stat.comm)) {
                    continue;
                }
                left.emplace_back(pid, stat.comm);
            }
            closedir(proc);
        }
        std::sort(left.begin(), left.end());
        return left;
    }

    // Reports what the command left behind once it ended: processes, and System V objects
    // that were not there before it started.
    void ReportLeftovers() {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeftoverGraceMs);
        std::vector<std::pair<pid_t, std::string>> left;
        while (true) {
            ReapAll();
            left = LeftoverProcesses();
            if (left.empty() || stop_requested_ || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            pollfd fd = {sfd_, POLLIN, 0};
            poll(&fd, 1, kPollStepMs);
            stop_requested_ = ReadSignals(sfd_) || stop_requested_;
        }
        for (const auto &[pid, comm] : left) {
            Report({"leftover", DescribeProcess(pid, comm)});
        }
        for (const std::string &object : IpcObjects()) {
            if (ipc_before_.count(object) == 0 && !Allowed(object.substr(0, object.find(' ')))) {
                Report({"leftover", object});
            }
        }
    }

    // Leftovers of the command first (detached children), then the services get SIGTERM and a
    // moment to end, then whatever remains is killed.
    void Shutdown() {
        if (DIR *proc = opendir("/proc")) {
            while (dirent *entry = readdir(proc)) {
                pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
                if (pid > 1 && !IsService(pid)) {
                    kill(pid, SIGKILL);
                }
            }
            closedir(proc);
        }
        for (const Service &s : services_) {
            if (s.running) {
                kill(s.pid, SIGTERM);
            }
        }
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceStopMs);
        while (AnyServiceRunning() && std::chrono::steady_clock::now() < deadline) {
            pollfd fd = {sfd_, POLLIN, 0};
            poll(&fd, 1, kPollStepMs);
            ReadSignals(sfd_);
            ReapAll();
        }
        kill(-1, SIGKILL);
        int status;
        while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
        }
        for (Service &s : services_) {
            Drain(s);
            if (s.out >= 0) {
                close(s.out);
            }
            close(s.log);
        }
    }

    bool IsService(pid_t pid) const {
        for (const Service &s : services_) {
            if (s.pid == pid) {
                return true;
            }
        }
        return false;
    }

    bool AnyServiceRunning() const {
        for (const Service &s : services_) {
            if (s.running) {
                return true;
            }
        }
        return false;
    }

    const Plan &plan_;
    const bench::RunTrees &trees_;
    int sfd_ = -1;
    std::vector<Service> services_;
    std::set<std::string> ipc_before_; // made by the bench or its services
    pid_t command_ = -1;
    int command_status_ = 0;
    bool command_done_ = false;
    bool stop_requested_ = false; // SIGTERM from the holder: the caller ends the run
};

struct HostNamespaces {
    int mounts = -1;
    int pids = -1;
};

// The holder: waits for PID 1 of the bench and forwards a stop. When the caller disappears,
// it ends the bench and removes the run's directory, which nobody will read any more.
int Hold(pid_t init, int sfd, HostNamespaces host, const std::string &run_dir) {
    bool caller_gone = false;
    bool killed = false;
    while (true) {
        pollfd fds[2] = {{sfd, POLLIN, 0}, {bench::kLifelineFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            killed = true;
        }
        if (fds[1].revents != 0) {
            caller_gone = true;
            killed = true;
        }
        if (killed) {
            kill(init, SIGKILL);
        }
        if (ReadSignals(sfd)) {
            kill(init, SIGTERM);
        }
        int status = 0;
        if (waitpid(init, &status, killed ? 0 : WNOHANG) != init) {
            continue;
        }
        // Back to the caller's namespaces: /proc shows this process again, and new children
        // (a leak checker's tracer at exit) no longer go into the ended PID namespace.
        setns(host.pids, CLONE_NEWPID);
        bool back = setns(host.mounts, CLONE_NEWNS) == 0;
        if (caller_gone && back) {
            std::error_code ignored;
            std::filesystem::remove_all(run_dir, ignored);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
}

bool ReadFile(const std::string &path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    *text = content.str();
    return static_cast<bool>(in);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s RUN_DIR (started by the bench library)\n", argv[0]);
        return 2;
    }
    fcntl(bench::kLifelineFd, F_SETFD, FD_CLOEXEC);
    fcntl(bench::kReportFd, F_SETFD, FD_CLOEXEC);
    // Only the caller ends a run: a terminal's interrupt belongs to the command (bench shell).
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTTIN, SIGTTOU}) {
        signal(sig, SIG_IGN);
    }
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGTERM);
    sigprocmask(SIG_BLOCK, &handled, nullptr);

    std::string run_dir = argv[1];
    std::string text;
    Plan plan;
    std::string error;
    if (!ReadFile(run_dir + "/" + bench::kPlanFile, &text)) {
        Report({"error", "cannot read the plan in " + run_dir});
        return 1;
    }
    if (!bench::ParsePlan(text, &plan, &error)) {
        Report({"error", error});
        return 1;
    }

    HostNamespaces host{open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC),
                        open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC)};
    bench::RunTrees trees;
    pid_t init = -1;
    int sfd = -1;
    try {
        trees = bench::PrepareHostView(run_dir, plan);
        sfd = MakeSignalFd();
        init = bench::StartRunNamespaces(plan.private_network);
        if (init == 0) {
            close(sfd);
            // The holder never leaves before PID 1; if it is killed, the whole bench goes.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            bench::EnterRunUser(&trees);
            return Init(plan, trees).Run();
        }
        bench::HandOverTrees(init, &trees);
    } catch (const SetupError &e) {
        Report({"error", e.what()});
        if (init > 0) {
            kill(init, SIGKILL);
            waitpid(init, nullptr, 0);
        }
        return 1;
    }
    close(bench::kReportFd);
    return Hold(init, sfd, host, run_dir);
}
