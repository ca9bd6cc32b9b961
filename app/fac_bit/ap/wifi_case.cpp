/*
 * Runs the Wi-Fi checks behind the factory "AT+WIFI_" commands and the AP BIT Wi-Fi worker.
 * ensure_wifi_normal is the shared first step: it looks for wlan0 among the up interfaces, loads
 * the driver if it is absent, and retries bringing the interface up. Scans go through ScanPipe,
 * which reads the scan command's signal lines without blocking and hands them to a predicate built
 * on wifi_parse_signal and wifi_signal_passes. The factory test reports the first passing signal
 * over up to three scans. The BIT worker scans once ahead of time, then scans once per START and
 * stores OK or ERROR in the shared case's atomic result.
 */
#include "fac_bit/ap/wifi_case.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiModule.h"
#include "common_api/ApiProcess.h"
#include "common_api/ApiPthread.h"
#include "common_api/ApiWifiLed.h"
#include "common_mcu.h"
#include "data_parse.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "fac_bit/common/fac_bit_common.h"
#include "uart_api.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// ifconfig without -a lists only interfaces that are up, so a count above zero means wlan0 is up.
constexpr const char *WIFI_UP_COUNT_CMD = "ifconfig | grep -cw ^wlan0";
constexpr const char *WIFI_UDEV_NET_RULES = "/etc/udev/rules.d/70-persistent-net.rules";
constexpr const char *WIFI_UP_CMD = "ifconfig wlan0 up >/dev/null 2>&1";
constexpr const char *WIFI_START_CLEAN_CMD = "/opt/korvanel/wlan/wifi_start.sh -c > /dev/null 2>&1";
constexpr const char *WIFI_START_CMD = "/opt/korvanel/wlan/wifi_start.sh > /dev/null 2>&1";
// Only lines holding the word "signal:" reach the reader, so each line handed to a predicate is
// one access point's signal entry.
constexpr const char *WIFI_SCAN_CMD = "iw wlan0 scan | grep -w signal:";
constexpr const char *WIFI_SIGNAL_TAG = "signal: ";
constexpr const char *WIFI_MAC_KEY = "mac=";

// The interface may still be settling after the driver loaded.
constexpr int WIFI_UP_TRIES = 10;
// A pause follows every failed try, the last one included, so ten failures cost about 5 s of
// sleeping.
constexpr int WIFI_UP_RETRY_MS = 500;
// The stack needs a moment before the interface reports its address.
constexpr int WIFI_START_SETTLE_MS = 1000;

// Each scan gets up to ten waits of 500 ms, so a silent scan is dropped after about 5 s, and the
// factory test after about 15 s.
constexpr int WIFI_FAC_SCAN_RUNS = 3;
constexpr int WIFI_SCAN_WAITS = 10;
constexpr int WIFI_SCAN_WAIT_MS = 500;
// Lets the rest of a burst of scan output arrive before it is read.
constexpr int WIFI_SCAN_SETTLE_MS = 10;
// The pre-test waits only once per run, up to 5 s, over at most five runs.
constexpr int WIFI_PRETEST_RUNS = 5;
constexpr int WIFI_PRETEST_WAIT_MS = 5000;
// A line longer than this goes out in pieces of this length, and a partial line shorter than this
// waits for its newline.
constexpr size_t WIFI_SCAN_LINE_MAX = 127;

// first_time_result while no pre-test answer is kept.
constexpr int WIFI_NO_ANSWER = 3;

// Only the first 256 bytes are read, so a "mac=" key that lies further into the file is reported
// as missing.
constexpr size_t WIFI_CONF_READ_MAX = 256;

