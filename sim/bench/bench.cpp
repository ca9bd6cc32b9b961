/*
 * Runs a command inside a bench set up by a separate init program and gathers what it did. Live's
 * constructor validates the RunSetup and fills a fresh run directory with fixtures, stub
 * configurations, partitions and a plan file. It then spawns the init program on that directory
 * and pumps until the report pipe says started. While the run lives, Write, WaitFor and McuControl
 * work through Pump. Wait or Stop lets the report pipe close; Finish then reaps the holder and
 * copies output files, journals, partitions, logs and redirected files into Result before Cleanup
 * closes descriptors and removes the directory.
 */
#include "bench.h"

#include "bench_text.h"
#include "sim_client.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the init program receives the caller's own environment.
extern char **environ;

namespace bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Paths of this build's helpers, set by CMake.
constexpr const char *kInitProgram = BENCH_INIT_PROGRAM;
constexpr const char *kStubProgram = BENCH_STUB_PROGRAM;
// A checkout under /tmp or /opt would be hidden by the private trees; runs still need the
// build's programs and the sources' fixtures.
constexpr const char *kBuildDir = BENCH_BUILD_DIR;
constexpr const char *kSourceDir = BENCH_SOURCE_DIR;
constexpr const char *kSimMcuProgram = BENCH_SIM_MCU_PROGRAM;
constexpr const char *kToolDir = BENCH_TOOL_DIR;
constexpr const char *kLibRoot = BENCH_LIB_ROOT;

// Setting up namespaces takes milliseconds; this bound covers slow services and loaded CI.
constexpr int kStartTimeoutMs = 30000;
// After a stop request the bench gets this long to collect files before it is killed.
constexpr int kStopGraceMs = 10000;
// Longest wait of one poll round in every pumping loop, which bounds how late a deadline or stop
// is noticed.
constexpr int kPumpStepMs = 50;

constexpr const char *kMcuPort = "/dev/ttyS2";
constexpr const char *kHwinfoPath = "/proc/korvanel/hwinfo";
constexpr const char *kModulesPath = "/proc/modules";
constexpr const char *kZimagePath = "/boot/zImage";
// The robot's image has it, and the tool's logs expect it.
constexpr const char *kLogDirPath = "/mnt/data/korvanel/kvlog";

const char kDefaultCmdline[] =
    "console=ttyS0,115200 root=/dev/mmcblk0p7 rootfstype=ext4 rootwait boot_ver=V1.0.3 "
    "partitions=boot@mmcblk0p1:env@mmcblk0p2:boot-res@mmcblk0p3:recovery@mmcblk0p5:"
    "rootfs@mmcblk0p7:data@mmcblk0p8\n";

const char kDefaultCpuinfo[] = "processor\t: 0\n"
                               "model name\t: ARMv7 Processor rev 5 (v7l)\n"
                               "BogoMIPS\t: 48.00\n"
                               "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 "
                               "idiva idivt vfpd32 lpae evtstrm\n"
                               "CPU implementer\t: 0x41\n"
                               "CPU architecture: 7\n"
                               "CPU variant\t: 0x0\n"
                               "CPU part\t: 0xc07\n"
                               "CPU revision\t: 5\n"
                               "\n"
                               "Hardware\t: Generic DT based system\n"
                               "Revision\t: 0000\n"
                               "Serial\t\t: 0000000000000000\n"
                               "Chipid\t\t: 12c00000-34d10000-56e20000-78f30000\n";

const char kDefaultOsRelease[] = "NAME=\"Korvanel Linux\"\n"
                                 "VERSION=\"2.4\"\n"
                                 "ID=korvanel\n"
                                 "PRETTY_NAME=\"Korvanel Linux 2.4\"\n"
                                 "KORVANEL_VERSION=2.4.1_0042\n";

const char kDefaultHwinfo[] = "EMMC:EMMC-8GB-R1\nDDR:DDR3-512MB\nCompass:st480\n";

const char kDefaultModules[] = "8189es 1093632 0 - Live 0x00000000 (O)\n"
                               "st480 16384 0 - Live 0x00000000 (O)\n";

// Default for zimage_mtime, which Prepare sets as both access and modification time of the zImage
// fixture.
constexpr std::int64_t kDefaultZimageMtime = 1700000000;

// Trees that only the bench sees, fresh for every run.
const PlanTree kTrees[] = {{"/run", true},          {"/tmp", true},
                           {"/var/tmp", false},     {"/mnt/data", true},
                           {"/mnt/default", true},  {"/mnt/reserve", true},
                           {"/opt/korvanel", true}, {"/etc/udev/rules.d", false}};

// Prepare writes each file at the run directory plus name and refers to it in the plan by this
// path, so both name the same file.
std::string InBench(const std::string &name) {
    return std::string(kBenchDir) + "/" + name;
}

