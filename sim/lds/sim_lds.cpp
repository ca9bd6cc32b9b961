// sim_lds: the simulated laser distance sensor on a pseudo-terminal, with its motor driver's
// device node. See README.md.

#include "control_socket.h"
#include "lds_wire.h"
#include "motor_fs.h"
#include "support/lds_room.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace sim_lds {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double PI = std::numbers::pi;

// 115200 baud, 10 bits a byte.
constexpr double LINE_BYTES_PER_S = 11520.0;
// Output waiting for the line beyond this is not produced: the sensor's words are lost while
// nobody reads, as on a real line.
constexpr size_t PENDING_MAX = 2048;
// Hits farther than this give an invalid reading; the value equals the last calibration distance.
constexpr double MAX_RANGE_MM = 6000.0;
// This is the poll timeout, so Produce and Flush run at least this often whether or not there is
// traffic.
constexpr int PUMP_STEP_MS = 2;

// Where the sensor takes each reading: it samples at a fixed period while the head turns, so
// the angle of a reading lags its nominal degree by a speed-dependent share of a degree, and
// the laser sits beside the turning axis. The tool corrects both; the simulation commits them.
constexpr double SAMPLE_TIME_US = 512.0;
constexpr double LASER_X_MM = 2.4373868681029495;
constexpr double LASER_Y_MM = 19.85092303282644;
// Up to this range Bearing leaves out the laser offset, so the first cast, made at range 0,
// follows the sample angle alone.
constexpr double PARALLAX_MIN_MM = 20.0;

// Normal sends packets while turning and info frames while standing still; Loopback echoes the
// tool's bytes; Silent produces nothing.
enum class Mode { Normal, Loopback, Silent };

struct DockPlace {
    double distance_mm;
    double bearing_deg;
    double yaw_deg;
};

// A flat patch facing the sensor (lds_room::AddPatch), by default of the dock's strip tape.
struct PatchPlace {
    double distance_mm;
    double bearing_deg;
    double width_mm;
    int strength;
};

// parse_options requires link, and requires journal whenever motor is given.
struct Options {
    std::string link;
    std::string motor;
    std::string journal;
    std::string control;
    Mode mode = Mode::Normal;
    double spin_rpm = 0.0;
    double room[4] = {2500.0, 1500.0, 2000.0, 2000.0}; // ahead, behind, left, right
    std::optional<DockPlace> dock;
    std::vector<PatchPlace> patches; // reflective tape and other decoys
    double noise_mm = 2.0;
    unsigned seed = 1;
    // 0 leaves every packet intact; N damages every Nth packet.
    int corrupt_every = 0;
    bool motor_refuse = false;
    bool motor_blocked = false;
    InfoContent info;
};

// On an unknown word, *mode is left as it was.
bool parse_mode(const std::string &text, Mode *mode) {
    if (text == "normal") {
        *mode = Mode::Normal;
    } else if (text == "loopback") {
        *mode = Mode::Loopback;
    } else if (text == "silent") {
        *mode = Mode::Silent;
    } else {
        return false;
    }
    return true;
}

// "a,b,c" into up to n numbers; true when at least min were given and nothing else.
bool parse_numbers(const std::string &text, double *out, int min, int n) {
    // For example, "1,2" with min 2 and n 3 fills two numbers and passes; "1,,2" fails on the
    // empty part, and "1,2,3,4" fails when the fourth part arrives.
    std::stringstream in(text);
    std::string part;
    int count = 0;
    while (std::getline(in, part, ',')) {
        if (count == n) {
            return false;
        }
        char *end = nullptr;
        out[count] = std::strtod(part.c_str(), &end);
        if (part.empty() || *end != '\0') {
            return false;
        }
        ++count;
    }
    return count >= min;
}

bool parse_dock(const std::string &text, DockPlace *dock) {
    double v[3] = {0.0, 0.0, 0.0};
    // Given only two numbers, the yaw stays at 0.
    if (!parse_numbers(text, v, 2, 3)) {
        return false;
    }
    *dock = {v[0], v[1], v[2]};
    return true;
}

bool parse_patch(const std::string &text, PatchPlace *patch) {
    // The strength defaults to the dock face's strip strength. A width of zero or less is refused,
    // and the strength is truncated to an int.
    double v[4] = {0.0, 0.0, 0.0, lds_room::DockFace{}.strip_strength};
    if (!parse_numbers(text, v, 3, 4) || v[2] <= 0.0) {
        return false;
    }
    *patch = {v[0], v[1], v[2], static_cast<int>(v[3])};
    return true;
}

