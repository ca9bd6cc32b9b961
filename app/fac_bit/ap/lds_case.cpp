#include "fac_bit/ap/lds_case.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiProcess.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "fac_bit/bit/common/bit_common.h"
#include "fac_bit/common/fac_bit_common.h"
#include "uart_api.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

std::atomic<int> lds_dock_uart_fd{-1};
std::atomic<int> lds_dock_pwm_fd{-1};
std::atomic<int> get_lds_tabled{0};
CALI_TABLE_st st_cali_table = {};
LDS_INFO_u g_uLdsInfo = {};
int lds_uart_fd = -1;
int lds_pwm_fd = -1;

namespace {

// The checksum runs over the head word and the nine words of bytes 2..19.
constexpr int CHECKSUM_DATA_WORDS = 9;
constexpr uint32_t CHECKSUM_MASK = 0x7FFF;
constexpr int CHECKSUM_FOLD = 15;

// The sum covers every word of the block before the sum itself.
constexpr int INFO_SUM_WORDS = offsetof(LDS_ATTRIBUTES_st, check_sum) / sizeof(uint16_t);

// The old termio requests carry the control characters at the same places as termios.
static_assert(VMIN < NCC && VTIME < NCC);

// Bound to the dock case's record and the BIT services' supply reset unless a test binds its
// own: every path into init_lds (the BIT sequences, "AT#LDS_DOCK%", the full report) gets both.
std::atomic<std::atomic<int> *> s_case_result{&ap_bit_case_lds.result};
std::atomic<void (*)(void)> s_reset_supply{reset_compass_lds};

static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// Closes a descriptor on every way out of a scope, a thread cancellation included.
class FdGuard {
  public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;

