/*
 * Runs the LDS dock test. A worker thread reads the sensor's serial packets and turns each one
 * into four readings of the shared one-turn scan record playerLaserDevice; once a turn is due, it
 * hands that scan to the dock detector and keeps the score. The supervisor, Do_BitAPCase_Lds,
 * drives the worker through the case record's cmd and result words: it sets STOP, waits for READY,
 * sets START, then waits for OK or a negative status, and repeats until g_exit_process is set.
 * Shared state is the case record, the per-degree cover mask, the scan record and score_min and
 * score_max. At the end the supervisor writes one result line, joins the worker and calls the
 * case's exit function.
 */
#include "fac_bit/ap/case_lds_dock.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "fac_bit/ap/newCharger.h"
#include "fac_bit/bit/common/bit_common.h"
#include "fac_bit/common/fac_bit_common.h"
#include "uart_api.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Per-degree flag ORed into each reading's intensity. Only lds_build_cover_mask writes it, and it
// is rebuilt at each worker start.
uint16_t m_filter_mask[LASER_SCAN_COUNT] = {};
// Both at 0.0 mean that no turn has been scored yet (see lds_note_score). They are never reset, so
// they span every test of the process.
std::atomic<double> score_min{0.0};
std::atomic<double> score_max{0.0};

namespace {

constexpr int DEGREES_PER_TURN = 360;
constexpr double SECONDS_PER_MINUTE = 60.0;
constexpr double US_PER_SECOND = 1000000.0;
constexpr double MM_PER_M = 1000.0;
constexpr double RAD_PER_DEGREE = 0.017453292519943295;

// The head samples in groups: inside [SAMPLE_GROUP_FIRST, SAMPLE_GROUP_END) a reading lags
// ((a - 6) mod 12) sample steps, around the turn's seam ((a + 6) mod 360) mod 18.
constexpr double SAMPLE_GROUP_FIRST = 30.0;
constexpr double SAMPLE_GROUP_END = 354.0;
constexpr int SAMPLE_GROUP_SHIFT = 6;
constexpr int SAMPLE_GROUP = 12;
constexpr int SEAM_GROUP = 18;

constexpr int RESULT_INFO_SIZE = 128;

// The case's words; the supervisor and the runner drive them.
ApBitCase_st &lds_case() {
    return ap_bit_case_lds;
}

// Calibrated strength of raw at range (m): relative to the reference of a calibration surface at
// that distance. Outside the table the reference stays 0 and any echo counts as the strongest.
unsigned calibrated_strength(double range, uint16_t raw) {
    // The table is looked up in whole millimetres. An invalid reading arrives with range 0 and is
    // looked up at distance 0.
    const auto distance = static_cast<uint16_t>(range * MM_PER_M);
    double reference = 0.0;
    GetCaliStrengthByDistance(&st_cali_table, distance, &reference);
    reference *= LDS_STRENGTH_REF_SCALE;
    if (reference == 0.0) {
        return raw > 0 ? static_cast<unsigned>(LDS_STRENGTH_MAX) : 0U;
    }
    // For example, raw 80 against a scaled reference of 160 gives 500. Raw 800 against the same
    // reference gives 5000, which is clamped to 4000.
    const double v = raw / reference * LDS_STRENGTH_RATIO_SCALE;
    return static_cast<unsigned>(std::clamp(v, 0.0, LDS_STRENGTH_MAX));
}

// pthread entry that only forwards to the case record's thread function.
void *run_worker(void *) {
    lds_case().thread_func();
    return nullptr;
}

void pause_poll() {
    usleep(AP_BIT_POLL_MS * 1000);
}

} // namespace

