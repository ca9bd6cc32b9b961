#pragma once
// The MCU-link library: serial link to the motor MCU, framing, acknowledgement, firmware
// upgrade and MCU time conversions. Results are error_define codes (common_mcu.h): 0 or a
// positive count on success, negative on failure. The wire format is in PROTOCOL.md.

#include <atomic>
#include <cstdint>
#include <ctime>

struct FwInfo_st;
struct BootVer_st;

// Trace threshold of the library, also the console threshold of the program's logging.
extern std::atomic<int> uart_api_print_level;

// Where the library's own trace lines go. The default prints to the console when the level is
// at most uart_api_print_level; the program points it at its main log.
using uart_api_trace_fn = void (*)(int level, const char *line);
void uart_api_set_trace(uart_api_trace_fn sink);

// Link to the MCU: "/dev/ttyS2", 115200 8N1 (environment MCU_PROBE_MCU_TTY overrides the path).
int init_uart(void);
int close_uart(void);
// The path init_uart opens.
const char *mcu_tty_path(void);

// One item. wait 1: returns once the MCU answered the package (deal_answer), else ERR_TIME_OUT
// after the bounded retries.
int sent_cmd(uint8_t id, uint8_t len, const void *payload, int wait);
int sent_basic_cmd(uint8_t id, uint8_t len, const void *payload);
// Several items back to back, sent as one package.
int sent_package(const void *items, int bytes, int wait);
// Frames an item list into out (room for the framed length; 264 bytes hold 94 bytes of items).
// Returns the framed length or a negative code.
int src2package(const void *items, int bytes, void *out);
// Writes already framed bytes unchanged.
int sent_raw(const void *framed, int count);

// Blocks for the next package, at most about 20 ms when nothing arrives; a cancellation point.
// Returns the item-list bytes stored in buf, 0 or less when none.
int get_package(uint8_t *buf, int size);
// Walks an item list: returns the next item's id (positive) and advances the cursor, or 0 or
// less at the end or on a malformed item.
int get_next(uint8_t **cursor, int *remaining, uint8_t **payload, int *len);

// Answers an MCU package that asked for it (PKGItem_st.u8Request).
int sent_answer(uint8_t index);
// Completes a waiting send whose package index the MCU answered (Answer_st).
int deal_answer(uint8_t index);
// Non-zero when the receive buffer overflowed since the last call.
int isMcuMmapBufferFull(void);

// Link revisions (PROTOCOL.md): 1 has no sessions, reply tags or replayed answers; 2 has them.
constexpr int MCU_LINK_REV_PLAIN = 1;
constexpr int MCU_LINK_REV_SESSIONS = 2;
// The revision agreed with the MCU by check_version (or upgrade_mcu); 0 before.
int mcu_link_revision(void);

// Synchronous questions, usable before the report reader runs.
int check_version(FwInfo_st *info);
int check_mcu_mode(void);
// Programs the MCU through its upgrade loader. path: at most 128 characters.
int upgrade_mcu(const char *path, int force);
// Told how far upgrade_mcu has come: "program" with the image's bytes the loader took, then
// "verify" while the loader checks the image and the MCU starts it; a null phase when that is
// over, before anything more is traced. Null (the default): nobody is told.
typedef void (*upgrade_progress_fn)(const char *phase, uint32_t done, uint32_t total);
void set_upgrade_progress(upgrade_progress_fn fn);
int mcu_idle(void);
int mcu_wakeup(void);

// Monotonic milliseconds since an arbitrary point (CLOCK_MONOTONIC).
uint64_t GetCurTimeMs(void);

// A stable short word per error_define code; one fixed word for unknown codes.
const char *errno2str(int code);
void dump_print_hex(int level, const void *bytes, int count, const char *heading);

// Version texts. The returned text stays valid until the same function is called again on the
// same thread.
const char *FwInfo2Str(const FwInfo_st *info);
const char *FwInfo2SingleStr(const FwInfo_st *info);
const char *BootVer2Str(const BootVer_st *ver);

// MCU time base: cal_time_offset records the offset from a COMM_TS_ID report.
void cal_time_offset(int64_t mcu_ts_ms);
// AP milliseconds (GetCurTimeMs) minus MCU milliseconds at the last cal_time_offset; 0 before.
int64_t mcu_time_offset_ms(void);
time_t mcutime2utc(uint32_t mcu_time);
uint32_t utc2mcutime(time_t utc);

// Opens and configures a serial port (raw mode). Returns the descriptor or a negative code.
int open_tty(const char *path, int baud, int data_bits, char parity, int stop_bits);