  private:
    int fd_;
};

void report_init_error() {
    std::atomic<int> *result = s_case_result.load();
    if (result != nullptr) {
        result->store(LDS_CASE_INIT_ERROR);
    }
}

uint16_t le16(const unsigned char *bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// 115200 8N1 with the receiver on, no flow control or character mapping, no line editing, one
// byte satisfies a read; every other setting stays as the port had it.
void set_lds_line(termio *tio) {
    tio->c_cflag &= ~(CBAUD | CSIZE | PARENB | CSTOPB);
    tio->c_cflag |= B115200 | CS8 | CREAD;
    tio->c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | IGNCR | INLCR | ISTRIP);
    tio->c_oflag &= ~OPOST;
    tio->c_lflag &= ~(ISIG | ICANON | ECHO | NOFLSH);
    tio->c_cc[VMIN] = 1;
    tio->c_cc[VTIME] = 0;
}

int motor_request(int fd, unsigned long request, int value) {
    return ioctl(fd, request, &value);
}

std::atomic<int> s_motor_started{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

// The end action: open, ioctl and close only.
void stop_started_motor_at_end() {
    lds_stop_started_motor(-1);
}

// Standard speed, then the start request; a refused request is logged and reported.
int start_motor(int fd, int speed) {
    if (motor_request(fd, LDS_IOCTL_SET_STD_SPEED, speed) != 0) {
        APP_LOG(LOG_LVL_ERR, "sent ioctl LDS_IOCTL_SET_STD_SPEED error\n");
        FAC_BIT_RESULT("fail,IOCTL;\n");
        return ERR_IOCTL;
    }
    lds_motor_starting();
    if (motor_request(fd, LDS_IOCTL_SET_START, LDS_MOTOR_TEST_START) != 0) {
        APP_LOG(LOG_LVL_ERR, "sent ioctl LDS_IOCTL_SET_START error\n");
        FAC_BIT_RESULT("fail,IOCTL;\n");
        return ERR_IOCTL;
    }
    return 0;
}

// The foreground process ends with status 0 inside background_processing. Returns 0 in the
// detached process, -1 when it could not detach (the motor is then held in the foreground).
int detach_motor_holder() {
    if (detach_into_background() != 0) {
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:%d:motor held in the background, pid=%d\n", __func__, __LINE__,
            static_cast<int>(getpid()));
    return 0;
}

void wait_for_run_end() {
    while (g_exit_process.load() == 0) {
        usleep(LDS_MOTOR_HOLD_STEP_MS * 1000);
    }
}

} // namespace

void lds_motor_starting(void) {
    set_process_end_action(stop_started_motor_at_end);
    s_motor_started.store(1);
}

void lds_stop_started_motor(int fd) {
    if (s_motor_started.exchange(0) == 0) {
        return;
    }
    if (fd >= 0) {
        motor_request(fd, LDS_IOCTL_SET_STOP, 0);
        return;
    }
    const int own = open(LDS_MOTOR_DEV, O_RDWR | O_CLOEXEC);
    if (own >= 0) {
        motor_request(own, LDS_IOCTL_SET_STOP, 0);
        close(own);
    }
}

int lds_stop_motor(void) {
    const int fd = open(LDS_MOTOR_DEV, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return ERR_OPEN;
    }
    const int rc = motor_request(fd, LDS_IOCTL_SET_STOP, 0) == 0 ? 0 : ERR_IOCTL;
    close(fd);
    return rc;
}

void bind_lds_case(std::atomic<int> *case_result, void (*reset_supply)(void)) {
    s_case_result.store(case_result);
    s_reset_supply.store(reset_supply);
}

void lds_uid_text(const LDS_INFO_u *info, char (&text)[LDS_UID_TEXT_SIZE]) {
    memcpy(text, &info->lds_attributes.uid, sizeof(KORV_UID_st));
    text[sizeof(KORV_UID_st)] = '\0';
}

int read_lds_data(int fd, void *buf, int len) {
    auto *cursor = static_cast<unsigned char *>(buf);
    int missing = len;
    while (missing > 0) {
        if (g_exit_process.load() != 0) {
            return 0;
        }
        pollfd waiter = {.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = poll(&waiter, 1, LDS_READ_TIMEOUT_MS);
        if (ready == 0) {
            return ERR_TIME_OUT;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            APP_LOG(LOG_LVL_ERR, "Read error %s\n", strerror(errno));
            return ERR_READ;
        }
        errno = 0;
        const ssize_t got = read(fd, cursor, static_cast<size_t>(missing));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            APP_LOG(LOG_LVL_ERR, "Read error %s\n", strerror(errno));
            return ERR_READ;
        }
        cursor += got;
        missing -= static_cast<int>(got);
    }
    return 0;
}

int do_checksum(int head, char *dat) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(dat);
    // At most ten doublings of a 16-bit word: the sum stays below 2^31.
    uint32_t chk32 = static_cast<uint16_t>(head);
    for (int i = 0; i < CHECKSUM_DATA_WORDS; ++i) {
        chk32 = (chk32 << 1) + le16(bytes + 2 * i);
    }
    return static_cast<int>(((chk32 & CHECKSUM_MASK) + (chk32 >> CHECKSUM_FOLD)) & CHECKSUM_MASK);
}

void DecodeLDSInfoPacket(unsigned char *src, unsigned char *dest, int *decode_size) {
    int out = 0;
    for (int i = 0; i < LDS_INFO_BODY_SIZE; ++i) {
        if (src[i] != LDS_INFO_ESCAPE) {
            dest[out++] = src[i];
            continue;
        }
        // An escape in the last place has lost its partner to the cut: it stands for nothing.
        if (i + 1 == LDS_INFO_BODY_SIZE) {
            break;
        }
        ++i;
        dest[out++] = src[i] == LDS_INFO_ESCAPED_START ? LDS_INFO_START : LDS_INFO_ESCAPE;
    }
    *decode_size = out;
}

int CheckCRC(LDS_INFO_u *lds_info) {
    uint16_t sum = 0;
    for (int i = 0; i < INFO_SUM_WORDS; ++i) {
        sum = static_cast<uint16_t>(sum + lds_info->data_hex[i]);
    }
    if (sum != lds_info->lds_attributes.check_sum) {
        APP_LOG(LOG_LVL_ERR, "%s:cal crc=%x, src crc=%x\n\n", __func__, sum,
                lds_info->lds_attributes.check_sum);
        return -1;
    }
    return 0;
}

