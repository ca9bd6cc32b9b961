#pragma once
// The laser distance sensor's serial link: port set-up, the 22-byte measurement packet and its
// checksum, the escaped info block with the calibration table, the motor driver's requests,
// and the two factory checks of the wiring (serial loop-back, motor start/stop).

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include <sys/ioctl.h>

constexpr const char *LDS_UART_DEV = "/dev/ttyS1";
constexpr const char *LDS_MOTOR_DEV = "/dev/lds_motor";
constexpr int LDS_UART_BAUD = 115200;

// Every record below is read straight off the wire, which is little-endian.
static_assert(std::endian::native == std::endian::little);

// ---- Measurement packet ----

constexpr uint8_t LDS_PACKET_START = 0xFA;
constexpr uint8_t LDS_INDEX_MIN = 0xA0; // degrees 0..3
constexpr uint8_t LDS_INDEX_MAX = 0xF9; // degrees 356..359
constexpr int LDS_READINGS_PER_PACKET = 4;

// Bits of a reading's distance_holder. The same flag bits mark the dock detector's scan words,
// where the detector's adapter gives the first three its own names.
constexpr uint16_t LDS_DISTANCE_MASK = 0x3FFF;
constexpr uint16_t LDS_FLAG_DATA_INVALID = 0x8000;
constexpr uint16_t LDS_STRENGTH_WARNING = 0x4000;
constexpr uint16_t LDS_FLAG_COVER_FILTER = 0x2000; // hidden by the robot's own cover
constexpr uint16_t LDS_FLAG_SPEED_WARNING = 0x1000;

// The packet's speed field counts 1/64 rpm.
constexpr int LDS_SPEED_SHIFT = 6;

struct LDS_Reading_st {
    uint16_t distance_holder; // distance in mm (bits 0-13), strength warning, invalid
    uint16_t signal_strength;
};

struct LDS_PacketRaw_st {
    uint8_t start_flag; // LDS_PACKET_START
    uint8_t index;      // LDS_INDEX_MIN..LDS_INDEX_MAX
    uint16_t speed;
    LDS_Reading_st data[LDS_READINGS_PER_PACKET];
    uint16_t check_sum; // do_checksum over bytes 0..19
};

constexpr int LDS_PACKET_SIZE = 22;

typedef union _LDS_PACKET_ {
    LDS_PacketRaw_st raw;
    uint8_t bytes[LDS_PACKET_SIZE];
} LDS_Packet;

static_assert(sizeof(LDS_Reading_st) == 4);
static_assert(offsetof(LDS_Reading_st, signal_strength) == 2);
static_assert(sizeof(LDS_PacketRaw_st) == LDS_PACKET_SIZE);
static_assert(sizeof(LDS_Packet) == LDS_PACKET_SIZE);
static_assert(offsetof(LDS_PacketRaw_st, index) == 1);
static_assert(offsetof(LDS_PacketRaw_st, speed) == 2);
static_assert(offsetof(LDS_PacketRaw_st, data) == 4);
static_assert(offsetof(LDS_PacketRaw_st, check_sum) == 20);

// ---- Info block ----

constexpr int LDS_UID_WORDS = 9;
constexpr int LDS_CALI_POINTS = 10; // (distance, strength) pairs

struct KORV_UID_st {
    uint16_t UID_0, UID_1, UID_2, UID_3, UID_4, UID_5, UID_6, UID_7, UID_8;
};

struct DSP_TYPE_st {
    uint16_t word_0, word_1, word_2, word_3, word_4, word_5;
};

struct KORV_LDS_ATTRIBUTES {
    uint16_t packet_size;
    uint16_t software_version; // major: bits 15-12, minor: bits 11-0
    uint16_t uid_size;
    KORV_UID_st uid; // 18 characters, not terminated
    uint16_t angle_offset;
    DSP_TYPE_st dsp_type;
    uint16_t light_plane;
    uint16_t ld_power;
    uint16_t calibration_data[2 * LDS_CALI_POINTS]; // distance (mm), reference strength, ...
    uint16_t check_sum;                             // wrapping sum of the words before it
};
using LDS_ATTRIBUTES_st = KORV_LDS_ATTRIBUTES;

constexpr int LDS_INFO_SIZE = 84;
constexpr int LDS_INFO_WORDS = LDS_INFO_SIZE / 2;
constexpr int LDS_UID_SIZE = sizeof(KORV_UID_st);

union LDS_INFO_u {
    LDS_ATTRIBUTES_st lds_attributes;
    uint8_t data_octal[LDS_INFO_SIZE];
    uint16_t data_hex[LDS_INFO_WORDS];
};

