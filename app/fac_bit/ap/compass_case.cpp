/*
 * Runs the magnetometer test, either once as the "AT+COMPASS%" factory command or as the AP BIT
 * case's worker thread. Both paths find the sensor's input device by name, open its control
 * device, send the set-up requests, then read event batches with getEvent into the shared envdat
 * buffer and hand them to parseEvent. parseEvent rebuilds each sample in st480, widens the range
 * kept in stBitCompass, and reports a pass once it has seen one all-low and one high sample. Both
 * paths must send the end request and call exit_compass, which resets both descriptors to -1.
 */
#include "fac_bit/ap/compass_case.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiModule.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "fac_bit/common/fac_bit_common.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

_st480 st480 = {};
BitCompass_st stBitCompass = {};
int commpass_dat_fd = -1;
int commpass_dev_fd = -1;

namespace {

constexpr const char *CMD_COMPASS = "AT+COMPASS%";
constexpr int COMPASS_FAC_TIMEOUT_MS = 10000;
// The first batches after the sensor is set up are old or settling samples.
constexpr int COMPASS_DISCARD_BATCHES = 5;
// EVIOCGNAME buffer; the request leaves room for the terminating zero.
constexpr int COMPASS_NAME_SIZE = 80;

// Shared between getEvent, which fills it, and parseEvent, which reads only the count getEvent
// returned; one batch overwrites the one before.
input_event envdat[COMPASS_EVENTS_MAX];

struct SetupRequest {
    unsigned long request;
    short arg;
};

// Sent in this order by setup_sensor; each arg is copied into send_request's own short, whose
// address goes to the driver.
constexpr SetupRequest SETUP_REQUESTS[] = {
    {COMPASS_IOC_SETUP_1, 1},
    {COMPASS_IOC_SETUP_2, 1},
    {COMPASS_IOC_SETUP_3, 30},
    {COMPASS_IOC_SETUP_4, 1},
};

int send_request(int fd, unsigned long request, short arg) {
    return ioctl(fd, request, &arg);
}

// 0 once all four are taken; the first refusal stops the set-up.
int setup_sensor(int fd) {
    for (const SetupRequest &r : SETUP_REQUESTS) {
        if (send_request(fd, r.request, r.arg) < 0) {
            return ERR_IOCTL;
        }
    }
    return 0;
}

int end_sensor(int fd) {
    return send_request(fd, COMPASS_IOC_END, 1) < 0 ? ERR_IOCTL : 0;
}

void open_devices() {
    commpass_dat_fd = openInput(COMPASS_INPUT_NAME);
    commpass_dev_fd = open(COMPASS_DEV, O_RDONLY | O_CLOEXEC);
}

// Opens both devices; when either descriptor is below lowest_ok, reloads the driver and opens
// them again. False, with the descriptors logged, when either is still below 1 then.
bool open_devices_reloading(int lowest_ok) {
    open_devices();
    if (commpass_dat_fd >= lowest_ok && commpass_dev_fd >= lowest_ok) {
        return true;
    }
    // Closes whatever did open before the reload, so no descriptor leaks into the second attempt.
    exit_compass();
    try_reload_compass_driver();
    open_devices();
    if (commpass_dat_fd >= 1 && commpass_dev_fd >= 1) {
        return true;
    }
    APP_LOG(LOG_LVL_ERR, "commpass_dat_fd=%d,commpass_dev_fd=%d\n", commpass_dat_fd,
            commpass_dev_fd);
    return false;
}

void log_range() {
    APP_LOG(LOG_LVL_NOTICE, "x,%d,%d,y,%d,%d,z,%d,%d;\n", stBitCompass.x_min, stBitCompass.x_max,
            stBitCompass.y_min, stBitCompass.y_max, stBitCompass.z_min, stBitCompass.z_max);
}

} // namespace

int openInput(const char *inputName) {
    // Closed on every way out: the worker can be cancelled in the middle of the scan.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(COMPASS_INPUT_DIR), closedir);
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    // Every entry of the input directory is opened and asked for its name; only the matching
    // descriptor stays open and goes to the caller.
    while (const dirent *entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        const std::string path = std::string(COMPASS_INPUT_DIR) + "/" + entry->d_name;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        char name[COMPASS_NAME_SIZE] = {};
        // On a failed name request the name is emptied, so that device never matches unless
        // inputName is itself empty.
        if (ioctl(fd, EVIOCGNAME(COMPASS_NAME_SIZE - 1), name) < 0) {
            name[0] = '\0';
        }
        if (strcmp(name, inputName) == 0) {
            found = fd;
            break;
        }
        close(fd);
    }
    return found;
}

