#pragma once
// The serial port as the conformance check sees it: packages built and framed here go out one
// by one, and every frame that comes back is kept with its wire bytes and arrival time, so a
// rule can be judged on exactly what crossed the line. Nothing of the library's link logic
// (answers, retransmission, sessions) is used.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "codec.h"

namespace link_check {

struct Item {
    uint8_t id;
    std::vector<uint8_t> payload;
};

// The items after the index item; whole is false when the list does not walk to its end.
struct ItemList {
    std::vector<Item> items;
    bool whole = true;
};
ItemList parse_items(const uint8_t *items, int n);

struct Package {
    uint64_t ms = 0;           // arrival of the frame's first byte
    std::vector<uint8_t> wire; // as received, flags included
    std::vector<uint8_t> pkg;  // index item first, CRC removed
    uint32_t bad_before = 0;   // frames that had failed a check before this one
    uint8_t request() const { return pkg[2]; }
    uint8_t index() const { return pkg[3]; }
    ItemList items() const;
    // The first item with this id, or nullptr.
    const Item *find(const ItemList &list, uint8_t id) const;
    const Item *find(ItemList &&list, uint8_t id) const = delete;
    // Whether an item with this id is in the package.
    bool has(uint8_t id) const;
};

struct Sent {
    uint64_t ms = 0; // when the last byte left (after tcdrain)
    std::vector<uint8_t> wire;
};

class RawLink {
  public:
    ~RawLink();
    // Opens the port at 115200 8N1, raw, and drops what is queued. Returns false with errno.
    bool open(const std::string &path);
    // Frames and sends one package; the record of what went out.
    Sent send(uint8_t request, uint8_t index, const std::vector<uint8_t> &items);
    // Sends bytes as they are (a spoilt frame).
    Sent send_raw(const std::vector<uint8_t> &wire);
    // Reads for ms milliseconds, or until stop() holds for a package received meanwhile.
    template <typename Stop> void collect(int ms, Stop stop);
    void collect(int ms) {
        collect(ms, [](const Package &) { return false; });
    }

    const std::deque<Package> &received() const { return received_; }
    // Frames that failed a check of the framing (bad CRC, header, escape, length).
    uint32_t bad_frames() const { return decoder_.bad_frames(); }
    // Bytes of frames that failed, in order, for the report.
    const std::vector<std::vector<uint8_t>> &bad_wire() const { return bad_wire_; }

  private:
    bool read_some(int wait_ms);

    int fd_ = -1;
    mcu_codec::Decoder decoder_;
    std::vector<uint8_t> frame_wire_;
    uint64_t frame_ms_ = 0;
    // A deque: checks hold pointers to received packages while more arrive.
    std::deque<Package> received_;
    std::vector<std::vector<uint8_t>> bad_wire_;
};

uint64_t now_ms();

template <typename Stop> void RawLink::collect(int ms, Stop stop) {
    const uint64_t end = now_ms() + static_cast<uint64_t>(ms);
    size_t seen = received_.size();
    for (uint64_t now = now_ms(); now < end; now = now_ms()) {
        read_some(static_cast<int>(end - now));
        for (; seen < received_.size(); ++seen) {
            if (stop(received_[seen])) {
                return;
            }
        }
    }
}

// "7E D0 02 ..." for the report.
std::string hex(const std::vector<uint8_t> &bytes);
// "208(req=1 idx=3) 214(78563412) 128()": a package's items, decoded by id.
std::string describe(const std::vector<uint8_t> &pkg);

} // namespace link_check
