/*
 * Maps an LED action to one of two command strings and writes it to the LED driver's sysfs node,
 * opening and closing the node on every call; only a failure to open reaches the caller.
 */
#include "common_api/ApiWifiLed.h"

#include "common_api/ApiLog.h"
#include "common_mcu.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *WIFI_LED_NODE = "/sys/bus/platform/devices/kv_leds/kvleds";
constexpr const char *WIFI_LED_ON = "led0 on";
constexpr const char *WIFI_LED_OFF = "led0 off";

// Every pattern that lights the LED at some moment counts as on; any other value, known or not,
// turns it off.
bool is_lit(LedAction_e action) {
    switch (action) {
    case LED_TURNON:
    case LED_BLINK:
    case LED_FASTBLINK:
    case LED_BREATH:
    case LED_DEEPBREATH:
        return true;
    default:
        return false;
    }
}

} // namespace

int wifi_led_contrl(LedAction_e action) {
    int fd = open(WIFI_LED_NODE, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:open %s error\n", __FUNCTION__, __LINE__, WIFI_LED_NODE);
        return ERR_OPEN;
    }
    // The driver takes the command text alone, without a terminator or line end.
    const char *command = is_lit(action) ? WIFI_LED_ON : WIFI_LED_OFF;
    if (write(fd, command, strlen(command)) < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:write %s error\n", __FUNCTION__, __LINE__, WIFI_LED_NODE);
    }
    close(fd);
    // 0 also after a failed write, which is only logged.
    return 0;
}
