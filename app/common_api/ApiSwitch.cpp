/*
 * Sends device-switch masks to the MCU with sent_cmd, waiting for its answer each time, and keeps
 * enable_all_flag in step with the last all-enable or all-disable request, whatever that request
 * returned.
 */
#include "common_api/ApiSwitch.h"

#include "data_parse.h"
#include "uart_api.h"

std::atomic<int> enable_all_flag{0};

namespace {

constexpr int WAIT_FOR_ANSWER = 1;

int send_switch_mask(uint32_t mask) {
    return sent_cmd(CMD_SET_DEV_SWITCH_ID, sizeof(mask), &mask, WAIT_FOR_ANSWER);
}

} // namespace

int contrl_single_dev(uint32_t devices, int enable) {
    uint32_t mask = devices;
    if (enable != 0) {
        // The SWITCH_ACTION bit marks an enable; a mask without it disables the listed devices.
        mask |= SWITCH_ACTION;
    }
    return send_switch_mask(mask);
}

int enable_switch_all(void) {
    int ret = send_switch_mask(SWITCH_ALL_ENABLE);
    enable_all_flag.store(1);
    return ret;
}

int disable_switch_all(void) {
    int ret = send_switch_mask(SWITCH_ALL_DISABLE);
    enable_all_flag.store(0);
    return ret;
}