void lds_start_dock_motor(int fd) {
    struct Request {
        unsigned long request;
        int value;
        const char *format;
    };
    const Request requests[] = {
        {LDS_IOCTL_SET_STD_SPEED, LDS_DOCK_STD_SPEED, "LDS_IOCTL_SET_STD_SPEED (%s)\n"},
        {LDS_IOCTL_SET_KP, LDS_DOCK_KP, "LDS_IOCTL_SET_KP (%s)\n"},
        {LDS_IOCTL_SET_KI, LDS_DOCK_KI, "LDS_IOCTL_SET_KI (%s)\n"},
        {LDS_IOCTL_SET_KD, LDS_DOCK_KD, "LDS_IOCTL_SET_KD (%s)\n"},
        {LDS_IOCTL_APP_START, LDS_DOCK_START, "LDS_IOCTL_APP_START (%s)\n"},
    };
    // A refused request is only logged: a sensor whose motor does not turn still sends its
    // info frames, and the worker's watchdog sees that no packet comes.
    lds_motor_starting();
    // Each value is copied into a local because ioctl takes a pointer and may write through it,
    // and the table entries are const.
    for (const Request &r : requests) {
        int value = r.value;
        errno = 0;
        // errno is cleared first, so a success logs strerror(0).
        const int err = ioctl(fd, r.request, &value) == 0 ? 0 : errno;
        APP_LOG(LOG_LVL_NOTICE, r.format, strerror(err));
    }
}

void lds_send_speed_feedback(int fd, int rpm) {
    if (fd < 0) {
        return;
    }
    // For example, 300 rpm is sent as 30000, the same figure as LDS_DOCK_STD_SPEED.
    int value = rpm * LDS_SPEED_FEEDBACK_SCALE;
    ioctl(fd, LDS_IOCTL_SPEED_FEEDBACK, &value);
}

void lds_build_cover_mask(void) {
    // Cleared first, so only the listed ranges carry the flag. Every range's last must stay below
    // LASER_SCAN_COUNT.
    std::fill(std::begin(m_filter_mask), std::end(m_filter_mask), 0);
    for (const LdsCoverRange_st &range : LDS_COVER_RANGES) {
        for (int i = range.first; i <= range.last; ++i) {
            m_filter_mask[i] = LDS_FLAG_COVER_FILTER;
        }
    }
}

int lds_packet_rpm(const LDS_Packet *packet) {
    return packet->raw.speed >> LDS_SPEED_SHIFT;
}

bool lds_speed_out_of_band(int rpm) {
    // Both bounds are excluded. At 330 rpm a reading gets the warning but stays valid
    // (LDS_SPEED_LIMIT is 330); at 331 rpm it is both warned and invalid.
    return rpm <= LDS_SPEED_BAND_LOW || rpm >= LDS_SPEED_BAND_HIGH;
}

double RegularAngle(double angle) {
    constexpr double pi = std::numbers::pi;
    // Loops rather than uses fmod, so a far-off angle takes several passes. For example, 4.0
    // becomes 4.0 - 2π ≈ -2.28.
    while (angle >= pi) {
        angle -= 2 * pi;
    }
    while (angle < -pi) {
        angle += 2 * pi;
    }
    return angle;
}

double FixedAngle(int32_t angle, double range, double speed, double time) {
    // Share of one degree's turn that the head makes during one sample; standing, none.
    const double degrees_per_second = speed / SECONDS_PER_MINUTE * DEGREES_PER_TURN;
    // degrees_per_second is rpm × 6. At 300 rpm that is 1800 °/s, or about 555.6 µs per degree, so
    // a 512 µs sample gives a coefficient of about 0.92 and a delta of about 0.078. A standing
    // head gets delta 1, the full lag.
    const double coefficient =
        degrees_per_second == 0.0 ? 0.0 : time / (US_PER_SECOND / degrees_per_second);
    const double delta = 1.0 - coefficient;
    double theta = angle;
    // Worked case: angle 100 lags (94 mod 12) = 10 steps. At 300 rpm that gives 100 - 10 × 0.078 ≈
    // 99.22°.
    if (theta >= SAMPLE_GROUP_FIRST && theta < SAMPLE_GROUP_END) {
        theta -= ((angle - SAMPLE_GROUP_SHIFT) % SAMPLE_GROUP) * delta;
    } else {
        // Worked case: angle 0 lags (6 mod 360) mod 18 = 6 steps, giving about -0.47°. The next
        // line wraps that to about 359.53°.
        const double shifted =
            theta - (((angle + SAMPLE_GROUP_SHIFT) % DEGREES_PER_TURN) % SEAM_GROUP) * delta;
        theta = shifted >= 0.0 ? shifted : shifted + DEGREES_PER_TURN;
    }
    theta *= RAD_PER_DEGREE;
    // A zeroed (invalid) range gets no parallax term.
    if (range > LDS_PARALLAX_MIN_RANGE) {
        theta += std::atan2(LDS_Y_FIX, range - LDS_X_FIX);
    }
    return theta;
}

