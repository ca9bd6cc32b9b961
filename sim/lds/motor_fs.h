#pragma once
// The LDS motor driver's device node, served by a one-file FUSE file system mounted over it:
// open, release and every request are journalled, and the requests drive the motor state that
// the simulated sensor spins with.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct fuse;

namespace sim_lds {

// Lines "<ms> <event>", ms counted from the start of the simulator.
class Journal {
  public:
    bool Open(const std::string &path);
    void Write(const std::string &event);
    ~Journal();

  private:
    std::mutex lock_;
    int fd_ = -1;
};

struct MotorState {
    std::atomic<int> std_speed{30000}; // rpm x 100, as the driver was last told
    std::atomic<bool> running{false};
    std::atomic<bool> refuse{false}; // every request fails (a driver in trouble)

    // Turning speed now, in rpm.
    double Rpm() const { return running.load() ? std_speed.load() / 100.0 : 0.0; }
};

class MotorDevice {
  public:
    MotorDevice(MotorState *state, Journal *journal) : state_(state), journal_(journal) {}
    ~MotorDevice();
    MotorDevice(const MotorDevice &) = delete;
    MotorDevice &operator=(const MotorDevice &) = delete;

    // Creates the node at path (a file) and serves it; false with the reason on failure.
    bool Mount(const std::string &path, std::string *error);
    // Takes the node away; the server ends once the kernel lets go of it.
    void Unmount();

    // Journals and executes one request, as the file system's ioctl does. 0 or -errno.
    int Request(unsigned int cmd, const void *data);
    void Opened() { journal_->Write("open"); }
    void Released() { journal_->Write("release"); }

  private:
    MotorState *state_;
    Journal *journal_;
    fuse *fuse_ = nullptr;
    std::string path_;
    std::thread loop_;
    std::atomic<bool> loop_done_{false};
};

} // namespace sim_lds
