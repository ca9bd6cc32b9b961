/*
 * Turns each driver request into a journal line and a change of the shared MotorState. The command
 * code is matched against the table of write requests that carry one int, and its name and value
 * are journalled. Start, stop and the standard speed then set running or std_speed, which the
 * simulated sensor reads for its speed.
 */
#include "motor_fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/ioctl.h>

namespace sim_lds {

namespace {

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

} // namespace

int MotorDevice::Request(unsigned int cmd, void *data) {
    const char *name = nullptr;
    for (const RequestName &r : REQUESTS) {
        if (cmd == _IOW(REQUEST_TYPE, r.nr, int)) {
            name = r.name;
        }
    }
    // An unknown code or a null argument gives -ENOTTY. With refuse set, a known request is
    // journalled as refused and fails with -EIO before any state changes.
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

MotorDevice::~MotorDevice() {
    Unmount();
}

} // namespace sim_lds
