#include "common_api/ApiWifiLed.h"

#include "common_mcu.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::ReadFile;
using test_support::RunInChild;
using test_support::WriteFile;

constexpr const char *PLATFORM_DEVICES = "/sys/bus/platform/devices";
const std::string LED_DIR = std::string(PLATFORM_DEVICES) + "/kv_leds";
const std::string LED_NODE = LED_DIR + "/kvleds";

// The LED node is a plain file on a tmpfs laid over the platform devices in a private mount
// namespace; the node is emptied before each write so the bytes of that write alone show.
TEST(WifiLedContrl, WritesOnForEveryLitPatternAndOffOtherwise) {
    struct Case {
        int action;
        const char *written;
    };
    const std::vector<Case> cases = {
        {0, "led0 off"},
        {LED_TURNON, "led0 on"},
        {LED_TURNOFF, "led0 off"},
        {LED_BLINK, "led0 on"},
        {LED_FASTBLINK, "led0 on"},
        {LED_BREATH, "led0 on"},
        {LED_DEEPBREATH, "led0 on"},
        {LED_DEEPBREATH + 1, "led0 off"},
    };
    int status = RunInChild([&] {
        if (!test_support::EnterPrivateMountNamespace() ||
            mount("tmpfs", PLATFORM_DEVICES, "tmpfs", 0, "size=64k") != 0 ||
            mkdir(LED_DIR.c_str(), 0755) != 0) {
            perror("LED fixture");
            return 2;
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(c.action);
            WriteFile(LED_NODE, "");
            EXPECT_EQ(wifi_led_contrl(static_cast<LedAction_e>(c.action)), 0);
            EXPECT_EQ(ReadFile(LED_NODE), c.written);
        }
        unlink(LED_NODE.c_str());
        EXPECT_EQ(wifi_led_contrl(LED_TURNON), ERR_OPEN);
        fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "see the child's failures above";
}

} // namespace
