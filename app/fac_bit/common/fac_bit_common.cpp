#include "fac_bit/common/fac_bit_common.h"

#include "common_api/ApiLog.h"
#include "common_mcu.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

int FacBitCommonCaseSent(const char *cmd) {
    if (cmd == nullptr) {
        return ERR_PARA;
    }
    size_t len = strlen(cmd);
    if (len == 0 || len > FAC_BIT_SEND_MAX) {
        return ERR_PARA;
    }
    const char *word = find_password_word(cmd);
    APP_LOG(LOG_LVL_NOTICE, "%s:sent cmd %.*s%s\n", __func__,
            static_cast<int>(word != nullptr ? static_cast<size_t>(word - cmd) + PASSWORD_WORD_LEN
                                             : len),
            cmd, word != nullptr ? "*" : "");
    // Emptied before the send, so an answer can only be the one to this command.
    g_CacheFacBitResult.clear();
    return sent_cmd(SPECIAL_FACTORY_ID, static_cast<uint8_t>(len), cmd, 1);
}

int FacBitCommanWaitResult(void) {
    for (int step = 0; step < FAC_BIT_WAIT_STEPS; ++step) {
        if (!g_CacheFacBitResult.empty()) {
            return 0;
        }
        usleep(FAC_BIT_WAIT_STEP_MS * 1000);
    }
    APP_LOG(LOG_LVL_ERR, "%s:timeout\n", __func__);
    return ERR_TIME_OUT;
}

int FacBitCommonTestCase(const char *cmd) {
    int ret = FacBitCommonCaseSent(cmd);
    if (ret < 0) {
        APP_LOG(LOG_LVL_ERR, "sent case %s error:ret %d, %s\n", cmd != nullptr ? cmd : "(null)",
                ret, errno2str(ret));
        return ERR_UNKNOWN;
    }
    return FacBitCommanWaitResult();
}

void FacBitResultAt(const char *file, int line, const char *format, ...) {
    char payload[512];
    va_list args;
    va_start(args, format);
    vsnprintf(payload, sizeof(payload), format, args);
    va_end(args);
    LOG *command_log = g_LogCommand.load();
    if (command_log != nullptr) {
        WriteLog(command_log, file, line, LOG_LVL_DEV, "Result |\t%s", payload);
    }
    fputs(payload, stdout);
    // The station reads one payload line, whatever the payload (an MCU answer) ends with.
    const size_t len = strlen(payload);
    if (len == 0 || payload[len - 1] != '\n') {
        fputc('\n', stdout);
    }
    // The station reads the payload as soon as it is there; a handler may start a child or be
    // cancelled right after.
    fflush(stdout);
}

const char *find_password_word(const char *text) {
    return text != nullptr ? strcasestr(text, PASSWORD_WORD) : nullptr;
}

void trim_line_end(char *text) {
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) {
        text[--len] = '\0';
    }
}

bool fac_own_command(const char *cmd, const char *expected, bool exact) {
    if (cmd != nullptr &&
        (exact ? strcmp(cmd, expected) == 0 : strncmp(cmd, expected, strlen(expected)) == 0)) {
        return true;
    }
    FAC_BIT_RESULT("fail,not_support;\n");
    return false;
}
