// Whole-process figures of mcu_probe, every run inside the bench: turnaround from process
// start to the Result payload against a trivial program started the same way, peak resident
// memory, idle CPU of the display job and of a waiting BIT sequence, and the report reader's
// CPU while the simulated MCU streams. Prints Markdown tables for docs/PERFORMANCE.md.
//
//   process_bench [--runs N] [--seconds S] [--only turnaround|memory|display|bit]

#include "bench.h"
#include "codec.h"
#include "data_parse.h"
#include "e2e/e2e_support.h"
#include "prompts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// 115200 baud, 8N1: ten bits a byte.
constexpr double LINE_BYTES_PER_S = 115200.0 / 10.0;

// Runs of each case in the turnaround section, set by --runs. atoi turns a non-number into 0,
// which means no runs and medians of 0.
int g_runs = 15;
// Length in seconds of every measurement window in the display and BIT sections, set by --seconds.
int g_seconds = 10;
// Counter behind the run tags; Setup increments it, so each run of this process gets a tag of its
// own.
int g_tag = 0;
std::string g_only; // one section: turnaround, memory, display, bit

// The same clock as perf_run's start_ns and exit_ns, so a difference between this and a parsed
// field is a real interval.
int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The goal lines a section gathered, after its table.
void PrintGoals(const std::vector<std::string> &goals) {
    std::printf("\n");
    for (const std::string &g : goals) {
        std::printf("%s\n", g.c_str());
    }
}

// The 1, 5 and 15 minute load averages, printed in each table row to show how busy the machine was
// during that row.
std::string Load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Whole file as bytes. When the file cannot be opened (for example, the process has already gone)
// the result is empty, and the parsers below then find nothing.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value after "key=" on the perf_run line that holds it, or -1.
int64_t Field(const std::string &text, const std::string &key) {
    // The leading space anchors the key to the start of a field: on "perf_run exit_ns=812
    // maxrss_kib=1500", key "exit_ns" is found at the space. Only the first occurrence is used.
    const size_t at = text.find(" " + key + "=");
    if (at == std::string::npos) {
        return -1;
    }
    // Skips the space, the key and the '='; strtoll gives 0 when no digits follow.
    return std::strtoll(text.c_str() + at + key.size() + 2, nullptr, 10);
}

