#include "fac_bit/common/fac_bit_common.h"

#include "common_api/ApiLog.h"
#include "common_mcu.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/random.h>

#include <unistd.h>

namespace {

// Tags count up from a random start, so neither a later command of this run nor a command of
// the next run ever waits for the tag of a text still on its way.
uint32_t next_reply_tag() {
    static std::atomic<uint32_t> s_last{0};
    static std::once_flag s_seeded;
    std::call_once(s_seeded, [] {
        uint32_t start = 0;
        if (getrandom(&start, sizeof(start), GRND_NONBLOCK) != sizeof(start)) {
            start = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr));
        }
        s_last.store(start);
    });
    uint32_t tag = s_last.fetch_add(1) + 1;
    return tag != 0 ? tag : s_last.fetch_add(1) + 1;
}

} // namespace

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
    // The reply tag goes in front of the text and comes back in front of the answer.
    const ReplyTag_st tag = {.u32Tag = next_reply_tag()};
    uint8_t items[2 * MCU_ITEM_HEAD_LEN + sizeof(ReplyTag_st) + FAC_BIT_SEND_MAX];
    size_t at = 0;
    items[at++] = COMM_REPLY_TAG_ID;
    items[at++] = sizeof(ReplyTag_st);
    std::memcpy(items + at, &tag, sizeof(tag));
    at += sizeof(tag);
    items[at++] = SPECIAL_FACTORY_ID;
    items[at++] = static_cast<uint8_t>(len);
    std::memcpy(items + at, cmd, len);
    at += len;
    // Emptied and armed before the send, so an answer can only be the one to this command.
    {
        std::lock_guard<std::mutex> lock(g_FacBitAnswerMu);
        g_CacheFacBitResult.clear();
        g_FacBitReplyTag.store(tag.u32Tag);
    }
    int ret = sent_package(items, static_cast<int>(at), 1);
    if (ret < 0) {
        // Nobody waits: the MCU may still have executed it and answer late.
        std::lock_guard<std::mutex> lock(g_FacBitAnswerMu);
        g_FacBitReplyTag.store(0);
    }
    return ret;
}

int FacBitCommanWaitResult(void) {
    for (int step = 0; step < FAC_BIT_WAIT_STEPS; ++step) {
        if (!g_CacheFacBitResult.empty()) {
            return 0;
        }
        usleep(FAC_BIT_WAIT_STEP_MS * 1000);
    }
    {
        // An answer that comes after this is nobody's; one claimed just before it is ours.
        std::lock_guard<std::mutex> lock(g_FacBitAnswerMu);
        g_FacBitReplyTag.store(0);
        if (!g_CacheFacBitResult.empty()) {
            return 0;
        }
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
    WriteResult(file, line, payload);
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
