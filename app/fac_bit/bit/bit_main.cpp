/*
 * Dispatches built-in-test commands in a fixed order: an AP case row found by FindApBitCaseSingle
 * runs its own handler, the two sequence texts run a manual or automatic sequence through
 * run_sequence, and anything else goes to the MCU as a single test. A single MCU test goes through
 * BitCaseTest, which copies the MCU's raw answer from g_CacheFacBitResult into g_CacheBitResult
 * and reduces it to a number with auto_bit_check_result. DoBitSingleCase turns that number into
 * the Result line. A full-buffer answer, in number or text form, blocks the caller for
 * BIT_BUFFER_FULL_PAUSE_MS before the result is returned.
 */
#include "fac_bit/bit/bit_main.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiPthread.h"
#include "fac_bit/bit/auto/bit_auto.h"
#include "fac_bit/bit/manual/bit_manual.h"
#include "fac_bit/common/fac_bit_common.h"
#include "fac_bit/fac/fac_main.h"
#include "fac_bit/fac_bit_main.h"
#include "thread/ThreadRead.h"
#include "thread/ThreadSysMode.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// A BIT sequence: run_func runs one pass (repeat: again and again until the run is stopped),
// exit_func tears its AP case threads down after each pass, and the robot is shut down at the
// end. The sequences are wired here as they join the program; until then their commands are
// answered "fail,not_support;".
struct BitSequence_st {
    const char *case_string;
    const char *run_name;
    int (*run_func)(void);
    void (*exit_func)(void);
    bool repeat;
};

// Rows are matched by exact strcmp of case_string; run_sequence answers a row whose run_func is
// null with "fail,not_support;".
const BitSequence_st s_stBitSequences[] = {
    {.case_string = MANUAL_BIT_COMMAND,
     .run_name = "ManualBitCase",
     .run_func = ManualBitCase,
     .exit_func = ExitManualBit,
     .repeat = false},
    {.case_string = AUTO_BIT_COMMAND,
     .run_name = "AutoBitCase",
     .run_func = AutoBitCase,
     .exit_func = ExitAutoBit,
     .repeat = true},
};

// Linear search; nullptr when cmd matches no row, which sends the caller on to a single MCU test.
// cmd must be non-null, since strcmp reads it.
const BitSequence_st *find_sequence(const char *cmd) {
    for (const BitSequence_st &sequence : s_stBitSequences) {
        if (strcmp(cmd, sequence.case_string) == 0) {
            return &sequence;
        }
    }
    return nullptr;
}

// Returns the result of the last pass run. With repeat set and g_exit_process already non-zero, no
// pass runs and 0 is returned.
int run_sequence(const BitSequence_st &sequence) {
    if (sequence.run_func == nullptr) {
        APP_LOG(LOG_LVL_ERR, "%s: %s is not part of this build\n", __func__, sequence.run_name);
        FAC_BIT_RESULT("fail,not_support;\n");
        return -1;
    }
    // exit_func runs after every pass, failed ones included, so the AP case threads are torn down
    // before the next pass starts them again.
    auto run_pass = [&sequence]() {
        int ret = sequence.run_func();
        if (ret != 0) {
            APP_LOG(LOG_LVL_ERR, "%s fail,error=%d\n", sequence.run_name, ret);
        }
        if (sequence.exit_func != nullptr) {
            sequence.exit_func();
        }
        return ret;
    };
    int ret = 0;
    if (sequence.repeat) {
        while (g_exit_process.load() == 0) {
            ret = run_pass();
        }
    } else {
        ret = run_pass();
    }
    // Shutdown is requested whatever the passes returned.
    set_sysmode(SYS_MODE_SHUTDOWN, REASON_SHUTDOWN_BIT_FAC, 1);
    return ret;
}

void pause_for_full_buffer() {
    APP_LOG(LOG_LVL_ERR, "ERROR:MCU buffer no space!!!, sleep 2\n\n");
    usleep(BIT_BUFFER_FULL_PAUSE_MS * 1000);
}

} // namespace

