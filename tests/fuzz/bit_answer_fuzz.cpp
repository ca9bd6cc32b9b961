// The MCU's text answers to BIT commands, as the BIT paths read them: the verdict number of any
// answer and the cliff and drop fields of a failed cliff test. Property: nothing is read past
// the answer, and a verdict is the number the answer begins with.

#include "fac_bit/bit/auto/bit_auto.h"
#include "fac_bit/bit/bit_main.h"
#include "fac_bit/common/fac_bit_common.h"
#include "fuzz_check.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        uart_api_print_level.store(-1);
        return true;
    }();
    (void)quiet;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    if (text.size() >= MCU_FACTORY_TEXT_MAX) {
        text.resize(MCU_FACTORY_TEXT_MAX - 1);
    }
    // The full-buffer answer makes the BIT path pause for seconds: not what is fuzzed here.
    if (atoi(text.c_str()) == ERR_RINGBUF_BUF_FULL || text.rfind(BIT_BUFFER_FULL_TEXT, 0) == 0) {
        return 0;
    }
    g_CacheFacBitResult.publish(text.c_str(), text.size());
    const int verdict = auto_bit_check_result();
    if (!text.empty() && (text[0] == '-' || isdigit(static_cast<unsigned char>(text[0])) != 0)) {
        FUZZ_CHECK(verdict == atoi(text.c_str()));
    }
    CliffsDrops_cb(text.c_str());
    g_CacheFacBitResult.clear();
    return 0;
}