void sleep_ms(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// The scan command's output, read without blocking so that a waiting worker still sees STOP.
// Closed (and the command reaped) when it goes out of scope, also when the thread is cancelled.
class ScanPipe {
  public:
    ScanPipe() = default;
    ScanPipe(const ScanPipe &) = delete;
    ScanPipe &operator=(const ScanPipe &) = delete;
    ~ScanPipe() { Close(); }

    // The descriptor is made non-blocking and read with read() rather than through the FILE
    // stream, so ReadLines takes only what is already there and stdio buffering never holds it
    // back.
    bool Open(const char *cmd) {
        output_ = open_shell_output(cmd);
        if (output_.stream == nullptr) {
            return false;
        }
        fd_ = fileno(output_.stream);
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // True when output (or its end) is there within timeout_ms.
    bool Wait(int timeout_ms) {
        if (ended_) {
            return true;
        }
        // Once the output has ended this returns at once. A hung-up pipe makes poll report
        // POLLHUP, so the end also counts as output. Each EINTR retry restarts the full timeout.
        pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
        int ret;
        do {
            ret = poll(&pfd, 1, timeout_ms);
        } while (ret < 0 && errno == EINTR);
        return ret > 0;
    }

    bool ended() const { return ended_; }

    // Hands each line there is now (at most WIFI_SCAN_LINE_MAX characters, longer lines in
    // pieces) to take until take returns true; true when it did.
    template <typename F> bool ReadLines(F take) {
        char buffer[512];
        // First drains the descriptor into pending_ until a read would block, reaches end of file,
        // or fails.
        while (!ended_) {
            ssize_t got = read(fd_, buffer, sizeof(buffer));
            if (got > 0) {
                pending_.append(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                ended_ = true;
            } else if (errno != EINTR) {
                // Nothing more for now (EAGAIN); any other error ends the output.
                ended_ = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
        }
        while (!pending_.empty()) {
            size_t end = pending_.find('\n');
            // A partial last line is kept for the next call, unless the output has ended or the
            // line has already reached the maximum length.
            if (end == std::string::npos && !ended_ && pending_.size() < WIFI_SCAN_LINE_MAX) {
                break;
            }
            // For example, pending "a\nbc" hands out "a\n" first. A 200-character line plus its
            // newline goes out as 127 characters, then 74.
            size_t take_len = end == std::string::npos ? pending_.size() : end + 1;
            take_len = std::min(take_len, WIFI_SCAN_LINE_MAX);
            std::string line = pending_.substr(0, take_len);
            pending_.erase(0, take_len);
            // Any lines after the accepted one stay in pending_ and are dropped along with the
            // object.
            if (take(line.c_str())) {
                return true;
            }
        }
        return false;
    }

    void Close() { close_shell_output(&output_); }

  private:
    ShellOutput_st output_ = {.stream = nullptr, .pid = -1};
    int fd_ = -1;
    bool ended_ = false;
    std::string pending_;
};

// Logs every signal of a scan line; true when it passes.
bool scan_line_passes(const char *line, float *signal, bool *seen) {
    float value = 0.0f;
    if (!wifi_parse_signal(line, &value)) {
        return false;
    }
    APP_LOG(LOG_LVL_INFO, "src=%s,signal %f\n", line, static_cast<double>(value));
    *seen = true;
    *signal = value;
    // seen is set before the window check, so a caller can tell "no signal line at all" apart from
    // "only signals outside the window".
    return wifi_signal_passes(value);
}

} // namespace

// For example, "\tsignal: -52.00 dBm" gives -52, because strtof stops at the space. A line with
// "signal: " but no number leaves end at at, so it returns false.
bool wifi_parse_signal(const char *line, float *signal) {
    const char *at = strstr(line, WIFI_SIGNAL_TAG);
    if (at == nullptr) {
        return false;
    }
    at += strlen(WIFI_SIGNAL_TAG);
    char *end = nullptr;
    float value = strtof(at, &end);
    if (end == at) {
        return false;
    }
    *signal = value;
    return true;
}

// Both bounds are exclusive: -60 fails, -59.9 passes and 0 fails.
bool wifi_signal_passes(float signal) {
    return signal > WIFI_SIGNAL_MIN_DBM && signal < WIFI_SIGNAL_MAX_DBM;
}

int ensure_wifi_normal(void) {
    ShellOutput_st count = open_shell_output(WIFI_UP_COUNT_CMD);
    // If the count command cannot be started, this falls through to the driver check instead of
    // failing.
    if (count.stream != nullptr) {
        char line[64] = {0};
        bool got = fgets(line, sizeof(line), count.stream) != nullptr;
        close_shell_output(&count);
        // Only the first character is compared: "1\n" counts as up, while "0\n" or an empty read
        // goes on to the driver check.
        if (got && line[0] > '0') {
            APP_LOG(LOG_LVL_INFO, "%s:%d:wlan0 is up\n", __func__, __LINE__);
            return 0;
        }
    }

    APP_LOG(LOG_LVL_INFO, "%s:%d:check if wifi has insmod\n", __func__, __LINE__);
    // A negative result is treated as an error, zero as not loaded and anything else as already
    // loaded.
    int loaded = is_module_exist(WIFI_MODULE_NAME);
    if (loaded < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:check is_module_exist fail\n", __func__, __LINE__);
        return -1;
    }
    if (loaded == 0) {
        // A stale rule would give the freshly loaded interface another name than wlan0.
        unlink(WIFI_UDEV_NET_RULES);
        int ret = insmod_module(WIFI_MODULE_NAME);
        if (ret != 0) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:insmod %s error=%d\n", __func__, __LINE__, WIFI_MODULE_NAME,
                    ret);
            return -1;
        }
    } else {
        APP_LOG(LOG_LVL_INFO, "%s:%d:already insmod\n", __func__, __LINE__);
    }

    APP_LOG(LOG_LVL_NOTICE, "%s:%d:bring up wlan0\n", __func__, __LINE__);
    int status = -1;
    for (int attempt = 0; attempt < WIFI_UP_TRIES; ++attempt) {
        status = run_shell(WIFI_UP_CMD);
        if (status == 0) {
            break;
        }
        APP_LOG(LOG_LVL_ERR, "run cmd '%s' fail,maybe system not ready,ret=%d,retry %d\n",
                WIFI_UP_CMD, status, attempt);
        sleep_ms(WIFI_UP_RETRY_MS);
    }
    return status;
}

int try_reload_wifi_driver(void) {
    // The unload result is ignored, because ensure_wifi_normal loads the driver whenever it finds
    // it missing.
    rmmod_module(WIFI_MODULE_NAME);
    return ensure_wifi_normal() == 0 ? 0 : ERR_INIT;
}

int GetSysMacBySocket(char *pMac) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 1) {
        APP_LOG(LOG_LVL_ERR, "socket error\n");
        if (fd == 0) {
            close(fd);
        }
        return -1;
    }
    // Zero-initialising the request and copying at most IFNAMSIZ-1 bytes keeps ifr_name
    // terminated.
    ifreq request{};
    strncpy(request.ifr_name, WIFI_IF_NAME, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &request) < 0) {
        APP_LOG(LOG_LVL_ERR, "ioctl SIOCGIFHWADDR error\n");
        close(fd);
        return -1;
    }
    close(fd);
    // sa_data is char and may be signed; reading it as unsigned char keeps a byte such as 0xa4
    // from printing as ffffffa4.
    const auto *mac = reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data);
    snprintf(pMac, WIFI_MAC_TEXT_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5]);
    return 0;
}

