/*
 * Holds the table of the four AP test cases and drives their worker threads from the sequence's
 * side. init_ap_bit_pthread creates one joinable thread per case; start and stop only write the
 * record's cmd, and teardown waits for each worker to be idle before cancelling and joining it.
 * Both sides poll the atomic cmd and result fields every AP_BIT_POLL_MS. pid is the only sign that
 * a worker exists: start, stop and teardown refuse or skip a case whose pid is 0, so init must run
 * first.
 */
#include "fac_bit/ap/ap_bit_case.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "fac_bit/ap/case_lds_dock.h"
#include "fac_bit/ap/charging_case.h"
#include "fac_bit/ap/compass_case.h"
#include "fac_bit/ap/wifi_case.h"
#include "fac_bit/common/fac_bit_common.h"

#include <cstring>

#include <unistd.h>

// Workers join the table as their cases become part of the program; a case without one is
// reported by the sequences as failed at initialisation.
ApBitCase_st ap_bit_case_wifi = {
    .case_name = "Wifi",
    .media_name = "/opt/korvanel/resources/sounds/WIFI.wav",
    .result_info_cb = nullptr,
    .pre_func = nullptr,
    .thread_func = bit_test_wifi_func,
    .exit_func = nullptr,
};
ApBitCase_st ap_bit_case_compass = {
    .case_name = "Compass",
    .media_name = "/opt/korvanel/resources/sounds/COMPASS.wav",
    .result_info_cb = nullptr,
    .pre_func = nullptr,
    .thread_func = bit_test_compass_func,
    .exit_func = exit_compass,
};
ApBitCase_st ap_bit_case_charging = {
    .case_name = "Charging",
    .media_name = "/opt/korvanel/resources/sounds/CHARGING.wav",
    .result_info_cb = nullptr,
    .pre_func = nullptr,
    .thread_func = bit_test_charging_func,
    .exit_func = nullptr,
};
// LDS has both hooks: init_lds runs on the creating thread before its worker starts, free_lds_dock
// after the join.
ApBitCase_st ap_bit_case_lds = {
    .case_name = "Lds",
    .media_name = "/opt/korvanel/resources/sounds/LDS.wav",
    .result_info_cb = nullptr,
    .pre_func = init_lds,
    .thread_func = bit_test_lds_dock_func,
    .exit_func = free_lds_dock,
};

// The order must match AP_BIT_CASE_INDEX, since the getters and start/stop reach a case only
// through its position here.
ApBitCase_st *const auto_case_ap_items[AP_BIT_CASE_COUNT] = {
    &ap_bit_case_wifi,
    &ap_bit_case_compass,
    &ap_bit_case_charging,
    &ap_bit_case_lds,
};

namespace {

// Bounds check shared by every index-taking entry point: index 4 or -1 gives null, which callers
// turn into ERR_PARA or a null name.
ApBitCase_st *case_at(int index) {
    if (index < 0 || index >= AP_BIT_CASE_COUNT) {
        return nullptr;
    }
    return auto_case_ap_items[index];
}

// Adapts a void-returning case body to the pthread signature; arg is the record passed by
// init_ap_bit_pthread, a global that outlives the thread.
void *run_case_thread(void *arg) {
    try {
        static_cast<ApBitCase_st *>(arg)->thread_func();
    } catch (...) {
        // Teardown cancels an idle worker: a forced unwind, which must go on.
        unpoison_unwound_stack();
        throw;
    }
    return nullptr;
}

void poll_pause() {
    usleep(AP_BIT_POLL_MS * 1000);
}

} // namespace

void ap_bit_case_log_start(const char *label) {
    APP_LOG(LOG_LVL_NOTICE, "Start Test %s\n", label);
}

// The empty on_start means nothing is dropped when a run begins; the loop ends only on START or at
// exit.
bool ap_bit_case_wait_start(ApBitCase_st &item) {
    while (g_exit_process.load() == 0) {
        if (ap_bit_case_take_cmd(item, item.case_name, [] {})) {
            return true;
        }
        poll_pause();
    }
    return false;
}

int init_ap_bit_pthread(void) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    // Walks the table backwards, so LDS's pre_func and thread come first and Wi-Fi's last; result
    // and cmd are reset before the thread exists, so it never sees a START left from a previous
    // sequence.
    for (int index = AP_BIT_CASE_COUNT - 1; index >= 0; --index) {
        ApBitCase_st *item = auto_case_ap_items[index];
        item->result.store(AP_BIT_STATUS_INIT);
        item->cmd.store(AP_BIT_CMD_STOP);
        if (item->pre_func != nullptr) {
            item->pre_func();
        }
        if (item->thread_func == nullptr) {
            APP_LOG(LOG_LVL_ERR, "ERROR:%s:%s no thread_func\n", __func__, item->case_name);
            // Without a worker the case can never become ready: say so at once rather than
            // leave the sequence waiting for it.
            item->result.store(AP_BIT_STATUS_INIT_ERROR);
            continue;
        }
        APP_LOG(LOG_LVL_WARN, "%s:create pthread %s\n", __func__, item->case_name);
        pthread_t pid = 0;
        int ret = pthread_create(&pid, nullptr, run_case_thread, item);
        if (ret != 0) {
            APP_LOG(LOG_LVL_ERR, "%s pthread_create fail,ret=%d\n", item->case_name, ret);
            // pid stays 0, so start and stop return -2 for this case and teardown skips it.
            item->result.store(AP_BIT_STATUS_INIT_ERROR);
            continue;
        }
        item->pid.store(pid);
    }
    // Counts every case, created or not; a case that failed shows it only in its result.
    return AP_BIT_CASE_COUNT;
}

