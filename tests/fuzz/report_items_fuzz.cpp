// The report reader's item handler over arbitrary item lists. Property: a report is taken
// (its arrival flag set) only when its length is the one the catalogue gives for its id.

#include "data_parse.h"
#include "fuzz_check.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        uart_api_print_level.store(-1);
        return true;
    }();
    (void)quiet;
    ResetMcuStateStore();
    std::vector<uint8_t> items(data, data + size);
    uint8_t *cursor = items.data();
    int remaining = static_cast<int>(items.size());
    uint8_t *payload = nullptr;
    int len = 0;
    int id = 0;
    while ((id = get_next(&cursor, &remaining, &payload, &len)) > 0) {
        const bool flagged = id < MCU_INIT_FLAG_COUNT;
        if (flagged) {
            g_InitFlag[id].store(0);
        }
        // Hand the handler a copy of exactly the payload, so that any read beyond the item
        // is caught.
        std::vector<uint8_t> exact(payload, payload + len);
        deal_mcu_item(id, exact.data(), len);
        if (flagged && g_InitFlag[id].load() != 0) {
            const int wanted = mcu_report_len(static_cast<uint8_t>(id));
            FUZZ_CHECK(wanted == MCU_LEN_ANY || wanted == len);
        }
    }
    return 0;
}