int Do_WifiOn(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s:%s\n", __func__, commandp);
    APP_LOG(LOG_LVL_NOTICE, "call %s\n", WIFI_START_CLEAN_CMD);
    // The clean-up call's status tells nothing: there may be nothing to clean.
    (void)run_shell(WIFI_START_CLEAN_CMD);
    APP_LOG(LOG_LVL_NOTICE, "call %s\n", WIFI_START_CMD);
    if (run_shell(WIFI_START_CMD) != 0) {
        FAC_BIT_RESULT("fail,Init;\n");
        return -1;
    }
    sleep_ms(WIFI_START_SETTLE_MS);
    char mac[WIFI_MAC_TEXT_SIZE] = {0};
    // The address is read from the live interface after the start script, which also confirms that
    // wlan0 came up.
    if (GetSysMacBySocket(mac) != 0) {
        FAC_BIT_RESULT("fail,mac;\n");
        return -1;
    }
    FAC_BIT_RESULT("ok,%s;\n", mac);
    return 0;
}

int Do_WifiMac(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s:%s\n", __func__, commandp);
    int fd = open(WIFI_DEVICE_CONF, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        FAC_BIT_RESULT("fail,open;\n");
        return -1;
    }
    // The buffer is one byte larger than the read and zeroed, so text is always terminated for
    // strstr.
    char text[WIFI_CONF_READ_MAX + 1] = {0};
    ssize_t got = read(fd, text, WIFI_CONF_READ_MAX);
    close(fd);
    if (got <= 0) {
        FAC_BIT_RESULT("fail,read;\n");
        return -1;
    }
    char value[WIFI_MAC_VALUE_MAX + 1] = {0};
    switch (wifi_conf_mac(text, value)) {
    case WIFI_CONF_NO_MAC:
        FAC_BIT_RESULT("fail,no_mac;\n");
        return -1;
    case WIFI_CONF_MAC_UNREADABLE:
        FAC_BIT_RESULT("fail,mac_read;\n");
        return -1;
    case WIFI_CONF_MAC_OK:
        break;
    }
    FAC_BIT_RESULT("ok,%s;\n", value);
    return 0;
}

