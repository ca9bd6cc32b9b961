// Replays a recorded LDS byte stream through the dock test's own packet conversion and dock
// detector, offline, and prints the score of every completed turn. A stream recorded off the
// sensor's line (`stty -F /dev/ttyS1 raw 115200; cat /dev/ttyS1 > FILE` while the sensor
// starts) holds its info block first, then the packets; the calibration comes from that block.
//
//   lds_replay [--trace] FILE
//
// Output, one line per turn closed by its turn-complete packet:
//   turn N packets P rpm R score S
// then "turns T found F" (F: turns scoring above the found threshold). The detector's own trace
// goes to standard output only with --trace. Exit status 0, 1 when the file cannot be read or
// holds no info block, 2 on bad arguments.
#include "fac_bit/ap/case_lds_dock.h"
#include "fac_bit/ap/lds_case.h"
#include "fac_bit/ap/newCharger.h"

#include "uart_api.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

int usage() {
    fprintf(stderr, "usage: lds_replay [--trace] FILE\n");
    return 2;
}

// The detector traces on standard output; our lines go to a copy of it taken before.
FILE *own_output(bool trace) {
    fflush(stdout);
    const int copy = dup(STDOUT_FILENO);
    if (copy < 0) {
        return nullptr;
    }
    if (!trace) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    return fdopen(copy, "w");
}

} // namespace

int main(int argc, char **argv) {
    // Only the replay's own lines: the link's read messages would announce the file's end.
    uart_api_print_level.store(0);
    bool trace = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0) {
            trace = true;
        } else if (path.empty()) {
            path = argv[i];
        } else {
            return usage();
        }
    }
    if (path.empty()) {
        return usage();
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "lds_replay: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    if (get_lds_table(fd, &st_cali_table) != 0) {
        fprintf(stderr, "lds_replay: no good info block in %s\n", path.c_str());
        close(fd);
        return 1;
    }
    FILE *out = own_output(trace);
    if (out == nullptr) {
        close(fd);
        return 1;
    }

    lds_build_cover_mask();
    playerLaserDevice = {};
    int turns = 0;
    int found = 0;
    int packets = 0;
    LDS_Packet packet = {};
    int got;
    while ((got = lds_read_packet(fd, &packet)) >= 0) {
        if (got == 0) {
            continue;
        }
        ++packets;
        const int rpm = lds_packet_rpm(&packet);
        lds_convert_packet(&packet, rpm, &playerLaserDevice);
        if (packet.raw.index != LDS_TURN_COMPLETE_INDEX) {
            continue;
        }
        // Every turn counts here: a recording has no motor start to settle after.
        bit_laser_callback();
        fflush(stdout);
        const double s = get_score();
        ++turns;
        found += s > LDS_DOCK_FOUND_SCORE ? 1 : 0;
        fprintf(out, "turn %d packets %d rpm %d score %f\n", turns, packets, rpm, s);
        packets = 0;
    }
    fprintf(out, "turns %d found %d\n", turns, found);
    fclose(out);
    close(fd);
    return 0;
}
