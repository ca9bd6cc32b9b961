#define FUSE_USE_VERSION 35
#include "motor_fs.h"

#include <fuse.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim_lds {

namespace {

const auto s_start = std::chrono::steady_clock::now();

// The driver's requests: write requests of type 0xF8 carrying one int.
constexpr unsigned REQUEST_TYPE = 0xF8;

struct RequestName {
    unsigned nr;
    const char *name;
};

constexpr RequestName REQUESTS[] = {
    {0x10, "SET_STD_SPEED"}, {0x12, "SPEED_FEEDBACK"}, {0x13, "START"},  {0x14, "STOP"},
    {0x15, "SET_KP"},        {0x16, "SET_KI"},         {0x17, "SET_KD"},
};

MotorDevice *device() {
    return static_cast<MotorDevice *>(fuse_get_context()->private_data);
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    std::memset(st, 0, sizeof(*st));
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    return 0;
}

int fs_open(const char *, fuse_file_info *fi) {
    fi->direct_io = 1;
    fi->nonseekable = 1;
    device()->Opened();
    return 0;
}

// The last close of the node: the device is let go.
int fs_release(const char *, fuse_file_info *) {
    device()->Released();
    return 0;
}

int fs_read(const char *, char *, size_t, off_t, fuse_file_info *) {
    return 0;
}

int fs_write(const char *, const char *, size_t size, off_t, fuse_file_info *) {
    return static_cast<int>(size);
}

int fs_ioctl(const char *, unsigned int cmd, void *, fuse_file_info *, unsigned int, void *data) {
    return device()->Request(cmd, data);
}

} // namespace

bool Journal::Open(const std::string &path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

void Journal::Write(const std::string &event) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - s_start)
                             .count();
    const std::string line = std::to_string(ms) + " " + event + "\n";
    std::lock_guard<std::mutex> hold(lock_);
    if (fd_ >= 0 && write(fd_, line.data(), line.size()) < 0) {
        std::perror("sim_lds: journal");
    }
}

Journal::~Journal() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int MotorDevice::Request(unsigned int cmd, const void *data) {
    const char *name = nullptr;
    for (const RequestName &r : REQUESTS) {
        if (cmd == _IOW(REQUEST_TYPE, r.nr, int)) {
            name = r.name;
        }
    }
    if (name == nullptr || data == nullptr) {
        char text[48];
        std::snprintf(text, sizeof(text), "ioctl 0x%08x unknown", cmd);
        journal_->Write(text);
        return -ENOTTY;
    }
    int value = 0;
    std::memcpy(&value, data, sizeof(value));
    std::string event = std::string("ioctl ") + name + " " + std::to_string(value);
    if (state_->refuse.load()) {
        journal_->Write(event + " refused");
        return -EIO;
    }
    journal_->Write(event);
    switch (_IOC_NR(cmd)) {
    case 0x10:
        state_->std_speed.store(value);
        break;
    case 0x13:
        state_->running.store(true);
        break;
    case 0x14:
        state_->running.store(false);
        break;
    default:
        break; // gains and speed feedback tune a loop that the simulation does not model
    }
    return 0;
}

bool MotorDevice::Mount(const std::string &path, std::string *error) {
    // The node is a plain file of the private /dev that the file system's root covers.
    const int node = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (node < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    close(node);

    static fuse_operations ops = {};
    ops.getattr = fs_getattr;
    ops.open = fs_open;
    ops.release = fs_release;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.ioctl = fs_ioctl;

    char program[] = "sim_lds";
    char *argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &ops, sizeof(ops), this);
    if (fuse_ == nullptr) {
        *error = "fuse_new failed";
        return false;
    }
    if (fuse_mount(fuse_, path.c_str()) != 0) {
        *error = "cannot mount the motor device at " + path;
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return false;
    }
    path_ = path;
    loop_ = std::thread([this] {
        fuse_loop(fuse_);
        loop_done_.store(true);
    });
    return true;
}

void MotorDevice::Unmount() {
    if (fuse_ == nullptr) {
        return;
    }
    // The kernel sends a release after the closing process has gone on, and holds the mount
    // until it is answered. Taking the mount away therefore lets the server answer what is
    // still queued, and only then ends its read; the library may close its descriptor after.
    umount2(path_.c_str(), MNT_DETACH);
    for (int i = 0; i < 100 && !loop_done_.load(); ++i) {
        usleep(10000);
    }
    if (loop_done_.load()) {
        loop_.join();
        fuse_unmount(fuse_);
        fuse_destroy(fuse_);
    } else {
        // Still held open: the process's end closes the device under the server.
        loop_.detach();
    }
    fuse_ = nullptr;
}

MotorDevice::~MotorDevice() {
    Unmount();
}

} // namespace sim_lds
