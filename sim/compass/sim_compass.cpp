// sim_compass: the magnetometer's driver nodes on FUSE, with scripted samples. See README.md.
#include "compass_fs.h"

#include "control_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int usage(const char *why) {
    std::fprintf(stderr,
                 "sim_compass: %s\n"
                 "usage: sim_compass --journal FILE [--dev PATH] [--input PATH] [--name NAME]\n"
                 "                   [--sample MS:X,Y,Z ...] [--every MS] [--refuse REQUEST ...]\n"
                 "                   [--decoy PATH ...]\n",
                 why);
    // main returns this, so bad arguments exit with status 2.
    return 2;
}

bool parse_sample(const char *text, sim_compass::Sample *s) {
    long ms = 0;
    int x = 0, y = 0, z = 0;
    int used = 0;
    // %n records the characters consumed and is not counted in the result. "10:1,2" converts 3 and
    // "10:1,2,3x" leaves text after used; both are rejected.
    if (std::sscanf(text, "%ld:%d,%d,%d%n", &ms, &x, &y, &z, &used) != 4 || text[used] != '\0' ||
        ms < 0) {
        return false;
    }
    *s = {.delay = std::chrono::milliseconds(ms), .x = x, .y = y, .z = z};
    return true;
}

// Creates the directories above path in the private /dev.
void make_parents(const std::string &path) {
    // The search starts at 1 so the leading slash does not make an empty name. "/dev/a/b/n" makes
    // /dev, /dev/a and /dev/a/b; failures such as already existing are ignored.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
}

} // namespace

int main(int argc, char **argv) {
    std::string journal_path, dev, input, name = "compass";
    std::vector<sim_compass::Sample> samples;
    std::optional<int> every;
    std::vector<unsigned> refuse;
    std::vector<std::string> decoys;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so an option at the end without one is rejected.
        if (i + 1 >= argc) {
            return usage(("missing value after " + arg).c_str());
        }
        const char *value = argv[++i];
        if (arg == "--journal") {
            journal_path = value;
        } else if (arg == "--dev") {
            dev = value;
        } else if (arg == "--input") {
            input = value;
        } else if (arg == "--name") {
            name = value;
        } else if (arg == "--sample") {
            sim_compass::Sample s;
            if (!parse_sample(value, &s)) {
                return usage("bad sample");
            }
            samples.push_back(s);
        } else if (arg == "--every") {
            // atoi gives 0 for text that is not a number, which the check rejects.
            every = std::atoi(value);
            if (*every <= 0) {
                return usage("bad period");
            }
        } else if (arg == "--refuse") {
            // Base 0 accepts hex with 0x, octal with a leading 0, or decimal; text that cannot be
            // parsed gives 0.
            refuse.push_back(static_cast<unsigned>(std::strtoul(value, nullptr, 0)));
        } else if (arg == "--decoy") {
            decoys.push_back(value);
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (journal_path.empty()) {
        return usage("--journal is required");
    }

    sim_compass::Journal journal;
    if (!journal.Open(journal_path)) {
        std::perror("sim_compass: journal");
        return 1;
    }
    // Blocked before the file systems' threads start, so that they inherit the mask.
    const int stop_fd = sim_common::StopSignalFd();
    if (stop_fd < 0) {
        std::perror("sim_compass: signals");
        return 1;
    }

    // Other entries of the input directory: plain files that answer no name request.
    for (const std::string &decoy : decoys) {
        make_parents(decoy);
        const int fd = open(decoy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(decoy.c_str());
            return 1;
        }
        close(fd);
    }

    std::unique_ptr<sim_compass::InputNode> input_node;
    std::unique_ptr<sim_compass::ControlNode> control_node;
    std::string error;
    // The input node is built first because the control node keeps a pointer to it.
    if (!input.empty()) {
        make_parents(input);
        input_node = std::make_unique<sim_compass::InputNode>(name, samples, every, &journal);
        if (!input_node->Mount(input, &error)) {
            std::fprintf(stderr, "sim_compass: %s\n", error.c_str());
            return 1;
        }
    }
    if (!dev.empty()) {
        make_parents(dev);
        control_node =
            std::make_unique<sim_compass::ControlNode>(refuse, input_node.get(), &journal);
        if (!control_node->Mount(dev, &error)) {
            std::fprintf(stderr, "sim_compass: %s\n", error.c_str());
            if (input_node) {
                // The mounted input node is unmounted before returning, since its server thread
                // calls into it.
                input_node->Unmount();
            }
            return 1;
        }
    }

    // Printed only after every requested node is mounted; SimProcess::Start waits for this line.
    std::printf("ready\n");
    std::fflush(stdout);
    signalfd_siginfo stop{};
    // Blocks until SIGTERM or SIGINT is reported. Only EINTR is retried; any other failure also
    // goes on to shutdown.
    while (read(stop_fd, &stop, sizeof(stop)) < 0 && errno == EINTR) {
    }
    // The control node goes first because it reaches the input node. Locals are destroyed in
    // reverse order, so journal outlives both nodes.
    if (control_node) {
        control_node->Unmount();
    }
    if (input_node) {
        input_node->Unmount();
    }
    return 0;
}
