#pragma once
// A device node served by a one-file FUSE file system mounted over a plain file of the
// (private) /dev: the subclass says what open, release, read, the requests and poll do.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

struct fuse;
struct fuse_pollhandle;

namespace sim_common {

class FuseDevice {
  public:
    FuseDevice(const FuseDevice &) = delete;
    FuseDevice &operator=(const FuseDevice &) = delete;
    // Unmount before the subclass goes: the server thread calls into it.
    virtual ~FuseDevice();

    virtual void Opened() {}
    virtual void Released() {}
    // 0 or a count on success, -errno on failure, as the file system's operations return.
    virtual int Read(char *buf, size_t size);
    virtual int Request(unsigned int cmd, void *data) = 0;
    // Readiness now; ph (may be null) is the subclass's to notify once it changes, or destroy.
    virtual unsigned Poll(fuse_pollhandle *ph);

    // Creates the node at path (a file) and serves it; false with the reason on failure.
    bool Mount(const std::string &path, std::string *error);
    // Takes the node away; the server ends once the kernel lets go of it.
    void Unmount();

  protected:
    // A node without poll is always ready, as the kernel treats a file system that lacks it.
    explicit FuseDevice(bool polls) : polls_(polls) {}

  private:
    const bool polls_;
    fuse *fuse_ = nullptr;
    std::string path_;
    std::thread loop_;
    std::atomic<bool> loop_done_{false};
};

} // namespace sim_common