void lds_convert_packet(const LDS_Packet *packet, int rpm, laser_t *laser) {
    uint16_t speed_flags = 0;
    if (lds_speed_out_of_band(rpm)) {
        speed_flags |= LDS_FLAG_SPEED_WARNING;
    }
    if (rpm > LDS_SPEED_LIMIT) {
        speed_flags |= LDS_FLAG_DATA_INVALID;
    }
    // Each packet covers four consecutive degrees. The index was range-checked by lds_read_packet,
    // which keeps i inside the arrays.
    const int first = LDS_READINGS_PER_PACKET * (packet->raw.index - LDS_INDEX_MIN);
    for (int k = 0; k < LDS_READINGS_PER_PACKET; ++k) {
        const int i = first + k;
        const LDS_Reading_st &reading = packet->raw.data[k];
        const uint16_t flag =
            (reading.distance_holder & (LDS_FLAG_DATA_INVALID | LDS_STRENGTH_WARNING)) |
            speed_flags;
        const uint16_t mask = m_filter_mask[i];
        // The cover only marks a reading; it takes nothing away from it.
        const double range = ((flag | mask) & LDS_FLAG_DATA_INVALID) == 0
                                 ? (reading.distance_holder & LDS_DISTANCE_MASK) / MM_PER_M
                                 : 0.0;
        laser->ranges[i] = range;
        // The corrected bearing is mirrored through π before it is brought into [-π, π).
        laser->angles[i] =
            RegularAngle(std::numbers::pi - FixedAngle(i, range, rpm, LDS_SAMPLE_TIME_US));
        // The flag bits and the calibrated strength share one integer.
        laser->intensity[i] =
            static_cast<int>(flag | mask | calibrated_strength(range, reading.signal_strength));
    }
}

bool lds_turn_due(uint8_t index, int *turn_counter) {
    if (index != LDS_TURN_COMPLETE_INDEX) {
        return false;
    }
    // Worked trace from LDS_TURN_COUNTER_START (-3): the first closing packet gives -2 and the
    // second -1, so both are skipped. The third gives 0 and is evaluated, and the counter is
    // pinned to 1. From then on every turn gives 2, is evaluated and is set back to 1.
    ++*turn_counter;
    if (*turn_counter < 0) {
        return false;
    }
    *turn_counter = 1;
    return true;
}

int lds_read_packet(int fd, LDS_Packet *packet) {
    // Resynchronises one byte at a time. A byte that is not the start flag is dropped as 0, and
    // the next call tries the following byte.
    if (int rc = read_lds_data(fd, &packet->bytes[0], 1); rc != 0) {
        return rc;
    }
    if (packet->raw.start_flag != LDS_PACKET_START) {
        return 0;
    }
    if (int rc = read_lds_data(fd, &packet->bytes[1], 1); rc != 0) {
        return rc;
    }
    // An out-of-range index drops the packet before the payload is read. The next call then reads
    // a fresh first byte.
    if (packet->raw.index < LDS_INDEX_MIN || packet->raw.index > LDS_INDEX_MAX) {
        return 0;
    }
    if (int rc = read_lds_data(fd, &packet->bytes[2], LDS_PACKET_SIZE - 2); rc != 0) {
        return rc;
    }
    // A read cut short by the end of the run leaves the packet half old.
    if (g_exit_process.load() != 0) {
        return 0;
    }
    // The checksum covers the first two bytes, taken low byte first, together with the payload
    // from byte 2 on.
    const int head = packet->bytes[0] | packet->bytes[1] << 8;
    const int sum = do_checksum(head, reinterpret_cast<char *>(&packet->bytes[2]));
    return sum == packet->raw.check_sum ? 1 : 0;
}

void lds_note_score(double s) {
    // The first score sets both ends. After that each end only widens.
    if (score_min.load() == 0.0 && score_max.load() == 0.0) {
        score_min.store(s);
        score_max.store(s);
        return;
    }
    if (s > score_max.load()) {
        score_max.store(s);
    }
    if (s < score_min.load()) {
        score_min.store(s);
    }
}

bool lds_score_finds_dock(double s) {
    return s > LDS_DOCK_FOUND_SCORE;
}