bool parse_options(int argc, char **argv, Options *opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Flags without a value are handled first; every other option consumes the next argument.
        if (name == "--bad-info-sum") {
            opt->info.bad_sum = true;
            continue;
        }
        if (name == "--motor-blocked") {
            opt->motor_blocked = true;
            continue;
        }
        if (name == "--motor-refuse") {
            opt->motor_refuse = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        // end stays null for options kept as text or checked by their own parser, so the test
        // after the chain covers only the numeric options: for those, an empty value or any
        // trailing character is refused.
        char *end = nullptr;
        if (name == "--link") {
            opt->link = value;
        } else if (name == "--motor") {
            opt->motor = value;
        } else if (name == "--journal") {
            opt->journal = value;
        } else if (name == "--control") {
            opt->control = value;
        } else if (name == "--mode") {
            if (!parse_mode(value, &opt->mode)) {
                return false;
            }
        } else if (name == "--spin") {
            opt->spin_rpm = std::strtod(value.c_str(), &end);
        } else if (name == "--room") {
            if (!parse_numbers(value, opt->room, 4, 4)) {
                return false;
            }
        } else if (name == "--dock") {
            DockPlace dock{};
            if (!parse_dock(value, &dock)) {
                return false;
            }
            opt->dock = dock;
        } else if (name == "--patch") {
            PatchPlace patch{};
            if (!parse_patch(value, &patch)) {
                return false;
            }
            opt->patches.push_back(patch);
        } else if (name == "--noise") {
            opt->noise_mm = std::strtod(value.c_str(), &end);
        } else if (name == "--seed") {
            opt->seed = static_cast<unsigned>(std::strtoul(value.c_str(), &end, 0));
        } else if (name == "--corrupt") {
            opt->corrupt_every = static_cast<int>(std::strtol(value.c_str(), &end, 0));
        } else if (name == "--info-version") {
            opt->info.version = static_cast<uint16_t>(std::strtoul(value.c_str(), &end, 0));
        } else if (name == "--uid") {
            opt->info.uid = value;
        } else {
            return false;
        }
        if (end != nullptr && (*end != '\0' || value.empty())) {
            return false;
        }
    }
    // A link path is required, and a motor path is accepted only together with a journal path.
    return !opt->link.empty() && (opt->motor.empty() || !opt->journal.empty());
}

// The sensor: its scene, and the words it puts on the line.
class Sensor {
  public:
    explicit Sensor(const Options &opt)
        : mode_(opt.mode), room_size_{opt.room[0], opt.room[1], opt.room[2], opt.room[3]},
          dock_(opt.dock), patches_(opt.patches), noise_mm_(opt.noise_mm), rng_(opt.seed),
          corrupt_every_(opt.corrupt_every), info_(opt.info) {
        Rebuild();
    }

    Mode mode() const { return mode_; }
    void set_mode(Mode mode) { mode_ = mode; }
    // room_ is built from dock_, so the scene is rebuilt at once.
    void set_dock(std::optional<DockPlace> dock) {
        dock_ = dock;
        Rebuild();
    }
    void set_corrupt_every(int n) { corrupt_every_ = n; }
    void set_bad_sum(bool bad) { info_.bad_sum = bad; }

    // The frame is encoded on each call, so a set_bad_sum change shows in the next frame.
    std::vector<uint8_t> InfoFrame() const { return EncodeInfoFrame(info_); }

    // The next packet of the turn at rpm.
    Packet NextPacket(double rpm) {
        Reading readings[READINGS_PER_PACKET];
        for (int k = 0; k < READINGS_PER_PACKET; ++k) {
            readings[k] = ReadingAt(READINGS_PER_PACKET * position_ + k, rpm);
        }
        const auto speed = static_cast<uint16_t>(std::lround(std::clamp(rpm, 0.0, 1000.0) * 64));
        Packet p = EncodePacket(static_cast<uint8_t>(FIRST_INDEX + position_), speed, readings);
        position_ = (position_ + 1) % PACKETS_PER_TURN;
        // serial_ counts only while corruption is on. With corrupt_every 3, the third, sixth,
        // ninth and later counted packets lose a bit after the checksum was taken, so their
        // checksum no longer matches.
        if (corrupt_every_ > 0 && ++serial_ % corrupt_every_ == 0) {
            p[5] ^= 0x01; // a bit of the first reading, after the checksum was taken
        }
        return p;
    }

