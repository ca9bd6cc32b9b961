#include "common_api/ApiKey.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

// TerminalInited is 0 (settings as found) or 1 (raw); SWITCHING keeps a second caller from
// touching stored_settings while one thread switches.
static constexpr int TERMINAL_SWITCHING = 2;
static std::atomic<int> TerminalInited{0};
static termios stored_settings;
static std::once_flag s_StdinUnbuffered;
static constexpr char CONSOLE_QUIT_KEY = 'q';

void InitTerminal(void) {
    int expected = 0;
    if (!TerminalInited.compare_exchange_strong(expected, TERMINAL_SWITCHING,
                                                std::memory_order_acquire)) {
        return;
    }
    termios found{};
    if (tcgetattr(STDIN_FILENO, &found) != 0) {
        // Not a terminal: nothing to switch or restore; keys are still read.
        TerminalInited.store(0, std::memory_order_release);
        return;
    }
    stored_settings = found;
    termios raw = found;
    raw.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    raw.c_cc[VMIN] = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    TerminalInited.store(1, std::memory_order_release);
}

void ExitTerminal(void) {
    int expected = 1;
    if (!TerminalInited.compare_exchange_strong(expected, TERMINAL_SWITCHING,
                                                std::memory_order_acquire)) {
        return;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &stored_settings);
    TerminalInited.store(0, std::memory_order_release);
}

char GetPressedKey(int timeout_ms) {
    InitTerminal();
    // poll looks at the descriptor, not at the stream's buffer: a buffered stream would
    // swallow the rest of a multi-byte key, which poll would then never report.
    std::call_once(s_StdinUnbuffered, [] { setvbuf(stdin, nullptr, _IONBF, 0); });
    pollfd in = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    if (poll(&in, 1, timeout_ms) <= 0) {
        return 0;
    }
    return static_cast<char>(getchar());
}

char GetConsoleKey(int timeout_ms) {
    const char key = GetPressedKey(timeout_ms);
    // A hung-up terminal fails the read instead of ending it.
    if (key == static_cast<char>(EOF) && (feof(stdin) || ferror(stdin))) {
        return CONSOLE_QUIT_KEY;
    }
    return key;
}
