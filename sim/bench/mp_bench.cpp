// mp_bench: runs one command in the bench, or opens an interactive shell in it, and tells what
// happened (status, stub command calls, files left in the private trees, MCU journal).
#include "bench.h"
#include "bench_text.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

// Where the shell's start-up file of --rc goes inside the bench.
constexpr const char *SHELL_RC_PATH = "/tmp/.mp_bench_rc";

// Printed for an unknown option, an option without its value, a NAME=VALUE argument without '=' or
// with nothing before it, and when no command is left.
const char kUsage[] =
    "usage: mp_bench [OPTIONS] -- COMMAND [ARGS...]\n"
    "       mp_bench --shell [OPTIONS]\n"
    "Runs COMMAND (or an interactive shell) in fresh namespaces with the virtual robot:\n"
    "private /mnt/data, /mnt/default, /mnt/reserve, /opt/korvanel, /tmp and /dev, stub host\n"
    "commands, robot fixtures in /proc and /etc.\n"
    "  --mcu                 start the simulated MCU at /dev/ttyS2\n"
    "  --mcu-state FILE      the simulated MCU starts with the control lines of FILE\n"
    "  --service NAME=CMD    start CMD (words split at spaces) before the command and wait\n"
    "                        for its 'ready' line; a simulated device such as sim_lds\n"
    "  --fuse                /dev/fuse in the private /dev (for FUSE devices of services)\n"
    "  --interface NAME=MAC  one more network link NAME with that MAC, down\n"
    "  --fixture NAME=FILE   cmdline, cpuinfo, os-release, zImage, hwinfo or modules from FILE;\n"
    "                        FILE '-' makes hwinfo or modules missing\n"
    "  --file PATH=FILE      create PATH inside the bench with the content of FILE\n"
    "  --partition N=SIZE    /dev/mmcblk0pN, an image of SIZE zero bytes\n"
    "  --stub NAME=STATUS    the stub command NAME (added if new) exits with STATUS\n"
    "  --share PATH          the host's PATH, visible and writable inside\n"
    "  --host-network        use the host's network (default: loopback only)\n"
    "  --timeout SECONDS     kill the command after SECONDS (default: none)\n"
    "  --out DIR             copy the files collected after the run into DIR\n"
    "  --rc FILE             with --shell: the shell reads FILE first (environment, set-up)\n";

// Reads the whole host file as bytes. Returns false only when the file cannot be opened.
bool ReadHostFile(const std::string &path, std::string *content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *content = text.str();
    return true;
}

// Splits at the first '=', so the value may contain more: "/etc/a=b=c" gives name "/etc/a" and
// value "b=c". An empty name is refused.
bool SplitPair(const std::string &arg, std::string *name, std::string *value) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    *name = arg.substr(0, eq);
    *value = arg.substr(eq + 1);
    return true;
}

// Maps one --fixture onto its field of setup. A FILE of "-" clears hwinfo or modules, which the
// usage text describes as making them missing. For any other name, "-" is read as an ordinary file
// name.
bool SetFixture(bench::RunSetup *setup, const std::string &name, const std::string &file) {
    std::string content;
    if (file == "-" && (name == "hwinfo" || name == "modules")) {
        (name == "hwinfo" ? setup->hwinfo : setup->modules).reset();
        return true;
    }
    if (!ReadHostFile(file, &content)) {
        fprintf(stderr, "mp_bench: cannot read %s\n", file.c_str());
        return false;
    }
    if (name == "cmdline") {
        setup->cmdline = content;
    } else if (name == "cpuinfo") {
        setup->cpuinfo = content;
    } else if (name == "os-release") {
        setup->os_release = content;
    } else if (name == "zImage") {
        setup->zimage = content;
        // The zImage fixture also keeps the host file's modification time, as whole seconds of the
        // filesystem clock.
        setup->zimage_mtime =
            static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::filesystem::last_write_time(file).time_since_epoch())
                                          .count());
    } else if (name == "hwinfo") {
        setup->hwinfo = content;
    } else if (name == "modules") {
        setup->modules = content;
    } else {
        fprintf(stderr, "mp_bench: unknown fixture %s\n", name.c_str());
        return false;
    }
    return true;
}