int getEvent(int fd) {
    pollfd wait = {.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&wait, 1, COMPASS_READ_WAIT_MS) <= 0) {
        return ERR_TIME_OUT;
    }
    // Reads at most COMPASS_EVENTS_MAX records; a read that is not a whole number of records
    // counts as a failure.
    const ssize_t count = read(fd, envdat, sizeof(envdat));
    // An empty read means the device has gone; taking it as no events would spin on it.
    if (count <= 0 || count % static_cast<ssize_t>(sizeof(input_event)) != 0) {
        return ERR_READ;
    }
    return static_cast<int>(count / static_cast<ssize_t>(sizeof(input_event)));
}

void processEvent(int code, int value) {
    switch (code) {
    case COMPASS_CODE_MAG_X:
        st480.mag_x = value;
        break;
    case COMPASS_CODE_MAG_Y:
        st480.mag_y = value;
        break;
    case COMPASS_CODE_MAG_Z:
        st480.mag_z = value;
        break;
    default:
        break;
    }
}

// Each EV_ABS event updates one axis of st480, and each EV_SYN judges the sample built so far.
// Example: 1850,1800,1700 has every axis below 1900 and sets the low flag; a later 2050,1500,1500
// has x above 2000 and sets the high flag, so that sync returns 0. A sample such as 1950,1950,1950
// sets neither flag.
int parseEvent(int numevent) {
    // Kept for the life of the process: a low sample seen in an earlier run still counts.
    static int LessThanLIMIT = 0;
    static int MoreThanLIMIT = 0;
    static int first_x = 0;
    static int first_y = 0;
    static int first_z = 0;

    const int count = std::clamp(numevent, 0, COMPASS_EVENTS_MAX);
    for (int i = 0; i < count; ++i) {
        const input_event &ev = envdat[i];
        if (ev.type == EV_ABS) {
            processEvent(ev.code, ev.value);
            continue;
        }
        if (ev.type != EV_SYN) {
            continue;
        }
        const int x = st480.mag_x;
        const int y = st480.mag_y;
        const int z = st480.mag_z;
        APP_LOG(LOG_LVL_INFO, "RAW data: raw.x: %-5d, raw.y: %-5d, raw.z: %-5d, \n", x, y, z);
        if (x < COMPASS_LOW_LIMIT && y < COMPASS_LOW_LIMIT && z < COMPASS_LOW_LIMIT) {
            LessThanLIMIT = 1;
            APP_LOG(LOG_LVL_INFO, "LessThanLIMIT=1\n");
        }
        if (x > COMPASS_HIGH_LIMIT || y > COMPASS_HIGH_LIMIT || z > COMPASS_HIGH_LIMIT) {
            MoreThanLIMIT = 1;
            APP_LOG(LOG_LVL_INFO, "MoreThanLIMIT=1\n");
        }
        // The passing sample returns before the range update below, so it never appears in
        // stBitCompass; both flags are cleared so the next run needs a new pair.
        if (LessThanLIMIT != 0 && MoreThanLIMIT != 0) {
            APP_LOG(LOG_LVL_NOTICE, "success\n");
            LessThanLIMIT = 0;
            MoreThanLIMIT = 0;
            return 0;
        }
        // The range restarts from the current sample only while the stored first sample is all
        // zero, which in practice means once per process.
        if (first_x == 0 && first_y == 0 && first_z == 0) {
            first_x = x;
            first_y = y;
            first_z = z;
            stBitCompass = {.x_max = x, .x_min = x, .y_max = y, .y_min = y, .z_max = z, .z_min = z};
        }
        stBitCompass.x_max = std::max(stBitCompass.x_max, x);
        stBitCompass.x_min = std::min(stBitCompass.x_min, x);
        stBitCompass.y_max = std::max(stBitCompass.y_max, y);
        stBitCompass.y_min = std::min(stBitCompass.y_min, y);
        stBitCompass.z_max = std::max(stBitCompass.z_max, z);
        stBitCompass.z_min = std::min(stBitCompass.z_min, z);
    }
    return 1;
}

void exit_compass(void) {
    // Descriptors of 0 or below are not closed, but both are reset to -1 either way.
    if (commpass_dat_fd > 0) {
        close(commpass_dat_fd);
    }
    if (commpass_dev_fd > 0) {
        close(commpass_dev_fd);
    }
    commpass_dat_fd = -1;
    commpass_dev_fd = -1;
}

