// What the tool reads from the system: the kernel command line (boot loader version,
// partitions), the hardware information, os-release and cpuinfo, the factory configuration's
// MAC and the scanner's signal lines. Each parser sees the input as its file, cut to what its
// reader takes. Properties: every value found is a piece of the text behind its key, within
// its field and free of the characters that end it.

#include "fac_bit/ap/ap_fac_case.h"
#include "fac_bit/ap/wifi_case.h"
#include "fuzz_check.h"
#include "uart_api.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The file as its reader sees it: at most max bytes, up to the first NUL.
std::string as_file(const uint8_t *data, size_t size, size_t max) {
    const char *text = reinterpret_cast<const char *>(data);
    return std::string(text, strnlen(text, std::min(size, max)));
}

bool has_blank(const char *text) {
    return strpbrk(text, " \t\r\n") != nullptr;
}

void check_cmdline(const std::string &file) {
    std::string work = file;
    char version[FULL_INFO_TEXT_SIZE];
    memset(version, 0x55, sizeof(version));
    if (boot_version_from_cmdline(work.data(), version)) {
        FUZZ_CHECK(memchr(version, '\0', sizeof(version)) != nullptr);
        FUZZ_CHECK(!has_blank(version));
        const size_t key = file.find("boot_ver=");
        if (key == std::string::npos) {
            FUZZ_CHECK(strcmp(version, "Unknown") == 0);
        } else {
            // Empty only when a blank or line end follows the key's spaces; the report then
            // fails at the missing version.
            const size_t value = file.find_first_not_of(' ', key + strlen("boot_ver="));
            FUZZ_CHECK(version[0] != '\0' ||
                       (value != std::string::npos && strchr("\t\r\n", file[value]) != nullptr));
            FUZZ_CHECK(file.find(version, key) != std::string::npos);
        }
    }
    const std::string cmdline = file.substr(0, CMDLINE_SEARCH_MAX);
    for (const char *name : {ENV_PARTITION_NAME, RECOVERY_PARTITION_NAME}) {
        const int index = kv_partition_index_in(cmdline.c_str(), name);
        if (index < MMC_PARTITION_MIN || index > MMC_PARTITION_MAX) {
            continue;
        }
        // The number written right behind the name (blanks, a sign or leading zeros aside).
        const size_t at = cmdline.find(name);
        FUZZ_CHECK(at != std::string::npos);
        size_t p = at + strlen(name);
        p = cmdline.find_first_not_of(" \t\n\v\f\r", p);
        FUZZ_CHECK(p != std::string::npos);
        if (cmdline[p] == '+') {
            ++p;
        }
        p = cmdline.find_first_not_of('0', p);
        const std::string digits = std::to_string(index);
        FUZZ_CHECK(cmdline.compare(p, digits.size(), digits) == 0);
        FUZZ_CHECK(p + digits.size() == cmdline.size() || !isdigit(cmdline[p + digits.size()]));
    }
}

void check_hwinfo(const std::string &file) {
    for (const char *marker : {"EMMC:", "DDR:", "Compass:"}) {
        char value[FULL_INFO_HWINFO_SIZE];
        hwinfo_value(file.c_str(), marker, value);
        const size_t len = strnlen(value, sizeof(value));
        FUZZ_CHECK(len + strlen(marker) < 32 && !has_blank(value));
        if (len > 0) {
            FUZZ_CHECK(file.find(std::string(marker) + value) != std::string::npos);
        }
    }
}

void check_sys_info(const std::string &file) {
    const struct {
        const char *key;
        SysInfoValueStart_e start;
    } rows[] = {{OS_VERSION_KEY, SYS_INFO_AFTER_LAST_UNDERSCORE},
                {CHIP_ID_KEY, SYS_INFO_AFTER_FIRST_COLON}};
    for (const auto &row : rows) {
        char value[SYS_INFO_VALUE_MAX];
        const int len = get_sys_info_value(file.c_str(), row.key, row.start, value, sizeof(value));
        FUZZ_CHECK(len >= 0 && len < SYS_INFO_VALUE_MAX && size_t(len) == strlen(value));
        FUZZ_CHECK(strpbrk(value, " \t\n") == nullptr);
        if (len > 0) {
            FUZZ_CHECK(file.find(row.key) != std::string::npos);
        }
    }
}

void check_wifi(const std::string &file) {
    char mac[WIFI_MAC_VALUE_MAX + 1];
    if (wifi_conf_mac(file.c_str(), mac) == WIFI_CONF_MAC_OK) {
        const size_t len = strnlen(mac, sizeof(mac));
        FUZZ_CHECK(len > 0 && len <= size_t(WIFI_MAC_VALUE_MAX));
        FUZZ_CHECK(strchr(mac, '\n') == nullptr);
        FUZZ_CHECK(file.find(std::string("mac=") + mac) != std::string::npos);
    }
    float signal = 0.0f;
    if (wifi_parse_signal(file.c_str(), &signal)) {
        FUZZ_CHECK(file.find("signal: ") != std::string::npos);
        if (wifi_signal_passes(signal)) {
            FUZZ_CHECK(signal > WIFI_SIGNAL_MIN_DBM && signal < WIFI_SIGNAL_MAX_DBM);
        }
    }
}

// A line as the scanner prints it, with a level taken from the input, reads back that level.
void check_signal_line(const uint8_t *data, size_t size) {
    int16_t centi = 0;
    memcpy(&centi, data, std::min(size, sizeof(centi)));
    char line[64];
    snprintf(line, sizeof(line), "\tsignal: %.2f dBm", centi / 100.0);
    float signal = 1.0f;
    FUZZ_CHECK(wifi_parse_signal(line, &signal));
    FUZZ_CHECK(std::fabs(signal - centi / 100.0f) < 0.001f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        uart_api_print_level.store(-1);
        return true;
    }();
    (void)quiet;
    check_cmdline(as_file(data, size, 1023));
    check_hwinfo(as_file(data, size, 1023));
    check_sys_info(as_file(data, size, SYS_INFO_READ_MAX));
    check_wifi(as_file(data, size, 256));
    check_signal_line(data, size);
    return 0;
}