// The end of an interactive shell: what happened, counted, without burying the terminal.
void PrintShellSummary(const bench::Result &result, const std::string &out_dir) {
    if (!result.ok()) {
        fprintf(stderr, "mp_bench: the bench failed: %s\n", result.error.c_str());
        return;
    }
    // The MCU journal size is shown as its count of line feeds.
    const auto lines = [](const std::string &text) {
        return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    };
    fprintf(stderr,
            "mp_bench: shell ended (status %d): %zu stub calls, %zu files left, %ld MCU journal "
            "lines, %zu left behind%s\n",
            result.exit_status, result.stub_calls.size(), result.files.size(),
            lines(result.mcu_journal), result.leftovers.size(),
            out_dir.empty() ? "; --out DIR keeps the files" : "");
}

// Full report for a command run: the outcome, each stub call with its escaped input, each file
// left with its size, leftovers, the MCU journal, a changed core_pattern, and any service output
// beyond its ready line.
void PrintReport(const bench::Result &result) {
    if (!result.ok()) {
        fprintf(stderr, "mp_bench: the bench failed: %s\n", result.error.c_str());
        return;
    }
    if (result.timed_out) {
        fprintf(stderr, "mp_bench: timed out\n");
    }
    // Only one of the two lines is printed; a nonzero signal takes precedence over the exit
    // status.
    if (result.signal != 0) {
        fprintf(stderr, "mp_bench: killed by signal %d (%s)\n", result.signal,
                strsignal(result.signal));
    } else {
        fprintf(stderr, "mp_bench: exit status %d\n", result.exit_status);
    }
    for (const bench::StubCall &call : result.stub_calls) {
        // The input is escaped so that multi-line input stays on the call's line.
        fprintf(stderr, "mp_bench: stub call: %s%s%s\n", call.Line().c_str(),
                call.input.empty() ? "" : "  <<< ", bench::EscapeField(call.input).c_str());
    }
    for (const auto &[path, content] : result.files) {
        fprintf(stderr, "mp_bench: file left: %s (%zu bytes)\n", path.c_str(), content.size());
    }
    for (const std::string &line : result.leftovers) {
        fprintf(stderr, "mp_bench: left behind: %s\n", line.c_str());
    }
    if (!result.mcu_journal.empty()) {
        fprintf(stderr, "mp_bench: MCU journal:\n%s", result.mcu_journal.c_str());
    }
    // Printed only when the value differs from "core\n". The value carries its own line feed, so
    // the format adds none.
    if (result.core_pattern != "core\n") {
        fprintf(stderr, "mp_bench: core_pattern set to: %s", result.core_pattern.c_str());
    }
    for (const auto &[name, log] : result.service_logs) {
        // A log of just "ready\n" is the handshake the bench waits for and is not shown.
        if (!log.empty() && log != "ready\n") {
            fprintf(stderr, "mp_bench: %s said:\n%s", name.c_str(), log.c_str());
        }
    }
}