int bit_test_lds_dock_result_info(char *info_buf, int max_size) {
    if (info_buf == nullptr) {
        return ERR_PARA;
    }
    const double low = score_min.load();
    const double high = score_max.load();
    APP_LOG(LOG_LVL_NOTICE, "min,%f,max,%f\n", low, high);
    char text[RESULT_INFO_SIZE];
    // snprintf returns the full length even when it truncates, so the copy below is capped by
    // max_size.
    const int length = snprintf(text, sizeof(text), "min,%f,max,%f;\n", low, high);
    if (max_size <= 0) {
        return 0;
    }
    // Zero-filling first terminates the copy whenever length < max_size. Otherwise the caller
    // supplies the terminator, as Do_BitAPCase_Lds does by passing sizeof - 1.
    memset(info_buf, 0, static_cast<size_t>(max_size));
    memcpy(info_buf, text, static_cast<size_t>(std::min(length, max_size)));
    return 0;
}

void bit_test_lds_dock_func(void) {
    ApBitCase_st &item = lds_case();
    item.result.store(AP_BIT_STATUS_INIT);
    const int uart = lds_dock_uart_fd.load();
    // Returns without free_lds_dock. Every later failure path frees it.
    if (uart < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:open %s error %s\n", __func__, __LINE__, LDS_UART_DEV,
                strerror(EBADF));
        item.result.store(AP_BIT_STATUS_INIT_ERROR);
        return;
    }
    if (get_lds_tabled.load() == 0) {
        free_lds_dock();
        APP_LOG(LOG_LVL_ERR, "%s:%d:get lds info error\n", __func__, __LINE__);
        item.result.store(AP_BIT_STATUS_INIT_ERROR);
        return;
    }
    const int motor = open(LDS_MOTOR_DEV, O_RDWR | O_CLOEXEC);
    if (motor < 0) {
        const int err = errno;
        free_lds_dock();
        APP_LOG(LOG_LVL_ERR, "%s:%d:open %s error %s\n", __func__, __LINE__, LDS_MOTOR_DEV,
                strerror(err));
        item.result.store(AP_BIT_STATUS_INIT_ERROR);
        return;
    }
    // Published so that other code can reach the motor. The worker keeps its own copy for the
    // speed feedback.
    lds_dock_pwm_fd.store(motor);
    lds_start_dock_motor(motor);

    lds_build_cover_mask();
    // The mask, turn counter and scan record are set before READY is stored. The supervisor only
    // sends START after it sees READY.
    int turns = LDS_TURN_COUNTER_START;
    APP_LOG(LOG_LVL_NOTICE, "%s:%d: init ok, read data start\n", __func__, __LINE__);
    playerLaserDevice = {};
    item.result.store(AP_BIT_STATUS_READY);

    LDS_Packet packet = {};
    uint64_t last_good_ms = GetCurTimeMs();
    while (g_exit_process.load() == 0) {
        // One look at the command per packet: a start that arrives while a packet is read
        // takes effect with the reset below, never on the scan of the test before.
        const bool started = ap_bit_case_take_cmd(item, "LDS", [&] {
            playerLaserDevice = {};
            turns = LDS_TURN_COUNTER_START;
            clear_lds_serial(uart);
            last_good_ms = GetCurTimeMs();
        });
        // Runs only during a started test. Resetting the timer after the error reports a silent
        // line at most once per LDS_DOCK_WATCHDOG_MS instead of on every packet.
        if (started && GetCurTimeMs() - last_good_ms > LDS_DOCK_WATCHDOG_MS) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:no good lds packet for %llu ms\n", __func__, __LINE__,
                    static_cast<unsigned long long>(LDS_DOCK_WATCHDOG_MS));
            item.result.store(AP_BIT_STATUS_ERROR);
            last_good_ms = GetCurTimeMs();
        }
        const int got = lds_read_packet(uart, &packet);
        // A read error does not end the worker. It marks a running test as failed and reads on
        // until the run ends.
        if (got < 0) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:read lds data error!\n", __func__, __LINE__);
            if (started) {
                item.result.store(AP_BIT_STATUS_ERROR);
            }
            continue;
        }
        if (got == 0) {
            continue;
        }
        // Only a packet with a good checksum feeds the watchdog, so dropped bytes do not.
        last_good_ms = GetCurTimeMs();
        const int rpm = lds_packet_rpm(&packet);
        // The driver's speed loop runs on what the sensor measures, also while idle.
        lds_send_speed_feedback(motor, rpm);
        if (!started) {
            continue;
        }
        lds_convert_packet(&packet, rpm, &playerLaserDevice);
        // Turns that are not due still fill the scan record. Only the evaluation is skipped.
        if (!lds_turn_due(packet.raw.index, &turns)) {
            continue;
        }
        APP_LOG(LOG_LVL_NOTICE, "%s:%d,callback\n", __func__, __LINE__);
        bit_laser_callback();
        const double s = get_score();
        lds_note_score(s);
        // OK is only ever raised here. A low score leaves the status as it is and the worker keeps
        // scanning.
        if (lds_score_finds_dock(s)) {
            item.result.store(AP_BIT_STATUS_OK);
        }
    }
    free_lds_dock();
}

