#include "bench_mounts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <unistd.h>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace bench {

namespace {

namespace fs = std::filesystem;

// Host nodes every run gets in its private /dev.
constexpr const char *kStandardNodes[] = {"/dev/null",   "/dev/zero",    "/dev/full",
                                          "/dev/random", "/dev/urandom", "/dev/tty"};
// Where a bare stub name is bound over the host's command.
constexpr const char *kCommandDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                        "/usr/bin",        "/sbin",          "/bin"};

[[noreturn]] void Fail(const std::string &what) {
    // Only the private trees are writable: say so where a write met the host's root.
    const char *hint = errno == EROFS ? " (outside the bench's private trees)" : "";
    throw SetupError(what + ": " + strerror(errno) + hint);
}

void Mount(const char *source, const std::string &target, const char *type, unsigned long flags,
           const char *data) {
    if (mount(source, target.c_str(), type, flags, data) != 0) {
        Fail(std::string("mount ") + (type != nullptr ? type : source) + " on " + target);
    }
}

// A bind mount copies the flags of the mount it comes from, and the host's root is read-only
// in the bench: set the wanted ones again.
void Bind(const std::string &source, const std::string &target, bool writable) {
    Mount(source.c_str(), target, nullptr, MS_BIND, nullptr);
    Mount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | (writable ? 0 : MS_RDONLY), nullptr);
}

bool Exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Parent(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

void MakeDirs(const std::string &path) {
    if (path == "/" || IsDir(path)) {
        return;
    }
    MakeDirs(Parent(path));
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        Fail("mkdir " + path);
    }
}

void MakeEmptyFile(const std::string &path) {
    MakeDirs(Parent(path));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        Fail("create " + path);
    }
    close(fd);
}

// A mount point for a bind of source: a directory or an empty file, like the source.
void MakeMountPoint(const std::string &target, bool directory) {
    if (Exists(target)) {
        return;
    }
    if (directory) {
        MakeDirs(target);
    } else {
        MakeEmptyFile(target);
    }
}

int OpenPath(const std::string &path) {
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        Fail("open " + path);
    }
    return fd;
}

// The host object behind an O_PATH descriptor stays reachable through procfs after the
// bench has hidden its path under a private tree.
std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool Covered(const std::string &path, const std::vector<std::string> &mounts) {
    for (const std::string &m : mounts) {
        if (path == m || path.rfind(m + "/", 0) == 0) {
            return true;
        }
    }
    return false;
}

// A tmpfs over each tree, or, where the host lacks it, over its nearest existing parent (never
// a mount point left on the host). Parents are mounted first, so no tmpfs hides another.
void MakePrivateTrees(const std::vector<PlanTree> &trees) {
    std::vector<std::string> points;
    for (const PlanTree &tree : trees) {
        std::string point = tree.path;
        if (!IsDir(point)) {
            if (!tree.create) {
                continue;
            }
            while (!IsDir(point)) {
                point = Parent(point);
            }
        }
        if (point == "/") {
            errno = ENOENT;
            Fail("make " + tree.path + " private (no parent directory on this machine)");
        }
        points.push_back(point);
    }
    std::sort(points.begin(), points.end(),
              [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
    std::vector<std::string> mounted;
    for (const std::string &point : points) {
        if (Covered(point, mounted)) {
            continue;
        }
        bool sticky = point == "/tmp" || point == "/var/tmp";
        Mount("tmpfs", point, "tmpfs", MS_NOSUID | MS_NODEV, sticky ? "mode=1777" : "mode=0755");
        mounted.push_back(point);
    }
    for (const PlanTree &tree : trees) {
        if (tree.create) {
            MakeDirs(tree.path);
        }
    }
}

void MountProc() {
    Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    // Most of /proc/sys is global to the machine; the bench only ever writes its own scratch
    // core_pattern, bound over it later.
    for (const char *path : {"/proc/sys", "/proc/sysrq-trigger"}) {
        if (!Exists(path)) {
            continue;
        }
        Mount(path, path, nullptr, MS_BIND | MS_REC, nullptr);
        Mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    }
}

void MountDev(const std::vector<std::pair<std::string, int>> &nodes) {
    Mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
    for (const auto &[path, fd] : nodes) {
        MakeEmptyFile(path);
        Mount(FdPath(fd).c_str(), path, nullptr, MS_BIND, nullptr);
    }
    MakeDirs("/dev/pts");
    Mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=0620");
    MakeDirs("/dev/shm");
    Mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    MakeDirs("/dev/mqueue");
    Mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    const std::pair<const char *, const char *> links[] = {{"/dev/ptmx", "pts/ptmx"},
                                                           {"/dev/fd", "/proc/self/fd"},
                                                           {"/dev/stdin", "/proc/self/fd/0"},
                                                           {"/dev/stdout", "/proc/self/fd/1"},
                                                           {"/dev/stderr", "/proc/self/fd/2"}};
    for (const auto &[link, to] : links) {
        if (symlink(to, link) != 0) {
            Fail(std::string("symlink ") + link);
        }
    }
}

void CopyTree(const std::string &from, const std::string &to_root) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(from, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string relative = fs::relative(it->path(), from).string();
        std::string target = (to_root == "/" ? "" : to_root) + "/" + relative;
        fs::file_status status = it->symlink_status();
        if (fs::is_directory(status)) {
            MakeDirs(target);
        } else if (fs::is_regular_file(status)) {
            MakeDirs(Parent(target));
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, error);
            if (error) {
                errno = error.value();
                Fail("copy " + it->path().string() + " to " + target);
            }
        }
    }
    if (error) {
        errno = error.value();
        Fail("walk " + from);
    }
}

