#pragma once
// The magnetometer test: proves that the sensor delivers samples and that the field it reads
// changes (one sample with every axis low, one with some axis high), as a factory command and
// as the AP BIT case's worker thread.

#include <cstddef>

#include <linux/input.h>

constexpr const char *COMPASS_INPUT_NAME = "compass";
constexpr const char *COMPASS_DEV = "/dev/st480";
constexpr const char *COMPASS_INPUT_DIR = "/dev/input";

// Every axis below this is a low sample; any axis above COMPASS_HIGH_LIMIT a high one.
constexpr int COMPASS_LOW_LIMIT = 1900;
constexpr int COMPASS_HIGH_LIMIT = 2000;

// Absolute-axis codes the driver reports the field on.
constexpr int COMPASS_CODE_MAG_X = 0x10;
constexpr int COMPASS_CODE_MAG_Y = 0x11;
constexpr int COMPASS_CODE_MAG_Z = 0x0A;

// The driver's requests: write requests of type 0xA1, each carrying a short by address.
constexpr unsigned long COMPASS_IOC_SETUP_1 = 0x4002a110;
constexpr unsigned long COMPASS_IOC_SETUP_2 = 0x4002a114;
constexpr unsigned long COMPASS_IOC_SETUP_3 = 0x4002a112;
constexpr unsigned long COMPASS_IOC_SETUP_4 = 0x4002a119;
constexpr unsigned long COMPASS_IOC_END = 0x4002a11a;

// One read takes at most this many events: a whole sample (three axes and the sync).
constexpr int COMPASS_EVENTS_MAX = 4;
// A read waits this long for the sensor.
constexpr int COMPASS_READ_WAIT_MS = 1000;

// The kernel's event record: two longs of time stamp, then type, code and value. 16 bytes on
// the robot, 24 on a 64-bit host; reads are sized by it, never by a fixed number.
static_assert(sizeof(input_event) == 2 * sizeof(long) + 8);
static_assert(offsetof(input_event, type) == 2 * sizeof(long));
static_assert(offsetof(input_event, value) == 2 * sizeof(long) + 4);

// Latest sample; only the mag_ fields are written.
struct _st480 {
    int acc_x, acc_y, acc_z;
    int mag_x, mag_y, mag_z;
};

// Range of the field seen since the first sample of the process.
struct BitCompass_st {
    int x_max, x_min;
    int y_max, y_min;
    int z_max, z_min;
};

extern _st480 st480;
extern BitCompass_st stBitCompass;
// -1 while closed.
extern int commpass_dat_fd;
extern int commpass_dev_fd;

// Descriptor of the input device whose name is inputName, or -1.
int openInput(const char *inputName);
// Reads one batch into the event buffer: the number of events (1 to COMPASS_EVENTS_MAX),
// ERR_TIME_OUT when nothing came within COMPASS_READ_WAIT_MS, ERR_READ on a failed or cut read.
int getEvent(int fd);
// Stores one absolute-axis value of the latest sample.
void processEvent(int code, int value);
// Goes through the first numevent events of the buffer: 0 as soon as a sample completes the
// pass (a low and a high sample seen, in any order, across calls), else 1.
int parseEvent(int numevent);

// The factory test, timeout in ms; writes the Result line.
int test_compass(int timeout);
// The BIT case's worker (see ap_bit_case.h for the handshake).
void bit_test_compass_func(void);
// Closes both descriptors.
void exit_compass(void);
// "x,<min>,<max>,y,...,z,...;\n" of the range seen; ERR_PARA for a null buffer, else 0.
int bit_test_compass_result_info(char *info_buf, int max_size);

// "AT+COMPASS%": the factory test with 10 s; 0 whatever the test gave.
int Do_Compass(const char *commandp);
