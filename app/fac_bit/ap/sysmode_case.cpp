#include "fac_bit/ap/sysmode_case.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiProcess.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "fac_bit/common/fac_bit_common.h"
#include "thread/ThreadRead.h"
#include "thread/ThreadSysMode.h"
#include "uart_api.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *CMD_APNORMAL = "AT+APNORMAL%";
constexpr const char *CMD_APFAC = "AT+APFAC%";
constexpr const char *CMD_PWROFF = "AT+PWROFF";
constexpr size_t CMD_PWROFF_LEN = 9;
constexpr const char *CMD_PWROFF_NOW = "AT+PWROFF%";
constexpr const char *CMD_CHG_MODE_APP_TEST = "AT+CHG_MODE=M%";
constexpr const char *CMD_CHG_MODE_NORMAL = "AT+CHG_MODE=N%";

// Sent to the MCU so that it leaves its factory mode.
constexpr const char *MCU_EXIT_FACTORY = "AT+EXFAC%";
constexpr int EXFAC_GAP_MS = 20;

constexpr int SIGNAL_RETRY_MS = 10;
constexpr uint64_t LINK_FREE_WAIT_MS = 3000;
constexpr int LINK_FREE_POLL_MS = 200;
constexpr int AFTER_KILL_MS = 200;

constexpr uint64_t CHANGE_MODE_WAIT_MS = 2000;

void sleep_ms(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

void report_not_support() {
    FAC_BIT_RESULT("fail,not_support;\n");
}

int gardemon_count() {
    pid_t pids[GARDEMON_PID_MAX];
    int count = has_process_running_by_name(GARDEMON_NAME, pids, GARDEMON_PID_MAX);
    return count < 0 ? 0 : count;
}

void signal_gardemon(int sig) {
    if (sent_signal_to_pid_by_name(GARDEMON_NAME, sig) < 0) {
        sleep_ms(SIGNAL_RETRY_MS);
        sent_signal_to_pid_by_name(GARDEMON_NAME, sig);
    }
}

// True once the daemon is gone and the MCU link opens (it is closed again at once: the link is
// free for the station's next run).
bool wait_link_free() {
    const uint64_t start = GetCurTimeMs();
    while (GetCurTimeMs() - start < LINK_FREE_WAIT_MS) {
        if (gardemon_count() == 0 && init_uart() >= 0) {
            close_uart();
            return true;
        }
        sleep_ms(LINK_FREE_POLL_MS);
    }
    return false;
}

// The text after '=' must be a decimal number, 0 or above; 0 only when written as such. The
// '%' must come at least one character after the '='.
bool valid_pwroff(const char *commandp) {
    const char *eq = strchr(commandp, '=');
    if (eq == nullptr || eq[1] == '\0' || strchr(eq + 2, '%') == nullptr) {
        return false;
    }
    const long value = strtol(eq + 1, nullptr, 10);
    if (value < 0) {
        return false;
    }
    return value > 0 || eq[1] == '0';
}

} // namespace

bool pwroff_command_valid(const char *commandp) {
    if (commandp == nullptr || strncmp(commandp, CMD_PWROFF, CMD_PWROFF_LEN) != 0) {
        return false;
    }
    return strcmp(commandp, CMD_PWROFF_NOW) == 0 || valid_pwroff(commandp);
}

int Do_APNORMAL(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_APNORMAL, true)) {
        return -1;
    }
    if (gardemon_count() > 0) {
        APP_LOG(LOG_LVL_NOTICE, " %s is already running\n", GARDEMON_NAME);
        FAC_BIT_RESULT("ok;\n");
        return 0;
    }
    if (init_uart() < 0) {
        FAC_BIT_RESULT("fail,uart_open\n");
        return -1;
    }
    // Sent twice: nothing answers it while the daemon is down, so a lost frame goes unnoticed.
    const auto len = static_cast<uint8_t>(strlen(MCU_EXIT_FACTORY));
    sent_basic_cmd(SPECIAL_FACTORY_ID, len, MCU_EXIT_FACTORY);
    sleep_ms(EXFAC_GAP_MS);
    sent_basic_cmd(SPECIAL_FACTORY_ID, len, MCU_EXIT_FACTORY);
    close_uart();
    sleep_ms(EXFAC_GAP_MS);

    const int status = run_shell(GARDEMON_START);
    if (status == 0) {
        FAC_BIT_RESULT("ok;\n");
        return 0;
    }
    FAC_BIT_RESULT("fail,cmd_fail,%d\n", status);
    return -1;
}