// The AP table is searched first, so an AP row whose text equals a sequence command would win; the
// row's own type is returned, not FAC_BIT_COMMAND_NEED_MCU.
int BitCheckCommand(const char *cmd) {
    if (cmd == nullptr) {
        return FAC_BIT_COMMAND_UNKNOWN;
    }
    const ApBitCaseSingle_st *row = FindApBitCaseSingle(cmd);
    if (row != nullptr) {
        return row->type;
    }
    if (find_sequence(cmd) != nullptr) {
        return FAC_BIT_COMMAND_NEED_MCU;
    }
    return FAC_BIT_COMMAND_UNKNOWN;
}

// Same precedence as BitCheckCommand: AP case, then sequence, then a single MCU test.
int DoFacBitCaseBit(const char *cmd) {
    const ApBitCaseSingle_st *row = FindApBitCaseSingle(cmd);
    if (row != nullptr) {
        APP_LOG(LOG_LVL_NOTICE, "%s:AP case\n", __func__);
        if (row->bit_case_func == nullptr) {
            APP_LOG(LOG_LVL_ERR, "%s: %s has no handler in this build\n", __func__,
                    row->case_string);
            FAC_BIT_RESULT("fail,not_support;\n");
            return -1;
        }
        return row->bit_case_func(cmd);
    }
    const BitSequence_st *sequence = find_sequence(cmd);
    if (sequence != nullptr) {
        return run_sequence(*sequence);
    }
    int ret = DoBitSingleCase(cmd);
    if (ret != 0) {
        APP_LOG(LOG_LVL_ERR, "DoBitSingleCase fail,error=%d\n", ret);
    }
    return ret;
}

int BitCaseTest(const char *cmd) {
    // A negative round-trip result returns before either cache is touched, so g_CacheBitResult
    // still holds the previous answer.
    int ret = FacBitCommonTestCase(cmd);
    if (ret < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:FacBitCommonTestCase ret=%d\n", __func__, __LINE__, ret);
        return ret;
    }
    char answer[MCU_FACTORY_TEXT_MAX];
    size_t len = g_CacheFacBitResult.copy(answer, sizeof(answer));
    g_CacheBitResult.clear();
    g_CacheBitResult.publish(answer, len);
    APP_LOG(LOG_LVL_NOTICE, "%s:CacheBitResult:%s\n", __func__, answer);
    return auto_bit_check_result();
}

// Reads g_CacheFacBitResult again rather than g_CacheBitResult; both hold the same text right
// after BitCaseTest.
int auto_bit_check_result(void) {
    char answer[MCU_FACTORY_TEXT_MAX];
    size_t len = g_CacheFacBitResult.copy(answer, sizeof(answer));
    APP_LOG(LOG_LVL_NOTICE, "%s:get result:size(%u):%s\n", __func__, static_cast<unsigned>(len),
            answer);
    // atoi stops at the first non-digit: "-502" gives -502, "12,ok" gives 12.
    if (answer[0] == '-' || isdigit(static_cast<unsigned char>(answer[0])) != 0) {
        int result = atoi(answer);
        APP_LOG(LOG_LVL_NOTICE, "atoi result=%d\n", result);
        // The full-buffer code is still returned after the pause, so the caller sees the failure.
        if (result == ERR_RINGBUF_BUF_FULL) {
            pause_for_full_buffer();
        }
        return result;
    }
    APP_LOG(LOG_LVL_ERR, "result:need check:%s\n", answer);
    // Only the prefix is compared, so "error,-502" followed by any further text also pauses; the
    // text is reported as ERR_BIT_TEST_TIMEOUT either way.
    if (strncmp(answer, BIT_BUFFER_FULL_TEXT, strlen(BIT_BUFFER_FULL_TEXT)) == 0) {
        pause_for_full_buffer();
    }
    return ERR_BIT_TEST_TIMEOUT;
}

int DoBitSingleCase(const char *cmd) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    int ret = BitCaseTest(cmd);
    if (ret == 0) {
        FAC_BIT_RESULT("ok;\n");
        return 0;
    }
    char answer[MCU_FACTORY_TEXT_MAX];
    g_CacheBitResult.copy(answer, sizeof(answer));
    // The cached answer's line ending is trimmed so that the Result line ends with exactly the
    // newline given here.
    trim_line_end(answer);
    FAC_BIT_RESULT("fail;%s\n", answer);
    return ret;
}
