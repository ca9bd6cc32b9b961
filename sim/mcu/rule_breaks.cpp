/*
 * Turns "break NAME" words into fault flags that the simulator reads, matches a request against a
 * kept one while ignoring its index byte, and scans the link for frames that fail only their CRC.
 * RuleBreaks::control either sets one flag or returns "run LINE" for the caller to execute as one
 * of its own control commands. CrcBlindFrames must be fed every link byte, in order, alongside the
 * real decoder.
 */
#include "rule_breaks.h"

#include <algorithm>

#include "codec.h"

namespace sim_mcu {

namespace {
constexpr uint64_t LATE_ANSWER_MS = 60;
// The shortest frame worth looking at: the package index item plus the CRC.
constexpr int MIN_FRAME = mcu_codec::PKG_INDEX_ITEM_LEN + mcu_codec::CRC_LEN;
} // namespace

std::string RuleBreaks::control(const std::vector<std::string> &words) {
    if (words.size() != 2) {
        return "err break NAME";
    }
    const std::string &name = words[1];
    if (name == "ANSWER-BOUND") {
        return "run delay " + std::to_string(LATE_ANSWER_MS);
    }
    if (name == "REVISION") {
        return "run revision 1";
    }
    // An unknown name changes nothing. A flag that is set stays set, because nothing here clears
    // it.
    bool *flag = name == "FRAME"               ? &bad_crc_taken
                 : name == "SESSION-SHOW"      ? &no_session
                 : name == "REPLAY-SAME"       ? &replay_executes
                 : name == "REPLAY-ONLY-EQUAL" ? &replay_by_items
                 : name == "TAG-ECHO"          ? &no_tag
                                               : nullptr;
    if (flag == nullptr) {
        return "err no break for " + name;
    }
    *flag = true;
    return "ok";
}

bool same_but_index(const std::vector<uint8_t> &kept, const uint8_t *pkg, int n) {
    constexpr size_t INDEX_AT = 3;
    if (kept.size() != static_cast<size_t>(n) || kept.size() <= INDEX_AT) {
        return false;
    }
    return std::equal(kept.begin(), kept.begin() + INDEX_AT, pkg) &&
           std::equal(kept.begin() + INDEX_AT + 1, kept.end(), pkg + INDEX_AT + 1);
}

bool CrcBlindFrames::push(uint8_t byte) {
    // A flag byte closes the frame gathered so far and also opens the next one.
    if (byte == mcu_codec::FRAME_FLAG) {
        const bool was_open = open_;
        open_ = true;
        escaped_ = false;
        std::vector<uint8_t> frame;
        frame.swap(frame_);
        const int n = static_cast<int>(frame.size());
        if (!was_open || n < MIN_FRAME || frame[0] != mcu_codec::PKG_INDEX_ID || frame[1] != 2 ||
            frame[3] == 0 || n > mcu_codec::PKG_MAX + mcu_codec::CRC_LEN ||
            mcu_codec::crc16(frame.data(), frame.size()) == 0) {
            return false; // not a frame, or a good one that the decoder delivers
        }
        // The CRC bytes are cut off, so the package has the same shape that on_package reads from
        // the decoder.
        done_.assign(frame.begin(), frame.end() - mcu_codec::CRC_LEN);
        return true;
    }
    if (!open_) {
        return false;
    }
    if (escaped_) {
        escaped_ = false;
        frame_.push_back(static_cast<uint8_t>(byte ^ mcu_codec::FRAME_ESC_XOR));
    } else if (byte == mcu_codec::FRAME_ESC) {
        escaped_ = true;
    } else {
        frame_.push_back(byte);
    }
    return false;
}

} // namespace sim_mcu
