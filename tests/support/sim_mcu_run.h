#pragma once
// A test with the program's MCU link open to a simulated MCU of its own (sim_mcu on a
// pseudo-terminal in a temporary directory) and the program's state of the link fresh; the test
// may start the report reader, which ends with it. Header only: it is for the native tests that
// link the simulator's client and the reader, which the support library does not.

#include "common_api/ApiLog.h"
#include "common_api/ApiPthread.h"
#include "sim_mcu_client.h"
#include "support/test_support.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace test_support {

class SimMcuRun : public ::testing::Test {
  protected:
    // The main log on dir_/main.log at debug level, with these styles (0: the default ones).
    // Call with ASSERT_NO_FATAL_FAILURE.
    void OpenMainLog(int styles = 0) {
        log_ = CreateLogHandle();
        ASSERT_NE(log_, nullptr);
        ASSERT_EQ(SetLogOutput(log_, LOG_OUTPUT_FILE, dir_.file("main.log").c_str()), 0);
        if (styles != 0) {
            ASSERT_EQ(SetLogStyles(log_, styles, nullptr), 0);
        }
        ASSERT_EQ(SetLogLevel(log_, LOG_LVL_DEBUG), 0);
        g_LogMcuProbe.store(log_);
    }

    void CloseMainLog() {
        g_LogMcuProbe.store(nullptr);
        DestroyLogHandle(log_);
        log_ = nullptr;
    }

    // sim_mcu started with these periodic reports off, the link's path pointing at it.
    // Call with ASSERT_NO_FATAL_FAILURE.
    void StartSim(std::initializer_list<const char *> quiet_reports) {
        ASSERT_TRUE(sim_.start(dir_.path())) << "sim_mcu did not start";
        for (const char *id : quiet_reports) {
            ASSERT_EQ(sim_.control(std::string("rate ") + id + " 0"), "ok");
        }
        setenv("MCU_PROBE_MCU_TTY", sim_.link().c_str(), 1);
    }

    // sim_mcu must end cleanly: a sanitizer finding in it ends it otherwise.
    void StopSim() {
        unsetenv("MCU_PROBE_MCU_TTY");
        EXPECT_EQ(sim_.stop(), 0) << "sim_mcu did not end cleanly";
    }

    // A fresh store, sim_mcu started as StartSim does, and the link open to it.
    // Call with ASSERT_NO_FATAL_FAILURE.
    void OpenLink(std::initializer_list<const char *> quiet_reports) {
        ResetMcuStateStore();
        ResetReadState();
        g_exit_process.store(0);
        ASSERT_NO_FATAL_FAILURE(StartSim(quiet_reports));
        ASSERT_EQ(init_uart(), 0);
        init_kv_pthread();
    }

    // Ends the reader if it runs, closes the link and stops sim_mcu; the store is left fresh.
    void CloseLink() {
        g_exit_process.store(1);
        if (stPidItem_Read.pid.load() != 0) {
            kv_pthread_join(&stPidItem_Read);
        }
        close_uart();
        StopSim();
        g_exit_process.store(0);
        ResetReadState();
        ResetMcuStateStore();
    }

    TempDir dir_;
    sim_mcu::Client sim_;
    LOG *log_ = nullptr;
};

} // namespace test_support
