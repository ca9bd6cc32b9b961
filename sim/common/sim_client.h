#pragma once
// The test's side of a simulator run outside the bench: start it and wait for its "ready" line,
// send it control lines, and stop it. Native only, like the simulators.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sim_common {

// A simulator child of the calling thread; stopped with the object.
class SimProcess {
  public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Runs argv (argv[0] the program) and waits for "ready" on its standard output; stopped
    // again when that does not come in time. It gets SIGTERM when the calling thread ends, so
    // call this from a thread that outlives it (the test's main thread).
    bool Start(std::vector<std::string> argv);
    // SIGTERM, then SIGKILL if it outlasts the grace; the exit status (0 = clean, 128 + signal
    // when killed), -1 when it was not running.
    int Stop();

  private:
    pid_t pid_ = -1;
    // Held open so that what it prints after "ready" never hits a closed pipe.
    int stdout_fd_ = -1;
};

// One control line to the simulator's socket and its answer line; nullopt when the socket
// cannot be reached or no answer came within timeout_ms. An answer cut short by the
// simulator closing the connection is what came.
std::optional<std::string> ControlRequest(const std::string &socket_path, const std::string &line,
                                          int timeout_ms);

} // namespace sim_common