std::string InBench(const char *name) {
    return std::string(kBenchDir) + "/" + name;
}

} // namespace

void BuildFileSystem(const Plan &plan, const std::string &run_dir) {
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);

    // Everything the bench binds from the host is opened before any private tree can hide it.
    int run_fd = OpenPath(run_dir);
    std::vector<std::pair<PlanShare, int>> shares;
    for (const PlanShare &share : plan.shares) {
        shares.emplace_back(share, OpenPath(share.path));
    }
    std::vector<std::pair<std::string, int>> nodes;
    for (const char *node : kStandardNodes) {
        nodes.emplace_back(node, OpenPath(node));
    }
    for (const std::string &node : plan.dev_nodes) {
        nodes.emplace_back(node, OpenPath(node));
    }

    // Nothing outside the private trees can be written from here on.
    Mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);

    MakePrivateTrees(plan.trees);
    MakeDirs(kBenchDir);
    Bind(FdPath(run_fd), kBenchDir, true);
    for (const auto &[share, fd] : shares) {
        MakeMountPoint(share.path, fs::is_directory(FdPath(fd)));
        Bind(FdPath(fd), share.path, share.writable);
    }

    MountProc();
    if (plan.private_network) {
        // A new sysfs shows the network namespace's own interfaces.
        Mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    } else {
        // The host's sysfs cannot be mounted over itself; a plain bind (without the cgroup
        // mounts below it) made read-only does the same.
        Mount("/sys", "/sys", nullptr, MS_BIND, nullptr);
        Mount(nullptr, "/sys", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    }
    MountDev(nodes);
    for (const PlanBind &bind : plan.binds) {
        MakeMountPoint(bind.target, false);
        Mount(bind.source.c_str(), bind.target, nullptr, MS_BIND, nullptr);
    }
    CopyTree(InBench(kSeedDir), "/");

    close(run_fd);
    for (const auto &share : shares) {
        close(share.second);
    }
    for (const auto &node : nodes) {
        close(node.second);
    }
}

void BindStubs(const Plan &plan) {
    std::set<std::string> done;
    for (const std::string &stub : plan.stubs) {
        std::vector<std::string> targets;
        if (stub[0] == '/') {
            MakeMountPoint(stub, false);
            targets.push_back(stub);
        } else {
            for (const char *dir : kCommandDirs) {
                std::error_code error;
                fs::path real = fs::canonical(fs::path(dir) / stub, error);
                if (!error && fs::is_regular_file(real, error)) {
                    targets.push_back(real.string());
                }
            }
        }
        for (const std::string &target : targets) {
            if (done.insert(target).second) {
                Mount(plan.stub_program.c_str(), target, nullptr, MS_BIND, nullptr);
            }
        }
    }
}

void CollectFiles(const Plan &plan) {
    std::string out = InBench(kOutDir);
    for (const std::string &path : plan.collect) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            MakeDirs(out + path);
            CopyTree(path, out + path);
        } else if (S_ISREG(st.st_mode)) {
            MakeDirs(Parent(out + path));
            std::error_code error;
            fs::copy_file(path, out + path, fs::copy_options::overwrite_existing, error);
            if (error) {
                errno = error.value();
                Fail("copy " + path);
            }
        }
    }
}

void BringUpLoopback() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail("socket");
    }
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    int saved = errno;
    close(fd);
    if (!ok) {
        errno = saved;
        Fail("bring up lo");
    }
}

} // namespace bench
