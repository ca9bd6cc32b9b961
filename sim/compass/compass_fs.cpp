// Serves the compass's two nodes. InputNode's producer thread sleeps until StartStream, then
// queues the scripted samples at times that add up from the start of the stream. If every_ms_ is
// set, it then repeats the last sample at that period. Each sample becomes X, Y and Z absolute
// events plus a sync; it is journaled, and a pending poller is notified. Read and Poll run on the
// FUSE server thread and share lock_ with the producer. ControlNode journals each request, fails
// refused ones with EIO, and turns the set-up-last and end requests into StartStream and
// StopStream on the input node.
#define FUSE_USE_VERSION 35
#include "compass_fs.h"

#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>

namespace sim_compass {

namespace {

// Absolute-axis codes the driver reports the field on.
constexpr uint16_t CODE_X = 0x10;
constexpr uint16_t CODE_Y = 0x11;
constexpr uint16_t CODE_Z = 0x0A;
// Like evdev's buffer: a reader that falls behind loses the oldest events.
constexpr size_t QUEUE_MAX = 256;

// For example 26 gives "0x0000001a".
std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

} // namespace

InputNode::InputNode(std::string name, std::vector<Sample> samples, std::optional<int> every_ms,
                     Journal *journal)
    : name_(std::move(name)), samples_(std::move(samples)), every_ms_(every_ms), journal_(journal) {
    // The thread exists from construction but waits on wake_ until streaming starts or the node is
    // destroyed.
    producer_ = std::thread([this] { Produce(); });
}

InputNode::~InputNode() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
        // The pending handle is destroyed under the lock, so none outlives the node.
        if (waiter_ != nullptr) {
            fuse_pollhandle_destroy(waiter_);
            waiter_ = nullptr;
        }
    }
    wake_.notify_all();
    producer_.join();
}

void InputNode::StartStream() {
    std::lock_guard<std::mutex> hold(lock_);
    // The script runs once per simulator: a second set-up does not replay it.
    if (!started_) {
        started_ = true;
        streaming_ = true;
        wake_.notify_all();
    }
}

void InputNode::StopStream() {
    std::lock_guard<std::mutex> hold(lock_);
    streaming_ = false;
    wake_.notify_all();
}

void InputNode::Produce() {
    std::unique_lock<std::mutex> hold(lock_);
    // Produce runs once: when the stream stops, the thread function returns.
    wake_.wait(hold, [this] { return quit_ || streaming_; });
    size_t next = 0;
    // due advances by each delay from this point, so delays 100 and 50 queue samples about 100 and
    // 150 ms after the start, whatever time Queue takes.
    auto due = std::chrono::steady_clock::now();
    while (!quit_ && streaming_) {
        std::chrono::milliseconds delay;
        Sample sample;
        if (next < samples_.size()) {
            sample = samples_[next];
            delay = sample.delay;
            ++next;
        } else if (every_ms_ && !samples_.empty()) {
            sample = samples_.back();
            delay = std::chrono::milliseconds(*every_ms_);
        } else {
            // With no every_ms_, or no samples, the stream ends after the script.
            break;
        }
        due += delay;
        // wait_until releases the lock, so Read and Poll go on meanwhile. True means quit or stop
        // came before the due time, and that sample is dropped.
        if (wake_.wait_until(hold, due, [this] { return quit_ || !streaming_; })) {
            break;
        }
        Queue(sample);
    }
}

