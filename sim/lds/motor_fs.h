#pragma once
// The LDS motor driver's device node, served by a one-file FUSE file system mounted over it:
// open, release and every request are journalled, and the requests drive the motor state that
// the simulated sensor spins with.

#include "fuse_device.h"
#include "journal.h"

#include <atomic>

namespace sim_lds {

using sim_common::Journal;

struct MotorState {
    std::atomic<int> std_speed{30000}; // rpm x 100, as the driver was last told
    std::atomic<bool> running{false};
    std::atomic<bool> refuse{false};  // every request fails (a driver in trouble)
    std::atomic<bool> blocked{false}; // a blocked rotor: requests succeed, nothing turns

    // Turning speed now, in rpm.
    double Rpm() const {
        return running.load() && !blocked.load() ? std_speed.load() / 100.0 : 0.0;
    }
};

// Reads give nothing and there is no poll: the driver only sends requests.
class MotorDevice : public sim_common::FuseDevice {
  public:
    MotorDevice(MotorState *state, Journal *journal)
        : FuseDevice(false), state_(state), journal_(journal) {}
    ~MotorDevice() override;

    // Journals and executes one request, as the file system's ioctl does. 0 or -errno.
    int Request(unsigned int cmd, void *data) override;
    void Opened() override { journal_->Write("open"); }
    void Released() override { journal_->Write("release"); }

  private:
    MotorState *state_;
    Journal *journal_;
};

} // namespace sim_lds
