#include "bench_mounts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <unistd.h>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <linux/sched.h>

namespace bench {

namespace {

namespace fs = std::filesystem;

// The run's ids 0..65535 are these host ids: an unprivileged range no host user has, so that a
// run owns nothing on the host and its root has no capability there.
constexpr unsigned kRunIdBase = 0x7fff0000;
constexpr unsigned kRunIdCount = 65536;

// The emulator that runs the robot's 32-bit ARM programs, registered in the run's own
// binfmt_misc: such a program starts directly under its own name, as on the robot.
constexpr const char *kArmEmulator = "/usr/bin/qemu-arm-static";
constexpr const char kArmRegistration[] =
    ":arm:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
    "\\x02\\x00\\x28\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff"
    "\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:";
constexpr const char *kBinfmtDir = "/proc/sys/fs/binfmt_misc";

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

// Attaches a detached tree from the holder at target.
void MoveTree(int tree, const std::string &target) {
    if (move_mount(tree, "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        Fail("mount the host's " + target);
    }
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

namespace {

// A detached copy of the mount at path, to be mapped and handed to the run.
int CloneTree(const std::string &path) {
    int fd = open_tree(AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    if (fd < 0) {
        Fail("copy the mount of " + path);
    }
    return fd;
}

void SetAttr(int dir, const char *path, unsigned flags, mount_attr attr, const std::string &what) {
    if (mount_setattr(dir, path, flags, &attr, sizeof(attr)) != 0) {
        Fail(what);
    }
}

void WriteProcFile(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int saved = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (!ok) {
        errno = saved;
        Fail("write " + path);
    }
}

// The run's own binfmt_misc instance (one per user namespace): the robot's ARM programs run
// under the emulator, which is opened now (F), so that it need not be visible where they run.
// P hands it the program's own argv[0].
void RegisterArmEmulator() {
    if (!Exists(kArmEmulator) || !IsDir(kBinfmtDir)) {
        return;
    }
    Mount("binfmt_misc", kBinfmtDir, "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    WriteProcFile(std::string(kBinfmtDir) + "/register",
                  std::string(kArmRegistration) + kArmEmulator + ":FP");
}

// Copies of the plan's device nodes, owned by the run's root, on a tmpfs of the holder's mount
// namespace (gone with it); the mode and the device stay the host's.
void CopyDeviceNodes(const std::string &run_dir, const Plan &plan, RunTrees *trees) {
    if (plan.dev_nodes.empty()) {
        return;
    }
    std::string dir = run_dir + "/dev-nodes";
    MakeDirs(dir);
    Mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755");
    for (size_t i = 0; i < plan.dev_nodes.size(); ++i) {
        const std::string &node = plan.dev_nodes[i];
        struct stat st {};
        if (stat(node.c_str(), &st) != 0) {
            Fail("stat " + node);
        }
        if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
            errno = ENODEV;
            Fail(node + " is not a device node");
        }
        std::string copy = dir + "/" + std::to_string(i);
        if (mknod(copy.c_str(), st.st_mode, st.st_rdev) != 0 ||
            chown(copy.c_str(), kRunIdBase, kRunIdBase) != 0) {
            Fail("copy the device node " + node);
        }
        trees->dev_nodes.emplace_back(node, copy);
    }
}

} // namespace

RunTrees PrepareHostView(const std::string &run_dir, const Plan &plan) {
    if (unshare(CLONE_NEWNS) != 0) {
        Fail("unshare the holder's mount namespace");
    }
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    RunTrees trees;
    trees.run_dir = CloneTree(run_dir);
    for (const PlanShare &share : plan.shares) {
        trees.shares.emplace_back(share, CloneTree(share.path));
    }
    CopyDeviceNodes(run_dir, plan, &trees);
    mount_attr read_only{};
    read_only.attr_set = MOUNT_ATTR_RDONLY;
    SetAttr(AT_FDCWD, "/", AT_RECURSIVE, read_only, "make the host's mounts read-only");
    // PID 1 mounts a proc of its own, which the kernel allows only where the host's proc is not
    // more restricted; its files are still the host root's, which the run is not.
    if (IsDir("/proc/self")) {
        mount_attr writable{};
        writable.attr_clr = MOUNT_ATTR_RDONLY;
        SetAttr(AT_FDCWD, "/proc", AT_RECURSIVE, writable, "keep /proc as it is");
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, trees.channel) != 0) {
        Fail("socketpair");
    }
    return trees;
}

pid_t StartRunNamespaces(bool private_network) {
    clone_args args{};
    args.flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS |
                 (private_network ? CLONE_NEWNET : 0);
    args.exit_signal = SIGCHLD;
    long pid = syscall(SYS_clone3, &args, sizeof(args));
    if (pid < 0) {
        Fail("clone3 into new namespaces");
    }
    return static_cast<pid_t>(pid);
}

void HandOverTrees(pid_t init, RunTrees *trees) {
    close(trees->channel[1]);
    std::string proc = "/proc/" + std::to_string(init) + "/";
    std::string map = "0 " + std::to_string(kRunIdBase) + " " + std::to_string(kRunIdCount) + "\n";
    WriteProcFile(proc + "uid_map", map);
    WriteProcFile(proc + "gid_map", map);
    int userns = open((proc + "ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    if (userns < 0) {
        Fail("open the run's user namespace");
    }
    // What the run's root writes there belongs to the host's root, as the caller expects.
    std::vector<std::pair<int, bool>> mapped = {{trees->run_dir, true}};
    for (const auto &[share, fd] : trees->shares) {
        mapped.emplace_back(fd, share.writable);
    }
    for (const auto &[fd, writable] : mapped) {
        mount_attr attr{};
        attr.attr_set = MOUNT_ATTR_IDMAP | (writable ? 0 : MOUNT_ATTR_RDONLY);
        attr.userns_fd = static_cast<unsigned>(userns);
        SetAttr(fd, "", AT_EMPTY_PATH, attr, "map a shared tree to the run's ids");
        close(fd);
    }
    close(userns);
    char go = 1;
    if (write(trees->channel[0], &go, 1) != 1) {
        Fail("hand over to the run");
    }
    close(trees->channel[0]);
}

void EnterRunUser(RunTrees *trees) {
    close(trees->channel[0]);
    char go = 0;
    ssize_t got;
    while ((got = read(trees->channel[1], &go, 1)) < 0 && errno == EINTR) {
    }
    close(trees->channel[1]);
    if (got != 1) {
        // The holder failed and says why; nothing to set up.
        _exit(1);
    }
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
        Fail("become the run's root");
    }
}

void BuildFileSystem(const Plan &plan, const RunTrees &trees) {
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);

    // Everything the bench binds from the host is opened before any private tree can hide it.
    std::vector<std::pair<std::string, int>> nodes;
    for (const char *node : kStandardNodes) {
        nodes.emplace_back(node, OpenPath(node));
    }
    for (const auto &[node, copy] : trees.dev_nodes) {
        nodes.emplace_back(node, OpenPath(copy));
    }

    // The host's mounts came read-only and locked from the holder: nothing outside the private
    // trees can be written from here on, not even after a remount.
    MakePrivateTrees(plan.trees);
    MakeDirs(kBenchDir);
    MoveTree(trees.run_dir, kBenchDir);
    for (const auto &[share, fd] : trees.shares) {
        MakeMountPoint(share.path, fs::is_directory(FdPath(fd)));
        MoveTree(fd, share.path);
    }

    MountProc();
    RegisterArmEmulator();
    if (plan.private_network) {
        // A new sysfs shows the network namespace's own interfaces.
        Mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    } else {
        // The host's sysfs cannot be mounted over itself: its bind, read-only like every host
        // mount here.
        Mount("/sys", "/sys", nullptr, MS_BIND | MS_REC, nullptr);
    }
    MountDev(nodes);
    for (const PlanBind &bind : plan.binds) {
        MakeMountPoint(bind.target, false);
        Mount(bind.source.c_str(), bind.target, nullptr, MS_BIND, nullptr);
    }
    CopyTree(InBench(kSeedDir), "/");

    close(trees.run_dir);
    for (const auto &share : trees.shares) {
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

namespace {

// One RTM_NEWLINK request, built attribute by attribute.
class LinkRequest {
  public:
    LinkRequest() {
        header()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        header()->nlmsg_type = RTM_NEWLINK;
        header()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
        info()->ifi_family = AF_UNSPEC;
    }

    rtattr *Add(unsigned short type, const void *data, size_t size) {
        auto *attr = reinterpret_cast<rtattr *>(buffer_ + NLMSG_ALIGN(header()->nlmsg_len));
        attr->rta_type = type;
        attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        if (size > 0) {
            memcpy(RTA_DATA(attr), data, size);
        }
        header()->nlmsg_len = NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(attr->rta_len);
        return attr;
    }
    rtattr *Add(unsigned short type, const std::string &text) {
        return Add(type, text.c_str(), text.size() + 1);
    }
    // The peer of a veth pair is described by an ifinfomsg of its own inside the attribute.
    void AddInfo() {
        size_t at = NLMSG_ALIGN(header()->nlmsg_len);
        memset(buffer_ + at, 0, sizeof(ifinfomsg));
        header()->nlmsg_len = static_cast<unsigned>(at + NLMSG_ALIGN(sizeof(ifinfomsg)));
    }
    void End(rtattr *nest) {
        nest->rta_len = static_cast<unsigned short>(buffer_ + header()->nlmsg_len -
                                                    reinterpret_cast<char *>(nest));
    }

    // 0 or the kernel's errno.
    int Send() {
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) {
            return errno;
        }
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        int error = 0;
        if (sendto(fd, buffer_, header()->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                   sizeof(kernel)) < 0) {
            error = errno;
        } else {
            char answer[4096];
            ssize_t got = recv(fd, answer, sizeof(answer), 0);
            const auto *reply = reinterpret_cast<const nlmsghdr *>(answer);
            if (got < 0) {
                error = errno;
            } else if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) ||
                       reply->nlmsg_type != NLMSG_ERROR) {
                error = EPROTO;
            } else {
                error = -static_cast<const nlmsgerr *>(NLMSG_DATA(reply))->error;
            }
        }
        close(fd);
        return error;
    }

  private:
    nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(buffer_); }
    ifinfomsg *info() { return static_cast<ifinfomsg *>(NLMSG_DATA(header())); }