static_assert(sizeof(KORV_UID_st) == 18);
static_assert(sizeof(DSP_TYPE_st) == 12);
static_assert(sizeof(LDS_ATTRIBUTES_st) == LDS_INFO_SIZE);
static_assert(sizeof(LDS_INFO_u) == LDS_INFO_SIZE);
static_assert(offsetof(LDS_ATTRIBUTES_st, software_version) == 2);
static_assert(offsetof(LDS_ATTRIBUTES_st, uid_size) == 4);
static_assert(offsetof(LDS_ATTRIBUTES_st, uid) == 6);
static_assert(offsetof(LDS_ATTRIBUTES_st, angle_offset) == 24);
static_assert(offsetof(LDS_ATTRIBUTES_st, dsp_type) == 26);
static_assert(offsetof(LDS_ATTRIBUTES_st, light_plane) == 38);
static_assert(offsetof(LDS_ATTRIBUTES_st, ld_power) == 40);
static_assert(offsetof(LDS_ATTRIBUTES_st, calibration_data) == 42);
static_assert(offsetof(LDS_ATTRIBUTES_st, check_sum) == 82);

// The info frame: a start byte, then the block escaped. Inside the frame LDS_INFO_ESCAPE
// followed by LDS_INFO_ESCAPED_START stands for the start byte, followed by anything else for
// the escape byte itself.
constexpr uint8_t LDS_INFO_START = 0xAA;
constexpr uint8_t LDS_INFO_ESCAPE = 0xA9;
constexpr uint8_t LDS_INFO_ESCAPED_START = 0x01;
// The receiver decodes a fixed body length after the start byte, enough for a block whose
// every byte is escaped; it searches the start among the first LDS_INFO_SEARCH bytes of each
// read so that the whole body lies inside the read.
constexpr int LDS_INFO_BODY_SIZE = 2 * LDS_INFO_SIZE;
constexpr int LDS_INFO_SEARCH = LDS_INFO_SIZE;
constexpr int LDS_INFO_READ_SIZE = LDS_INFO_SEARCH + LDS_INFO_BODY_SIZE;
static_assert(LDS_INFO_READ_SIZE == 252);

constexpr int LDS_VERSION_MAJOR_SHIFT = 12;
constexpr uint16_t LDS_VERSION_MINOR_MASK = 0x0FFF;
inline int lds_version_major(uint16_t version) {
    return version >> LDS_VERSION_MAJOR_SHIFT;
}
inline int lds_version_minor(uint16_t version) {
    return version & LDS_VERSION_MINOR_MASK;
}

// The uid as the 18 characters it holds, terminated.
constexpr int LDS_UID_TEXT_SIZE = LDS_UID_SIZE + 1;
void lds_uid_text(const LDS_INFO_u *info, char (&text)[LDS_UID_TEXT_SIZE]);

// Calibration table of the attached LDS, from the info block; distances rise.
struct CALI_TABLE_st {
    uint16_t distances[LDS_CALI_POINTS]; // mm
    uint16_t strengths[LDS_CALI_POINTS]; // reference strength at that distance
};

// ---- Motor driver requests: write requests of type 0xF8, one int passed by address ----

constexpr unsigned LDS_IOCTL_TYPE = 0xF8;
constexpr unsigned long LDS_IOCTL_SET_STD_SPEED = _IOW(LDS_IOCTL_TYPE, 0x10, int);  // rpm x 100
constexpr unsigned long LDS_IOCTL_SPEED_FEEDBACK = _IOW(LDS_IOCTL_TYPE, 0x12, int); // rpm x 100
constexpr unsigned long LDS_IOCTL_APP_START = _IOW(LDS_IOCTL_TYPE, 0x13, int);
constexpr unsigned long LDS_IOCTL_SET_START = LDS_IOCTL_APP_START;
constexpr unsigned long LDS_IOCTL_SET_STOP = _IOW(LDS_IOCTL_TYPE, 0x14, int);
constexpr unsigned long LDS_IOCTL_SET_KP = _IOW(LDS_IOCTL_TYPE, 0x15, int);
constexpr unsigned long LDS_IOCTL_SET_KI = _IOW(LDS_IOCTL_TYPE, 0x16, int);
constexpr unsigned long LDS_IOCTL_SET_KD = _IOW(LDS_IOCTL_TYPE, 0x17, int);
static_assert(LDS_IOCTL_SET_STD_SPEED == 0x4004f810);
static_assert(LDS_IOCTL_SPEED_FEEDBACK == 0x4004f812);
static_assert(LDS_IOCTL_APP_START == 0x4004f813);
static_assert(LDS_IOCTL_SET_STOP == 0x4004f814);
static_assert(LDS_IOCTL_SET_KP == 0x4004f815);
static_assert(LDS_IOCTL_SET_KI == 0x4004f816);
static_assert(LDS_IOCTL_SET_KD == 0x4004f817);

// A driver keeps its motor turning when the device is closed: whoever starts the motor stops it,
// however the run ends. lds_motor_starting goes before every start request (it also makes the
// stop the process's end action); lds_stop_started_motor sends the stop once after a start, on
// fd or, when fd < 0, on the device opened for it, and is safe in a signal handler.
void lds_motor_starting(void);
void lds_stop_started_motor(int fd);
// Stops the motor whatever started it (a run killed while it turned): 0, ERR_OPEN, ERR_IOCTL.
int lds_stop_motor(void);