  private:
    // Starts from an empty room so that walls, the dock and each patch appear once; bearings and
    // yaw are converted from degrees to radians.
    void Rebuild() {
        room_ = {};
        lds_room::AddWalls(room_, room_size_[0], room_size_[1], room_size_[2], room_size_[3]);
        if (dock_) {
            lds_room::AddDock(room_, dock_->distance_mm, dock_->bearing_deg * PI / 180.0, {},
                              dock_->yaw_deg * PI / 180.0);
        }
        for (const PatchPlace &p : patches_) {
            lds_room::AddPatch(room_, p.distance_mm, p.bearing_deg * PI / 180.0, p.width_mm,
                               p.strength);
        }
    }

    // coefficient is the sample time divided by the time the head needs for one degree. The lag of
    // a reading grows with its remainder within a 12-degree group, or an 18-degree group near 0.
    // Needs rpm > 0, which Produce ensures. At 300 rpm a degree takes 555.6 us, the coefficient is
    // 0.9216 and the lag 0.0784, so degree 100 (remainder 10) comes out at 99.216; degree 0 gives
    // -0.47, wrapped to 359.53.
    static double SampleAngle(int degree, double rpm) {
        const double coefficient = SAMPLE_TIME_US / (1000000.0 / (rpm / 60.0 * 360.0));
        const double lag = 1.0 - coefficient;
        double theta = degree;
        if (degree >= 30 && degree < 354) {
            theta -= ((degree - 6) % 12) * lag;
        } else {
            theta -= (((degree + 6) % 360) % 18) * lag;
            if (theta < 0.0) {
                theta += 360.0;
            }
        }
        return theta * PI / 180.0;
    }

    // The bearing from the robot's centre of a point seen at range r by the reading.
    static double Bearing(double sample_angle, double r) {
        // The sample angle is reversed and turned by half a turn. The angle at which the laser
        // offset appears at range r is then subtracted, and remainder keeps the result within
        // -pi..pi.
        double b = PI - sample_angle;
        if (r > PARALLAX_MIN_MM) {
            b -= std::atan2(LASER_Y_MM, r - LASER_X_MM);
        }
        return std::remainder(b, 2.0 * PI);
    }

    // Each cast feeds its range into the next bearing, up to three more times. A miss ends the
    // rounds and makes the reading invalid.
    Reading ReadingAt(int degree, double rpm) {
        const double angle = SampleAngle(degree, rpm);
        // The point lies where the ray through it meets a surface at the range it reports;
        // the parallax term is small, so a few rounds settle it.
        lds_room::Reading hit = lds_room::CastRay(room_, Bearing(angle, 0.0));
        for (int round = 0; round < 3 && hit.hit; ++round) {
            hit = lds_room::CastRay(room_, Bearing(angle, hit.range_mm));
        }
        if (!hit.hit || hit.range_mm > MAX_RANGE_MM) {
            // An invalid reading carries only the flag, with distance 0 and strength 0.
            return {INVALID_FLAG, 0};
        }
        std::normal_distribution<double> gauss(0.0, 1.0);
        // Range noise is Gaussian with noise_mm_ as its spread, clamped so it never reaches the
        // flag bits. Strength varies by 3 % and cannot go negative. Both draws come from rng_ in a
        // fixed order, so the seed fixes the noise sequence.
        const double range = std::clamp(hit.range_mm + noise_mm_ * gauss(rng_), 0.0,
                                        static_cast<double>(DISTANCE_MASK));
        const double calibrated = hit.strength * (1.0 + 0.03 * gauss(rng_));
        return {static_cast<uint16_t>(std::lround(range)),
                RawStrength(range, std::max(0.0, calibrated))};
    }

    Mode mode_;
    double room_size_[4];
    std::optional<DockPlace> dock_;
    std::vector<PatchPlace> patches_;
    double noise_mm_;
    std::mt19937 rng_;
    int corrupt_every_;
    InfoContent info_;
    lds_room::Room room_;
    int position_ = 0;
    long serial_ = 0;
};

