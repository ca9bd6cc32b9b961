// Reports decoded per second by the report reader's path without the serial port: the frame
// decoder of the MCU-link library, the library's item walker and the reader's item handler,
// one battery-report package per iteration (what the simulated MCU sends when flooding). The
// frame size is reported so that the cost at the serial line's full rate can be worked out.

#include "redirect.h"
#include "thread/ThreadRead.h"

#include "codec.h"
#include "common_api/ApiLog.h"
#include "data_parse.h"
#include "uart_api.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using bench_support::QuietStdout;

constexpr int PACKAGES = 255;      // one whole cycle of package indices
constexpr uint8_t REPORT_ONLY = 0; // the MCU asks for no answer

// PACKAGES battery reports as they come off the line, indices counting up; the stream repeats
// without a gap in the indices, so the reader never counts a loss.
std::vector<uint8_t> BatteryStream(size_t *frame_bytes) {
    std::vector<uint8_t> stream;
    uint8_t index = 1;
    for (int i = 0; i < PACKAGES; ++i) {
        Bat_st bat{};
        bat.u16VolVal = static_cast<uint16_t>(14200 + i);
        bat.u16IVal = 230;
        bat.u8Soc = 87;
        uint8_t items[2 + sizeof(Bat_st)] = {RPT_BATTERY_INFO_ID, sizeof(Bat_st)};
        std::memcpy(items + 2, &bat, sizeof(bat));
        uint8_t frame[mcu_codec::framed_max(sizeof(items))];
        const int n =
            mcu_codec::encode_frame(REPORT_ONLY, index, items, sizeof(items), frame, sizeof(frame));
        stream.insert(stream.end(), frame, frame + n);
        index = mcu_codec::next_index(index);
    }
    *frame_bytes = stream.size() / PACKAGES;
    return stream;
}

void DecodeReports(benchmark::State &state, uint64_t print_mask, int console_level) {
    ResetReadState();
    size_t frame_bytes = 0;
    const std::vector<uint8_t> stream = BatteryStream(&frame_bytes);
    PrtDevTypeMsk_un mask{};
    mask.FullMask = print_mask;
    set_print_dev_switch(mask);
    const int saved_level = uart_api_print_level.exchange(console_level);
    QuietStdout quiet;

    mcu_codec::Decoder decoder;
    size_t pos = 0;
    uint64_t items = 0;
    for (auto _ : state) {
        // Bytes up to the end of the next package.
        for (;;) {
            const uint8_t byte = stream[pos];
            pos = pos + 1 == stream.size() ? 0 : pos + 1;
            if (decoder.push(byte)) {
                break;
            }
        }
        uint8_t package[mcu_codec::PKG_MAX];
        const int size = decoder.size();
        std::memcpy(package, decoder.package(), static_cast<size_t>(size));
        uint8_t *cursor = package;
        int remaining = size;
        uint8_t *payload = nullptr;
        int len = 0;
        int id;
        while ((id = get_next(&cursor, &remaining, &payload, &len)) > 0) {
            benchmark::DoNotOptimize(deal_mcu_item(id, payload, len));
            ++items;
        }
    }
    uart_api_print_level.store(saved_level);
    state.SetItemsProcessed(state.iterations());
    state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
    state.counters["items_per_package"] =
        static_cast<double>(items) / static_cast<double>(state.iterations());
    state.counters["bad_frames"] = decoder.bad_frames();
}

} // namespace

// As in a -t run or a display job with -d limiting the print mask: stored, not printed.
BENCHMARK_CAPTURE(DecodeReports, stored_only, 0, 0);
// As in the display job: every report printed on the console (sent to /dev/null here).
BENCHMARK_CAPTURE(DecodeReports, printed, ~0ull, LOG_LVL_NOTICE);

BENCHMARK_MAIN();
