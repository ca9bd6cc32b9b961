#pragma once
// Faults of the link that the simulated MCU can be told to make, one rule at a time, so that a
// conformance check can be shown to catch each of them ("break NAME", README.md).

#include <cstdint>
#include <string>
#include <vector>

namespace sim_mcu {

struct RuleBreaks {
    bool bad_crc_taken = false;   // FRAME: a frame that fails only its CRC is executed
    bool no_session = false;      // SESSION-SHOW: answers leave out 214
    bool replay_executes = false; // REPLAY-SAME: a retransmission is executed again
    bool replay_by_items = false; // REPLAY-ONLY-EQUAL: equal items under another index replay
    bool no_tag = false;          // TAG-ECHO: texts go without their 215

    // "break NAME" (until the simulator ends). Returns "ok", "err ...", or "run LINE" when the
    // fault is one of the simulator's existing controls (a late answer, the earlier revision).
    std::string control(const std::vector<std::string> &words);
};

// Whether pkg is the kept request but for its index.
bool same_but_index(const std::vector<uint8_t> &kept, const uint8_t *pkg, int n);

// Recovers frames whose only fault is their CRC: fed every byte of the line, push() returns
// true when the byte closed such a frame, which package()/size() hold until the next push().
class CrcBlindFrames {
  public:
    bool push(uint8_t byte);
    const uint8_t *package() const { return done_.data(); }
    int size() const { return static_cast<int>(done_.size()); }

  private:
    std::vector<uint8_t> frame_;
    std::vector<uint8_t> done_;
    bool escaped_ = false;
    bool open_ = false;
};

} // namespace sim_mcu
