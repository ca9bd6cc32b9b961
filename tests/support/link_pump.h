#pragma once
// The part of a report reader that keeps the MCU link going, for tests that stand in for it.

#include "data_parse.h"
#include "uart_api.h"

#include <cstdint>

namespace test_support {

// Takes one package off the link (waiting as get_package does) and hands each of its items,
// the index item first, to on_item(id, payload, len).
template <typename OnItem> void ForEachItemOfNextPackage(OnItem &&on_item) {
    uint8_t buf[4096];
    const int n = get_package(buf, sizeof(buf));
    uint8_t *cursor = buf;
    int remaining = n;
    uint8_t *payload = nullptr;
    int len = 0;
    int id = 0;
    while (n > 0 && (id = get_next(&cursor, &remaining, &payload, &len)) > 0) {
        on_item(id, payload, len);
    }
}

// Takes one package off the link, answers the MCU's package index, completes acknowledged
// sends and hands every other item to on_item(id, payload, len).
template <typename OnItem> void PumpOnePackage(OnItem &&on_item) {
    ForEachItemOfNextPackage([&](int id, const uint8_t *payload, int len) {
        if (id == COMM_PKGINDEXITEM_ID && len == sizeof(PKGItem_st)) {
            if (payload[0] != 0) {
                sent_answer(payload[1]);
            }
        } else if (id == COMM_ANSWER_ID && len == sizeof(Answer_st)) {
            deal_answer(payload[0]);
        } else {
            on_item(id, payload, len);
        }
    });
}

} // namespace test_support