// Prefixes end in a slash, so "/tmp/x" matches while "/tmp" or "/tmpx" does not.
bool UnderPrivateTree(const std::string &path) {
    for (const char *prefix : {"/run/", "/tmp/", "/var/tmp/", "/mnt/", "/opt/", "/boot/", "/dev/",
                               "/etc/udev/rules.d/"}) {
        if (path.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Creates missing parents, truncates, then sets the mode with chmod, so the result depends neither
// on the umask nor on an existing file's mode. Any failure throws, which Live's constructor turns
// into a bench failure.
void WriteFile(const std::string &path, const std::string &content, unsigned mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out || chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A missing or unreadable file reads as an empty string, which Finish relies on for journals a run
// may not produce.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Basename(const std::string &path) {
    return fs::path(path).filename().string();
}

void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Resets the slot to -1, so a later CloseFd or Cleanup of the same slot does nothing.
void CloseFd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Reads what is there; returns false at the end of the stream.
bool ReadAvailable(int fd, std::string *into, std::string *also = nullptr) {
    // Drains until read stops giving data. It returns true only for EAGAIN, a descriptor still
    // open but empty. End of file (read returning 0) and every other error return false, which
    // callers take as the stream being over.
    char buffer[8192];
    while (true) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got > 0) {
            into->append(buffer, static_cast<size_t>(got));
            if (also != nullptr) {
                also->append(buffer, static_cast<size_t>(got));
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // EIO: a terminal whose other side is closed.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Returns an empty string when the setup is acceptable, otherwise the first problem found; Start
// stores it as the error and spawns nothing.
std::string Validate(const RunSetup &setup) {
    if (setup.argv.empty()) {
        return "no command";
    }
    for (const auto &[name, stub] : setup.stubs) {
        // "iw" and "/opt/x/run.sh" pass, "bin/iw" does not.
        if (name.empty() || (name[0] != '/' && name.find('/') != std::string::npos)) {
            return "stub name must be a bare name or an absolute path: " + name;
        }
    }
    for (const auto &[path, content] : setup.redirects) {
        // Prepare joins redirects as path=target entries separated by ':' in MP_BENCH_REDIRECT, so
        // these characters in a path would break that list.
        if (path.empty() || path[0] != '/' || path.find_first_of(":=") != std::string::npos) {
            return "redirected path must be absolute, without ':' or '=': " + path;
        }
        // These two paths are redirected from the hwinfo and modules fields instead.
        if (path == kHwinfoPath || path == kModulesPath) {
            return "set hwinfo or modules for " + path;
        }
    }
    for (const auto &[path, file] : setup.files) {
        if (path.empty() || path[0] != '/') {
            return "file path must be absolute: " + path;
        }
    }
    for (const std::string &path : setup.dirs) {
        if (path.empty() || path[0] != '/') {
            return "directory path must be absolute: " + path;
        }
    }
    for (const auto &[n, partition] : setup.partitions) {
        if (n < 1 || n > 99) {
            return "partition number out of range: " + std::to_string(n);
        }
    }
    for (const std::string &path : setup.share) {
        if (path.empty() || path[0] != '/' || !fs::exists(path)) {
            return "shared path must exist and be absolute: " + path;
        }
    }
    if (setup.mcu && SimMcuProgram().empty()) {
        return "the simulated MCU (sim_mcu) is not built";
    }
    return "";
}

std::string MakeRunDir() {
    // A set, non-empty TMPDIR replaces /tmp. mkdtemp turns the six X into a unique name and
    // creates the directory with mode 0700, which chmod then widens to 0755.
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mp_bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
    }
    chmod(pattern.c_str(), 0755);
    return pattern;
}

std::map<std::string, std::string> BaseEnvironment(const RunSetup &setup) {
    std::map<std::string, std::string> env;
    // The stub directory comes first so stubs shadow programs of the same name, then the setup's
    // own directories, then the usual system ones.
    std::string path = InBench(kStubBinDir);
    for (const std::string &dir : setup.path) {
        path += ":" + dir;
    }
    env["PATH"] = path + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    env["HOME"] = "/root";
    env["LANG"] = "C";
    env["MP_BENCH"] = kBenchDir;
    const char *term = getenv("TERM");
    // Terminal always gets xterm; Inherit passes the caller's TERM when it is set; every other
    // case gets dumb.
    env["TERM"] = setup.console == Console::Terminal                     ? "xterm"
                  : setup.console == Console::Inherit && term != nullptr ? term
                                                                         : "dumb";
    if (setup.mcu) {
        env["MP_MCU_CONTROL"] = InBench(kMcuSocket);
    }
    for (const char *name : {"UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *value = getenv(name)) {
            env[name] = value;
        }
    }
    // An ASan build of the tool refuses to start with a library preloaded ahead of its runtime.
    // The tool cancels threads, and the ASan runtime misreads the frames such a cancellation
    // unwound when it changes the alternate signal stack as the thread ends: no such stack.
    const char *asan = getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] =
        std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
        "verify_asan_link_order=0:use_sigaltstack=0";
    // Applied last, so a setup entry replaces any value set above, PATH and ASAN_OPTIONS included.
    for (const auto &[name, value] : setup.env) {
        env[name] = value;
    }
    return env;
}

// Entries come out sorted by name, as the map keeps them.
std::vector<std::string> EnvList(const std::map<std::string, std::string> &env) {
    std::vector<std::string> list;
    for (const auto &[name, value] : env) {
        list.push_back(name + "=" + value);
    }
    return list;
}

// Writes the run's directory and the plan for the init program. Fills redirected with the
// host files behind the shim-served paths.
// The libraries loaded into the run's programs (preload shim, sound plugins) of this build and
// of the target build, by multiarch triplet: <run>/lib/<triplet>, which the loader finds as
// $LIB. The target's folder wins where both have one.
void LinkLibraries(const std::string &lib_dir) {
    // Keyed by triplet, so the target root, scanned second, replaces a same-named folder from this
    // build's root. A root that cannot be listed sets error and adds nothing. When TargetPath
    // leaves the path unchanged, both passes read the same root.
    std::map<std::string, std::string> folders;
    for (const std::string &root : {std::string(kLibRoot), TargetPath(kLibRoot)}) {
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(root, error)) {
            if (entry.is_directory()) {
                folders[entry.path().filename().string()] = entry.path().string();
            }
        }
    }
    for (const auto &[triplet, folder] : folders) {
        fs::create_directory_symlink(folder, lib_dir + "/" + triplet);
    }
}

void Prepare(const RunSetup &setup, const std::string &dir,
             std::map<std::string, std::string> *redirected) {
    Plan plan;
    plan.argv = setup.argv;
    plan.cwd = setup.cwd;
    plan.console = setup.console;
    plan.private_network = !setup.host_network;
    for (const auto &[name, mac] : setup.interfaces) {
        plan.interfaces.push_back({name, mac});
    }

    // Every subfolder exists before anything is written into it, and the plan file is written
    // last, after each file it names.
    for (const char *sub : {kStubBinDir, kStubConfigDir, kFixtureDir, kPartitionDir, kSeedDir,
                            kOutDir, kLogDir, kLibDir}) {
        fs::create_directories(dir + "/" + sub);
    }
    LinkLibraries(dir + "/" + kLibDir);

    // Fixture files bound over their paths.
    const std::pair<const char *, const std::string *> bound[] = {
        {"/proc/cmdline", &setup.cmdline},
        {"/proc/cpuinfo", &setup.cpuinfo},
        {"/etc/os-release", &setup.os_release},
        {kZimagePath, &setup.zimage}};
    // Each fixture is named after its target's basename, so "/proc/cmdline" becomes cmdline under
    // kFixtureDir and "/boot/zImage" becomes zImage, which utimensat below dates.
    for (const auto &[target, content] : bound) {
        std::string name = std::string(kFixtureDir) + "/" + Basename(target);
        WriteFile(dir + "/" + name, *content);
        plan.binds.push_back({InBench(name), target});
    }
    // Both access and modification times take zimage_mtime with zero nanoseconds.
    timespec times[2] = {{setup.zimage_mtime, 0}, {setup.zimage_mtime, 0}};
    utimensat(AT_FDCWD, (dir + "/" + kFixtureDir + "/zImage").c_str(), times, 0);
    WriteFile(dir + "/" + kCorePattern, "core\n");
    plan.binds.push_back({InBench(kCorePattern), "/proc/sys/kernel/core_pattern"});
    for (const auto &[n, partition] : setup.partitions) {
        std::string name = std::string(kPartitionDir) + "/mmcblk0p" + std::to_string(n);
        WriteFile(dir + "/" + name, partition.content);
        // A larger size pads the file with zero bytes: 512 bytes of content with size 4096 give a
        // 4096-byte partition. A size at or below the content length leaves it as written.
        if (partition.size > partition.content.size()) {
            fs::resize_file(dir + "/" + name, partition.size);
        }
        plan.binds.push_back({InBench(name), "/dev/mmcblk0p" + std::to_string(n)});
    }

    plan.trees.assign(std::begin(kTrees), std::end(kTrees));
    // /boot becomes a private tree only when the host has no /boot/zImage.
    if (!fs::exists(kZimagePath)) {
        plan.trees.push_back({"/boot", true});
    }
    for (const std::string &path : setup.share) {
        plan.shares.push_back({path, true});
    }
    // Helpers that a private tree would hide stay visible, read-only.
    std::vector<std::string> helpers = {kSourceDir, kBuildDir, kStubProgram, TargetPath(kBuildDir)};
    if (setup.mcu) {
        helpers.push_back(SimMcuProgram());
    }
    helpers.insert(helpers.end(), setup.path.begin(), setup.path.end());
    // A bare or relative argv[0] is not shared.
    if (setup.argv[0][0] == '/') {
        helpers.push_back(setup.argv[0]);
    }
    auto shared_already = [&](const std::string &path) {
        for (const std::string &share : setup.share) {
            if (path == share || path.rfind(share + "/", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    // A helper file is shared through its parent directory and a directory as itself, read-only
    // unlike setup.share entries. Helpers outside the private trees, missing ones, and ones
    // already inside a share are skipped.
    for (const std::string &helper : helpers) {
        if (UnderPrivateTree(helper) && fs::exists(helper) && !shared_already(helper)) {
            std::string shared =
                fs::is_directory(helper) ? helper : fs::path(helper).parent_path().string();
            plan.shares.push_back({shared, false});
        }
    }
    plan.dev_nodes = setup.dev_nodes;
    if (setup.fuse) {
        plan.dev_nodes.push_back("/dev/fuse");
    }

    // Files served by the preload shim.
    std::string redirects;
    // Adds path=target to redirects and records the host file for Finish. With no content the
    // entry keeps an empty target and nothing is recorded. With hwinfo set and modules unset, the
    // list holds the hwinfo path with its fixture's bench path, then ":/proc/modules=".
    auto redirect = [&](const std::string &path, const std::optional<std::string> &content,
                        const std::string &name) {
        std::string target;
        if (content) {
            target = InBench(std::string(kFixtureDir) + "/" + name);
            WriteFile(dir + "/" + kFixtureDir + "/" + name, *content);
            (*redirected)[path] = dir + "/" + kFixtureDir + "/" + name;
        }
        redirects += (redirects.empty() ? "" : ":") + path + "=" + target;
    };
    redirect(kHwinfoPath, setup.hwinfo, "hwinfo");
    redirect(kModulesPath, setup.modules, "modules");
    // Extra fixtures are named redirect0, redirect1 and so on, in the map order of their paths.
    int index = 0;
    for (const auto &[path, content] : setup.redirects) {
        redirect(path, content, "redirect" + std::to_string(index++));
    }

    // Seeded directories and files are laid out under kSeedDir at their absolute path, so "/etc/x"
    // lands at kSeedDir followed by "/etc/x".
    for (const std::string &path : setup.dirs) {
        fs::create_directories(dir + "/" + kSeedDir + path);
    }
    for (const auto &[path, file] : setup.files) {
        WriteFile(dir + "/" + kSeedDir + path, file.content, file.mode);
    }

    plan.stub_program = kStubProgram;
    // Bare names get a symlink to the stub program in the stub bin directory, which
    // BaseEnvironment puts first on PATH; absolute names are only listed in plan.stubs.
    // Configuration files are keyed by basename: status and output always, a script only when one
    // is given, and an empty stdin file when input is captured.
    for (const auto &[name, stub] : setup.stubs) {
        plan.stubs.push_back(name);
        std::string base = Basename(name);
        if (name[0] != '/') {
            fs::create_symlink(kStubProgram, dir + "/" + kStubBinDir + "/" + base);
        }
        std::string config = dir + "/" + kStubConfigDir + "/" + base;
        WriteFile(config + ".status", std::to_string(stub.exit_status) + "\n");
        WriteFile(config + ".out", stub.output);
        if (!stub.script.empty()) {
            WriteFile(config + ".script", stub.script);
        }
        if (stub.capture_stdin) {
            WriteFile(config + ".stdin", "");
        }
    }

    // The simulated MCU is the first service, ahead of setup.services, and mcu_args follow its own
    // arguments.
    if (setup.mcu) {
        PlanService mcu{"sim_mcu",
                        "ready",
                        {SimMcuProgram(), "--link", kMcuPort, "--control", InBench(kMcuSocket),
                         "--journal", InBench(kMcuJournal)}};
        if (setup.mcu_state) {
            WriteFile(dir + "/" + kMcuState, *setup.mcu_state);
            mcu.argv.push_back("--state");
            mcu.argv.push_back(InBench(kMcuState));
        }
        mcu.argv.insert(mcu.argv.end(), setup.mcu_args.begin(), setup.mcu_args.end());
        plan.services.push_back(mcu);
    }
    for (const Service &service : setup.services) {
        plan.services.push_back({service.name, service.ready, service.argv});
    }
    plan.collect = setup.collect;
    plan.allowed_leftovers = setup.allowed_leftovers;

    std::map<std::string, std::string> env = BaseEnvironment(setup);
    plan.env = EnvList(env);
    // The loader of each program picks the shim of its own kind.
    std::string shim = std::string(kBenchDir) + "/$LIB/libbench_shim.so";
    // MP_BENCH_NO_SHIM, with any value, drops the shim. A caller's LD_PRELOAD is still appended
    // after a colon, so with the shim dropped and "x.so" given the entry reads "LD_PRELOAD=:x.so".
    const char *preload = getenv("MP_BENCH_NO_SHIM") == nullptr ? shim.c_str() : "";
    std::string more = setup.env.count("LD_PRELOAD") != 0 ? setup.env.at("LD_PRELOAD") : "";
    plan.command_env = {"LD_PRELOAD=" + std::string(preload) + (more.empty() ? "" : ":" + more),
                        "MP_BENCH_REDIRECT=" + redirects};
    WriteFile(dir + "/" + kPlanFile, FormatPlan(plan));
}

// Maps each regular file to its contents, keyed by its path relative to root with a leading slash,
// so root/a/b gives "/a/b". A missing root or the first iteration error ends the walk with
// whatever was read.
std::map<std::string, std::string> ReadTree(const std::string &root) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) {
            files["/" + fs::relative(it->path(), root).string()] = ReadFile(it->path());
        }
    }
    return files;
}

// The descriptors a spawned init program gets, closed in the caller once it has them.
struct SpawnFds {
    SpawnFds() { posix_spawn_file_actions_init(&actions); }
    ~SpawnFds() {
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : fds) {
            close(fd);
        }
    }
    SpawnFds(const SpawnFds &) = delete;
    SpawnFds &operator=(const SpawnFds &) = delete;
    // Records fd for closing and asks the child to see it as descriptor as; dup2 clears
    // close-on-exec on the copy, so O_CLOEXEC descriptors still reach the init program. The
    // destructor closes the caller's copies when Start returns or throws.
    void Give(int fd, int as) {
        fds.push_back(fd);
        posix_spawn_file_actions_adddup2(&actions, fd, as);
    }
    posix_spawn_file_actions_t actions;
    std::vector<int> fds;
};

// Each record with at least two fields becomes one call: field 0 is the name, field 1 is kept
// whole, and the rest are the arguments. Shorter records are skipped.
std::vector<StubCall> ParseStubJournal(const std::string &text) {
    std::vector<StubCall> calls;
    for (std::vector<std::string> &fields : ParseRecords(text)) {
        if (fields.size() < 2) {
            continue;
        }
        calls.push_back({fields[0], {fields.begin() + 2, fields.end()}, fields[1]});
    }
    return calls;
}

} // namespace

// With MP_BENCH_TARGET set, a path under the build directory moves to the same place under the
// target. With build "/b" and target "/t", "/b/lib" becomes "/t/lib", while "/b" itself and
// "/bx/lib" stay unchanged.
std::string TargetPath(const std::string &path) {
    const char *target = getenv("MP_BENCH_TARGET");
    std::string build = kBuildDir;
    if (target == nullptr || *target == '\0' || path.rfind(build + "/", 0) != 0) {
        return path;
    }
    return std::string(target) + path.substr(build.size());
}

// Empty when no tool directory was configured or when the TargetPath result is not a directory.
std::string ToolDir() {
    std::string dir = *kToolDir != '\0' ? TargetPath(kToolDir) : "";
    return !dir.empty() && fs::is_directory(dir) ? dir : "";
}

std::string SimMcuProgram() {
    return *kSimMcuProgram != '\0' && fs::exists(kSimMcuProgram) ? kSimMcuProgram : "";
}

// Each listed command gets a default Stub, and operator[] creates chpasswd's with stdin captured.
// The tool directory, when present, is the first extra PATH entry.
RunSetup::RunSetup()
    : cmdline(kDefaultCmdline), cpuinfo(kDefaultCpuinfo), os_release(kDefaultOsRelease),
      zimage("zImage\n"), zimage_mtime(kDefaultZimageMtime), hwinfo(kDefaultHwinfo),
      modules(kDefaultModules), dirs{kLogDirPath}, collect{"/mnt/data", "/mnt/default",
                                                           "/mnt/reserve"} {
    if (!ToolDir().empty()) {
        path.push_back(ToolDir());
    }
    for (const char *name :
         {"ifconfig", "iw", "insmod", "rmmod", "shutdown", "reboot", "poweroff", "halt", "mount",
          "umount", "start", "/opt/korvanel/wlan/wifi_start.sh"}) {
        stubs[name] = Stub{};
    }
    stubs["chpasswd"].capture_stdin = true;
}

std::string StubCall::Line() const {
    std::string line = name;
    for (const std::string &arg : args) {
        line += " " + arg;
    }
    return line;
}

// A missing file and an empty one both give an empty string.
std::string Result::File(const std::string &path) const {
    auto it = files.find(path);
    return it == files.end() ? std::string() : it->second;
}

std::vector<std::string> Result::StubLines() const {
    std::vector<std::string> lines;
    for (const StubCall &call : stub_calls) {
        lines.push_back(call.Line());
    }
    return lines;
}

// Wait always leaves the run finished, so the destructor then only cleans up.
Result Run(const RunSetup &setup) {
    Live live(setup);
    return live.Wait();
}

// Start fails either with Validate's message and no spawn, or with an exception thrown on the way.
// Either leaves running_ false, so the run is marked failed and finished at once. Otherwise up to
// kStartTimeoutMs is spent pumping for the started report. A late start gets an error and a stop
// request, and Wait or Stop collects the result later.
Live::Live(const RunSetup &setup) {
    try {
        Start(setup);
    } catch (const std::exception &e) {
        result_.error = e.what();
    }
    if (!result_.error.empty() && !running_) {
        result_.bench_failed = true;
        finished_ = true;
        Cleanup();
        return;
    }
    auto until = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (running_ && !started_ && Clock::now() < until) {
        Pump(kPumpStepMs);
    }
    if (running_ && !started_) {
        result_.error = "the bench did not start within " + std::to_string(kStartTimeoutMs) + " ms";
        RequestStop();
    }
}

// Stop reaps the holder of a run never finished. Cleanup is harmless a second time, since closed
// slots hold -1 and dir_ is emptied.
Live::~Live() {
    if (!finished_) {
        Stop();
    }
    Cleanup();
}

void Live::Start(const RunSetup &setup) {
    result_.error = Validate(setup);
    if (!result_.error.empty()) {
        return;
    }
    console_ = setup.console;
    mcu_ = setup.mcu;
    dir_ = MakeRunDir();
    Prepare(setup, dir_, &redirect_files_);

    // Owns what the child is given; all of it is closed when Start returns or throws. The caller
    // keeps only the other pipe ends and the pseudo-terminal's descriptors.
    SpawnFds child;
    int lifeline[2], report[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    // The write end stays open in the caller until Cleanup; the init program holds the read end as
    // kLifelineFd.
    lifeline_fd_ = lifeline[1];
    child.Give(lifeline[0], kLifelineFd);
    if (pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    // The init program writes report lines to kReportFd; end of file here is how Pump learns the
    // run has ended.
    report_fd_ = report[0];
    child.Give(report[1], kReportFd);
    if (console_ == Console::Pipes) {
        // A socket rather than a pipe: writing after the command stopped reading must not raise
        // SIGPIPE in the caller.
        int in[2], out[2], err[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
            throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
        }
        in_fd_ = in[0];
        child.Give(in[1], STDIN_FILENO);
        if (pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + strerror(errno));
        }
        out_fd_ = out[0];
        child.Give(out[1], STDOUT_FILENO);
        if (pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + strerror(errno));
        }
        err_fd_ = err[0];
        child.Give(err[1], STDERR_FILENO);
    } else if (console_ == Console::Terminal) {
        // The master serves as both input and output and no error descriptor is made, so the
        // command's stderr arrives mixed into out.
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) {
            throw std::runtime_error(std::string("pseudo-terminal: ") + strerror(errno));
        }
        in_fd_ = master;
        out_fd_ = master;
        char name[128];
        if (grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof(name)) != 0 ||
            (slave_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
            throw std::runtime_error(std::string("pseudo-terminal: ") + strerror(errno));
        }
        // 24 rows and setup.columns columns, set on the master before the spawn.
        winsize size{};
        size.ws_row = 24;
        size.ws_col = setup.columns;
        ioctl(master, TIOCSWINSZ, &size);
        // The library keeps its own slave descriptor: the terminal's settings stay readable
        // after the command closed it.
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            posix_spawn_file_actions_adddup2(&child.actions, slave_fd_, fd);
        }
    }
    // With Console::Inherit no descriptor actions are added, so the init program keeps the
    // caller's standard streams.
    std::string program = kInitProgram;
    std::vector<char *> args = {program.data(), dir_.data(), nullptr};
    // holder_ is the spawned init program's pid, which RequestStop and Stop signal and Finish
    // reaps.
    int spawned =
        posix_spawn(&holder_, program.c_str(), &child.actions, nullptr, args.data(), environ);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program + ": " + strerror(spawned));
    }
    running_ = true;
    // Non-blocking descriptors let ReadAvailable drain to EAGAIN and let input writes take only
    // what fits.
    for (int fd : {in_fd_, out_fd_, err_fd_, report_fd_}) {
        if (fd >= 0) {
            SetNonBlocking(fd);
        }
    }
    pending_input_ = setup.input;
    timeout_ = setup.timeout;
}