class Server {
  public:
    // The control callback captures this, so a Server must stay where it was built.
    Server(Sensor *sensor, MotorState *motor, double spin_rpm, int master, int listen_fd,
           int signal_fd)
        : sensor_(sensor), motor_(motor), spin_rpm_(spin_rpm), master_(master),
          signal_fd_(signal_fd),
          control_(listen_fd, [this](const std::string &line) { return Control(line); }) {}

    // Slot 0 is the stop signal and slot 1 the pty master, which is watched for output only while
    // bytes are waiting. A readable signal ends the loop, leaving any pending bytes unsent.
    void Run() {
        last_ = Clock::now();
        while (!stop_) {
            std::vector<pollfd> fds = {
                {signal_fd_, POLLIN, 0},
                {master_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0}};
            control_.AddPollFds(&fds);
            // On EINTR the revents keep their initial 0, so the pass only produces and flushes.
            if (poll(fds.data(), fds.size(), PUMP_STEP_MS) < 0 && errno != EINTR) {
                std::perror("sim_lds: poll");
                return;
            }
            if (fds[0].revents & POLLIN) {
                return;
            }
            if (fds[1].revents & POLLIN) {
                Receive();
            }
            control_.Serve(fds, 2);
            // Produce and Flush run on every pass, timeouts included, and this sets the pace of
            // the line.
            Produce();
            Flush();
        }
    }

  private:
    // What the tool writes: echoed on a looped-back line, otherwise it goes nowhere.
    void Receive() {
        // The read drains what the tool wrote even when it is dropped. In loopback the bytes join
        // pending_ without the PENDING_MAX limit.
        uint8_t bytes[4096];
        const ssize_t n = read(master_, bytes, sizeof(bytes));
        if (n > 0 && sensor_->mode() == Mode::Loopback) {
            pending_.insert(pending_.end(), bytes, bytes + n);
        }
    }

    // dt is taken on every pass, so time spent outside Normal is never owed as packets.
    void Produce() {
        const Clock::time_point now = Clock::now();
        const double dt = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        if (sensor_->mode() != Mode::Normal) {
            turn_position_ = 0.0;
            return;
        }
        // A positive --spin or spin speed overrides the motor; 0 hands control back to the motor.
        const double rpm = spin_rpm_ > 0.0 ? spin_rpm_ : motor_->Rpm();
        if (rpm <= 0.0) {
            turn_position_ = 0.0;
            // Standing still, stalled or not, the sensor keeps telling who it is.
            if (pending_.empty() && now >= line_free_) {
                const std::vector<uint8_t> frame = sensor_->InfoFrame();
                pending_.insert(pending_.end(), frame.begin(), frame.end());
                line_free_ =
                    now + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(frame.size() / LINE_BYTES_PER_S));
            }
            return;
        }
        // turn_position_ counts the packets owed. At 300 rpm that is 450 a second, 0.9 per 2 ms
        // pass, or 9900 bytes a second against a line capacity of 11520.
        turn_position_ += dt * rpm / 60.0 * PACKETS_PER_TURN;
        while (turn_position_ >= 1.0) {
            turn_position_ -= 1.0;
            // A dropped packet is never built, so the sensor's position does not advance and the
            // next packet continues the index sequence.
            if (pending_.size() < PENDING_MAX) {
                const Packet p = sensor_->NextPacket(rpm);
                pending_.insert(pending_.end(), p.begin(), p.end());
            }
        }
    }

    void Flush() {
        if (pending_.empty()) {
            return;
        }
        // A partial write leaves the rest at the front for the next pass; a failed write leaves
        // all of it.
        const ssize_t n = write(master_, pending_.data(), pending_.size());
        if (n > 0) {
            pending_.erase(pending_.begin(), pending_.begin() + n);
        }
    }

    // The first word selects the command, and the rest of the line, with leading blanks stripped,
    // is its argument. Replies start with ok or err.
    std::string Control(const std::string &line) {
        std::stringstream in(line);
        std::string word;
        std::string arg;
        in >> word;
        std::getline(in >> std::ws, arg);
        if (word == "ping") {
            return "ok";
        }
        if (word == "mode") {
            Mode mode;
            if (!parse_mode(arg, &mode)) {
                return "err mode";
            }
            sensor_->set_mode(mode);
            return "ok";
        }
        if (word == "dock") {
            DockPlace dock{};
            if (!parse_dock(arg, &dock)) {
                return "err dock";
            }
            sensor_->set_dock(dock);
            return "ok";
        }
        if (word == "nodock") {
            sensor_->set_dock(std::nullopt);
            return "ok";
        }
        if (word == "corrupt") {
            // atoi gives 0 for text that is not a number, which turns corruption off.
            sensor_->set_corrupt_every(std::atoi(arg.c_str()));
            return "ok";
        }
        if (word == "spin") {
            // A value of 0 or less returns the speed to the motor state.
            spin_rpm_ = std::atof(arg.c_str());
            return "ok";
        }
        if (word == "stall") {
            // The motor stops as on a blocked rotor; the sensor, standing still, sends its
            // info frames until the driver starts the motor again.
            motor_->running.store(false);
            return "ok";
        }
        if (word == "info-sum") {
            if (arg != "good" && arg != "bad") {
                return "err info-sum";
            }
            sensor_->set_bad_sum(arg == "bad");
            return "ok";
        }
        if (word == "rpm?") {
            const double rpm = spin_rpm_ > 0.0 ? spin_rpm_ : motor_->Rpm();
            return "ok " + std::to_string(static_cast<int>(std::lround(rpm)));
        }
        return "err unknown";
    }

    Sensor *sensor_;
    MotorState *motor_;
    double spin_rpm_;
    int master_;
    int signal_fd_;
    sim_common::ControlServer control_;
    std::vector<uint8_t> pending_;
    Clock::time_point last_;
    // Starts at the clock's epoch, so the first info frame goes out at once.
    Clock::time_point line_free_{};
    double turn_position_ = 0.0;
    bool stop_ = false;
};

} // namespace
} // namespace sim_lds