int CheckLDSInfo(unsigned char *buffer, LDS_INFO_u *lds_info) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    unsigned char decoded[LDS_INFO_BODY_SIZE];
    int size = 0;
    DecodeLDSInfoPacket(buffer, decoded, &size);
    dump_print_hex(LOG_LVL_DEBUG, decoded, size, "decode Data:");
    APP_LOG(LOG_LVL_NOTICE, "%s:after Decode Lds Info, size=%d,should be %d\n", __func__, size,
            static_cast<int>(sizeof(LDS_INFO_u)));
    if (size < static_cast<int>(sizeof(LDS_INFO_u))) {
        APP_LOG(LOG_LVL_ERR, "Laser Driver: Fail to Check LDS info, decoded buff size error. \n");
        return -1;
    }
    memcpy(lds_info->data_octal, decoded, sizeof(LDS_INFO_u));
    if (CheckCRC(lds_info) != 0) {
        APP_LOG(LOG_LVL_ERR, "Laser Driver: Wrong CRC for LDS info.\n");
        return -1;
    }
    return 0;
}

int get_lds_table(int uart_fd, CALI_TABLE_st *cali_table) {
    const uint64_t start = GetCurTimeMs();
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    unsigned char buffer[LDS_INFO_READ_SIZE];
    while (g_exit_process.load() == 0) {
        if (GetCurTimeMs() - start > static_cast<uint64_t>(LDS_INFO_TIMEOUT_MS)) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:Get lds info timeout!\n", __func__, __LINE__);
            return ERR_TIME_OUT;
        }
        if (read_lds_data(uart_fd, buffer, sizeof(buffer)) != 0) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:read lds data error,fd=%d!\n", __func__, __LINE__, uart_fd);
            return ERR_READ;
        }
        if (g_exit_process.load() != 0) {
            break; // the read was cut short: the buffer holds nothing
        }
        // Escaping keeps the start byte out of a frame's body, so the last start seen begins
        // the newest frame; searching only the first bytes keeps its whole body in the read.
        int frame = -1;
        for (int i = 0; i < LDS_INFO_SEARCH; ++i) {
            if (buffer[i] == LDS_INFO_START) {
                APP_LOG(LOG_LVL_INFO, "%s:----------found Start\n", __func__);
                frame = i;
            }
        }
        if (frame < 0) {
            continue;
        }
        unsigned char *body = buffer + frame + 1;
        dump_print_hex(LOG_LVL_DEBUG, body, LDS_INFO_BODY_SIZE, "to Check info Data");
        if (CheckLDSInfo(body, &g_uLdsInfo) != 0) {
            continue;
        }
        char uid[LDS_UID_TEXT_SIZE];
        lds_uid_text(&g_uLdsInfo, uid);
        APP_LOG(LOG_LVL_NOTICE, "Laser Driver: UID:\n");
        APP_LOG(LOG_LVL_NOTICE, "%s\n", uid);
        const uint16_t *pairs = g_uLdsInfo.lds_attributes.calibration_data;
        for (int i = 0; i < LDS_CALI_POINTS; ++i) {
            cali_table->distances[i] = pairs[2 * i];
            cali_table->strengths[i] = pairs[2 * i + 1];
        }
        return 0;
    }
    return 0;
}

void GetCaliStrengthByDistance(const CALI_TABLE_st *cali_table, uint16_t distance,
                               double *cali_strength) {
    int i = 0;
    while (i < LDS_CALI_POINTS && distance >= cali_table->distances[i]) {
        ++i;
    }
    if (i == 0 || i == LDS_CALI_POINTS) {
        return;
    }
    // Here distances[i - 1] <= distance < distances[i], so the span is never zero.
    const int d0 = cali_table->distances[i - 1];
    const int d1 = cali_table->distances[i];
    const int s0 = cali_table->strengths[i - 1];
    const int s1 = cali_table->strengths[i];
    *cali_strength = s0 + static_cast<double>(s1 - s0) * static_cast<double>(distance - d0) /
                              static_cast<double>(d1 - d0);
}

int clear_lds_serial(int fd) {
    return tcflush(fd, TCIOFLUSH);
}

const char *lds_setup_dock_line(int fd) {
    termio tio = {};
    if (ioctl(fd, TCGETA, &tio) != 0) {
        return "TCGETA";
    }
    set_lds_line(&tio);
    if (ioctl(fd, TCSETA, &tio) != 0) {
        return "TCSETA";
    }
    if (ioctl(fd, TCFLSH, TCIOFLUSH) != 0) {
        return "TCFLSH";
    }
    return nullptr;
}