constexpr int LDS_STD_SPEED = 30000;       // 300 rpm
constexpr int LDS_MOTOR_TEST_START = 5000; // start argument of the motor test

// ---- Timing ----

constexpr int LDS_READ_TIMEOUT_MS = 2000;    // one read_lds_data wait
constexpr int LDS_INFO_TIMEOUT_MS = 4000;    // one get_lds_table
constexpr int LDS_INFO_ATTEMPTS = 3;         // get_lds_table calls of one init_lds
constexpr int LDS_LOOPBACK_SIZE = 255;       // bytes 0x00..0xFE
constexpr int LDS_LOOPBACK_TIMEOUT_MS = 100; // for the whole echo
constexpr int LDS_MOTOR_HOLD_STEP_MS = 200;

// ---- Process-wide state ----

// The dock case's port and motor device; -1 when closed. The dock case's worker reads them
// while its supervisor may close them, hence atomic.
extern std::atomic<int> lds_dock_uart_fd;
extern std::atomic<int> lds_dock_pwm_fd;
// 1 once the info block was read and accepted in this process.
extern std::atomic<int> get_lds_tabled;
extern CALI_TABLE_st st_cali_table;
// The last decoded info block (also one whose sum was wrong); zero until read.
extern LDS_INFO_u g_uLdsInfo;
// Port and motor device of the factory checks (main thread only); -1 when closed.
extern int lds_uart_fd;
extern int lds_pwm_fd;

// init_lds reports a failed preparation in the dock case's record and resets the LDS supply
// between failed info reads. Both are bound to the BIT framework's (the LDS case record's
// result word, reset_compass_lds) from the start; tests bind their own here.
void bind_lds_case(std::atomic<int> *case_result, void (*reset_supply)(void));
// What init_lds stores in the bound result word on failure (the runner's INIT_ERROR).
constexpr int LDS_CASE_INIT_ERROR = -2;

// ---- Link ----

// Reads exactly len bytes. 0 (also at once when the run ends), ERR_TIME_OUT when no byte came
// for LDS_READ_TIMEOUT_MS, ERR_READ when the port failed or closed.
int read_lds_data(int fd, void *buf, int len);
// Packet checksum; head is bytes 0 and 1 as a little-endian word, dat points at byte 2.
int do_checksum(int head, char *dat);
// Un-escapes the LDS_INFO_BODY_SIZE bytes of src into dest (room for as many); the decoded
// length goes to decode_size.
void DecodeLDSInfoPacket(unsigned char *src, unsigned char *dest, int *decode_size);
// 0 when the block's sum matches, else -1.
int CheckCRC(LDS_INFO_u *lds_info);
// Decodes a frame body into lds_info (kept even when its sum is wrong) and checks it; 0 or -1.
int CheckLDSInfo(unsigned char *buffer, LDS_INFO_u *lds_info);
// Waits for a good info frame, fills g_uLdsInfo and cali_table. 0, ERR_TIME_OUT after
// LDS_INFO_TIMEOUT_MS, ERR_READ on any read failure.
int get_lds_table(int lds_dock_uart_fd, CALI_TABLE_st *cali_table);
// Reference strength for distance (mm) by linear interpolation; cali_strength stays as it was
// when the distance lies before the first or at or beyond the last entry.
void GetCaliStrengthByDistance(const CALI_TABLE_st *cali_table, uint16_t distance,
                               double *cali_strength);
// Discards both queues of the port.
int clear_lds_serial(int fd);

// Sets up the dock case's line on fd (115200 8N1, raw, one byte a read) and empties both
// queues: nullptr, or the name of the request that failed with errno set.
const char *lds_setup_dock_line(int fd);
// Dock case preparation: opens and sets up the port, reads the info block once per process.
void init_lds(void);
// Dock case clean-up: closes the port and the motor device.
void free_lds_dock(void);

// ---- Factory checks ----

// Opens the port through the MCU-link library: the descriptor or a negative code.
int init_lds_uart(void);
// Discards the input queue; ERR_NO_INIT when the port is not open.
int clean_lds_uart(void);
// The bytes written, ERR_WRITE when the write fails, ERR_NO_INIT when the port is not open.
int sent_raw_lds(const void *buf, int len);
// len once all bytes arrived, ERR_TIME_OUT when they did not within LDS_LOOPBACK_TIMEOUT_MS,
// ERR_NO_INIT when the port is not open.
int get_raw_lds(void *buf, int len);
// Closes the factory checks' port and motor device.
void free_lds(void);

// "AT+LDS_RW%": the fixture ties the port's transmit line to its receive line. The outcome is
// the Result line.
void test_lds_uart_self_rw(void);
// "AT+LDS_PWM=1%" (on_off 1) / "AT+LDS_PWM=0%" (0). Starting detaches the run into the
// background, which holds the motor device until it is told to end. 0, ERR_OPEN, ERR_IOCTL.
int test_lds_pwm(int on_off);

// Thread body: spins the motor at *(int *)arg (rpm x 100; 0 only opens the device) until the
// run ends. 0, ERR_OPEN, ERR_IOCTL.
int thr_lds_fn(void *arg);
