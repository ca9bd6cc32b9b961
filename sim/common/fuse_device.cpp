#define FUSE_USE_VERSION 35
#include "fuse_device.h"

#include <fuse.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim_common {

namespace {

FuseDevice *device() {
    return static_cast<FuseDevice *>(fuse_get_context()->private_data);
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

int fs_read(const char *, char *buf, size_t size, off_t, fuse_file_info *) {
    return device()->Read(buf, size);
}

int fs_write(const char *, const char *, size_t size, off_t, fuse_file_info *) {
    return static_cast<int>(size);
}

int fs_ioctl(const char *, unsigned int cmd, void *, fuse_file_info *, unsigned int, void *data) {
    return device()->Request(cmd, data);
}

int fs_poll(const char *, fuse_file_info *, fuse_pollhandle *ph, unsigned *reventsp) {
    *reventsp = device()->Poll(ph);
    return 0;
}

fuse_operations Operations(bool polls) {
    fuse_operations ops = {};
    ops.getattr = fs_getattr;
    ops.open = fs_open;
    ops.release = fs_release;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.ioctl = fs_ioctl;
    if (polls) {
        ops.poll = fs_poll;
    }
    return ops;
}

} // namespace

FuseDevice::~FuseDevice() = default;

int FuseDevice::Read(char *, size_t) {
    return 0;
}

unsigned FuseDevice::Poll(fuse_pollhandle *ph) {
    if (ph != nullptr) {
        fuse_pollhandle_destroy(ph);
    }
    return 0;
}

bool FuseDevice::Mount(const std::string &path, std::string *error) {
    // The node is a plain file of the private /dev that the file system's root covers.
    const int node = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (node < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    close(node);

    static const fuse_operations with_poll = Operations(true);
    static const fuse_operations without_poll = Operations(false);
    const fuse_operations *ops = polls_ ? &with_poll : &without_poll;

    char *argv[] = {program_invocation_short_name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, ops, sizeof(*ops), this);
    // fuse_new copies what it keeps of the arguments.
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) {
        *error = "fuse_new failed";
        return false;
    }
    if (fuse_mount(fuse_, path.c_str()) != 0) {
        *error = "cannot mount at " + path;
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

void FuseDevice::Unmount() {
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

} // namespace sim_common