int Do_BitAPCase_Lds(const char *case_str) {
    APP_LOG(LOG_LVL_NOTICE, "%s:%s\n", __func__, case_str);
    ApBitCase_st &item = lds_case();
    item.result.store(AP_BIT_STATUS_INIT);
    // STOP is set before the worker exists, so it cannot start a test before READY has been seen.
    item.cmd.store(AP_BIT_CMD_STOP);
    init_lds();

    pthread_t pid = 0;
    const int ret = pthread_create(&pid, nullptr, run_worker, nullptr);
    if (ret != 0) {
        APP_LOG(LOG_LVL_ERR, "fail,init\n");
        item.result.store(AP_BIT_STATUS_INIT_ERROR);
        free_lds_dock();
        FAC_BIT_RESULT("fail,init;\n");
        return ret;
    }
    item.pid = pid;

    bool init_failed = false;
    bool found = false;
    // found stays true once any round has recognised the dock, so later failing rounds cannot turn
    // the final report into fail.
    while (g_exit_process.load() == 0) {
        if (item.result.load() == AP_BIT_STATUS_INIT_ERROR) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:result=INIT_ERROR,break\n", __func__, __LINE__);
            init_failed = true;
            break;
        }
        if (item.pid == 0) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:no pid,break\n", __func__, __LINE__);
            init_failed = true;
            break;
        }
        // Each round first stops the worker and waits for READY again before it sends START.
        item.cmd.store(AP_BIT_CMD_STOP);
        if (item.result.load() != AP_BIT_STATUS_READY) {
            pause_poll();
            continue;
        }
        item.cmd.store(AP_BIT_CMD_START);
        int outcome = item.result.load();
        // Any status below 0 ends the wait as a failure, as does the end of the run. INIT_ERROR
        // then also ends the outer loop at its next check.
        while (g_exit_process.load() == 0 && outcome != AP_BIT_STATUS_OK && outcome >= 0) {
            pause_poll();
            outcome = item.result.load();
        }
        if (outcome == AP_BIT_STATUS_OK) {
            found = true;
            play_sound(SOUND_OK, nullptr);
            APP_LOG(LOG_LVL_ERR, "%s:%d:result=OK,break\n", __func__, __LINE__);
        } else if (outcome < 0) {
            play_sound(SOUND_FAIL, nullptr);
        }
    }
    APP_LOG(LOG_LVL_ERR, "%s:%d:ERROR exit\n", __func__, __LINE__);

    // The run's one outcome, written whole even when the end of the run is already cancelling
    // this thread; and the worker joined exactly once: a join cut short by cancellation would
    // leave the exit sequence to join it a second time.
    NoCancel no_cancel;
    if (init_failed) {
        FAC_BIT_RESULT("fail,init;\n");
    } else {
        char info[RESULT_INFO_SIZE];
        // One byte short of the buffer, so the terminator written on the next line always
        // survives.
        bit_test_lds_dock_result_info(info, sizeof(info) - 1);
        info[sizeof(info) - 1] = '\0';
        FAC_BIT_RESULT("%s,%s", found ? "ok" : "fail", info);
    }

    // The worker reads the port until it sees the end of the run: close nothing under it.
    if (item.pid != 0) {
        pthread_join(item.pid, nullptr);
        item.pid = 0;
    }
    if (item.exit_func != nullptr) {
        item.exit_func();
    }
    // Reaching here always returns -1, whatever the outcome. The outcome itself is only in the
    // result line.
    return -1;
}
