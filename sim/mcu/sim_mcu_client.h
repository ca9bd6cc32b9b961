#pragma once
// Test-side handle of a simulated MCU: starts sim_mcu on paths in a directory of the test's
// choosing, plays operator and world through its control socket, reads its journal and stops
// it. The protocol is described in sim/mcu/README.md.

#include "sim_client.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim_mcu {

// One item the MCU received from the AP.
struct JournalItem {
    uint64_t ms;
    int id;
    std::vector<uint8_t> payload;
};

class Client {
  public:
    Client() = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Starts sim_mcu with dir/mcu.tty, dir/mcu.sock and dir/mcu.journal and waits for "ready".
    // The program is SIM_MCU_BIN from the environment, else the one built with this library.
    // sim_mcu gets SIGTERM when the calling thread ends, so call this from a thread that
    // outlives the simulated MCU (the test's main thread).
    bool start(const std::string &dir, const std::string &state_file = {});
    // SIGTERM and wait; returns the exit status (0 = clean), -1 when it was not running.
    int stop();

    const std::string &link() const { return link_; }
    const std::string &journal_path() const { return journal_; }

    // Sends one control line and returns the reply line ("ok ...", "err ..."), empty on failure.
    std::string control(const std::string &line) const;
    // Every item journalled so far.
    std::vector<JournalItem> journal() const;
    // Items with this id, in order.
    std::vector<JournalItem> journal(int id) const;
    // Polls the journal until pred holds or timeout_ms passed.
    bool wait_journal(const std::function<bool(const std::vector<JournalItem> &)> &pred,
                      int timeout_ms) const;

  private:
    sim_common::SimProcess process_;
    std::string link_;
    std::string socket_;
    std::string journal_;
};

// A payload built from a record, for comparing with journalled items.
template <typename T> std::vector<uint8_t> bytes_of(const T &record) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

} // namespace sim_mcu