void init_lds(void) {
    // A port left open by an earlier run of the case would otherwise leak.
    const int stale = lds_dock_uart_fd.exchange(-1);
    if (stale > 0) {
        close(stale);
    }
    const int fd = open(LDS_UART_DEV, O_RDWR | O_NOCTTY | O_CLOEXEC);
    lds_dock_uart_fd.store(fd);
    if (fd < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:open %s error %s\n", __func__, __LINE__, LDS_UART_DEV,
                strerror(errno));
        report_init_error();
        return;
    }
    if (const char *failed = lds_setup_dock_line(fd); failed != nullptr) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:ioctl %s error %s\n", __func__, __LINE__, failed,
                strerror(errno));
        report_init_error();
        return;
    }
    if (get_lds_tabled.load() != 0) {
        return;
    }
    // Only a standing sensor sends its info block, and an earlier run killed while the motor
    // turned has left it turning.
    if (const int rc = lds_stop_motor(); rc != 0) {
        APP_LOG(LOG_LVL_WARN, "%s:%d:stop %s: %s\n", __func__, __LINE__, LDS_MOTOR_DEV,
                errno2str(rc));
    }
    tcflush(fd, TCIFLUSH);
    // A failure of every attempt is left for the dock case to find in get_lds_tabled.
    for (int attempt = 0; attempt < LDS_INFO_ATTEMPTS; ++attempt) {
        if (get_lds_table(fd, &st_cali_table) == 0) {
            get_lds_tabled.store(1);
            return;
        }
        // An LDS that lost its way is brought back by a power cycle.
        void (*reset_supply)(void) = s_reset_supply.load();
        if (reset_supply != nullptr) {
            reset_supply();
        }
    }
}

void free_lds_dock(void) {
    lds_stop_started_motor(lds_dock_pwm_fd.load());
    for (std::atomic<int> *fd : {&lds_dock_uart_fd, &lds_dock_pwm_fd}) {
        const int old = fd->exchange(-1);
        if (old > 0) {
            close(old);
        }
    }
}

int init_lds_uart(void) {
    lds_uart_fd = open_tty(LDS_UART_DEV, LDS_UART_BAUD, 8, 'N', 1);
    return lds_uart_fd;
}

int clean_lds_uart(void) {
    if (lds_uart_fd < 0) {
        return ERR_NO_INIT;
    }
    return tcflush(lds_uart_fd, TCIFLUSH) == 0 ? 0 : ERR_TTY_SET;
}

