// Replays a recorded LDS byte stream through the dock test's own packet conversion and dock
// detector, offline, and prints the score of every completed turn; draws the turns on request;
// records such a stream off the sensor. A stream holds the standing sensor's info block first,
// then the packets; the calibration comes from that block.
//
//   lds_replay [--trace] [--svg DIR [--turn N]] FILE
//   lds_replay --capture FILE --turns N
//
// Output, one line per turn closed by its turn-complete packet:
//   turn N packets P rpm R score S
// then "turns T found F" (F: turns scoring above the found threshold). The detector's own trace
// goes to standard output only with --trace. --svg writes DIR/turn-NNNN.svg for every turn, or
// for turn N only, making DIR when it is missing. Exit status 0 (also for --help), 1 when the
// file cannot be read or written, holds no info block or not turn N (or the capture failed),
// 2 on bad arguments.
#include "lds_capture.h"
#include "turn_svg.h"

#include "fac_bit/ap/case_lds_dock.h"
#include "fac_bit/ap/lds_case.h"
#include "fac_bit/ap/newCharger.h"

#include "uart_api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *USAGE = "usage: lds_replay [--trace] [--svg DIR [--turn N]] FILE\n"
                              "       lds_replay --capture FILE --turns N\n";

int usage() {
    fputs(USAGE, stderr);
    return 2;
}

// A whole positive number, else 0.
int positive(const char *text) {
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && v > 0 && v <= 1000000 ? static_cast<int>(v)
                                                                              : 0;
}

struct Options {
    bool trace = false;
    std::string svg_dir;
    int only_turn = 0;
    std::string capture;
    int turns = 0;
    std::string path;
};

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const bool has_value = i + 1 < argc;
        if (std::strcmp(a, "--trace") == 0) {
            o.trace = true;
        } else if (std::strcmp(a, "--svg") == 0 && has_value) {
            o.svg_dir = argv[++i];
        } else if (std::strcmp(a, "--turn") == 0 && has_value) {
            if ((o.only_turn = positive(argv[++i])) == 0) {
                return false;
            }
        } else if (std::strcmp(a, "--capture") == 0 && has_value) {
            o.capture = argv[++i];
        } else if (std::strcmp(a, "--turns") == 0 && has_value) {
            if ((o.turns = positive(argv[++i])) == 0) {
                return false;
            }
        } else if (a[0] != '-' && o.path.empty()) {
            o.path = a;
        } else {
            return false;
        }
    }
    if (!o.capture.empty()) {
        return o.turns > 0 && o.path.empty() && !o.trace && o.svg_dir.empty() && o.only_turn == 0;
    }
    return !o.path.empty() && o.turns == 0 && (o.only_turn == 0 || !o.svg_dir.empty());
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

bool write_svg(const std::string &dir, const TurnHeader &header,
               const std::vector<DockCandidate> &candidates) {
    char name[32];
    snprintf(name, sizeof(name), "/turn-%04d.svg", header.turn);
    const std::string path = dir + name;
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr) {
        fprintf(stderr, "lds_replay: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    const std::string svg = turn_svg(header, detector, candidates);
    const bool ok = fwrite(svg.data(), 1, svg.size(), f) == svg.size();
    return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
    // Only the replay's own lines: the link's read messages would announce the file's end.
    uart_api_print_level.store(0);
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        fputs(USAGE, stdout);
        return 0;
    }
    Options o;
    if (!parse(argc, argv, o)) {
        return usage();
    }
    if (!o.capture.empty()) {
        return lds_capture(o.capture, o.turns);
    }
    const int fd = open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "lds_replay: cannot open %s: %s\n", o.path.c_str(), strerror(errno));
        return 1;
    }
    if (get_lds_table(fd, &st_cali_table) != 0) {
        fprintf(stderr, "lds_replay: no good info block in %s\n", o.path.c_str());
        close(fd);
        return 1;
    }
    if (!o.svg_dir.empty()) {
        std::error_code failed;
        std::filesystem::create_directories(o.svg_dir, failed);
        if (failed) {
            fprintf(stderr, "lds_replay: cannot make %s: %s\n", o.svg_dir.c_str(),
                    failed.message().c_str());
            close(fd);
            return 1;
        }
    }
    FILE *out = own_output(o.trace);
    if (out == nullptr) {
        close(fd);
        return 1;
    }

    std::vector<DockCandidate> candidates;
    if (!o.svg_dir.empty()) {
        detector.candidates = &candidates;
    }
    lds_build_cover_mask();
    playerLaserDevice = {};
    int rc = 0;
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
        candidates.clear();
        bit_laser_callback();
        fflush(stdout);
        const double s = get_score();
        ++turns;
        found += s > LDS_DOCK_FOUND_SCORE ? 1 : 0;
        fprintf(out, "turn %d packets %d rpm %d score %f\n", turns, packets, rpm, s);
        packets = 0;
        if (!o.svg_dir.empty() && (o.only_turn == 0 || o.only_turn == turns) &&
            !write_svg(o.svg_dir, {turns, rpm, s}, candidates)) {
            rc = 1;
            break;
        }
    }
    fprintf(out, "turns %d found %d\n", turns, found);
    fclose(out);
    if (rc == 0 && o.only_turn > turns) {
        fprintf(stderr, "lds_replay: no turn %d: %s holds %d\n", o.only_turn, o.path.c_str(),
                turns);
        rc = 1;
    }
    close(fd);
    return rc;
}
