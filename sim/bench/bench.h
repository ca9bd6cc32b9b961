#pragma once

#include "bench_plan.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <termios.h>

// The bench: runs one command in fresh mount, PID, IPC, UTS and network namespaces against the
// virtual robot, and hands back what happened. See sim/bench/README.md.
namespace bench {

// A host command replaced inside the bench. Every call is journalled (name, arguments, and the
// input when capture_stdin is set); then the stub prints output and exits with exit_status,
// or, when script is set, runs it with /bin/sh -c and the call's arguments as $1...
struct Stub {
    int exit_status = 0;
    std::string output;
    bool capture_stdin = false;
    std::string script;
};

// A program started inside the namespaces before the command, kept until the command ends.
// It counts as in place once it prints the line `ready` on stdout; its stderr goes to
// Result::service_logs.
struct Service {
    std::string name;
    std::vector<std::string> argv;
    std::string ready = "ready";
};

// A file created in a private tree before the run.
struct File {
    File() = default;
    File(std::string text, unsigned file_mode = 0644) : content(std::move(text)), mode(file_mode) {}
    File(const char *text, unsigned file_mode = 0644) : content(text), mode(file_mode) {}
    std::string content;
    unsigned mode = 0644;
};

// An eMMC partition image at /dev/mmcblk0pN: content, then zeros up to size.
struct Partition {
    std::uint64_t size = 0;
    std::string content;
};

struct RunSetup {
    RunSetup();

    std::vector<std::string> argv;          // looked up in PATH inside the bench
    std::map<std::string, std::string> env; // added to (or replacing in) the bench environment
    std::vector<std::string> path;          // put in PATH after the stubs; the tool's dir
    std::string cwd = "/";
    Console console = Console::Pipes;
    unsigned short columns = 80;              // of the terminal (Console::Terminal)
    std::string input;                        // written to stdin at the start
    std::chrono::milliseconds timeout{60000}; // then the command is killed; 0: none

    bool mcu = false;                     // start the simulated MCU at /dev/ttyS2
    std::optional<std::string> mcu_state; // its --state file
    std::vector<std::string> mcu_args;    // more arguments for it

    bool host_network = false;          // else a network namespace with loopback only
    bool fuse = false;                  // /dev/fuse in the private /dev
    std::vector<std::string> dev_nodes; // more host device nodes, at the same paths
    // More interfaces of the private network namespace: name -> MAC ("02:00:00:00:00:01"),
    // down, without addresses (enough for the interface's address to be read).
    std::map<std::string, std::string> interfaces;

    // Fixtures; the defaults describe a plausible robot.
    std::string cmdline;                // /proc/cmdline
    std::string cpuinfo;                // /proc/cpuinfo
    std::string os_release;             // /etc/os-release
    std::string zimage;                 // /boot/zImage
    std::int64_t zimage_mtime = 0;      // its modification time (seconds since 1970)
    std::optional<std::string> hwinfo;  // /proc/korvanel/hwinfo; nullopt: missing
    std::optional<std::string> modules; // /proc/modules; nullopt: missing
    // More paths served by the preload shim (the file receives writes too); nullopt: missing.
    std::map<std::string, std::optional<std::string>> redirects;

    std::vector<std::string> dirs;       // created before the run; default: the log directory
    std::map<std::string, File> files;   // created before the run (private trees only)
    std::map<int, Partition> partitions; // N -> /dev/mmcblk0pN
    std::map<std::string, Stub> stubs;   // name, or absolute path; defaults: see README
    std::vector<Service> services;       // after the simulated MCU, in this order
    std::vector<std::string> share;      // host paths visible and writable at the same path
    std::vector<std::string> collect;    // copied out after the run (files or trees)
    // What the command may leave behind when it ends (see Result::leftovers): process names as
    // in /proc/PID/comm ("sleep", at most 15 characters), or "queue", "shm", "sem" for any
    // System V object of that kind.
    std::vector<std::string> allowed_leftovers;
};

// One call of a stub command.
struct StubCall {
    std::string name;
    std::vector<std::string> args;
    std::string input;        // what arrived on stdin, when captured
    std::string Line() const; // "name arg1 arg2"
};

struct Result {
    // Why the bench itself failed (see ok()), how the command ended unless it exited with 0,
    // then the leftovers, if any; empty for a clean run that exited with 0.
    std::string error;
    bool timed_out = false;
    int exit_status = -1; // when the command exited
    int signal = 0;       // when it was killed
    std::string out;      // stdout (with Console::Terminal: everything the terminal showed)
    std::string err;      // stderr
    std::map<std::string, std::string> files; // collected path -> content
    std::string mcu_journal;
    std::vector<StubCall> stub_calls;
    std::string core_pattern;              // what the run left in its /proc/sys/kernel/core_pattern
    std::map<int, std::string> partitions; // images after the run
    std::map<std::string, std::string> redirected;   // shim-served files after the run
    std::map<std::string, std::string> service_logs; // name -> stderr and stdout
    std::optional<termios> terminal;                 // settings left on the terminal
    // What the command left behind when it ended on its own, beyond allowed_leftovers, one line
    // each: "process 12 sleep [sleep 100] fds: 0 /dev/null, ...", "queue key 0x0000162e id 0".
    std::vector<std::string> leftovers;
    bool bench_failed = false; // error says why

