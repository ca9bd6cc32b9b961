// Stands in for a host command inside the bench (shutdown, chpasswd, mount, iw ...): records its
// arguments, and its input where asked, in the run's stub journal, then answers as the run
// configured it. One program serves every name; the name is the last part of argv[0].
#include "bench_plan.h"
#include "bench_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Per-command settings live in one bench directory, named after the command. For "mount" with
// ".status" the path ends in "/mount.status".
std::string ConfigPath(const std::string &name, const char *suffix) {
    return std::string(bench::kBenchDir) + "/" + bench::kStubConfigDir + "/" + name + suffix;
}

// Reads to end of file and retries calls interrupted by a signal. Any other read error returns
// false and keeps what was appended so far.
bool ReadAll(int fd, std::string *text) {
    char buffer[4096];
    while (true) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text->append(buffer, static_cast<size_t>(got));
    }
}

bool ReadFile(const std::string &path, std::string *text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ReadAll(fd, text);
    close(fd);
    return ok;
}

// Loops because write may take fewer bytes than asked. EINTR restarts the same remaining span.
bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // The basename of argv[0], so a link named /usr/sbin/shutdown journals as "shutdown".
    std::string name = argc > 0 ? argv[0] : "stub";
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }

    std::string input;
    // The mere existence of NAME.stdin turns on capture. Without it, input stays unread and the
    // record's second field is empty.
    bool capture = access(ConfigPath(name, ".stdin").c_str(), F_OK) == 0;
    if (capture) {
        ReadAll(STDIN_FILENO, &input);
    }

    // Record layout: the command name, the captured input, then each argument as its own field.
    std::vector<std::string> record{name, input};
    for (int i = 1; i < argc; ++i) {
        record.push_back(argv[i]);
    }
    std::string journal = std::string(bench::kBenchDir) + "/" + bench::kStubJournal;
    int fd = open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // One write per call, so calls from parallel processes never interleave inside a record.
    if (fd < 0 || !WriteAll(fd, bench::FormatRecord(record))) {
        fprintf(stderr, "%s: bench stub outside a bench (%s)\n", name.c_str(), journal.c_str());
        return 127;
    }
    close(fd);

    std::string script;
    // A script takes over entirely. sh -c runs it with the command name as $0 and the arguments as
    // $1 onwards, and its exit status becomes the stub's; .out and .status are then not used.
    if (ReadFile(ConfigPath(name, ".script"), &script)) {
        std::vector<char *> args{const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                                 script.data(), name.data()};
        for (int i = 1; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        // Captured input has already been read to its end, so the script reads from /dev/null
        // instead.
        if (capture) {
            int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd >= 0) {
                dup2(null_fd, STDIN_FILENO);
                close(null_fd);
            }
        }
        execv(args[0], args.data());
        perror("bench stub: /bin/sh");
        return 127;
    }

    std::string output;
    if (ReadFile(ConfigPath(name, ".out"), &output)) {
        WriteAll(STDOUT_FILENO, output);
    }
    std::string status;
    // Uses the status file's leading number, so "3\n" gives 3. Text that does not start with a
    // number gives 0, as does a missing file.
    if (ReadFile(ConfigPath(name, ".status"), &status)) {
        return atoi(status.c_str());
    }
    return 0;
}