int start_ap_bit_test_item(int index) {
    APP_LOG(LOG_LVL_NOTICE, "%s:%d\n", __func__, index);
    ApBitCase_st *item = case_at(index);
    if (item == nullptr) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:ERR_PARA\n", __func__, index);
        return ERR_PARA;
    }
    // Ends on READY, on a case without a thread, or once g_exit_process is set; in the last case
    // the pid check below decides, and a case with a thread is still given START.
    while (g_exit_process.load() == 0) {
        int result = item->result.load();
        // INIT_ERROR is final: set here at init when no worker exists, or by a worker whose
        // preparation failed, so waiting would never end.
        if (result == AP_BIT_STATUS_INIT_ERROR) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:INIT_ERROR\n", __func__, index);
            return -2;
        }
        if (result == AP_BIT_STATUS_READY) {
            break;
        }
        // A case that has no thread never becomes ready: it is refused below.
        if (item->pid.load() == 0) {
            break;
        }
        APP_LOG(LOG_LVL_NOTICE, "Wait %s READY, now is %d\n", item->case_name, result);
        poll_pause();
    }
    if (item->pid.load() == 0) {
        APP_LOG(LOG_LVL_ERR, "%s, no pid set %s result error\n", __func__, item->case_name);
        return -2;
    }
    // The worker sees START at its next poll and moves from READY to BUSY; this returns without
    // waiting for that.
    item->cmd.store(AP_BIT_CMD_START);
    return 0;
}

int stop_ap_bit_test_item(int index) {
    ApBitCase_st *item = case_at(index);
    if (item == nullptr) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:ERR_PARA\n", __func__, index);
        return ERR_PARA;
    }
    if (item->pid.load() == 0) {
        APP_LOG(LOG_LVL_ERR, "%s, no pid set %s result error\n", __func__, item->case_name);
        return -2;
    }
    // Only the request: the worker falls back to READY at its next poll, and a caller that needs
    // it idle uses stop_all_ap_test.
    item->cmd.store(AP_BIT_CMD_STOP);
    return 0;
}

namespace {

// Waits until the worker is idle again (or never got ready); false when the run is stopped.
// The outcome is logged under the caller's name when one is given.
bool wait_case_idle(ApBitCase_st *item, const char *caller) {
    while (g_exit_process.load() == 0) {
        int result = item->result.load();
        // READY and INIT_ERROR count as idle; INIT, BUSY, OK and ERROR keep waiting until the
        // worker answers STOP with READY.
        if (result == AP_BIT_STATUS_READY) {
            if (caller != nullptr) {
                APP_LOG(LOG_LVL_NOTICE, "%s: %s READY\n", caller, item->case_name);
            }
            return true;
        }
        if (result == AP_BIT_STATUS_INIT_ERROR) {
            if (caller != nullptr) {
                APP_LOG(LOG_LVL_NOTICE, "%s: %s INIT_ERROR\n", caller, item->case_name);
            }
            return true;
        }
        poll_pause();
    }
    return false;
}

} // namespace

int stop_all_ap_test(void) {
    // Cases are stopped one after another, so the total wait is the sum of each worker's stop
    // time; threadless cases are skipped.
    for (ApBitCase_st *item : auto_case_ap_items) {
        if (item->pid.load() == 0) {
            continue;
        }
        item->cmd.store(AP_BIT_CMD_STOP);
        APP_LOG(LOG_LVL_NOTICE, "%s:Wait %s ...\n", __func__, item->case_name);
        wait_case_idle(item, __func__);
    }
    return 0;
}

void exit_ap_bit_pthread(void) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    for (ApBitCase_st *item : auto_case_ap_items) {
        if (item->pid.load() == 0) {
            continue;
        }
        APP_LOG(LOG_LVL_WARN, "cancel pthread %s...\n", item->case_name);
        item->cmd.store(AP_BIT_CMD_STOP);
        wait_case_idle(item, nullptr);
        // The exit sequence may cancel the caller at any moment and then tear down what is
        // left itself: a worker is joined and cleaned up exactly once, and pid says whether.
        {
            NoCancel no_cancel;
            pthread_cancel(item->pid.load());
            pthread_join(item->pid.load(), nullptr);
            if (item->exit_func != nullptr) {
                item->exit_func();
            }
            // Zeroed last, inside the no-cancel block, so a non-zero pid still means a worker not
            // yet joined and cleaned up.
            item->pid.store(0);
        }
        APP_LOG(LOG_LVL_WARN, "cancel pthread %s...ok\n", item->case_name);
    }
    APP_LOG(LOG_LVL_NOTICE, "%s, return\n", __func__);
}

const char *get_ap_bit_item_media_name(int index) {
    const ApBitCase_st *item = case_at(index);
    return item == nullptr ? nullptr : item->media_name;
}

const char *get_ap_bit_item_case_name(int index) {
    const ApBitCase_st *item = case_at(index);
    return item == nullptr ? nullptr : item->case_name;
}

int get_ap_bit_item_case_result(int index) {
    const ApBitCase_st *item = case_at(index);
    return item == nullptr ? ERR_PARA : item->result.load();
}

// Only the LDS dock check can be run alone; any other case string returns ERR_UNSUPPORT.
int Do_BitAPCase(const char *case_str) {
    APP_LOG(LOG_LVL_NOTICE, "%s:case_str=%s\n", __func__, case_str);
    if (!fac_own_command(case_str, "AT#LDS_DOCK%", true)) {
        APP_LOG(LOG_LVL_NOTICE, "%s not Found '%s'\n", __func__, case_str);
        return ERR_UNSUPPORT;
    }
    return Do_BitAPCase_Lds(case_str);
}
