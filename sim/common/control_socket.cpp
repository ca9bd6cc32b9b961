/*
 * Helpers for simulated devices: a raw pseudo-terminal reached through a symbolic link, a Unix
 * stream socket for text commands, and a signalfd for SIGTERM and SIGINT. ControlServer plugs into
 * the caller's poll loop. AddPollFds appends the listening socket, then one entry per client in
 * clients_ order. Serve must then receive the polled vector and the index where those entries
 * began, with no client added or removed in between. Each complete line a client sends is passed
 * to answer_, and the result goes back as one line.
 */
#include "control_socket.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace sim_common {

int OpenPty(std::string *slave_name, int *slave_fd) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return -1;
    }
    char name[128];
    if (ptsname_r(master, name, sizeof(name)) != 0) {
        return -1;
    }
    // Holding the slave open keeps the master usable while the tool has the port closed, and
    // raw mode from the start keeps the line discipline from echoing our own words back.
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave < 0 || tcgetattr(slave, &tio) != 0) {
        return -1;
    }
    cfmakeraw(&tio);
    if (tcsetattr(slave, TCSANOW, &tio) != 0) {
        return -1;
    }
    // With a non-blocking master, the caller's reads and writes fail with EAGAIN instead of
    // waiting when no data or room is available.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    *slave_name = name;
    *slave_fd = slave;
    return master;
}

int OpenLinkedPty(const std::string &link, int *slave_fd) {
    std::string slave_name;
    const int master = OpenPty(&slave_name, slave_fd);
    if (master < 0) {
        std::fprintf(stderr, "%s: set-up failed: %s\n", program_invocation_short_name,
                     std::strerror(errno));
        return -1;
    }
    // Only an older link at the same path is replaced. A file or directory there makes ClearPath
    // fail, and set-up stops.
    if (!ClearPath(link, S_IFLNK) || symlink(slave_name.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot link %s: %s\n", program_invocation_short_name,
                     link.c_str(), std::strerror(errno));
        return -1;
    }
    return master;
}

// Returns true when path does not exist, or was of the given kind and has been removed. Another
// kind, or an lstat error other than ENOENT, gives false and leaves the path alone.
bool ClearPath(const std::string &path, mode_t kind) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    return (st.st_mode & S_IFMT) == kind && unlink(path.c_str()) == 0;
}

int ListenUnix(const std::string &path) {
    sockaddr_un addr{};
    // The length must stay below sun_path's size so that the zeroed struct keeps a terminating
    // NUL.
    if (path.size() >= sizeof(addr.sun_path) || !ClearPath(path, S_IFSOCK)) {
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 8) != 0) {
        return -1;
    }
    return fd;
}

// Blocked signals stay pending and are read from the returned descriptor instead of ending the
// process, so the caller's poll loop can shut down in order. Ignoring SIGPIPE turns a write to a
// departed client into an error, and ServeClient then drops that client.
int StopSignalFd() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    return signalfd(-1, &stop, SFD_CLOEXEC);
}

ControlServer::~ControlServer() {
    for (const Client &c : clients_) {
        close(c.fd);
    }
}

void ControlServer::AddPollFds(std::vector<pollfd> *fds) const {
    if (listen_fd_ < 0) {
        return;
    }
    fds->push_back({listen_fd_, POLLIN, 0});
    for (const Client &c : clients_) {
        fds->push_back({c.fd, POLLIN, 0});
    }
}

void ControlServer::Serve(const std::vector<pollfd> &fds, size_t first) {
    if (listen_fd_ < 0) {
        return;
    }
    // fds[first] is the listening socket and fds[first+1+i] is client i, as AddPollFds laid them
    // out. Closed clients are marked -1 and erased only after the loop, so these indices stay
    // aligned.
    for (size_t i = 0; i < clients_.size() && first + 1 + i < fds.size(); ++i) {
        Client &c = clients_[i];
        if (fds[first + 1 + i].revents != 0 && !ServeClient(c)) {
            close(c.fd);
            c.fd = -1;
        }
    }
    std::erase_if(clients_, [](const Client &c) { return c.fd < 0; });
    // Accepted after the scan, so the new client, which has no entry in this round's fds, is first
    // polled next round.
    if (fds[first].revents & POLLIN) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            clients_.push_back({fd, {}});
        }
    }
}

// One read per poll event. Any revents, including hang-up or error, leads here, and a read of 0 or
// less ends the client.
bool ControlServer::ServeClient(Client &client) {
    char chunk[1024];
    const ssize_t got = read(client.fd, chunk, sizeof(chunk));
    if (got <= 0) {
        return false;
    }
    client.input.append(chunk, static_cast<size_t>(got));
    size_t end;
    // Handles every complete line in the buffer, while a partial line waits for the next read. A
    // line sent as "get\r\n" reaches answer_ as "get".
    while ((end = client.input.find('\n')) != std::string::npos) {
        std::string line = client.input.substr(0, end);
        client.input.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string reply = answer_(line) + "\n";
        // A short or failed write drops the client rather than queueing the rest.
        if (write(client.fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
            return false;
        }
    }
    return true;
}

} // namespace sim_common