    bool ok() const { return !bench_failed; }
    // The bench worked, the command exited with status and left nothing behind.
    bool Exited(int status) const {
        return ok() && signal == 0 && exit_status == status && leftovers.empty();
    }
    std::vector<std::string> StubLines() const;      // StubCall::Line of every call
    std::string File(const std::string &path) const; // a collected file, "" when not collected
};

// Runs setup to its end (or its timeout).
Result Run(const RunSetup &setup);

// A run that a test drives while it goes: keys to the terminal, lines to the simulated MCU.
// Not for sharing between threads; separate Live objects are independent.
class Live {
  public:
    // Starts the run and returns once the services are ready and the command is started, or
    // the bench failed (see error()).
    explicit Live(const RunSetup &setup);
    ~Live(); // stops a run still going and removes its files
    Live(const Live &) = delete;
    Live &operator=(const Live &) = delete;

    const std::string &error() const { return result_.error; }
    bool running() const { return running_; }
    const std::string &dir() const { return dir_; } // host path of kBenchDir
    std::string mcu_socket() const;                 // host path of the MCU's control socket
    std::string mcu_journal() const;                // host path of the MCU's journal

    // Writes to the command's stdin (pipe or terminal); false when it no longer reads.
    bool Write(std::string_view bytes);
    void CloseInput(); // EOF on a stdin pipe

    // Waits until the output (stdout and stderr) holds text after the previous match.
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout);
    const std::string &Output() const { return output_; } // both streams as they came

    // Current settings of the run's terminal (Console::Terminal).
    std::optional<termios> Terminal() const;

    // Sends one line to the simulated MCU's control socket; its one-line answer, or nullopt.
    std::optional<std::string>
    McuControl(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    Result Wait(); // closes a stdin pipe, waits for the end (or the run's timeout)
    Result Stop(); // ends the command now

  private:
    void Start(const RunSetup &setup);
    bool Pump(int timeout_ms);
    void HandleReport(const std::vector<std::string> &fields);
    void RequestStop();
    Result Finish();
    void Cleanup();

    Result result_;
    std::string dir_;
    pid_t holder_ = -1;
    bool running_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool mcu_ = false;
    Console console_ = Console::Pipes;
    int in_fd_ = -1;  // stdin pipe or terminal master
    int out_fd_ = -1; // stdout pipe or terminal master
    int err_fd_ = -1;
    int report_fd_ = -1;
    int lifeline_fd_ = -1;
    int slave_fd_ = -1; // kept open so the terminal's settings outlive the command
    std::map<std::string, std::string> redirect_files_; // served path -> host file
    std::string output_;
    std::string pending_input_;
    bool close_input_ = false;
    bool input_lost_ = false;
    std::string report_buffer_;
    bool got_status_ = false;
    size_t match_end_ = 0;
    std::chrono::milliseconds timeout_{0};
    std::chrono::steady_clock::time_point deadline_;
    bool has_deadline_ = false;
};

// The environment variable MP_BENCH_TARGET names another build of the tool (the armhf cross
// build) that runs in place of this build's: its mcu_probe, its test builds of the tool and the
// libraries loaded into them (preload shim, sound plugins). The simulators stay this build's.

// A path of this build's tree, in the target build when there is one.
std::string TargetPath(const std::string &path);
// The directory holding the tool (mcu_probe) of the target build or this one, or "" when it is
// not built.
std::string ToolDir();
// The simulated MCU program of this build, or "" when it is not built.
std::string SimMcuProgram();

} // namespace bench
