// Preloaded into an SWD host that bit-bangs through /sys/class/gpio (OpenOCD's sysfsgpio
// adapter): the GPIO class files it opens are served from the simulated target's GPIO page,
// so that an independent host drives the same simulated pins as our programmer. Never part of
// the tool.
//
// gpio38 and gpio39 are port B pins 6 and 7 (SWDIO, SWCLK) of the AP board: writing a
// direction sets the pin's function in the configuration register, writing a value sets its
// bit in the data register, reading a value reads it there. The host's sleeps advance the
// target's clock too, so its time-outs meet the flash's own timing.
//
// Environment: MP_SWD_BRIDGE_CHIP "stm32" (default) or "gd32"; MP_SWD_BRIDGE_DIR a directory
// from which the flash contents and option bytes are loaded when present ("flash", "options")
// and to which they are saved at exit, with the wire's counters ("stats").

#include "swd/sim_swd_target.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

// The target's module registers itself as the seam's backend; there is no programmer here.
void swd_gpio_set_ops(const SwdGpioOps_st *) {}
const SwdGpioOps_st *swd_gpio_get_ops(void) {
    return nullptr;
}

namespace {

constexpr uint32_t kCfgOffset = 0x824;
constexpr uint32_t kDataOffset = 0x834;
constexpr unsigned kPortBFirstGpio = 32;
constexpr unsigned kSwdioGpio = kPortBFirstGpio + 6;
constexpr unsigned kSwclkGpio = kPortBFirstGpio + 7;
constexpr uint32_t kFuncInput = 0;
constexpr uint32_t kFuncOutput = 1;
constexpr const char *kGpioClass = "/sys/class/gpio/";

enum class Node { Export, Unexport, Direction, Value };
struct OpenNode {
    Node node;
    unsigned gpio;
};

struct Bridge {
    swd_sim::SimSwdTarget *sim = nullptr;
    std::string dir;
    std::map<int, OpenNode> nodes;
    bool used = false; // only the process that drove the pins saves the target
};

// Never destroyed: the host's last closes and the save at exit come after static destructors.
Bridge &bridge() {
    static Bridge *b = new Bridge;
    return *b;
}

template <typename Fn> Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Load(Bridge &b) {
    std::string flash = ReadAll(b.dir + "/flash");
    if (flash.size() == b.sim->flash().size()) {
        std::copy(flash.begin(), flash.end(), b.sim->flash().begin());
    }
    std::ifstream options(b.dir + "/options");
    std::array<uint16_t, 8> ob{};
    bool complete = true;
    for (uint16_t &value : ob) {
        unsigned v = 0;
        complete = complete && static_cast<bool>(options >> std::hex >> v);
        value = static_cast<uint16_t>(v);
    }
    if (complete) {
        b.sim->SetOptionBytes(ob);
    }
}

void Save(const Bridge &b) {
    std::ofstream(b.dir + "/flash", std::ios::binary)
        .write(reinterpret_cast<const char *>(b.sim->flash().data()),
               static_cast<std::streamsize>(b.sim->flash().size()));
    std::ofstream options(b.dir + "/options");
    for (int i = 0; i < 8; ++i) {
        options << std::hex << b.sim->OptionByte(i) << "\n";
    }
    const swd_sim::Stats &s = b.sim->stats();
    std::ofstream(b.dir + "/stats")
        << "contention " << s.contention << "\nprotocol_errors " << s.protocol_errors
        << "\nwrite_parity_errors " << s.write_parity_errors << "\nok_packets " << s.ok_packets()
        << "\nacks_wait " << s.acks_wait << "\nacks_fault " << s.acks_fault << "\nmass_erases "
        << s.mass_erases << "\nflash_programs " << s.flash_programs << "\nsystem_resets "
        << s.system_resets << "\n";
}

__attribute__((constructor)) void Start() {
    Bridge &b = bridge();
    const char *chip = getenv("MP_SWD_BRIDGE_CHIP");
    b.sim = new swd_sim::SimSwdTarget(
        chip != nullptr && strcmp(chip, "gd32") == 0 ? swd_sim::Chip::Gd32 : swd_sim::Chip::Stm32);
    void *base = nullptr;
    b.sim->ops()->map(b.sim->ops()->ctx, &base);
    const char *dir = getenv("MP_SWD_BRIDGE_DIR");
    b.dir = dir != nullptr ? dir : "";
    if (!b.dir.empty()) {
        Load(b);
    }
}

__attribute__((destructor)) void Stop() {
    Bridge &b = bridge();
    if (!b.dir.empty() && b.used) {
        Save(b);
    }
}

uint32_t PageRead(uint32_t offset) {
    const SwdGpioOps_st *ops = bridge().sim->ops();
    return ops->read(ops->ctx, offset);
}

void PageWrite(uint32_t offset, uint32_t value) {
    const SwdGpioOps_st *ops = bridge().sim->ops();
    ops->write(ops->ctx, offset, value);
}

bool PortBPin(unsigned gpio, unsigned *pin) {
    if (gpio != kSwdioGpio && gpio != kSwclkGpio) {
        return false;
    }
    *pin = gpio - kPortBFirstGpio;
    return true;
}

void SetData(unsigned pin, bool high) {
    uint32_t data = PageRead(kDataOffset);
    PageWrite(kDataOffset, high ? data | (1u << pin) : data & ~(1u << pin));
}

void SetFunction(unsigned pin, uint32_t function) {
    uint32_t cfg = PageRead(kCfgOffset);
    PageWrite(kCfgOffset, (cfg & ~(0xFu << (4 * pin))) | function << (4 * pin));
}

// Parses "/sys/class/gpio/export", ".../unexport", ".../gpioN/direction", ".../gpioN/value".
bool ParseNode(const char *path, OpenNode *node) {
    if (path == nullptr || strncmp(path, kGpioClass, strlen(kGpioClass)) != 0) {
        return false;
    }
    const char *rest = path + strlen(kGpioClass);
    unsigned gpio = 0;
    char file[16] = {};
    if (strcmp(rest, "export") == 0 || strcmp(rest, "unexport") == 0) {
        *node = {rest[0] == 'e' ? Node::Export : Node::Unexport, 0};
        return true;
    }
    if (sscanf(rest, "gpio%u/%15s", &gpio, file) != 2) {
        return false;
    }
    if (strcmp(file, "direction") == 0) {
        *node = {Node::Direction, gpio};
        return true;
    }
    if (strcmp(file, "value") == 0) {
        *node = {Node::Value, gpio};
        return true;
    }
    return false;
}

int OpenNodeFd(const OpenNode &node) {
    unsigned pin = 0;
    if (node.node != Node::Export && node.node != Node::Unexport && !PortBPin(node.gpio, &pin)) {
        errno = ENOENT;
        return -1;
    }
    // A descriptor of its own, so that the host's close and the process's limits work as usual.
    static auto real_open = next<int (*)(const char *, int, ...)>("open");
    int fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        bridge().nodes[fd] = node;
        bridge().used = true;
    }
    return fd;
}

