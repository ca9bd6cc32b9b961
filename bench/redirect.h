#pragma once
// Standard output or error sent elsewhere while a benchmark runs code that writes to it.

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace bench_support {

// Sends fd (stdout or stderr) into the file at path for the life of the object.
class Redirect {
  public:
    Redirect(int fd, const char *path) : fd_(fd) {
        std::fflush(nullptr);
        saved_ = dup(fd);
        const int sink = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        if (sink >= 0) {
            dup2(sink, fd);
            close(sink);
        }
    }
    ~Redirect() {
        std::fflush(nullptr);
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            close(saved_);
        }
    }
    Redirect(const Redirect &) = delete;
    Redirect &operator=(const Redirect &) = delete;

  private:
    int fd_;
    int saved_ = -1;
};

// Standard output sent to /dev/null for the life of the object (traces the figures don't need).
class QuietStdout : public Redirect {
  public:
    QuietStdout() : Redirect(STDOUT_FILENO, "/dev/null") {}
};

} // namespace bench_support
