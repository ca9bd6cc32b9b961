// The LDS byte stream of the dock test, offline: packet framing, conversion into the turn and
// the dock detector after every completed turn. The input's first bytes are the calibration
// table, the rest the stream. Properties: only whole packets with a good sum and index are
// taken, every converted reading is a usable range and bearing with its flags, and a turn's
// score is a share.

#include "fac_bit/ap/case_lds_dock.h"
#include "fac_bit/ap/lds_case.h"
#include "fac_bit/ap/newCharger.h"
#include "fuzz_check.h"
#include "uart_api.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fcntl.h>
#include <unistd.h>

namespace {

void check_packet(const LDS_Packet &packet, int rpm, const laser_t &laser) {
    FUZZ_CHECK(packet.raw.start_flag == LDS_PACKET_START);
    FUZZ_CHECK(packet.raw.index >= LDS_INDEX_MIN && packet.raw.index <= LDS_INDEX_MAX);
    const int first = LDS_READINGS_PER_PACKET * (packet.raw.index - LDS_INDEX_MIN);
    for (int k = 0; k < LDS_READINGS_PER_PACKET; ++k) {
        const int i = first + k;
        const double range = laser.ranges[i];
        const int intensity = laser.intensity[i];
        FUZZ_CHECK(range >= 0.0 && range <= LDS_DISTANCE_MASK / 1000.0);
        FUZZ_CHECK(std::isfinite(laser.angles[i]));
        FUZZ_CHECK(laser.angles[i] >= -std::numbers::pi && laser.angles[i] < std::numbers::pi);
        FUZZ_CHECK(intensity >= 0 && intensity <= 0xFFFF);
        FUZZ_CHECK((intensity & ~LASER_FLAG_BITS) <= 4000);
        // A reading the sensor or the speed marks invalid has no range.
        const bool invalid = (packet.raw.data[k].distance_holder & LDS_FLAG_DATA_INVALID) != 0 ||
                             rpm > LDS_SPEED_LIMIT;
        if (invalid) {
            FUZZ_CHECK(range == 0.0 && (intensity & LDS_FLAG_DATA_INVALID) != 0);
        }
        if (lds_speed_out_of_band(rpm)) {
            FUZZ_CHECK((intensity & LDS_FLAG_SPEED_WARNING) != 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        uart_api_print_level.store(-1);
        // The detector traces its search on standard output.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        FUZZ_CHECK(null >= 0 && dup2(null, STDOUT_FILENO) == STDOUT_FILENO);
        close(null);
        lds_build_cover_mask();
        return true;
    }();
    (void)quiet;
    if (size < sizeof(CALI_TABLE_st)) {
        return 0;
    }
    memcpy(&st_cali_table, data, sizeof(CALI_TABLE_st));
    data += sizeof(CALI_TABLE_st);
    size -= sizeof(CALI_TABLE_st);

    int fds[2];
    FUZZ_CHECK(pipe2(fds, O_CLOEXEC) == 0);
    size_t left = std::min<size_t>(size, 60000); // within the pipe's buffer
    for (const uint8_t *p = data; left > 0;) {
        const ssize_t n = write(fds[1], p, left);
        FUZZ_CHECK(n > 0);
        p += n;
        left -= size_t(n);
    }
    close(fds[1]);

    playerLaserDevice = {};
    LDS_Packet packet = {};
    int got = 0;
    while ((got = lds_read_packet(fds[0], &packet)) >= 0) {
        FUZZ_CHECK(got == 0 || got == 1);
        if (got == 0) {
            continue;
        }
        const int rpm = lds_packet_rpm(&packet);
        lds_convert_packet(&packet, rpm, &playerLaserDevice);
        check_packet(packet, rpm, playerLaserDevice);
        // Every completed turn is evaluated: a stream has no motor start to settle after.
        if (packet.raw.index == LDS_TURN_COMPLETE_INDEX) {
            bit_laser_callback();
            const double s = get_score();
            FUZZ_CHECK(s >= 0.0 && s <= 1.0);
        }
    }
    close(fds[0]);
    return 0;
}