ssize_t NodeWrite(const OpenNode &node, const char *text, size_t count) {
    std::string value(text, count);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\0')) {
        value.pop_back();
    }
    unsigned pin = 0;
    switch (node.node) {
    case Node::Export:
    case Node::Unexport:
        if (!PortBPin(static_cast<unsigned>(atoi(value.c_str())), &pin)) {
            errno = EINVAL;
            return -1;
        }
        return static_cast<ssize_t>(count);
    case Node::Direction:
        PortBPin(node.gpio, &pin);
        if (value == "in") {
            SetFunction(pin, kFuncInput);
        } else if (value == "out" || value == "low" || value == "high") {
            // As the kernel does: the level first, then the output.
            SetData(pin, value == "high");
            SetFunction(pin, kFuncOutput);
        } else {
            errno = EINVAL;
            return -1;
        }
        return static_cast<ssize_t>(count);
    case Node::Value:
        PortBPin(node.gpio, &pin);
        SetData(pin, value != "0");
        return static_cast<ssize_t>(count);
    }
    return -1;
}

ssize_t NodeRead(const OpenNode &node, char *buffer, size_t count) {
    unsigned pin = 0;
    if (node.node != Node::Value || count == 0 || !PortBPin(node.gpio, &pin)) {
        errno = EINVAL;
        return -1;
    }
    char text[2] = {static_cast<char>('0' + ((PageRead(kDataOffset) >> pin) & 1u)), '\n'};
    size_t n = count < sizeof(text) ? count : sizeof(text);
    memcpy(buffer, text, n);
    return static_cast<ssize_t>(n);
}

const OpenNode *Find(int fd) {
    auto &nodes = bridge().nodes;
    auto it = nodes.find(fd);
    return it == nodes.end() ? nullptr : &it->second;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    OpenNode node{};
    if (ParseNode(path, &node)) {
        return OpenNodeFd(node);
    }
    va_list args;
    va_start(args, flags);
    auto mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
    static auto real = next<int (*)(const char *, int, ...)>("open");
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    auto mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
    return open(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    OpenNode node{};
    if (ParseNode(path, &node)) {
        return OpenNodeFd(node);
    }
    va_list args;
    va_start(args, flags);
    auto mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
    static auto real = next<int (*)(int, const char *, int, ...)>("openat");
    return real(dirfd, path, flags, mode);
}

ssize_t write(int fd, const void *buffer, size_t count) {
    if (const OpenNode *node = Find(fd)) {
        return NodeWrite(*node, static_cast<const char *>(buffer), count);
    }
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, buffer, count);
}

ssize_t read(int fd, void *buffer, size_t count) {
    if (const OpenNode *node = Find(fd)) {
        return NodeRead(*node, static_cast<char *>(buffer), count);
    }
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    return real(fd, buffer, count);
}

off_t lseek(int fd, off_t offset, int whence) {
    if (Find(fd) != nullptr) {
        return 0;
    }
    static auto real = next<off_t (*)(int, off_t, int)>("lseek");
    return real(fd, offset, whence);
}

int close(int fd) {
    bridge().nodes.erase(fd);
    static auto real = next<int (*)(int)>("close");
    return real(fd);
}

int usleep(useconds_t us) {
    bridge().sim->Advance(static_cast<uint64_t>(us) * 1000);
    static auto real = next<int (*)(useconds_t)>("usleep");
    return real(us);
}

int nanosleep(const struct timespec *request, struct timespec *remain) {
    if (request != nullptr) {
        bridge().sim->Advance(static_cast<uint64_t>(request->tv_sec) * 1'000'000'000u +
                              static_cast<uint64_t>(request->tv_nsec));
    }
    static auto real = next<int (*)(const struct timespec *, struct timespec *)>("nanosleep");
    return real(request, remain);
}

} // extern "C"
