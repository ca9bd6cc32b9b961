#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

namespace test_support {

// A child process at a pseudo-terminal: its standard input, output and error are the slave
// side, which is also its controlling terminal (so Ctrl-C typed on the master signals it).
// The test plays the person at the keyboard on the master side. Start it before the test
// starts any thread.
class PtySession {
  public:
    // Forks and runs child_main in the child; its result is the child's exit status.
    explicit PtySession(const std::function<int()> &child_main);
    ~PtySession(); // kills the child if it still runs
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int master() const { return master_; }

    // Types bytes as keys. False when they could not all be written.
    bool Type(const std::string &keys);
    // Reads what the child writes until the output holds text, at most timeout_ms.
    bool WaitFor(const std::string &text, int timeout_ms = 10000);
    // Everything read from the child so far (the terminal turns "\n" into "\r\n").
    const std::string &output() const { return output_; }
    // Waits for the child to end, reading its output meanwhile. Its exit status, 128 + signal
    // when it was killed, or -1 when it did not end within timeout_ms (it is then killed).
    int Wait(int timeout_ms = 10000);

  private:
    // Reads once what arrives within timeout_ms: the byte count, 0 when nothing came, -1 once
    // the child's side is closed.
    int ReadSome(int timeout_ms);

    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string output_;
};

} // namespace test_support