// One round of I/O with the run: output in, pending input out, report lines. Returns false
// once the run has ended (its report closed).
bool Live::Pump(int timeout_ms) {
    if (!running_) {
        return false;
    }
    std::vector<pollfd> fds;
    // Merges requests for one descriptor, since the terminal master is both in_fd_ and out_fd_ and
    // poll must see it once, with POLLIN and POLLOUT together.
    auto watch = [&](int fd, short events) {
        if (fd < 0) {
            return;
        }
        for (pollfd &p : fds) {
            if (p.fd == fd) {
                p.events = static_cast<short>(p.events | events);
                return;
            }
        }
        fds.push_back({fd, events, 0});
    };
    watch(report_fd_, POLLIN);
    watch(out_fd_, POLLIN);
    watch(err_fd_, POLLIN);
    if (!pending_input_.empty()) {
        watch(in_fd_, POLLOUT);
    }
    // An interrupted poll counts as an empty round and keeps callers looping; any other poll
    // failure returns false without marking the run ended.
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
        return errno == EINTR;
    }
    // Output goes both to the result and to output_, which WaitFor searches. On a terminal the
    // master stays open at the other side's end because it is also the input; a pipe at end of
    // file is closed so poll stops reporting it.
    if (out_fd_ >= 0 && !ReadAvailable(out_fd_, &result_.out, &output_) &&
        console_ == Console::Pipes) {
        CloseFd(&out_fd_);
    }
    if (err_fd_ >= 0 && !ReadAvailable(err_fd_, &result_.err, &output_)) {
        CloseFd(&err_fd_);
    }
    // Writes what fits. A partial write erases only what was taken, and EAGAIN or EINTR leaves the
    // rest for the next round. Any other error drops the queue and sets input_lost_.
    if (!pending_input_.empty() && in_fd_ >= 0) {
        ssize_t put = console_ == Console::Pipes
                          ? send(in_fd_, pending_input_.data(), pending_input_.size(), MSG_NOSIGNAL)
                          : write(in_fd_, pending_input_.data(), pending_input_.size());
        if (put > 0) {
            pending_input_.erase(0, static_cast<size_t>(put));
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
            pending_input_.clear(); // nobody reads any more
            input_lost_ = true;
        }
    }
    // Closing the stdin socket only once the queue is empty lets the command see end of file after
    // the last byte; a terminal's input is never closed here.
    if (pending_input_.empty() && close_input_ && console_ == Console::Pipes && in_fd_ >= 0) {
        CloseFd(&in_fd_);
    }
    // The report pipe closing marks the run ended. Complete lines already buffered are still
    // handled below, and a partial last line stays in report_buffer_.
    if (!ReadAvailable(report_fd_, &report_buffer_)) {
        running_ = false;
    }
    size_t newline;
    while ((newline = report_buffer_.find('\n')) != std::string::npos) {
        HandleReport(ParseRecord(std::string_view(report_buffer_).substr(0, newline)));
        report_buffer_.erase(0, newline + 1);
    }
    return running_;
}