// Called with lock_ held.
void InputNode::Queue(const Sample &s) {
    // All four events share one timestamp, with the sync last, so they form one report.
    timeval now{};
    gettimeofday(&now, nullptr);
    const struct {
        uint16_t type, code;
        int value;
    } parts[] = {
        {EV_ABS, CODE_X, s.x}, {EV_ABS, CODE_Y, s.y}, {EV_ABS, CODE_Z, s.z}, {EV_SYN, 0, 0}};
    for (const auto &p : parts) {
        input_event ev{};
        ev.time = now;
        ev.type = p.type;
        ev.code = p.code;
        ev.value = p.value;
        queue_.push_back(ev);
    }
    // Each sample adds four events. Past 256, the oldest are dropped, which can leave a partial
    // report at the front.
    while (queue_.size() > QUEUE_MAX) {
        queue_.pop_front();
    }
    journal_->Write("sample " + std::to_string(s.x) + "," + std::to_string(s.y) + "," +
                    std::to_string(s.z));
    // A handle is notified once and then destroyed; the next poll registers a new one.
    if (waiter_ != nullptr) {
        fuse_notify_poll(waiter_);
        fuse_pollhandle_destroy(waiter_);
        waiter_ = nullptr;
    }
}

int InputNode::Read(char *buf, size_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    if (queue_.empty()) {
        return -EAGAIN;
    }
    // Whole events only, as evdev hands them out.
    size_t count = 0;
    // Only whole events are copied: a buffer with room for 2.5 events receives 2.
    while (!queue_.empty() && (count + 1) * sizeof(input_event) <= size) {
        std::memcpy(buf + count * sizeof(input_event), &queue_.front(), sizeof(input_event));
        queue_.pop_front();
        ++count;
    }
    // A buffer smaller than one event gives -EINVAL.
    return count == 0 ? -EINVAL : static_cast<int>(count * sizeof(input_event));
}

int InputNode::Request(unsigned int cmd, void *data) {
    // The length is in the size field, so type, number and direction are compared to match a name
    // request of any size.
    if (_IOC_TYPE(cmd) == 'E' && _IOC_NR(cmd) == _IOC_NR(EVIOCGNAME(0)) &&
        _IOC_DIR(cmd) == _IOC_READ && data != nullptr) {
        const size_t room = _IOC_SIZE(cmd);
        if (room == 0) {
            return 0;
        }
        // The copy keeps at most room bytes and forces the last one to NUL: "compass" with room 4
        // gives "com".
        const size_t len = std::min(name_.size() + 1, room);
        std::memcpy(data, name_.c_str(), len);
        static_cast<char *>(data)[len - 1] = '\0';
        return static_cast<int>(len);
    }
    journal_->Write("input ioctl " + Hex(cmd) + " unknown");
    return -ENOTTY;
}

unsigned InputNode::Poll(fuse_pollhandle *ph) {
    std::lock_guard<std::mutex> hold(lock_);
    if (ph != nullptr) {
        // Only the latest poller is kept; an older handle is destroyed.
        if (waiter_ != nullptr) {
            fuse_pollhandle_destroy(waiter_);
        }
        waiter_ = ph;
    }
    return queue_.empty() ? 0 : POLLIN | POLLRDNORM;
}

int ControlNode::Request(unsigned int cmd, void *data) {
    if (_IOC_TYPE(cmd) != 0xA1 || _IOC_DIR(cmd) != _IOC_WRITE || _IOC_SIZE(cmd) != sizeof(short) ||
        data == nullptr) {
        journal_->Write("st480 ioctl " + Hex(cmd) + " unknown");
        return -ENOTTY;
    }
    short value = 0;
    std::memcpy(&value, data, sizeof(value));
    const std::string event = "st480 ioctl " + Hex(cmd) + " " + std::to_string(value);
    // The journal line carries the value, and a refused request leaves the stream alone.
    for (unsigned refused : refuse_) {
        if (refused == cmd) {
            journal_->Write(event + " refused");
            return -EIO;
        }
    }
    journal_->Write(event);
    // input_ is null without an input node; requests are then only journaled.
    if (input_ != nullptr && cmd == REQUEST_SETUP_LAST) {
        input_->StartStream();
    } else if (input_ != nullptr && cmd == REQUEST_END) {
        input_->StopStream();
    }
    return 0;
}

} // namespace sim_compass
