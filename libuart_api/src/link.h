#pragma once
// Inside of the MCU link shared by the query and upgrade modules: package transmission and
// the synchronous reading of packages before the report reader runs.

#include <cstdint>
#include <functional>

namespace mcu_link {

constexpr int ACK_WAIT_MS = 100;
constexpr int ACK_TRIES = 4;
constexpr int QUERY_WAIT_MS = 100;
constexpr int QUERY_TRIES = 4;
constexpr int RX_POLL_MS = 20;
// While packages stream in back to back, the receiver lets this long pass between reads.
constexpr int RX_GATHER_MS = 8;
constexpr int WRITE_TIMEOUT_MS = 500;
constexpr int RX_RING_BYTES = 32 * 1024;
// The session item (214) in front of the items of every request package.
constexpr int SESSION_ITEM_LEN = 2 + 4;

// Frames and writes one package. *index 0 takes a fresh index and stores it there; a non-zero
// *index retransmits with that index. arm: the package's answer is awaited through deal_answer.
int transmit(uint8_t request, const uint8_t *items, int n, uint8_t *index, bool arm = false);

bool link_open();

// Reads packages for up to wait_ms and hands each (index item first) to visit until it returns
// true. MCU packages that ask for an answer are answered, answer items go to deal_answer.
// Returns true when visit accepted a package.
bool scan_packages(int wait_ms, const std::function<bool(const uint8_t *pkg, int n)> &visit);

// Sends the item list as a request (the session in front) and waits wait_ms for the package
// that answers it (its 209, our session or none), retransmitting the same package, tries
// transmissions in all. visit sees that package and returns true to end the wait. Returns 0,
// ERR_TIME_OUT or the write's error.
int request(const uint8_t *items, int n, int wait_ms, int tries,
            const std::function<bool(const uint8_t *pkg, int n)> &visit);

// Records the link revision agreed at start-up (mcu_link_revision).
void set_revision(int revision);

// Finds the item id in a package; returns its length or -1.
int find_item(const uint8_t *pkg, int n, uint8_t id, const uint8_t **payload);

} // namespace mcu_link