// started arms the deadline only when timeout_ is positive; zero means no limit. Bench errors are
// joined with "; ". A record {"status", "signal", "9"} sets signal to 9, and any other word in
// field 1 sets exit_status. Records of unknown kind or size are ignored.
void Live::HandleReport(const std::vector<std::string> &fields) {
    if (fields[0] == "started") {
        started_ = true;
        // The command's time counts from its start: setting up the namespaces is the bench's,
        // bounded by kStartTimeoutMs.
        if (timeout_.count() > 0) {
            has_deadline_ = true;
            deadline_ = Clock::now() + timeout_;
        }
    } else if (fields[0] == "error" && fields.size() == 2) {
        result_.error += (result_.error.empty() ? "" : "; ") + fields[1];
    } else if (fields[0] == "status" && fields.size() == 3) {
        int value = atoi(fields[2].c_str());
        if (fields[1] == "signal") {
            result_.signal = value;
        } else {
            result_.exit_status = value;
        }
        got_status_ = true;
    } else if (fields[0] == "leftover" && fields.size() == 2) {
        result_.leftovers.push_back(fields[1]);
    }
}

// Sends SIGTERM only while the run lives; Stop escalates to SIGKILL.
void Live::RequestStop() {
    if (holder_ > 0 && running_) {
        kill(holder_, SIGTERM);
    }
}