int test_compass(int timeout) {
    APP_LOG(LOG_LVL_NOTICE, "%s:%d\n", __func__, __LINE__);
    if (!open_devices_reloading(1)) {
        FAC_BIT_RESULT("fail,err_open;\n");
        exit_compass();
        return ERR_OPEN;
    }
    if (setup_sensor(commpass_dev_fd) != 0) {
        FAC_BIT_RESULT("fail,ioctl;\n");
        exit_compass();
        return ERR_IOCTL;
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    int events = 0;
    // A read failure while discarding leaves events negative, which skips the loop below and gives
    // the timeout result.
    for (int i = 0; i < COMPASS_DISCARD_BATCHES; ++i) {
        events = getEvent(commpass_dat_fd);
        if (events < 0) {
            break;
        }
    }
    // Stops at the deadline, on the first read failure, or as soon as parseEvent reports a pass.
    while (events >= 0 && Clock::now() - start < std::chrono::milliseconds(timeout)) {
        events = getEvent(commpass_dat_fd);
        if (events < 0) {
            break;
        }
        if (parseEvent(events) == 0) {
            FAC_BIT_RESULT("ok;\n");
            end_sensor(commpass_dev_fd);
            log_range();
            exit_compass();
            return 0;
        }
    }

    FAC_BIT_RESULT("fail,timeout;\n");
    // On this path the caller gets the end request's outcome, 0 or ERR_IOCTL, not an error for the
    // timeout.
    const int ended = end_sensor(commpass_dev_fd);
    exit_compass();
    return ended;
}

void bit_test_compass_func(void) {
    ApBitCase_st &item = ap_bit_case_compass;
    APP_LOG(LOG_LVL_NOTICE, "%s:%d\n", __func__, __LINE__);
    item.result.store(AP_BIT_STATUS_INIT);
    if (!open_devices_reloading(0)) {
        APP_LOG(LOG_LVL_ERR, "fail,err_open;\n");
        item.result.store(AP_BIT_STATUS_INIT_ERROR);
        exit_compass();
        return;
    }
    if (setup_sensor(commpass_dev_fd) != 0) {
        exit_compass();
        item.result.store(AP_BIT_STATUS_INIT_ERROR);
        return;
    }

    // READY is stored only after both devices opened and every set-up request was taken; earlier
    // failures leave INIT_ERROR and return.
    item.result.store(AP_BIT_STATUS_READY);
    // Counted from the worker's start, not from each START: the discarded batches are the
    // sensor's first ones.
    int batches = 0;
    bool read_failed = false;
    // One batch per round: the first COMPASS_DISCARD_BATCHES are read but never parsed, and a read
    // failure ends the loop for good.
    while (ap_bit_case_wait_start(item)) {
        const int events = getEvent(commpass_dat_fd);
        if (events < 0) {
            read_failed = true;
            break;
        }
        ++batches;
        if (batches > COMPASS_DISCARD_BATCHES && parseEvent(events) == 0) {
            item.result.store(AP_BIT_STATUS_OK);
        }
    }
    end_sensor(commpass_dev_fd);
    exit_compass();

    // The test is over, but the runner tears a worker down only once it is idle: keep
    // answering STOP, the outcome staying readable until then.
    while (read_failed && g_exit_process.load() == 0) {
        if (item.cmd.load() == AP_BIT_CMD_STOP) {
            item.result.store(AP_BIT_STATUS_READY);
        }
        usleep(AP_BIT_POLL_MS * 1000);
    }
}

int bit_test_compass_result_info(char *info_buf, int max_size) {
    if (info_buf == nullptr) {
        return ERR_PARA;
    }
    // A non-positive size writes nothing and still returns 0.
    if (max_size <= 0) {
        return 0;
    }
    char text[128];
    snprintf(text, sizeof(text), "x,%d,%d,y,%d,%d,z,%d,%d;\n", stBitCompass.x_min,
             stBitCompass.x_max, stBitCompass.y_min, stBitCompass.y_max, stBitCompass.z_min,
             stBitCompass.z_max);
    memset(info_buf, 0, static_cast<size_t>(max_size));
    // Keeps the last byte for the terminator when the text is cut.
    memcpy(info_buf, text, std::min(strlen(text), static_cast<size_t>(max_size) - 1));
    return 0;
}

int Do_Compass(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    // Returns -1 for a command that is not "AT+COMPASS%", leaving it to other handlers.
    if (!fac_own_command(commandp, CMD_COMPASS, true)) {
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "call test_compass(%d)\n", COMPASS_FAC_TIMEOUT_MS);
    test_compass(COMPASS_FAC_TIMEOUT_MS);
    return 0;
}