int sent_raw_lds(const void *buf, int len) {
    if (lds_uart_fd < 0) {
        return ERR_NO_INIT;
    }
    ssize_t sent;
    do {
        sent = write(lds_uart_fd, buf, static_cast<size_t>(len));
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? ERR_WRITE : static_cast<int>(sent);
}

int get_raw_lds(void *buf, int len) {
    if (lds_uart_fd < 0) {
        return ERR_NO_INIT;
    }
    auto *bytes = static_cast<unsigned char *>(buf);
    const uint64_t deadline = GetCurTimeMs() + LDS_LOOPBACK_TIMEOUT_MS;
    int got = 0;
    while (got < len) {
        const uint64_t now = GetCurTimeMs();
        if (now >= deadline) {
            return ERR_TIME_OUT;
        }
        pollfd waiter = {.fd = lds_uart_fd, .events = POLLIN, .revents = 0};
        const int ready = poll(&waiter, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno != EINTR) {
            return ERR_READ;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = read(lds_uart_fd, bytes + got, static_cast<size_t>(len - got));
        if (n > 0) {
            got += static_cast<int>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            return ERR_READ;
        }
    }
    return len;
}

void free_lds(void) {
    lds_stop_started_motor(lds_pwm_fd);
    for (int *fd : {&lds_uart_fd, &lds_pwm_fd}) {
        if (*fd > 0) {
            close(*fd);
        }
        *fd = -1;
    }
}

void test_lds_uart_self_rw(void) {
    int ret = init_lds_uart();
    if (ret < 0) {
        APP_LOG(LOG_LVL_NOTICE, "open_tty %s error:ret=%d %s\n", LDS_UART_DEV, ret, errno2str(ret));
        FAC_BIT_RESULT("fail,%s;\n", errno2str(ret));
        free_lds();
        return;
    }
    ret = clean_lds_uart();
    if (ret < 0) {
        free_lds();
        APP_LOG(LOG_LVL_NOTICE, "clean_lds_uart error:ret=%d %s\n", ret, errno2str(ret));
        FAC_BIT_RESULT("fail,%s;\n", errno2str(ret));
        return;
    }
    unsigned char sent[LDS_LOOPBACK_SIZE];
    for (int i = 0; i < LDS_LOOPBACK_SIZE; ++i) {
        sent[i] = static_cast<unsigned char>(i);
    }
    ret = sent_raw_lds(sent, sizeof(sent));
    // A port takes a write this small whole; a short one is reported like a failed one.
    if (ret >= 0 && ret != static_cast<int>(sizeof(sent))) {
        ret = ERR_WRITE;
    }
    if (ret < 0) {
        APP_LOG(LOG_LVL_NOTICE, "sent_raw_lds error:ret=%d %s\n", ret, errno2str(ret));
        FAC_BIT_RESULT("fail,%s;\n", errno2str(ret));
        free_lds();
        return;
    }
    unsigned char received[LDS_LOOPBACK_SIZE];
    ret = get_raw_lds(received, sizeof(received));
    if (ret < 0) {
        APP_LOG(LOG_LVL_NOTICE, "get_raw_lds error:ret=%d %s\n", ret, errno2str(ret));
        FAC_BIT_RESULT("fail,%s;\n", errno2str(ret));
        free_lds();
        return;
    }
    if (memcmp(sent, received, sizeof(sent)) != 0) {
        FAC_BIT_RESULT("fail,recive_error;\n");
    } else {
        FAC_BIT_RESULT("ok;\n");
    }
    free_lds();
}

int test_lds_pwm(int on_off) {
    lds_pwm_fd = open(LDS_MOTOR_DEV, O_RDWR | O_CLOEXEC);
    if (lds_pwm_fd < 0) {
        APP_LOG(LOG_LVL_ERR, "open <%s> error %s\n", LDS_MOTOR_DEV, strerror(errno));
        FAC_BIT_RESULT("fail,OPEN;\n");
        free_lds();
        return ERR_OPEN;
    }
    if (on_off == 0) {
        if (motor_request(lds_pwm_fd, LDS_IOCTL_SET_STOP, 0) != 0) {
            APP_LOG(LOG_LVL_ERR, "sent ioctl LDS_IOCTL_SET_STOP error\n");
            FAC_BIT_RESULT("fail,IOCTL;\n");
            free_lds();
            return ERR_IOCTL;
        }
        FAC_BIT_RESULT("ok;\n");
        free_lds();
        return 0;
    }
    if (start_motor(lds_pwm_fd, LDS_STD_SPEED) != 0) {
        free_lds();
        return ERR_IOCTL;
    }
    FAC_BIT_RESULT("ok;\n");
    // The motor spins for as long as its device stays open in a process of ours: the station
    // gets its answer now, and a later "AT+LDS_PWM=0%" ends the holder and stops the motor.
    const bool detached = detach_motor_holder() == 0;
    wait_for_run_end();
    if (detached) {
        // Nothing else of the foreground lives here: release the device and the queues the run
        // made (the foreground's went with it into this process), and end.
        free_lds();
        end_process_now();
    }
    return 0;
}

int thr_lds_fn(void *arg) {
    const int speed = arg != nullptr ? *static_cast<const int *>(arg) : 0;
    const int fd = open(LDS_MOTOR_DEV, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        APP_LOG(LOG_LVL_ERR, "open <%s> error %s\n", LDS_MOTOR_DEV, strerror(errno));
        FAC_BIT_RESULT("fail,OPEN;\n");
        return ERR_OPEN;
    }
    FdGuard guard(fd);
    if (speed != 0 && start_motor(fd, speed) != 0) {
        lds_stop_started_motor(fd);
        return ERR_IOCTL;
    }
    wait_for_run_end();
    lds_stop_started_motor(fd);
    return 0;
}