WifiConfMac_e wifi_conf_mac(const char *text, char (&value)[WIFI_MAC_VALUE_MAX + 1]) {
    // This ties the %63 width in the sscanf below to the array: 63 characters plus the terminator
    // fill the 64-byte value.
    static_assert(WIFI_MAC_VALUE_MAX == 63, "the scan width below");
    const char *at = strstr(text, WIFI_MAC_KEY);
    if (at == nullptr) {
        return WIFI_CONF_NO_MAC;
    }
    // Takes everything after "mac=" up to the line end, at most 63 characters. "mac=\n" matches
    // nothing, so sscanf returns 0 and the result is UNREADABLE.
    return sscanf(at, "mac=%63[^\n]", value) == 1 ? WIFI_CONF_MAC_OK : WIFI_CONF_MAC_UNREADABLE;
}

int fac_test_wifi_func(void) {
    if (ensure_wifi_normal() != 0) {
        FAC_BIT_RESULT("fail,init;\n");
        return ERR_INIT;
    }
    // seen lasts across all runs, so the final line can tell weak signals (signal_low) apart from
    // no signal line at all (no_signal).
    bool seen = false;
    for (int run = 0; run < WIFI_FAC_SCAN_RUNS; ++run) {
        APP_LOG(LOG_LVL_NOTICE, "run cmd %s\n", WIFI_SCAN_CMD);
        // Declared inside the loop, so each run's pipe is closed and its command reaped before the
        // next run starts.
        ScanPipe scan;
        if (!scan.Open(WIFI_SCAN_CMD)) {
            APP_LOG(LOG_LVL_ERR, "run %s fail\n", WIFI_SCAN_CMD);
            continue;
        }
        // The loop stops early once the output has ended. A timeout only uses up one of the ten
        // waits.
        for (int i = 0; i < WIFI_SCAN_WAITS && !scan.ended(); ++i) {
            if (!scan.Wait(WIFI_SCAN_WAIT_MS)) {
                APP_LOG(LOG_LVL_WARN, "%s:%d,timeout i=%d\n", __func__, __LINE__, i);
                continue;
            }
            sleep_ms(WIFI_SCAN_SETTLE_MS);
            float signal = 0.0f;
            if (scan.ReadLines(
                    [&](const char *line) { return scan_line_passes(line, &signal, &seen); })) {
                scan.Close();
                // Reports the first passing signal, for example "ok,-45.000000dBM".
                FAC_BIT_RESULT("ok,%fdBM\n", static_cast<double>(signal));
                return 0;
            }
        }
        APP_LOG(LOG_LVL_INFO, "close cmd %s\n", WIFI_SCAN_CMD);
    }
    FAC_BIT_RESULT(seen ? "fail,signal_low;\n" : "fail,no_signal;\n");
    return ERR_UNKNOWN;
}

namespace {

bool line_passes(const char *line) {
    float signal = 0.0f;
    return wifi_parse_signal(line, &signal) && wifi_signal_passes(signal);
}

// The scans run out of line: the worker is cancelled in its idle sleep, and a frame holding the
// pipe and buffers would be left behind half torn down (AddressSanitizer then reports the
// thread's exit).
__attribute__((noinline)) int wifi_pre_test() {
    int first_time_result = WIFI_NO_ANSWER;
    // The loop ends at the first passing run. Otherwise WIFI_NO_ANSWER is returned after five
    // runs.
    for (int run = 0; run < WIFI_PRETEST_RUNS && first_time_result != 0; ++run) {
        APP_LOG(LOG_LVL_NOTICE, "pre test wifi run cmd %s\n", WIFI_SCAN_CMD);
        ScanPipe scan;
        if (!scan.Open(WIFI_SCAN_CMD)) {
            APP_LOG(LOG_LVL_ERR, "run %s fail\n", WIFI_SCAN_CMD);
            continue;
        }
        // Only one wait and one read per run, so passing lines that arrive after the first burst
        // of a run are not looked at.
        if (scan.Wait(WIFI_PRETEST_WAIT_MS) && scan.ReadLines(line_passes)) {
            first_time_result = 0;
            APP_LOG(LOG_LVL_INFO, "Pre test Wifi, result:ok\n");
        }
    }
    return first_time_result;
}

// One scan while started: OK or ERROR from what it reports, unread once the case is OK.
__attribute__((noinline)) void bit_scan_once(ApBitCase_st &item) {
    APP_LOG(LOG_LVL_NOTICE, "run cmd %s\n", WIFI_SCAN_CMD);
    ScanPipe scan;
    if (!scan.Open(WIFI_SCAN_CMD)) {
        APP_LOG(LOG_LVL_ERR, "run %s fail\n", WIFI_SCAN_CMD);
        // Without a pause a host that cannot start commands would be spun on.
        sleep_ms(AP_BIT_POLL_MS);
        return;
    }
    for (int i = 0; i < WIFI_SCAN_WAITS && item.result.load() != AP_BIT_STATUS_OK; ++i) {
        bool output = scan.Wait(WIFI_SCAN_WAIT_MS);
        // STOP is checked after every wait, so a stop request is noticed within 500 ms even while
        // the scan is silent.
        if (item.cmd.load() == AP_BIT_CMD_STOP) {
            break;
        }
        if (!output) {
            APP_LOG(LOG_LVL_NOTICE, "%s:%d,timeout i=%d\n", __func__, __LINE__, i);
            continue;
        }
        bool passed = scan.ReadLines(line_passes);
        // Each batch overwrites the result. A batch without a passing line sets ERROR, but a later
        // batch from the same scan can still turn it to OK.
        item.result.store(passed ? AP_BIT_STATUS_OK : AP_BIT_STATUS_ERROR);
        if (scan.ended()) {
            break;
        }
    }
    APP_LOG(LOG_LVL_NOTICE, "close cmd %s\n", WIFI_SCAN_CMD);
}

} // namespace