int Do_APFAC(const char *commandp) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    if (!fac_own_command(commandp, CMD_APFAC, true)) {
        return -1;
    }
    signal_gardemon(GARDEMON_STOP_SIGNAL);
    if (wait_link_free()) {
        FAC_BIT_RESULT("ok;\n");
        return 0;
    }
    APP_LOG(LOG_LVL_ERR, "%s: %s did not stop, killing it\n", __func__, GARDEMON_NAME);
    sent_signal_to_pid_by_name(GARDEMON_NAME, GARDEMON_KILL_SIGNAL);
    sleep_ms(AFTER_KILL_MS);
    // A supervisor may have started it again in the meantime.
    signal_gardemon(GARDEMON_STOP_SIGNAL);
    if (wait_link_free()) {
        FAC_BIT_RESULT("ok;\n");
        return 0;
    }
    FAC_BIT_RESULT("fail;\n");
    return -1;
}

int Do_SHUTDOWN(const char *commandp) {
    g_eSysMode_AP.store(SYS_MODE_SHUTDOWN);
    APP_LOG(LOG_LVL_NOTICE, "%s:set g_eSysMode_AP=0x%d\n", __func__,
            static_cast<int>(g_eSysMode_AP.load()));
    if (!pwroff_command_valid(commandp)) {
        report_not_support();
        return -1;
    }
    if (strcmp(commandp, CMD_PWROFF_NOW) == 0) {
        APP_LOG(LOG_LVL_NOTICE, "shutdown now;\n");
    }
    // The station reads the answer before the power goes.
    FAC_BIT_RESULT("ok;\n");
    set_sysmode(SYS_MODE_SHUTDOWN, REASON_SHUTDOWN_BIT_FAC, 1);
    return 0;
}

int Do_FacAPCase_Change_Mode(const char *commandp) {
    if (commandp != nullptr && strcmp(commandp, CMD_CHG_MODE_APP_TEST) == 0) {
        return Do_BitAPCase_Change_Mode(SYS_MODE_APP_TEST);
    }
    if (commandp != nullptr && strcmp(commandp, CMD_CHG_MODE_NORMAL) == 0) {
        return Do_BitAPCase_Change_Mode(SYS_MODE_NORMAL);
    }
    APP_LOG(LOG_LVL_ERR, "%s: not support now\n", __func__);
    report_not_support();
    return -1;
}

int Do_BitAPCase_Change_Mode(SysMode_e mode) {
    APP_LOG(LOG_LVL_NOTICE, "%s,mode=0x%x\n", __func__, static_cast<unsigned>(mode));
    if (mode != SYS_MODE_NORMAL && mode != SYS_MODE_APP_TEST) {
        report_not_support();
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "%s: sysmode=%d\n", __func__, static_cast<int>(mode));
    const uint64_t start = GetCurTimeMs();
    // The controller itself waits up to 200 ms for the MCU's mode report on each request.
    do {
        if (g_exit_process.load() != 0) {
            return -1;
        }
        if (set_sysmode(mode, REASON_FAC_BIT, 1) == 0) {
            FAC_BIT_RESULT("ok;\n");
            return 0;
        }
    } while (GetCurTimeMs() - start < CHANGE_MODE_WAIT_MS);
    FAC_BIT_RESULT("fail,timeout;\n");
    return -1;
}