int main(int argc, char **argv) {
    using namespace sim_lds;
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        std::fprintf(
            stderr,
            "usage: sim_lds --link PATH [--motor PATH --journal FILE] "
            "[--control SOCKET] [--mode normal|loopback|silent] [--spin RPM] "
            "[--room AHEAD,BEHIND,LEFT,RIGHT] [--dock MM,DEG[,YAW]] [--patch MM,DEG,WIDTH[,S]] "
            "[--noise MM] [--seed N] [--corrupt N] [--info-version N] "
            "[--uid TEXT] [--bad-info-sum] [--motor-refuse] [--motor-blocked]\n");
        return 2;
    }
    const int signal_fd = sim_common::StopSignalFd();
    if (signal_fd < 0) {
        std::fprintf(stderr, "sim_lds: set-up failed: %s\n", std::strerror(errno));
        return 1;
    }
    int slave_fd = -1;
    const int master = sim_common::OpenLinkedPty(opt.link, &slave_fd);
    if (master < 0) {
        return 1;
    }
    Journal journal;
    MotorState motor;
    // These are set before the device is mounted, so the first request already meets them.
    motor.refuse.store(opt.motor_refuse);
    motor.blocked.store(opt.motor_blocked);
    MotorDevice device(&motor, &journal);
    if (!opt.motor.empty()) {
        std::string error;
        // The journal is opened only when a motor path is given, and before the mount.
        if (!journal.Open(opt.journal) || !device.Mount(opt.motor, &error)) {
            std::fprintf(stderr, "sim_lds: motor device: %s\n",
                         error.empty() ? std::strerror(errno) : error.c_str());
            unlink(opt.link.c_str());
            return 1;
        }
    }
    int listen_fd = -1;
    if (!opt.control.empty() && (listen_fd = sim_common::ListenUnix(opt.control)) < 0) {
        std::fprintf(stderr, "sim_lds: cannot listen on %s\n", opt.control.c_str());
        device.Unmount();
        unlink(opt.link.c_str());
        return 1;
    }

    Sensor sensor(opt);
    Server server(&sensor, &motor, opt.spin_rpm, master, listen_fd, signal_fd);
    std::printf("ready\n");
    std::fflush(stdout);
    server.Run();

    // Unmounting comes before the node paths are removed; the pty ends are closed last.
    device.Unmount();
    if (!opt.motor.empty()) {
        unlink(opt.motor.c_str());
    }
    unlink(opt.link.c_str());
    if (listen_fd >= 0) {
        unlink(opt.control.c_str());
    }
    close(slave_fd);
    close(master);
    std::fflush(stdout);
    std::fflush(stderr);
    // A server thread still held by a device user must not meet destructors on its way out.
    _exit(0);
}