// Mirrors each collected absolute path under dir. Dropping the leading '/' keeps operator/ from
// discarding dir, so "/mnt/data/a" with dir "out" becomes "out/mnt/data/a". A directory that
// cannot be made shows up as a failed write, and the first failure ends the copy.
bool SaveFiles(const bench::Result &result, const std::string &dir) {
    for (const auto &[path, content] : result.files) {
        std::filesystem::path target = std::filesystem::path(dir) / path.substr(1);
        std::error_code error;
        std::filesystem::create_directories(target.parent_path(), error);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) {
            fprintf(stderr, "mp_bench: cannot write %s\n", target.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    bench::RunSetup setup;
    // Defaults for the command line: the command shares this terminal, and a timeout of 0 means
    // none.
    setup.console = bench::Console::Inherit;
    setup.timeout = std::chrono::milliseconds(0);
    bool shell = false;
    std::string out_dir;
    std::string rc_file;
    int i = 1;
    // Options are read until "--", after which i points at the first word of the command. A
    // value-taking option in last place, or one whose NAME=VALUE SplitPair refuses, falls through
    // to the usage text; in the latter case its argument is consumed first.
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        std::string name, value;
        bool has_value = i + 1 < argc;
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--shell") {
            shell = true;
        } else if (arg == "--mcu") {
            setup.mcu = true;
        } else if (arg == "--mcu-state" && has_value) {
            std::string content;
            if (!ReadHostFile(argv[++i], &content)) {
                fprintf(stderr, "mp_bench: cannot read %s\n", argv[i]);
                return 2;
            }
            setup.mcu_state = content;
        } else if (arg == "--service" && has_value && SplitPair(argv[++i], &name, &value)) {
            bench::Service service;
            service.name = name;
            std::istringstream words(value);
            // Words are split at whitespace with no quoting, so no argument can contain a space.
            for (std::string word; words >> word;) {
                service.argv.push_back(word);
            }
            setup.services.push_back(service);
        } else if (arg == "--fuse") {
            setup.fuse = true;
        } else if (arg == "--interface" && has_value && SplitPair(argv[++i], &name, &value)) {
            // Repeating a NAME replaces its earlier MAC. --file, --stub and --partition behave the
            // same way for each key.
            setup.interfaces[name] = value;
        } else if (arg == "--host-network") {
            setup.host_network = true;
        } else if (arg == "--fixture" && has_value && SplitPair(argv[++i], &name, &value)) {
            if (!SetFixture(&setup, name, value)) {
                return 2;
            }
        } else if (arg == "--file" && has_value && SplitPair(argv[++i], &name, &value)) {
            std::string content;
            if (!ReadHostFile(value, &content)) {
                fprintf(stderr, "mp_bench: cannot read %s\n", value.c_str());
                return 2;
            }
            setup.files[name] = bench::File(content);
        } else if (arg == "--partition" && has_value && SplitPair(argv[++i], &name, &value)) {
            // N goes through atoi, so a non-number becomes partition 0. SIZE uses base 0, so
            // 0x400000 and 4194304 give the same size.
            setup.partitions[atoi(name.c_str())].size = strtoull(value.c_str(), nullptr, 0);
        } else if (arg == "--stub" && has_value && SplitPair(argv[++i], &name, &value)) {
            setup.stubs[name].exit_status = atoi(value.c_str());
        } else if (arg == "--share" && has_value) {
            setup.share.push_back(argv[++i]);
        } else if (arg == "--timeout" && has_value) {
            // Whole seconds only; a non-number gives 0, which means no timeout.
            setup.timeout = std::chrono::seconds(atoi(argv[++i]));
        } else if (arg == "--out" && has_value) {
            out_dir = argv[++i];
        } else if (arg == "--rc" && has_value) {
            rc_file = argv[++i];
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    // In shell mode anything after -- is ignored, and bash is always the command.
    if (shell) {
        // Ready to type in: the caller's set-up is read by the shell itself, not by hand. The
        // file is the host's; the bench's /tmp is its own, so a copy goes in.
        setup.argv = {"/bin/bash", "--norc", "-i"};
        if (!rc_file.empty()) {
            std::string content;
            if (!ReadHostFile(rc_file, &content)) {
                fprintf(stderr, "mp_bench: cannot read %s\n", rc_file.c_str());
                return 2;
            }
            setup.files[SHELL_RC_PATH] = bench::File(content);
            setup.argv = {"/bin/bash", "--rcfile", SHELL_RC_PATH, "-i"};
        }
        // \w in PS1 shows the working directory, so the prompt marks itself as inside the bench.
        setup.env["PS1"] = "[bench \\w]# ";
        setup.env["HISTFILE"] = "/tmp/.bash_history"; // the host's root is read-only
        fprintf(stderr,
                "mp_bench: bench shell. Stub commands journal instead of acting%s; %s.\n"
                "mp_bench: leave with exit; a summary of the run follows.\n",
                setup.mcu ? "; simulated MCU at /dev/ttyS2, control socket $MP_MCU_CONTROL" : "",
                bench::ToolDir().empty() ? "mcu_probe is not built"
                                         : ("mcu_probe from " + bench::ToolDir()).c_str());
    } else {
        // Everything after -- is the command. Without --, this is empty and the usage text
        // follows.
        setup.argv.assign(argv + i, argv + argc);
    }
    if (setup.argv.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }

    // The command owns the terminal's interrupt keys; the bench ends when the command does.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    bench::Result result = bench::Run(setup);
    if (shell && isatty(STDIN_FILENO)) {
        // The shell may leave its own process group in the foreground.
        signal(SIGTTOU, SIG_IGN);
        // With SIGTTOU ignored, tcsetpgrp from a group that is not in the foreground succeeds
        // instead of stopping mp_bench. This gives the terminal back before the summary is
        // printed.
        tcsetpgrp(STDIN_FILENO, getpgrp());
    }
    if (shell) {
        PrintShellSummary(result, out_dir);
    } else {
        PrintReport(result);
    }
    // Files are saved even when the run failed. A failed save gives 125, the same code as a failed
    // bench.
    if (!out_dir.empty() && !SaveFiles(result, out_dir)) {
        return 125;
    }
    if (!result.ok()) {
        return 125;
    }
    // Follows the shell convention: a command killed by signal 9 gives 137, and otherwise the exit
    // code is the command's own status. 125 is kept for the bench itself.
    return result.signal != 0 ? 128 + result.signal : result.exit_status;
}