// Fails at once when the run is over or there is no input descriptor, as after closing or with
// Console::Inherit. Otherwise it pumps until the queue is empty, the run ends or the command's
// deadline passes. It returns true only when all bytes went out and no write error dropped them.
bool Live::Write(std::string_view bytes) {
    if (!running_ || in_fd_ < 0) {
        return false;
    }
    pending_input_.append(bytes);
    // A command that stops reading holds the writer at most until the run's timeout.
    while (running_ && !pending_input_.empty() && !(has_deadline_ && Clock::now() >= deadline_)) {
        Pump(kPumpStepMs);
    }
    return pending_input_.empty() && !input_lost_;
}

// Pump(0) polls without waiting, so with nothing queued the Pipes input closes right away.
void Live::CloseInput() {
    close_input_ = true;
    if (running_) {
        Pump(0);
    }
}

// Searches the combined stdout and stderr from the end of the previous match, so each match
// consumes its text: with output "ok ok", two calls for "ok" succeed and a third waits for a new
// one. It fails on timeout or once the run has ended.
bool Live::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (true) {
        size_t found = output_.find(text, match_end_);
        if (found != std::string::npos) {
            match_end_ = found + text.size();
            return true;
        }
        if (!running_ || Clock::now() >= until) {
            return false;
        }
        Pump(kPumpStepMs);
    }
}

