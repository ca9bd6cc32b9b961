// Factory and BIT command texts: classification through both tables, and every handler's own
// argument parsing. Properties: the row a command finds is the first that prefixes it, a text a
// handler takes as its own is routed to that handler, and each parsed argument is what the
// command says.

#include "fac_bit/ap/ap_fac_case.h"
#include "fac_bit/ap/sysmode_case.h"
#include "fac_bit/ap/wifi_case.h"
#include "fac_bit/bit/bit_main.h"
#include "fac_bit/fac/fac_main.h"
#include "fac_bit/fac_bit_main.h"
#include "fuzz_check.h"
#include "uart_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

bool starts_with(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

fac_callback routed_to(const char *cmd) {
    const int index = FacCaseIndex(cmd);
    return index < 0 ? nullptr : fac_case_items[index].fac_case_func;
}

void check_classification(const std::string &text) {
    const char *cmd = text.c_str();
    const int index = FacCaseIndex(cmd);
    FUZZ_CHECK(index >= -1 && index < FAC_CASE_ITEM_COUNT);
    const int first = index < 0 ? FAC_CASE_ITEM_COUNT : index;
    for (int i = 0; i < first; ++i) {
        FUZZ_CHECK(!starts_with(text, fac_case_items[i].case_string));
    }
    if (index >= 0) {
        FUZZ_CHECK(starts_with(text, fac_case_items[index].case_string));
        FUZZ_CHECK(CheckFactoryMode(cmd) == FAC_BIT_TYPE_FAC);
        FUZZ_CHECK(FacCheckCommand(cmd) == fac_case_items[index].type);
    } else {
        FUZZ_CHECK(FacCheckCommand(cmd) == FAC_BIT_COMMAND_UNKNOWN);
    }
    // A factory text never finds a BIT row and the other way round.
    const int bit = BitCheckCommand(cmd);
    if (bit != FAC_BIT_COMMAND_UNKNOWN) {
        FUZZ_CHECK(CheckFactoryMode(cmd) == FAC_BIT_TYPE_BIT && index < 0);
    }
    const int type = CheckFACCommandType(cmd);
    FUZZ_CHECK(type == FAC_BIT_COMMAND_WITHOUT_MCU || type == FAC_BIT_COMMAND_NEED_MCU);
}

void check_arguments(const std::string &text) {
    const char *cmd = text.c_str();
    for (const char *prefix : {"AT+LIST=", "AT+KILL6=", "AT+SYSPWD="}) {
        if (!starts_with(text, prefix)) {
            continue;
        }
        char arg[FAC_ARG_SIZE];
        if (!fac_read_argument(cmd, prefix, arg)) {
            continue;
        }
        const size_t len = strlen(arg);
        FUZZ_CHECK(len > 0 && len < FAC_ARG_SIZE && strchr(arg, '%') == nullptr);
        FUZZ_CHECK(text.compare(strlen(prefix), len, arg) == 0);
        pid_t pid = 0;
        if (fac_parse_pid(arg, &pid)) {
            FUZZ_CHECK(pid > 0);
            // The digits name exactly that number (leading zeros aside).
            const char *digits = arg + strspn(arg, "0");
            FUZZ_CHECK(std::to_string(pid) == digits);
        }
        if (!fac_password_has_control(arg)) {
            // chpasswd gets exactly one line.
            char line[FAC_ARG_SIZE + 8];
            const int n = snprintf(line, sizeof(line), "root:%s\n", arg);
            FUZZ_CHECK(n > 0 && size_t(n) < sizeof(line));
            FUZZ_CHECK(strchr(line, '\n') == line + n - 1 && strchr(line, '\r') == nullptr);
        }
    }
}

void check_rtc(const std::string &text) {
    struct tm wanted {};
    if (rtc_parse_time(text.c_str(), &wanted) != RTC_TIME_OK) {
        return;
    }
    FUZZ_CHECK(routed_to(text.c_str()) == Do_RTC);
    FUZZ_CHECK(wanted.tm_year + 1900 >= RTC_YEAR_MIN);
    FUZZ_CHECK(wanted.tm_mon >= 0 && wanted.tm_mon <= 11);
    FUZZ_CHECK(wanted.tm_mday >= 1 && wanted.tm_mday <= 31);
    FUZZ_CHECK(wanted.tm_hour >= 0 && wanted.tm_hour <= 23);
    FUZZ_CHECK(wanted.tm_min >= 0 && wanted.tm_min <= 59);
    FUZZ_CHECK(wanted.tm_sec >= 0 && wanted.tm_sec <= 60);
    // The time written back the way a station writes it reads the same.
    char again[64];
    snprintf(again, sizeof(again), "AT+RTC=%d,%d,%d,%d,%d,%d%%", wanted.tm_year + 1900,
             wanted.tm_mon + 1, wanted.tm_mday, wanted.tm_hour, wanted.tm_min, wanted.tm_sec);
    struct tm back {};
    FUZZ_CHECK(rtc_parse_time(again, &back) == RTC_TIME_OK);
    FUZZ_CHECK(back.tm_year == wanted.tm_year && back.tm_mon == wanted.tm_mon &&
               back.tm_mday == wanted.tm_mday && back.tm_hour == wanted.tm_hour &&
               back.tm_min == wanted.tm_min && back.tm_sec == wanted.tm_sec);
}

void check_subcommands(const std::string &text, const uint8_t *data, size_t size) {
    const char *cmd = text.c_str();
    if (pwroff_command_valid(cmd)) {
        FUZZ_CHECK(routed_to(cmd) == Do_SHUTDOWN);
        FUZZ_CHECK(strchr(cmd, '%') != nullptr);
    }
    // Every delay a station may give is taken.
    unsigned value = 0;
    memcpy(&value, data, size < sizeof(value) ? size : sizeof(value));
    const std::string delay = "AT+PWROFF=" + std::to_string(value % 100000) + "%";
    FUZZ_CHECK(pwroff_command_valid(delay.c_str()));
    if (speaker_command(cmd) != SPEAKER_CMD_OTHER) {
        FUZZ_CHECK(routed_to(cmd) == Do_Speaker);
    }
    if (lds_command(cmd) != LDS_CMD_OTHER) {
        FUZZ_CHECK(routed_to(cmd) == Do_LDS);
    }
    if (wifi_command(cmd) != WIFI_CMD_OTHER) {
        FUZZ_CHECK(routed_to(cmd) == Do_Wifi);
    }
    for (const char *prefix : {"AT+LIST=", "AT+KILL6=", "AT+SYSPWD="}) {
        char arg[FAC_ARG_SIZE];
        if (starts_with(text, prefix) && fac_read_argument(cmd, prefix, arg)) {
            const fac_callback handler = routed_to(cmd);
            FUZZ_CHECK(handler == Do_List || handler == Do_Kill6 || handler == Do_SysPwd);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        uart_api_print_level.store(-1);
        // Local time is part of the clock check: a zone with summer time, so that the hour it
        // skips is met.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        return true;
    }();
    (void)quiet;
    // A command line argument: text up to its first NUL.
    const std::string text(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    check_classification(text);
    check_arguments(text);
    check_rtc(text);
    check_subcommands(text, data, size);
    return 0;
}
