#pragma once
// A console thread driven as an operator would: a simulated MCU of the test's own, and a child
// process at a pseudo-terminal that opens the MCU link, starts a report reader and runs the
// console through the thread registry, as the entry point does. The test types keys on the
// terminal and reads what the MCU received, package by package, from its journal.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "common_api/ApiKey.h"
#include "common_api/ApiLog.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "data_parse.h"
#include "sim_mcu_client.h"
#include "support/link_pump.h"
#include "support/pty_session.h"
#include "support/test_support.h"
#include "uart_api.h"

namespace console_test {

// One package as the simulated MCU received it.
struct Package {
    bool request = false;
    std::vector<sim_mcu::JournalItem> items;
};

// Splits a journal kept with "journal-index 1" into packages.
inline std::vector<Package> SplitPackages(const std::vector<sim_mcu::JournalItem> &journal) {
    std::vector<Package> packages;
    for (const sim_mcu::JournalItem &item : journal) {
        if (item.id == COMM_PKGINDEXITEM_ID) {
            Package pkg;
            pkg.request = !item.payload.empty() && item.payload[0] != 0;
            packages.push_back(pkg);
        } else if (!packages.empty()) {
            packages.back().items.push_back(item);
        }
    }
    return packages;
}

template <typename T> T PayloadAs(const sim_mcu::JournalItem &item) {
    T out{};
    if (item.payload.size() == sizeof(T)) {
        std::memcpy(&out, item.payload.data(), sizeof(T));
    }
    return out;
}

// Stand-in for the program's report reader: answers the MCU's packages and completes
// acknowledged sends, which is all a console needs of it.
inline int console_test_reader_fn(void) {
    while (g_exit_process.load() == 0) {
        test_support::PumpOnePackage([](int, const uint8_t *, int) {});
    }
    return 0;
}

inline PidItem_st stPidItem_TestReader = {
    .name = "ReadThread",
    .eThreadType = PthreadType_READ,
    .thread_func = console_test_reader_fn,
};

// Exit statuses of the console child besides 0.
constexpr int CHILD_NO_LINK = 10;
constexpr int CHILD_NO_READER = 11;
constexpr int CHILD_NO_CONSOLE = 12;
constexpr int CHILD_TERMINAL_CHANGED = 13;

inline bool SameTerminal(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

struct ConsoleRun {
    PidItem_st *console = nullptr;
    PidItem_st *reader = &stPidItem_TestReader;
    int print_level = LOG_LVL_DEV;
    // Runs in the child before the link opens (the entry point's option state).
    std::function<void()> setup;
    // Runs in the child once the link is open, before the reader starts (the entry point's
    // checks of the MCU).
    std::function<void()> linked;
    // Runs in the child once the console has ended, link still open; non-zero fails the run.
    std::function<int()> after;
};

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.start(dir_.path())) << "sim_mcu did not start";
        // Only what the console provokes should arrive.
        for (const char *id : {"7", "8", "210"}) {
            ASSERT_EQ(sim_.control(std::string("rate ") + id + " 0"), "ok");
        }
        ASSERT_EQ(sim_.control("journal-index 1"), "ok");
    }

    void TearDown() override {
        session_.reset();
        // A sanitizer finding in the simulated MCU ends it with a non-zero status.
        EXPECT_EQ(sim_.stop(), 0) << "sim_mcu did not end cleanly";
    }

    // Starts the console in a child at a pseudo-terminal; the parent plays the operator.
    void StartConsole(const ConsoleRun &run) {
        std::string link = sim_.link();
        session_ = std::make_unique<test_support::PtySession>([run, link] {
            // The test's stdout was set up for a pipe; the console's is a terminal now.
            setvbuf(stdout, nullptr, _IOLBF, 0);
            termios before{};
            tcgetattr(STDIN_FILENO, &before);
            if (run.setup) {
                run.setup();
            }
            uart_api_print_level.store(run.print_level);
            setenv("MCU_PROBE_MCU_TTY", link.c_str(), 1);
            init_kv_pthread();
            if (init_uart() != 0) {
                return CHILD_NO_LINK;
            }
            if (run.linked) {
                run.linked();
            }
            if (run.reader != nullptr && kv_pthread_create(run.reader) != 0) {
                return CHILD_NO_READER;
            }
            if (kv_pthread_create(run.console) != 0) {
                return CHILD_NO_CONSOLE;
            }
            kv_pthread_join(run.console);
            int status = run.after ? run.after() : 0;
            // What the entry point's exit sequence does after a console.
            ExitTerminal();
            g_exit_process.store(1);
            kv_pthread_cancel_all();
            close_uart();
            ExitTerminal();
            termios after{};
            tcgetattr(STDIN_FILENO, &after);
            if (status != 0) {
                return status;
            }
            return SameTerminal(before, after) ? 0 : CHILD_TERMINAL_CHANGED;
        });
        ASSERT_TRUE(session_->started());
    }

    test_support::PtySession &term() { return *session_; }

    // Waits until the console has switched its terminal to raw mode; keys typed before that
    // would be echoed.
    bool WaitRawMode(int timeout_ms = 10000) {
        const int step_ms = 5;
        for (int waited = 0; waited < timeout_ms; waited += step_ms) {
            termios now{};
            if (tcgetattr(session_->master(), &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == 0) {
                return true;
            }
            usleep(step_ms * 1000);
        }
        return false;
    }

    // Waits until the output after the first mark characters holds text.
    bool WaitSince(size_t mark, const std::string &text, int timeout_ms = 10000) {
        const int step_ms = 50;
        for (int waited = 0; term().output().find(text, mark) == std::string::npos;
             waited += step_ms) {
            if (waited >= timeout_ms) {
                return false;
            }
            // Text that never comes: reads whatever arrives within the step.
            term().WaitFor(std::string(1, '\0'), step_ms);
        }
        return true;
    }

    // Waits for the console's end; its exit status.
    int WaitEnd(int timeout_ms = 20000) { return session_->Wait(timeout_ms); }

    std::vector<Package> Packages() const { return SplitPackages(sim_.journal()); }

    // Waits until the journal holds at least count items with this id.
    bool WaitItems(int id, size_t count, int timeout_ms = 10000) const {
        return sim_.wait_journal(
            [&](const std::vector<sim_mcu::JournalItem> &journal) {
                size_t n = 0;
                for (const sim_mcu::JournalItem &item : journal) {
                    n += item.id == id ? 1 : 0;
                }
                return n >= count;
            },
            timeout_ms);
    }

    test_support::TempDir dir_;
    sim_mcu::Client sim_;
    std::unique_ptr<test_support::PtySession> session_;
};

} // namespace console_test