void bit_test_wifi_func(void) {
    ApBitCase_st &item = ap_bit_case_wifi;
    item.result.store(AP_BIT_STATUS_INIT);
    int r = ensure_wifi_normal();
    if (r != 0) {
        APP_LOG(LOG_LVL_ERR, "%s:ensure_wifi_normal error:%d,%s\n", __func__, r, strerror(r));
        item.result.store(AP_BIT_STATUS_INIT_ERROR);
        return;
    }

    // A scan takes seconds; one done ahead lets the first START answer at once.
    item.result.store(AP_BIT_STATUS_READY);
    // first_time_result is 0 only if the pre-test scan passed.
    int first_time_result = wifi_pre_test();

    while (ap_bit_case_wait_start(item)) {
        // The stored pre-test pass answers only the first START. It is then reset, so every later
        // START scans afresh.
        if (first_time_result == 0) {
            APP_LOG(LOG_LVL_NOTICE, "Wifi return first_time_result\n");
            item.result.store(first_time_result);
            first_time_result = WIFI_NO_ANSWER;
            continue;
        }
        bit_scan_once(item);
    }
    APP_LOG(LOG_LVL_WARN, "exit wifi pthread\n");
}

int Do_Wifi(const char *commandp) {
    static constexpr const char *PREFIX = "AT+WIFI_";
    APP_LOG(LOG_LVL_NOTICE, "%s:%s\n", __func__, commandp);
    // When fac_own_command turns the command down, this returns -1 without a Result line.
    if (!fac_own_command(commandp, PREFIX, false)) {
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:test which deal %s\n", __func__, commandp);

    // wifi_command needs the exact text including the trailing %, so "AT+WIFI_SIG?" on its own
    // falls through to not_support.
    const WifiCommand_e which = wifi_command(commandp);
    const bool led_on = which == WIFI_CMD_LED_ON;
    if (led_on || which == WIFI_CMD_LED_OFF) {
        int ret = wifi_led_contrl(led_on ? LED_TURNON : LED_TURNOFF);
        if (ret == 0) {
            FAC_BIT_RESULT("ok;\n");
        } else {
            FAC_BIT_RESULT("fail:%s;\n", errno2str(ret));
        }
        return ret;
    }
    if (which == WIFI_CMD_SIGNAL) {
        return fac_test_wifi_func();
    }
    if (which == WIFI_CMD_ON) {
        return Do_WifiOn(commandp);
    }
    if (which == WIFI_CMD_MAC) {
        return Do_WifiMac(commandp);
    }
    FAC_BIT_RESULT("fail,not_support;\n");
    return -1;
}

// Exact, case-sensitive match against the table; the first row that matches wins.
WifiCommand_e wifi_command(const char *commandp) {
    static constexpr struct {
        const char *text;
        WifiCommand_e which;
    } rows[] = {
        {"AT+WIFI_LED=1%", WIFI_CMD_LED_ON}, {"AT+WIFI_LED=0%", WIFI_CMD_LED_OFF},
        {"AT+WIFI_SIG?%", WIFI_CMD_SIGNAL},  {"AT+WIFI_ON%", WIFI_CMD_ON},
        {"AT+WIFI_MAC%", WIFI_CMD_MAC},
    };
    for (const auto &row : rows) {
        if (strcmp(commandp, row.text) == 0) {
            return row.which;
        }
    }
    return WIFI_CMD_OTHER;
}
