#pragma once
// The four built-in tests that run on the AP: each is a worker thread created once per BIT
// sequence, idling until the sequence starts it and publishing its status for the sequence to
// read. The handshake every worker keeps:
//   - on entry result = AP_BIT_STATUS_INIT and prepare; a failed preparation sets
//     AP_BIT_STATUS_INIT_ERROR and the worker stays idle or returns;
//   - until g_exit_process: while cmd is AP_BIT_CMD_STOP publish AP_BIT_STATUS_READY and sleep
//     10 ms; when cmd is AP_BIT_CMD_START and result is READY, publish BUSY and test, then OK or
//     ERROR (a case without a verdict stays BUSY);
//   - once the sequence sets STOP again the worker falls back to READY.
// Workers are cancelled only when idle, at a cancellation point of their 10 ms sleep.

#include <atomic>

#include <pthread.h>

enum AP_BIT_STATUS : int {
    AP_BIT_STATUS_INIT_ERROR = -2,
    AP_BIT_STATUS_ERROR = -1,
    AP_BIT_STATUS_OK = 0,
    AP_BIT_STATUS_INIT = 1,
    AP_BIT_STATUS_READY = 2,
    AP_BIT_STATUS_BUSY = 3,
    AP_BIT_STATUS_TIMEOUT = 4,
};

enum AP_BIT_CMD : int {
    AP_BIT_CMD_STOP = 0,
    AP_BIT_CMD_START = 1,
};

constexpr int AP_BIT_CASE_NAME_SIZE = 64;
// Poll period of both sides of the handshake.
constexpr int AP_BIT_POLL_MS = 10;

typedef int (*ap_get_test_info_callback)(char *buf, int size);
typedef void (*thr_callback)(void);

struct ApBitCase_st {
    char case_name[AP_BIT_CASE_NAME_SIZE];       // "Wifi": used in logs and result lines
    char media_name[AP_BIT_CASE_NAME_SIZE];      // the prompt that announces the case
    std::atomic<pthread_t> pid{0};               // 0 while no thread exists
    std::atomic<int> result{AP_BIT_STATUS_INIT}; // written by the worker (and at creation)
    std::atomic<int> cmd{AP_BIT_CMD_STOP};       // written by the sequence
    ap_get_test_info_callback result_info_cb;    // kept for the record layout; never called
    thr_callback pre_func;                       // optional, on the caller's thread
    thr_callback thread_func;                    // the worker; null while not in the build
    thr_callback exit_func;                      // optional, after the join
};

enum AP_BIT_CASE_INDEX : int {
    AP_BIT_CASE_WIFI = 0,
    AP_BIT_CASE_COMPASS = 1,
    AP_BIT_CASE_CHARGING = 2,
    AP_BIT_CASE_LDS = 3,
    AP_BIT_CASE_COUNT = 4,
};

// The START side of the handshake, for a worker between runs: while cmd is STOP publishes READY
// and sleeps AP_BIT_POLL_MS. False once g_exit_process is set; true while cmd is START, a case
// just started (still READY) having logged "Start Test <case_name>" and published BUSY.
bool ap_bit_case_wait_start(ApBitCase_st &item);

// Logs "Start Test <label>"; out of line so that the template below needs no logging header.
void ap_bit_case_log_start(const char *label);

// One look at cmd, for a worker that keeps working between runs: false while stopped (READY
// published), true while started. A case just started (still READY) logs "Start Test <label>",
// runs on_start to drop what the previous run left, then publishes BUSY.
template <typename OnStart>
bool ap_bit_case_take_cmd(ApBitCase_st &item, const char *label, OnStart on_start) {
    if (item.cmd.load() == AP_BIT_CMD_STOP) {
        item.result.store(AP_BIT_STATUS_READY);
        return false;
    }
    if (item.result.load() == AP_BIT_STATUS_READY) {
        ap_bit_case_log_start(label);
        on_start();
        item.result.store(AP_BIT_STATUS_BUSY);
    }
    return true;
}

extern ApBitCase_st ap_bit_case_wifi;
extern ApBitCase_st ap_bit_case_compass;
extern ApBitCase_st ap_bit_case_charging;
extern ApBitCase_st ap_bit_case_lds;
// Indexed by AP_BIT_CASE_INDEX.
extern ApBitCase_st *const auto_case_ap_items[AP_BIT_CASE_COUNT];

// Creates the workers (LDS first, Wi-Fi last); returns AP_BIT_CASE_COUNT.
int init_ap_bit_pthread(void);
// Waits until the case is READY and starts it: 0, ERR_PARA for a bad index, -2 when the case
// cannot run (no thread, or INIT_ERROR).
int start_ap_bit_test_item(int index);
// Tells the case to stop and returns at once: 0, ERR_PARA, or -2 when it has no thread.
int stop_ap_bit_test_item(int index);
// Stops every case and waits until each is idle again; 0.
int stop_all_ap_test(void);
// Stops, cancels and joins every worker, then runs its clean-up.
void exit_ap_bit_pthread(void);

// Null / ERR_PARA for an index outside the table.
const char *get_ap_bit_item_media_name(int index);
const char *get_ap_bit_item_case_name(int index);
int get_ap_bit_item_case_result(int index);

// The AP BIT command that can be given alone: "AT#LDS_DOCK%". Anything else is answered
// "fail,not_support;" and returns ERR_UNSUPPORT.
int Do_BitAPCase(const char *case_str);
