/*
 * Implements the raw serial side of the check: the tty is opened and flushed, packages are framed
 * and written, and read_some feeds each received byte to the codec's decoder while rebuilding that
 * frame's wire bytes and arrival time. Finished packages go to received_ and frames that raise the
 * decoder's failure count go to bad_wire_. parse_items, hex and describe turn stored bytes into
 * item lists and report text. collect in the header calls read_some repeatedly until its deadline
 * or stop condition.
 */
#include "raw_link.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "common_mcu.h"
#include "uart_api.h"

namespace link_check {

namespace {
constexpr int MCU_BAUD = 115200;
constexpr int READ_CHUNK = 512;
} // namespace

// A monotonic clock keeps send and arrival times comparable even if wall time is changed.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

ItemList parse_items(const uint8_t *items, int n) {
    ItemList list;
    const uint8_t *cursor = items;
    int remaining = n;
    const uint8_t *payload = nullptr;
    int len = 0;
    int id;
    // next_item yields a positive id per item; the loop ends at the first non-positive return, and
    // whole records whether that return was 0.
    while ((id = mcu_codec::next_item(&cursor, &remaining, &payload, &len)) > 0) {
        list.items.push_back(
            {static_cast<uint8_t>(id), std::vector<uint8_t>(payload, payload + len)});
    }
    list.whole = id == 0;
    return list;
}

ItemList Package::items() const {
    // The first PKG_INDEX_ITEM_LEN bytes are the index item, so the list starts with the item
    // after it.
    return parse_items(pkg.data() + mcu_codec::PKG_INDEX_ITEM_LEN,
                       static_cast<int>(pkg.size()) - mcu_codec::PKG_INDEX_ITEM_LEN);
}

// The result points into list, so list must outlive it; this is why the header deletes the rvalue
// overload.
const Item *Package::find(const ItemList &list, uint8_t id) const {
    for (const Item &item : list.items) {
        if (item.id == id) {
            return &item;
        }
    }
    return nullptr;
}

bool Package::has(uint8_t id) const {
    ItemList list = items();
    return find(list, id) != nullptr;
}

RawLink::~RawLink() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool RawLink::open(const std::string &path) {
    fd_ = open_tty(path.c_str(), MCU_BAUD, 8, 'N', 1);
    if (fd_ < 0) {
        return false;
    }
    // Drops input queued before the run, so earlier MCU frames are not taken as replies.
    tcflush(fd_, TCIFLUSH);
    return true;
}

Sent RawLink::send_raw(const std::vector<uint8_t> &wire) {
    size_t done = 0;
    while (done < wire.size()) {
        ssize_t n = write(fd_, wire.data() + done, wire.size() - done);
        // EINTR and EAGAIN retry; any other error stops the loop with the rest unsent.
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            break;
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
    // Waits until the bytes have left, so the returned time marks the last byte out.
    tcdrain(fd_);
    return {now_ms(), wire};
}

Sent RawLink::send(uint8_t request, uint8_t index, const std::vector<uint8_t> &items) {
    std::vector<uint8_t> frame(
        static_cast<size_t>(mcu_codec::framed_max(mcu_codec::PKG_ITEMS_MAX)));
    int n = mcu_codec::encode_frame(request, index, items.data(), static_cast<int>(items.size()),
                                    frame.data(), static_cast<int>(frame.size()));
    // When encoding fails (n <= 0) the frame is empty and nothing is written.
    frame.resize(n > 0 ? static_cast<size_t>(n) : 0u);
    return send_raw(frame);
}

bool RawLink::read_some(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) {
        return false;
    }
    const uint64_t at = now_ms();
    uint8_t chunk[READ_CHUNK];
    ssize_t got = read(fd_, chunk, sizeof(chunk));
    for (ssize_t i = 0; i < got; ++i) {
        const uint8_t byte = chunk[i];
        // A closing flag is appended before the decoder sees it, so a finished package's wire
        // holds both flags.
        if (byte == mcu_codec::FRAME_FLAG && frame_wire_.size() > 1) {
            frame_wire_.push_back(byte);
        }
        // The count before this byte shows whether this byte made the decoder reject a frame.
        const uint32_t bad_before = decoder_.bad_frames();
        const bool done = decoder_.push(byte);
        if (done) {
            received_.push_back(
                {frame_ms_, frame_wire_,
                 std::vector<uint8_t>(decoder_.package(), decoder_.package() + decoder_.size()),
                 decoder_.bad_frames()});
        } else if (decoder_.bad_frames() != bad_before) {
            bad_wire_.push_back(frame_wire_);
        }
        if (byte == mcu_codec::FRAME_FLAG) {
            // This flag opens the next frame.
            frame_wire_.assign(1, byte);
            frame_ms_ = at;
        } else {
            // The first data byte restamps the time, so repeated flags do not date the frame; all
            // bytes of one chunk share at.
            if (frame_wire_.size() == 1) {
                frame_ms_ = at;
            }
            frame_wire_.push_back(byte);
        }
    }
    return got > 0;
}

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    char b[4];
    for (uint8_t byte : bytes) {
        // For {0x7E, 0xD0} this gives "7E D0"; b fits a space, two digits and the terminator.
        std::snprintf(b, sizeof(b), out.empty() ? "%02X" : " %02X", byte);
        out += b;
    }
    return out;
}

std::string describe(const std::vector<uint8_t> &pkg) {
    if (pkg.size() < static_cast<size_t>(mcu_codec::PKG_INDEX_ITEM_LEN)) {
        return "(short)";
    }
    char head[48];
    std::snprintf(head, sizeof(head), "208(req=%u idx=%u)", pkg[2], pkg[3]);
    std::string out = head;
    ItemList list = parse_items(pkg.data() + mcu_codec::PKG_INDEX_ITEM_LEN,
                                static_cast<int>(pkg.size()) - mcu_codec::PKG_INDEX_ITEM_LEN);
    for (const Item &item : list.items) {
        out += " " + std::to_string(item.id) + "(";
        // Printable ASCII is kept, a newline shows as \n, any other byte as ?.
        if (item.id == SPECIAL_FACTORY_ID) {
            out += "\"";
            for (uint8_t c : item.payload) {
                out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c))
                       : c == '\n'           ? std::string("\\n")
                                             : std::string("?");
            }
            out += "\"";
        } else {
            char b[3];
            for (uint8_t byte : item.payload) {
                std::snprintf(b, sizeof(b), "%02X", byte);
                out += b;
            }
        }
        out += ")";
    }
    if (!list.whole) {
        out += " <malformed>";
    }
    return out;
}

} // namespace link_check
