#pragma once
// The magnetometer's two device nodes, each a one-file FUSE file system mounted over a file
// of the (private) /dev: the control node that takes the driver's requests, and the input-event
// node that answers its name request and delivers scripted samples, with poll.

#include "fuse_device.h"
#include "journal.h"

#include <linux/input.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim_compass {

using sim_common::Journal;

// One sample of the field, queued delay after the previous one.
struct Sample {
    std::chrono::milliseconds delay{0};
    int x = 0, y = 0, z = 0;
};

// Both nodes answer poll: the driver waits on them.
class Node : public sim_common::FuseDevice {
  protected:
    Node() : FuseDevice(true) {}
};

// The input-event node: samples start once the sensor is set up (the control node's last
// set-up request) and stop at the end request. A read takes whole events from the queue and
// fails with EAGAIN when it is empty, as a non-blocking evdev read does.
class InputNode : public Node {
  public:
    InputNode(std::string name, std::vector<Sample> samples, std::optional<int> every_ms,
              Journal *journal);
    ~InputNode() override;

    void Opened() override { journal_->Write("input open"); }
    void Released() override { journal_->Write("input release"); }
    int Read(char *buf, size_t size) override;
    int Request(unsigned int cmd, void *data) override;
    unsigned Poll(fuse_pollhandle *ph) override;

    void StartStream();
    void StopStream();

  private:
    void Produce();
    void Queue(const Sample &s);

    std::string name_;
    std::vector<Sample> samples_;
    std::optional<int> every_ms_;
    Journal *journal_;

    std::mutex lock_;
    std::condition_variable wake_;
    bool streaming_ = false;
    bool started_ = false;
    bool quit_ = false;
    std::deque<input_event> queue_;
    fuse_pollhandle *waiter_ = nullptr;
    std::thread producer_;
};

// The control node: journals every request; refused requests fail with EIO.
class ControlNode : public Node {
  public:
    ControlNode(std::vector<unsigned> refuse, InputNode *input, Journal *journal)
        : refuse_(std::move(refuse)), input_(input), journal_(journal) {}

    void Opened() override { journal_->Write("st480 open"); }
    void Released() override { journal_->Write("st480 release"); }
    int Request(unsigned int cmd, void *data) override;

  private:
    std::vector<unsigned> refuse_;
    InputNode *input_;
    Journal *journal_;
};

// The driver's requests: write requests of type 0xA1 carrying a short.
constexpr unsigned REQUEST_SETUP_LAST = 0x4002a119;
constexpr unsigned REQUEST_END = 0x4002a11a;

} // namespace sim_compass
