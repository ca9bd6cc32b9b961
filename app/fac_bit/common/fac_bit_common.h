#pragma once
// What factory and BIT commands share: the MCU's answer codes, the round trip of a command
// text through the MCU, and the Result line that reports every outcome.

#include <cstddef>

// Codes the MCU writes as decimal text into its answer to a factory or BIT command. The values
// are the firmware's; the three that fall outside their family's range are as it sends them.
enum mcu_factory_err : int {
    ERR_OK = 0,
    ERR_ERROR = -1,
    ERR_INVALID_ID = -2,
    ERR_NULL_POINTER = -3,

    ERR_GYRO_BASE = -100,
    ERR_GPIO_BASE = -200,
    ERR_POWER_BASE = -300,
    ERR_POWER_DEVLIST_OVERFLOW = -301,

    ERR_AT_BASE = -400,
    ERR_AT_NOT_AT_MODE = -401,
    ERR_AT_INVALID_CMD = -402,
    ERR_AT_NULL_HANDLER = -403,
    ERR_AT_INVALID_FORMAT = -404,
    ERR_AT_INVALID_PARAM = -405,
    ERR_AT_READ_FLASH_ERROR = -406,
    ERR_AT_WRITE_FLASH_ERROR = -407,
    ERR_AT_ACC_ST_ERROR = -408,
    ERR_AT_GYRO_ST_ERROR = -409,

    ERR_BIT_BASE = -450,
    ERR_BIT_NOT_BIT_MODE = -451,
    ERR_BIT_INVALID_CMD = -452,
    ERR_BIT_NULL_HANDLER = -453,
    ERR_BIT_INVALID_FORMAT = -454,
    ERR_BIT_INVALID_PARAM = -455,
    ERR_BIT_TEST_FAILED = -456,
    ERR_BIT_TEST_TIMEOUT = -457,

    ERR_RINGBUF_BASE = -500,
    ERR_RINGBUF_INVALID_PARAM = -501,
    ERR_RINGBUF_BUF_FULL = -502,
    ERR_RINGBUF_BUF_EMPTY = -503,
    ERR_RINGBUF_WRITE_BUSY = -504,
    ERR_RINGBUF_READ_BUSY = -505,

    ERR_I2C_BASE = -9200,
    ERR_I2C_TIMEOUT = -9201,
    ERR_LED_BASE = -9300,
    ERR_LED_IS_OPERATING = -9301,

    ERR_NVRAM_BASE = -9400,
    ERR_NVRAM_ADDR_OVERFLOW = -9401,
    ERR_NVRAM_READ_LEN = -9402,
    ERR_NVRAM_WRITE_DATA = -9403,
    ERR_NVRAM_WRITE_STATION = -9404,
    ERR_NVRAM_ERASE_DATA = -9405,
    ERR_NVRAM_READ_FLAG = -9406,
    ERR_NVRAM_READ_FLAG_EMPTY = -9410,
    ERR_NVRAM_WRITE_LENGTH = -9411,
    ERR_NVRAM_INVALID_POINT = -9412,
    ERR_NVRAM_NOT_EMPTY = -9413,

    ERR_CHARGING_BASE = -9500,
    ERR_CHARGE_READ_DEV_ID = -9501,
    ERR_CHARGE_MIN_SYS_VOLT = -9502,
    ERR_CHARGE_MAX_VOLTAGE = -9503,
    ERR_CHARGE_CURRENT = -9504,
    ERR_CHARGE_INPUT_CURRENT = -9505,
    ERR_CHARGE_START_TEMP = -9606,
    ERR_CHARGE_INPUT_VOLTAGE = -9507,
    ERR_CHARGE_TIMEOUT = -9608,

    ERR_BATTERY_BASE = -9600,
    ERR_BATTERY_INVALID = -9601,
    ERR_BATTERY_TEMPERATURE = -9602,
    ERR_BATTERY_VOLTAGE = -9603,
    ERR_BATTERY_CURRENT = -9064,

    ERR_MCU_BASE = -9700,
    ERR_MCU_SET_POWERKEY = -9701,
    ERR_MAX = -10000,
};

// Longest command text the send path takes (start-up already stops at 63).
constexpr int FAC_BIT_SEND_MAX = 64;
// The MCU's answer is polled FAC_BIT_WAIT_STEPS times, FAC_BIT_WAIT_STEP_MS apart (6 s).
constexpr int FAC_BIT_WAIT_STEPS = 200;
constexpr int FAC_BIT_WAIT_STEP_MS = 30;

// Sends cmd to the MCU as a SPECIAL_FACTORY_ID message and waits for the acknowledgement,
// after emptying g_CacheFacBitResult. The library's result, or ERR_PARA for a null, empty or
// over-long text (nothing is sent).
int FacBitCommonCaseSent(const char *cmd);
// 0 once g_CacheFacBitResult holds an answer, ERR_TIME_OUT after 6 s.
int FacBitCommanWaitResult(void);
// Send and wait: 0 with the answer in g_CacheFacBitResult, ERR_UNKNOWN when the send failed,
// ERR_TIME_OUT when no answer came.
int FacBitCommonTestCase(const char *cmd);

// Reports the one outcome of a command: "Result |\t" and the payload into the command log when
// it is open, the payload alone on standard output. The payload is written as formatted, so
// the format carries its own line end (an MCU answer brings its own); standard output gets one
// when the payload has none.
void FacBitResultAt(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
#define FAC_BIT_RESULT(...) FacBitResultAt(__FILE__, __LINE__, __VA_ARGS__)

// A text that holds this word, in any case, may carry a password: a log shows it only up to the
// end of the word, followed by '*'.
constexpr const char *PASSWORD_WORD = "SYSPWD";
constexpr size_t PASSWORD_WORD_LEN = 6;
// The first PASSWORD_WORD in text, in any case; null when there is none.
const char *find_password_word(const char *text);

// Cuts the line ends (CR, LF) off the end of text, such as the ones an MCU answer brings.
void trim_line_end(char *text);

// True when cmd is the handler's own command: exactly expected, or beginning with it. Otherwise
// reports "fail,not_support;", the one answer every handler gives to what is not its own.
bool fac_own_command(const char *cmd, const char *expected, bool exact);
