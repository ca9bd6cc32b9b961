#pragma once
// The plumbing every simulator's main loop has: the serial line on a pseudo-terminal, the stop
// signals as a descriptor, and the line-based control socket the tests drive it through.

#include <poll.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace sim_common {

// A pseudo-terminal in raw mode: returns its master (non-blocking) and hands out the slave's
// name and a descriptor of it; -1 on failure.
int OpenPty(std::string *slave_name, int *slave_fd);

// OpenPty with the slave also reached through a symlink at link (one an earlier run left is
// replaced); the master, or -1 after saying why on stderr.
int OpenLinkedPty(const std::string &link, int *slave_fd);

// Replaces a file of the given kind (S_IFLNK, S_IFSOCK) that an earlier run left behind;
// never anything else.
bool ClearPath(const std::string &path, mode_t kind);

// A listening stream socket at path; -1 on failure.
int ListenUnix(const std::string &path);

// Ignores SIGPIPE and blocks SIGTERM and SIGINT, which the returned descriptor then reports;
// -1 on failure.
int StopSignalFd();

// The test's connections to the control socket: each line in (without its end, and without a
// carriage return) gets the answer's line back.
class ControlServer {
  public:
    using Answer = std::function<std::string(const std::string &line)>;

    // listen_fd < 0: no control socket, nothing to serve.
    ControlServer(int listen_fd, Answer answer)
        : listen_fd_(listen_fd), answer_(std::move(answer)) {}
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Appends the socket and the connections to what the loop polls.
    void AddPollFds(std::vector<pollfd> *fds) const;
    // Serves what poll reported; first is where AddPollFds began in fds.
    void Serve(const std::vector<pollfd> &fds, size_t first);

  private:
    struct Client {
        int fd;
        std::string input;
    };

    bool ServeClient(Client &client);

    int listen_fd_;
    Answer answer_;
    std::vector<Client> clients_;
};

} // namespace sim_common
