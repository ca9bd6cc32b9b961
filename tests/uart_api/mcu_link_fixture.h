#pragma once
// A test with the MCU link open to a simulated MCU of its own: sim_mcu runs on a
// pseudo-terminal in a temporary directory, MCU_PROBE_MCU_TTY points the library at it, and an
// optional small report reader does what the program's reader does for the link (answers the
// MCU's packages, completes acknowledged sends) and keeps every other item for the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common_mcu.h"
#include "data_parse.h"
#include "sim_mcu_client.h"
#include "support/link_pump.h"
#include "support/test_support.h"
#include "uart_api.h"

namespace mcu_test {

struct Item {
    int id;
    std::vector<uint8_t> payload;
};

class SimMcuLink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.start(dir_.path())) << "sim_mcu did not start";
        // Only what a test provokes should arrive.
        for (const char *id : {"7", "8", "210"}) {
            ASSERT_EQ(sim_.control(std::string("rate ") + id + " 0"), "ok");
        }
        setenv("MCU_PROBE_MCU_TTY", sim_.link().c_str(), 1);
        ASSERT_EQ(init_uart(), 0);
    }

    void TearDown() override {
        stop_reader();
        close_uart();
        unsetenv("MCU_PROBE_MCU_TTY");
        // A sanitizer finding in the simulated MCU ends it with a non-zero status.
        EXPECT_EQ(sim_.stop(), 0) << "sim_mcu did not end cleanly";
    }

    std::string control(const std::string &line) { return sim_.control(line); }

    void start_reader() {
        running_ = true;
        reader_ = std::thread([this] { read_loop(); });
    }

    void stop_reader() {
        if (reader_.joinable()) {
            running_ = false;
            reader_.join();
        }
    }

    // Items the reader kept (not 208/209), in arrival order.
    std::vector<Item> items() {
        std::lock_guard<std::mutex> lock(mu_);
        return items_;
    }

    // Waits until an item with this id has been kept; returns its payload.
    bool wait_item(int id, std::vector<uint8_t> *payload = nullptr, int timeout_ms = 2000) {
        std::unique_lock<std::mutex> lock(mu_);
        bool found = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const Item &item : items_) {
                if (item.id == id) {
                    return true;
                }
            }
            return false;
        });
        if (found && payload != nullptr) {
            for (const Item &item : items_) {
                if (item.id == id) {
                    *payload = item.payload;
                }
            }
        }
        return found;
    }

    void clear_items() {
        std::lock_guard<std::mutex> lock(mu_);
        items_.clear();
    }

    test_support::TempDir dir_;
    sim_mcu::Client sim_;

  private:
    void read_loop() {
        while (running_) {
            test_support::PumpOnePackage([&](int id, const uint8_t *payload, int len) {
                std::lock_guard<std::mutex> lock(mu_);
                items_.push_back({id, std::vector<uint8_t>(payload, payload + len)});
                cv_.notify_all();
            });
        }
    }

    std::atomic<bool> running_{false};
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Item> items_;
};

} // namespace mcu_test
