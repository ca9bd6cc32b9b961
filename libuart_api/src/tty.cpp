// Serial ports in raw mode: the MCU link and the LDS port.
#include "uart_api.h"

#include <cctype>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "common_mcu.h"

namespace {

struct BaudRow {
    int baud;
    speed_t speed;
};

constexpr BaudRow BAUDS[] = {
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool set_line(termios &tio, int baud, int data_bits, char parity, int stop_bits) {
    speed_t speed = 0;
    bool found = false;
    for (const BaudRow &row : BAUDS) {
        if (row.baud == baud) {
            speed = row.speed;
            found = true;
        }
    }
    if (!found) {
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    switch (data_bits) {
    case 5:
        tio.c_cflag |= CS5;
        break;
    case 6:
        tio.c_cflag |= CS6;
        break;
    case 7:
        tio.c_cflag |= CS7;
        break;
    case 8:
        tio.c_cflag |= CS8;
        break;
    default:
        return false;
    }
    switch (std::toupper(static_cast<unsigned char>(parity))) {
    case 'N':
        break;
    case 'E':
        tio.c_cflag |= PARENB;
        break;
    case 'O':
        tio.c_cflag |= PARENB | PARODD;
        break;
    default:
        return false;
    }
    if (stop_bits == 2) {
        tio.c_cflag |= CSTOPB;
    } else if (stop_bits != 1) {
        return false;
    }
    // Reads block until at least one byte is there; callers that need a time-out poll first.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return cfsetispeed(&tio, speed) == 0 && cfsetospeed(&tio, speed) == 0;
}

} // namespace

int open_tty(const char *path, int baud, int data_bits, char parity, int stop_bits) {
    if (path == nullptr) {
        return ERR_PARA;
    }
    // Non-blocking while opening: a port without carrier must not hang the open.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return ERR_TTY_OPEN;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0 || !set_line(tio, baud, data_bits, parity, stop_bits) ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return ERR_TTY_SET;
    }
    // Whatever waited in the queues belongs to an earlier user of the port.
    tcflush(fd, TCIOFLUSH);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return ERR_TTY_SET;
    }
    return fd;
}
