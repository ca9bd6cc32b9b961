// The LDS info block search: a byte stream from the sensor through the start-byte search,
// un-escaping and the sum check. Properties: a block is accepted only with a good sum, and
// the calibration table is the block's own pairs.

#include "fac_bit/ap/lds_case.h"
#include "fuzz_check.h"
#include "uart_api.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        uart_api_print_level.store(-1);
        return true;
    }();
    (void)quiet;
    // The stream comes through a pipe whose writer has gone, so the search ends at its end.
    int fds[2];
    FUZZ_CHECK(pipe2(fds, O_CLOEXEC) == 0);
    size_t left = std::min<size_t>(size, 60000); // within the pipe's buffer
    const uint8_t *p = data;
    while (left > 0) {
        ssize_t n = write(fds[1], p, left);
        FUZZ_CHECK(n > 0);
        p += n;
        left -= size_t(n);
    }
    close(fds[1]);
    CALI_TABLE_st table{};
    const int ret = get_lds_table(fds[0], &table);
    close(fds[0]);
    if (ret == 0) {
        FUZZ_CHECK(CheckCRC(&g_uLdsInfo) == 0);
        const uint16_t *pairs = g_uLdsInfo.lds_attributes.calibration_data;
        for (int i = 0; i < LDS_CALI_POINTS; ++i) {
            FUZZ_CHECK(table.distances[i] == pairs[2 * i]);
            FUZZ_CHECK(table.strengths[i] == pairs[2 * i + 1]);
        }
        double strength = 0;
        for (uint16_t distance : {uint16_t(0), uint16_t(500), uint16_t(3000), uint16_t(0xFFFF)}) {
            GetCaliStrengthByDistance(&table, distance, &strength);
        }
    }
    return 0;
}