    alignas(nlmsghdr) char buffer_[1024] = {};
};

int AddLink(const PlanInterface &interface, const unsigned char (&mac)[6], bool veth) {
    LinkRequest request;
    request.Add(IFLA_IFNAME, interface.name);
    request.Add(IFLA_ADDRESS, mac, sizeof(mac));
    rtattr *link_info = request.Add(IFLA_LINKINFO, nullptr, 0);
    request.Add(IFLA_INFO_KIND, std::string(veth ? "veth" : "dummy"));
    if (veth) {
        rtattr *data = request.Add(IFLA_INFO_DATA, nullptr, 0);
        rtattr *peer = request.Add(VETH_INFO_PEER, nullptr, 0);
        request.AddInfo();
        // Interface names are at most 15 characters; the peer's only has to be unique.
        request.Add(IFLA_IFNAME, interface.name.substr(0, IFNAMSIZ - 3) + "-p");
        request.End(peer);
        request.End(data);
    }
    request.End(link_info);
    return request.Send();
}

} // namespace

void AddInterface(const PlanInterface &interface) {
    unsigned char mac[6];
    if (interface.name.empty() || interface.name.size() >= IFNAMSIZ ||
        sscanf(interface.mac.c_str(), "%2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx", &mac[0], &mac[1],
               &mac[2], &mac[3], &mac[4], &mac[5]) != 6) {
        errno = EINVAL;
        Fail("interface " + interface.name + " " + interface.mac);
    }
    int error = AddLink(interface, mac, false);
    if (error == EOPNOTSUPP || error == ENODEV || error == ENOENT) {
        error = AddLink(interface, mac, true);
    }
    if (error != 0) {
        errno = error;
        Fail("add interface " + interface.name);
    }
}

} // namespace bench