// Only a Terminal console has a slave descriptor; for other consoles, or after Cleanup closes it,
// the result is empty.
std::optional<termios> Live::Terminal() const {
    termios settings{};
    if (slave_fd_ < 0 || tcgetattr(slave_fd_, &settings) != 0) {
        return std::nullopt;
    }
    return settings;
}

// Empty before a run directory exists and once Cleanup has cleared dir_.
std::string Live::mcu_socket() const {
    return dir_.empty() ? "" : dir_ + "/" + kMcuSocket;
}

std::string Live::mcu_journal() const {
    return dir_.empty() ? "" : dir_ + "/" + kMcuJournal;
}

// Empty for a run without the simulated MCU; otherwise the answer comes from
// sim_common::ControlRequest on the run's socket.
std::optional<std::string> Live::McuControl(std::string_view line,
                                            std::chrono::milliseconds timeout) {
    if (!mcu_) {
        return std::nullopt;
    }
    return sim_common::ControlRequest(mcu_socket(), std::string(line),
                                      static_cast<int>(timeout.count()));
}

// Input is closed first, so a command reading stdin to its end can finish. Once the deadline
// passes, the run is marked timed out and stopped. A finished run returns its stored result.
Result Live::Wait() {
    if (finished_) {
        return result_;
    }
    CloseInput();
    while (Pump(kPumpStepMs)) {
        if (has_deadline_ && Clock::now() >= deadline_) {
            result_.timed_out = true;
            return Stop();
        }
    }
    return Finish();
}