// An empty series gives 0; the ratio columns check for 0 before dividing.
double Min(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double Median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    // An even count averages the two middle values: {1, 2, 3, 4} gives 2.5.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A run through perf_run, marked in its environment so that the host can find its processes.
// With stdout_file, the command's standard output goes there (a private tree) and is
// collected after the run.
bench::RunSetup Setup(std::vector<std::string> argv, bool mcu, std::string *tag,
                      const std::string &stdout_file = "") {
    bench::RunSetup setup;
    // perf_run wraps every command, so its start_ns and exit_ns lines always reach the run's
    // standard error.
    setup.argv = {PERF_RUN};
    if (!stdout_file.empty()) {
        setup.argv.insert(setup.argv.end(), {"--stdout", stdout_file});
        // Listed for collection, so the file comes back in Result::files after the run (DisplayJob
        // reads it there).
        setup.collect.push_back(stdout_file);
    }
    setup.argv.insert(setup.argv.end(), argv.begin(), argv.end());
    setup.mcu = mcu;
    *tag = std::to_string(getpid()) + "." + std::to_string(++g_tag);
    setup.env["MP_PERF_TAG"] = *tag;
    setup.timeout = 180s;
    return setup;
}

// Host PID of the process named comm whose environment carries the tag; 0 when none.
pid_t FindProcess(const std::string &comm, const std::string &tag) {
    const std::string marker = std::string("MP_PERF_TAG=") + tag;
    // Walks the host's /proc, so the PID found is the host's, usable for the other /proc readers
    // here.
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only all-digit entries are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // comm ends in a newline; the kernel keeps at most 15 characters of the name, which
        // "mcu_probe" fits.
        if (ReadFile(entry.path() / "comm") != comm + "\n") {
            continue;
        }
        const std::string env = ReadFile(entry.path() / "environ");
        // environ is NUL-separated. The marker must be followed by a NUL or end the block, so tag
        // "4321.1" does not match a process tagged "4321.12".
        if (env.find(marker + '\0') != std::string::npos ||
            (env.size() >= marker.size() &&
             env.compare(env.size() - marker.size(), marker.size(), marker) == 0)) {
            // The first matching process wins.
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

// CPU time of every thread of pid so far, in ns (scheduler statistics, not clock ticks).
int64_t CpuNs(pid_t pid) {
    // The first field of each thread's schedstat is its time on a CPU in ns. Threads that have
    // already ended drop out of the sum, so a later call can return less.
    int64_t total = 0;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // With the error code, a process that is gone yields 0 instead of an exception.
    for (const auto &entry : std::filesystem::directory_iterator(tasks, ec)) {
        total += std::strtoll(ReadFile(entry.path() / "schedstat").c_str(), nullptr, 10);
    }
    return total;
}

// Context switches of every thread of pid so far: how often its threads were woken or
// preempted.
int64_t Switches(pid_t pid) {
    int64_t total = 0;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &entry : std::filesystem::directory_iterator(tasks, ec)) {
        // Both voluntary_ctxt_switches and nonvoluntary_ctxt_switches contain "ctxt_switches:", so
        // both kinds are added.
        std::istringstream in(ReadFile(entry.path() / "status"));
        std::string line;
        while (std::getline(in, line)) {
            const size_t colon = line.find(':');
            if (line.find("ctxt_switches:") != std::string::npos && colon != std::string::npos) {
                total += std::strtoll(line.c_str() + colon + 1, nullptr, 10);
            }
        }
    }
    return total;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Searching again from at + 1 counts overlapping matches too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The number after a /proc/PID/status key such as "VmRSS:" (in kB there; strtoll skips the padding
// and stops at " kB"), or -1 when the key is absent.
int64_t StatusKib(pid_t pid, const char *key) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test.
        if (line.rfind(key, 0) == 0) {
            return std::strtoll(line.c_str() + std::strlen(key), nullptr, 10);
        }
    }
    return -1;
}

// ---- turnaround ----

struct Turn {
    // Every figure stays -1 until Once fills it.
    double to_payload_ms = -1;
    double to_exit_ms = -1;
    double cpu_ms = -1; // user + system of the whole run
    int64_t maxrss_kib = -1;
    std::string out;
};

// One run of argv through perf_run: waits up to 30 s for expect on standard output, then for the
// exit, and turns perf_run's stderr line into a Turn. nullopt when the run cannot start or the
// text never arrives.
std::optional<Turn> Once(std::vector<std::string> argv, bool mcu, const std::string &expect) {
    std::string tag;
    bench::Live live(Setup(std::move(argv), mcu, &tag));
    if (!live.error().empty()) {
        std::fprintf(stderr, "process_bench: %s\n", live.error().c_str());
        return std::nullopt;
    }
    const bool seen = live.WaitFor(expect, 30s);
    // Taken the moment WaitFor returns, i.e. when the driver saw the payload; against start_ns
    // from the shared monotonic clock this is the turnaround including the pipe.
    const int64_t payload_ns = NowNs();
    bench::Result r = live.Wait();
    const int64_t start = Field(r.err, "start_ns");
    // Fails when the text never came within 30 s, perf_run printed no start, or the final output
    // lacks the text.
    if (!seen || start < 0 || r.out.find(expect) == std::string::npos) {
        std::fprintf(stderr, "process_bench: no \"%s\" from %s: out=%s err=%s\n", expect.c_str(),
                     tag.c_str(), r.out.c_str(), r.err.c_str());
        return std::nullopt;
    }
    Turn t;
    t.to_payload_ms = static_cast<double>(payload_ns - start) / 1e6;
    // A missing exit_ns field yields -1 here, so to_exit_ms comes out negative rather than failing
    // the run.
    t.to_exit_ms = static_cast<double>(Field(r.err, "exit_ns") - start) / 1e6;
    t.maxrss_kib = Field(r.err, "maxrss_kib");
    // User plus system time in µs from wait4, turned into ms.
    t.cpu_ms = static_cast<double>(Field(r.err, "utime_us") + Field(r.err, "stime_us")) / 1e3;
    t.out = r.out;
    return t;
}

// Parallel lists, one entry per successful run; failed runs add nothing, so medians cover
// successes only.
struct Series {
    std::vector<double> payload, exit, rss, cpu;
    void Add(const Turn &t) {
        payload.push_back(t.to_payload_ms);
        cpu.push_back(t.cpu_ms);
        exit.push_back(t.to_exit_ms);
        rss.push_back(static_cast<double>(t.maxrss_kib));
    }
};

void Turnarounds() {
    struct Case {
        const char *command;
        bool mcu;
        const char *expect;
        // What the command must sleep by its own behaviour; it is added to the turnaround goal,
        // not to the CPU goal.
        double waits_ms;
        const char *waits;
    };
    const Case cases[] = {
        {"AT+OSVER?%", false, "ok,", 0, "none"},
        {"AT+BATVOL?%", true, "ok,soc,", 20,
         "20 ms: the poll sleep after the acknowledged battery request"},
    };
    std::vector<std::string> goals;
    std::printf("## Turnaround of a factory command\n\n");
    std::printf("Median of %d runs each (in brackets the fastest), floor and command alternating. "
                "Time from the moment "
                "`perf_run` starts the process inside the bench to the moment the payload is "
                "read from its standard output (and to its exit). The floor is `perf_floor`, "
                "a C program that prints \"ok;\" and ends, started the same way in the same "
                "bench set-up (with the simulated MCU when the command has it); `perf_floor_libs` "
                "does the same with the tool's shared libraries loaded. CPU is user + system "
                "time of the whole run (`wait4`), which a loaded machine disturbs much less "
                "than wall time.\n\n",
                g_runs);
    std::printf(
        "| Command | MCU | floor to payload (fastest) | floor with the tool's libraries "
        "| command to payload | ratio to the floor | command to exit | CPU: floor / with libraries "
        "/ command | waits the behaviour requires | load (1/5/15 min) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Case &c : cases) {
        Series floor, floor_libs, probe;
        // Floor, floor with libraries and command alternate within each iteration, so drift in the
        // machine's load touches all three alike.
        for (int i = 0; i < g_runs; ++i) {
            if (auto t = Once({PERF_FLOOR}, c.mcu, "ok;")) {
                floor.Add(*t);
            }
            if (auto t = Once({PERF_FLOOR_LIBS}, c.mcu, "ok;")) {
                floor_libs.Add(*t);
            }
            if (auto t = Once({"mcu_probe", "-t", c.command}, c.mcu, c.expect)) {
                probe.Add(*t);
            }
        }
        // Medians, and minimums: the runs least disturbed by the other work on the machine.
        const double f = Median(floor.payload);
        const double p = Median(probe.payload);
        const double f_min = Min(floor.payload);
        const double p_min = Min(probe.payload);
        // Ratios print 0 when a floor median or minimum is 0, e.g. when every floor run failed.
        std::printf("| `%s` | %s | %.2f (%.2f) ms | %.2f (%.2f) ms | %.2f (%.2f) ms | %.1f× "
                    "(%.1f×) | %.1f ms | %.2f / %.2f / %.2f ms | %s | %s |\n",
                    c.command, c.mcu ? "simulated" : "none", f, f_min, Median(floor_libs.payload),
                    Min(floor_libs.payload), p, p_min, f > 0 ? p / f : 0.0,
                    f_min > 0 ? p_min / f_min : 0.0, Median(probe.exit), Median(floor.cpu),
                    Median(floor_libs.cpu), Median(probe.cpu), c.waits, Load().c_str());
        std::fflush(stdout);
        // E.g. fastest floor 3 ms and 20 ms of waits give a goal of 26 ms for the fastest command
        // run.
        const double goal = 2 * f_min + c.waits_ms;
        // Doubled here, halved again for printing: the text shows the floor's median CPU, the
        // comparison uses twice it.
        const double cpu_goal = 2 * Median(floor.cpu);
        // snprintf cuts a longer line at 511 characters.
        char line[512];
        std::snprintf(line, sizeof(line),
                      "- `%s`: fastest run %.2f ms to the payload against 2 × fastest floor + "
                      "waits = %.2f ms: **%s** (medians: %.2f against %.2f ms: %s). CPU %.2f ms "
                      "against 2 × the floor's %.2f ms: **%s**.",
                      c.command, p_min, goal, p_min <= goal ? "met" : "missed", p,
                      2 * f + c.waits_ms, p <= 2 * f + c.waits_ms ? "met" : "missed",
                      Median(probe.cpu), cpu_goal / 2,
                      Median(probe.cpu) <= cpu_goal ? "met" : "missed");
        goals.push_back(line);
    }
    PrintGoals(goals);
    std::printf("\n");
}

// ---- memory ----

void Memory() {
    std::printf("## Peak resident memory\n\n");
    std::printf("Peak resident set (`ru_maxrss` of the process, from `wait4` in `perf_run`; "
                "the same as `VmHWM`), median of 5 runs.\n\n");
    std::printf("| Run | peak RSS | load |\n|---|---|---|\n");
    struct Case {
        const char *label;
        std::vector<std::string> argv;
        bool mcu;
        const char *expect;
    };
    const Case cases[] = {
        {"`perf_floor` (reference)", {PERF_FLOOR}, false, "ok;"},
        {"`mcu_probe -t AT+OSVER?%`", {"mcu_probe", "-t", "AT+OSVER?%"}, false, "ok,"},
        {"`mcu_probe -t AT+BATVOL?%`", {"mcu_probe", "-t", "AT+BATVOL?%"}, true, "ok,soc,"},
    };
    std::vector<std::string> goals;
    for (const Case &c : cases) {
        Series s;
        // Memory uses five runs regardless of --runs.
        for (int i = 0; i < 5; ++i) {
            if (auto t = Once(c.argv, c.mcu, c.expect)) {
                s.Add(*t);
            }
        }
        std::printf("| %s | %.0f KiB | %s |\n", c.label, Median(s.rss), Load().c_str());
        std::fflush(stdout);
        // Only mcu_probe rows get a goal; the perf_floor row is the reference.
        if (c.argv.front() == "mcu_probe") {
            char line[256];
            std::snprintf(line, sizeof(line), "- %s: %.2f MiB (goal under 4 MiB): **%s**.", c.label,
                          Median(s.rss) / 1024, Median(s.rss) < 4096 ? "met" : "missed");
            goals.push_back(line);
        }
    }
    PrintGoals(goals);
    std::printf("\n");
}

// ---- the display job: idle, streaming, memory ----

struct Window {
    // 0.01 means one percent of one core.
    double cpu_share = 0; // of one core
    double reports_per_s = 0;
    double switches_per_s = 0;
};

int64_t TxPackages(bench::Live &live) {
    // Asks the simulated MCU for its counters. The space put in front lets Field's " key=" search
    // match a key at the very start of the reply; -1 when there is no reply or no such key.
    const std::optional<std::string> stats = live.McuControl("stats?");
    return stats ? Field(" " + *stats, "tx_packages") : -1;
}

// Samples packages, switches, CPU and time before and after span. CPU and time are read next to
// each other on both sides so their intervals line up.
Window Measure(bench::Live &live, pid_t pid, std::chrono::seconds span) {
    const int64_t tx0 = TxPackages(live);
    const int64_t s0 = Switches(pid);
    const int64_t c0 = CpuNs(pid);
    const int64_t t0 = NowNs();
    live.WaitFor(e2e::NEVER, span); // keeps reading the run's output meanwhile
    const int64_t c1 = CpuNs(pid);
    const int64_t t1 = NowNs();
    const int64_t s1 = Switches(pid);
    const int64_t tx1 = TxPackages(live);
    Window w;
    // E.g. 5 ms of CPU over a 10 s window gives 0.0005, shown as 0.050 %.
    w.cpu_share = static_cast<double>(c1 - c0) / static_cast<double>(t1 - t0);
    w.switches_per_s = static_cast<double>(s1 - s0) * 1e9 / static_cast<double>(t1 - t0);
    w.reports_per_s = static_cast<double>(tx1 - tx0) * 1e9 / static_cast<double>(t1 - t0);
    return w;
}

// Bytes on the line for one battery-report package, as the simulated MCU sends it.
double BatteryFrameBytes() {
    // The report item as the simulated MCU sends it: id, payload length, then the battery record.
    uint8_t items[2 + sizeof(Bat_st)] = {RPT_BATTERY_INFO_ID, sizeof(Bat_st)};
    Bat_st bat{};
    bat.u16VolVal = 14200;
    bat.u8Soc = 87;
    std::memcpy(items + 2, &bat, sizeof(bat));
    uint8_t frame[mcu_codec::framed_max(sizeof(items))];
    // The frame's encoded length is the result, so the size includes whatever framing the codec
    // adds.
    return mcu_codec::encode_frame(0, 1, items, sizeof(items), frame, sizeof(frame));
}

// Waits until the process has had nothing to do for a while; the time of its last work.
int64_t SettleNs(bench::Live &live, pid_t pid) {
    // Polls every 100 ms, at most 600 times (60 s). It returns when a step used under 2 ms of CPU;
    // last is the end of the last busy step, or the start when the first step is already quiet.
    int64_t last = NowNs();
    int64_t before = CpuNs(pid);
    for (int i = 0; i < 600; ++i) {
        live.WaitFor(e2e::NEVER, 100ms);
        const int64_t now = CpuNs(pid);
        if (now - before < 2000000) { // under 2 % of a core in this step: done
            return last;
        }
        before = now;
        last = NowNs();
    }
    return last;
}

struct DisplayFigures {
    double idle = 0, paced_rate = 0, paced = 0, per_report_ns = 0, at_line_rate = 0;
    double idle_switches = 0, switches_per_report = 0;
    int64_t lost_before_flood = -1; // gaps the reader reported while paced; -1: not shown
    double flood_rate = 0, flood_per_report_ns = 0;
    int64_t rss = -1, hwm = -1, anon = -1, file = -1, exit_maxrss = -1;
    int64_t lost = -1; // packages the reader counted as lost; -1: not shown at its level
};

std::optional<DisplayFigures> DisplayJob(std::vector<std::string> args) {
    // A path in the bench's private tree; the host reads it back through /proc/PID/root while the
    // run lives, and via collection after it.
    constexpr const char *OUT = "/mnt/data/perf_stdout.txt";
    std::string tag;
    std::vector<std::string> argv = {"mcu_probe"};
    argv.insert(argv.end(), args.begin(), args.end());
    bench::Live live(Setup(argv, true, &tag, OUT));
    const std::chrono::seconds span(g_seconds);
    if (!live.error().empty()) {
        std::fprintf(stderr, "process_bench: %s\n", live.error().c_str());
        return std::nullopt;
    }
    pid_t pid = 0;
    // Up to 200 × 50 ms = 10 s for the process to appear in /proc.
    for (int i = 0; i < 200 && pid == 0; ++i) {
        live.WaitFor(e2e::NEVER, 50ms);
        pid = FindProcess("mcu_probe", tag);
    }
    if (pid == 0) {
        std::fprintf(stderr, "process_bench: display job did not start: %s\n",
                     live.Output().c_str());
        return std::nullopt;
    }
    // Past the start-up and the first periodic reports.
    live.WaitFor(e2e::NEVER, 2s);
    DisplayFigures f;
    // Default reports only: the baseline that the per-report cost below is measured against.
    const Window idle = Measure(live, pid, span);
    f.idle = idle.cpu_share;

    // Packages per second the 115200-baud line can carry for this frame size; a 24-byte frame
    // would give 11520 / 24 = 480/s.
    const double line_rate = LINE_BYTES_PER_S / BatteryFrameBytes();
    // The whole period in ms closest to the line's package rate.
    const int period_ms = std::max(1, static_cast<int>(1000.0 / line_rate + 0.5));
    // Streams at the paced period; the 1000 ms setting after the window brings the pace back to
    // one report a second.
    live.McuControl("rate 8 " + std::to_string(period_ms));
    // One second for the new pace to take hold before the window opens.
    live.WaitFor(e2e::NEVER, 1s);
    const Window paced = Measure(live, pid, span);
    live.McuControl("rate 8 1000");
    f.paced_rate = paced.reports_per_s;
    f.paced = paced.cpu_share;
    // Extra CPU over idle divided by the report rate: paced 0.5 % and idle 0.1 % at 500/s give
    // 0.004 × 1e9 / 500 = 8000 ns a report.
    f.per_report_ns = paced.reports_per_s > 0
                          ? (paced.cpu_share - idle.cpu_share) * 1e9 / paced.reports_per_s
                          : 0;
    // Extrapolation to the full line rate from the measured cost per report; it assumes the cost
    // stays linear.
    f.at_line_rate = idle.cpu_share + f.per_report_ns * line_rate / 1e9;
    f.idle_switches = idle.switches_per_s;
    f.switches_per_report = paced.reports_per_s > 0
                                ? (paced.switches_per_s - idle.switches_per_s) / paced.reports_per_s
                                : 0;
    // The run's output as the process sees it, through its own root.
    const std::string so_far =
        ReadFile("/proc/" + std::to_string(pid) + "/root" + std::string(OUT));
    // Gaps are counted only when the run prints battery lines at all; the -d t run stores reports,
    // so its figure stays -1 ("not shown").
    if (Count(so_far, "bat soc:") > 0) {
        // Errors go to standard error, which the bench hands to us.
        f.lost_before_flood = static_cast<int64_t>(Count(live.Output(), "lost data:"));
    }
    // Lets the paced stream's leftover work finish, so it is not billed to the flood.
    SettleNs(live, pid);

    // As fast as the pseudo-terminal takes it.
    constexpr int FLOOD = 20000;
    const int64_t c0 = CpuNs(pid);
    const int64_t t0 = NowNs();
    live.McuControl("flood " + std::to_string(FLOOD));
    // Using the end of the last busy step excludes the quiet 100 ms that settling needs to notice
    // the end.
    const int64_t t1 = SettleNs(live, pid);
    const int64_t c1 = CpuNs(pid);
    // The CPU per package includes whatever idle work ran during the flood.
    f.flood_per_report_ns = static_cast<double>(c1 - c0) / FLOOD;
    f.flood_rate = FLOOD * 1e9 / static_cast<double>(t1 - t0);
    // Memory is read while the process still runs, right after its busiest phase.
    f.rss = StatusKib(pid, "VmRSS:");
    f.hwm = StatusKib(pid, "VmHWM:");
    f.anon = StatusKib(pid, "RssAnon:");
    f.file = StatusKib(pid, "RssFile:");

    // "q" ends the display job normally, so perf_run can report maxrss at its exit.
    live.Write("q");
    bench::Result r = live.Wait();
    f.exit_maxrss = Field(r.err, "maxrss_kib");
    // The reader's closing statistics line; printed from level 5 on.
    const std::string &shown = r.files[OUT];
    // The figure after ",lost "; the offset 6 skips that text. Absent below level 5, leaving lost
    // at -1.
    const size_t at = shown.find(",lost ");
    if (at != std::string::npos) {
        f.lost = std::strtoll(shown.c_str() + at + 6, nullptr, 10);
    }
    return f;
}

void DisplayJobs() {
    // The frame size is computed once here for the prose and again inside DisplayJob.
    const double frame = BatteryFrameBytes();
    const double line_rate = LINE_BYTES_PER_S / frame;
    std::printf("## The display job and the report reader\n\n");
    std::printf("`mcu_probe` without options against the simulated MCU, its standard output "
                "sent to a file of the bench by `perf_run --stdout` (a terminal would add its "
                "own cost). Idle: %d s with the default reports (battery and clock every "
                "second). Streaming: battery reports at the line's package rate, rounded to "
                "whole ms (a battery package is %.0f bytes framed, so the 115200-baud line "
                "carries %.0f packages/s), for %d s; the share at the full line rate is the idle "
                "share plus the measured cost per report times %.0f/s. Flood: 20000 packages "
                "queued at once, taken as fast as the pseudo-terminal delivers them. CPU is the "
                "scheduler's run time summed over every thread of the process "
                "(`/proc/PID/task/*/schedstat`), context switches likewise (`ctxt_switches` of "
                "`/proc/PID/task/*/status`: wake-ups and preemptions); gaps are the reader's "
                "\"lost data\" lines before the flood (shown only from level 3 on); memory from "
                "`/proc/PID/status` right after the "
                "flood, and `ru_maxrss` at the exit.\n\n",
                g_seconds, frame, line_rate, g_seconds, line_rate);
    std::printf("| Run | idle CPU | streamed, gaps seen | CPU streaming | CPU and context "
                "switches per report | CPU at full line rate | flood: reports/s, CPU per report | "
                "RSS (anon + file) | peak RSS (running / whole run) | load |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    struct Case {
        const char *label;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"every report printed (no options)", {}},
        {"`-d t`: reports stored, not printed", {"-d", "t"}},
    };
    std::vector<std::string> goals;
    for (const Case &c : cases) {
        const std::optional<DisplayFigures> f = DisplayJob(c.args);
        // A failed run still gets a row, so the table keeps one line per case.
        if (!f) {
            std::printf("| %s | failed, see the bench's standard error | | | | | | | | |\n",
                        c.label);
            continue;
        }
        const std::string lost =
            f->lost < 0 ? "" : ", " + std::to_string(f->lost) + " counted lost in the run";
        const std::string gaps =
            f->lost_before_flood < 0 ? "not shown" : std::to_string(f->lost_before_flood) + " gaps";
        std::printf("| %s | %.3f %% (%.0f switches/s) | %.0f/s, %s | %.3f %% | %.1f µs, %.1f "
                    "switches | **%.3f %%** | %.0f/s, %.1f µs%s | %lld KiB (%lld + %lld) | %lld / "
                    "%lld KiB | %s |\n",
                    c.label, f->idle * 100, f->idle_switches, f->paced_rate, gaps.c_str(),
                    f->paced * 100, f->per_report_ns / 1000, f->switches_per_report,
                    f->at_line_rate * 100, f->flood_rate, f->flood_per_report_ns / 1000,
                    lost.c_str(), static_cast<long long>(f->rss), static_cast<long long>(f->anon),
                    static_cast<long long>(f->file), static_cast<long long>(f->hwm),
                    static_cast<long long>(f->exit_maxrss), Load().c_str());
        std::fflush(stdout);
        char line[512];
        std::snprintf(line, sizeof(line),
                      "- %s: reader at full line rate %.2f %% of a core (goal below 1 %%): "
                      "**%s**; idle %.2f %% (goal below 1 %%): **%s**; peak RSS %.2f MiB "
                      "(goal under 4 MiB): **%s**.",
                      c.label, f->at_line_rate * 100, f->at_line_rate < 0.01 ? "met" : "missed",
                      f->idle * 100, f->idle < 0.01 ? "met" : "missed",
                      static_cast<double>(f->exit_maxrss) / 1024,
                      f->exit_maxrss < 4096 ? "met" : "missed");
        goals.push_back(line);
    }
    PrintGoals(goals);
    std::printf("\n");
}

// ---- a waiting BIT sequence ----

void BitSequences() {
    std::printf("## Idle CPU of a waiting BIT sequence\n\n");
    std::printf("The manual sequence (\"AT#BIT%%\") and the automatic one (\"AT#AUTO_BIT%%\") "
                "with the bench's sound card and prompts, left alone for 3 s, then measured "
                "while they wait for the operator; peak RSS while waiting (`VmHWM`).\n\n");
    std::printf("| Command | state after 3 s | CPU over %d s | peak RSS | load |\n", g_seconds);
    std::printf("|---|---|---|---|---|\n");
    std::vector<std::string> goals;
    // Each sequence runs with the simulated MCU and the bench's sound card and prompts.
    for (const char *command : {"AT#BIT%", "AT#AUTO_BIT%"}) {
        std::string tag;
        bench::RunSetup setup = Setup({"mcu_probe", "-t", command}, true, &tag);
        e2e::WithSound(setup, MP_ALSA_CONFIG, "/tmp/speaker.raw", prompts::PromptNames());
        bench::Live live(setup);
        if (!live.error().empty()) {
            std::fprintf(stderr, "process_bench: %s\n", live.error().c_str());
            continue;
        }
        live.WaitFor(e2e::NEVER, 3s);
        const pid_t pid = FindProcess("mcu_probe", tag);
        // No process after 3 s means the sequence ended on its own; its payload is shown instead
        // of a CPU figure.
        if (pid == 0) {
            bench::Result r = live.Wait();
            std::string out = r.out;
            // Newlines would break the Markdown row.
            std::replace(out.begin(), out.end(), '\n', ' ');
            std::printf("| `%s` | ended, payload \"%s\" | — | %lld KiB | %s |\n", command,
                        out.c_str(), static_cast<long long>(Field(r.err, "maxrss_kib")),
                        Load().c_str());
            continue;
        }
        const int64_t s0 = Switches(pid);
        const int64_t c0 = CpuNs(pid);
        const int64_t t0 = NowNs();
        live.WaitFor(e2e::NEVER, std::chrono::seconds(g_seconds));
        const int64_t c1 = CpuNs(pid);
        const int64_t t1 = NowNs();
        const int64_t s1 = Switches(pid);
        // Peak RSS is read before Stop, while the process still exists.
        const int64_t hwm = StatusKib(pid, "VmHWM:");
        // Stop ends the waiting sequence; it would otherwise wait for the operator until the
        // timeout.
        live.Stop();
        const double share = static_cast<double>(c1 - c0) / static_cast<double>(t1 - t0);
        std::printf("| `%s` | waiting | %.3f %% (%.0f switches/s) | %lld KiB | %s |\n", command,
                    share * 100, static_cast<double>(s1 - s0) * 1e9 / static_cast<double>(t1 - t0),
                    static_cast<long long>(hwm), Load().c_str());
        std::fflush(stdout);
        char line[256];
        std::snprintf(line, sizeof(line),
                      "- `%s` waiting: %.2f %% of a core (goal below 1 %%): **%s**.", command,
                      share * 100, share < 0.01 ? "met" : "missed");
        goals.push_back(line);
    }
    PrintGoals(goals);
}

} // namespace

int main(int argc, char **argv) {
    // Options come in pairs; an unknown option is skipped with its value and a lone trailing
    // argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            g_runs = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            g_seconds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--only") == 0) {
            g_only = argv[i + 1];
        }
    }
    // The bench creates namespaces, which needs root.
    if (geteuid() != 0) {
        std::fprintf(stderr, "process_bench: the bench needs root (namespaces)\n");
        return 1;
    }
    if (bench::ToolDir().empty() || bench::SimMcuProgram().empty()) {
        std::fprintf(stderr, "process_bench: mcu_probe and sim_mcu are not built\n");
        return 1;
    }
    // No --only runs every section; an unknown section name runs none.
    auto wanted = [](const char *section) { return g_only.empty() || g_only == section; };
    if (wanted("turnaround")) {
        Turnarounds();
    }
    if (wanted("memory")) {
        Memory();
    }
    if (wanted("display")) {
        DisplayJobs();
    }
    if (wanted("bit")) {
        BitSequences();
    }
    return 0;
}