// Keeps pumping after SIGTERM, so output and report lines are still read. After kStopGraceMs the
// holder gets SIGKILL once; until moves to the far future so the kill is not repeated.
Result Live::Stop() {
    if (finished_) {
        return result_;
    }
    RequestStop();
    auto until = Clock::now() + std::chrono::milliseconds(kStopGraceMs);
    while (Pump(kPumpStepMs)) {
        if (Clock::now() >= until) {
            // PID 1 of the bench dies with the holder, and the namespaces with it.
            kill(holder_, SIGKILL);
            until = Clock::time_point::max();
        }
    }
    return Finish();
}

// Reaps the holder, retrying when interrupted.
Result Live::Finish() {
    int status = 0;
    while (waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
    }
    holder_ = -1;
    // Every writer is gone now; take the rest of the output.
    if (out_fd_ >= 0) {
        ReadAvailable(out_fd_, &result_.out, &output_);
    }
    if (err_fd_ >= 0) {
        ReadAvailable(err_fd_, &result_.err, &output_);
    }
    // bench_failed reflects only bench errors and is fixed before the command's ending is
    // appended. An exit status of 2 with no bench error leaves bench_failed false and error "the
    // command exited with status 2" plus a newline.
    if (result_.error.empty() && !started_) {
        result_.error = "the bench ended before the command started";
    } else if (result_.error.empty() && !got_status_) {
        result_.error = "the bench ended without the command's status";
    }
    result_.bench_failed = !result_.error.empty();
    // Tests print error with a failed Exited: it says how the command ended unless it exited
    // with 0, and names what was left behind.
    std::string ending;
    if (result_.timed_out) {
        ending = "the command timed out and was killed";
    } else if (result_.signal != 0) {
        ending = "the command was killed by signal " + std::to_string(result_.signal) + " (" +
                 strsignal(result_.signal) + ")";
    } else if (got_status_ && result_.exit_status != 0) {
        ending = "the command exited with status " + std::to_string(result_.exit_status);
    }
    if (!ending.empty()) {
        result_.error += std::string(result_.error.empty() ? "" : "\n") + ending + "\n";
    }
    if (!result_.leftovers.empty()) {
        result_.error += std::string(result_.error.empty() ? "" : "\n") + "left behind:\n";
        for (const std::string &line : result_.leftovers) {
            result_.error += "  " + line + "\n";
        }
    }
    // Files are read from the run directory before Cleanup removes it, and missing journals read
    // as empty. Partition files are keyed by the number after "mmcblk0p", so mmcblk0p7 becomes 7;
    // service logs are keyed by file stem, so x.log becomes x.
    result_.files = ReadTree(dir_ + "/" + kOutDir);
    result_.mcu_journal = ReadFile(dir_ + "/" + kMcuJournal);
    result_.stub_calls = ParseStubJournal(ReadFile(dir_ + "/" + kStubJournal));
    result_.core_pattern = ReadFile(dir_ + "/" + kCorePattern);
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(dir_ + "/" + kPartitionDir, error)) {
        std::string name = entry.path().filename().string();
        result_.partitions[atoi(name.c_str() + strlen("mmcblk0p"))] = ReadFile(entry.path());
    }
    for (const auto &[name, content] : ReadTree(dir_ + "/" + kLogDir)) {
        result_.service_logs[fs::path(name).stem().string()] = content;
    }
    for (const auto &[path, file] : redirect_files_) {
        result_.redirected[path] = ReadFile(file);
    }
    // Read before Cleanup closes the slave descriptor.
    result_.terminal = Terminal();
    finished_ = true;
    running_ = false;
    Cleanup();
    return result_;
}

// Leaves every descriptor slot at -1 and dir_ empty, so repeated calls do nothing. For a terminal,
// in_fd_ and out_fd_ hold the same master, so one is cleared first to close it only once.
// MP_BENCH_KEEP, with any value, keeps the directory and prints its path.
void Live::Cleanup() {
    if (in_fd_ == out_fd_) {
        in_fd_ = -1; // the terminal master serves as both
    }
    for (int *fd : {&in_fd_, &out_fd_, &err_fd_, &report_fd_, &lifeline_fd_, &slave_fd_}) {
        CloseFd(fd);
    }
    if (!dir_.empty()) {
        if (getenv("MP_BENCH_KEEP") != nullptr) {
            fprintf(stderr, "bench: run directory kept: %s\n", dir_.c_str());
        } else {
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
        dir_.clear();
    }
}

} // namespace bench
