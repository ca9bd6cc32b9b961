// Firmware upgrade through the MCU's upgrade loader (PROTOCOL.md, section 7).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common_mcu.h"
#include "data_parse.h"
#include "fw_image.h"
#include "link.h"
#include "query.h"
#include "trace.h"
#include "uart_api.h"

namespace {

constexpr size_t FW_PATH_MAX = 128;
constexpr int OP_WAIT_MS = 200;
constexpr int OP_TRIES = 4;
constexpr int RESTART_POLL_MS = 100;
constexpr int RESTART_TRIES = 30; // 3 s for the MCU to change between application and loader
// EXIT and the wait for the application, tried this often before giving the MCU up.
constexpr int EXIT_ROUNDS = 2;

std::atomic<upgrade_progress_fn> s_progress{nullptr};

void progress(const char *phase, uint32_t done, uint32_t total) {
    if (upgrade_progress_fn fn = s_progress.load(); fn != nullptr) {
        fn(phase, done, total);
    }
}

int read_image(const char *path, std::vector<uint8_t> &file) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        return ERR_FILE;
    }
    // One byte more than the largest image tells an over-long file from a full one.
    file.resize(MCU_FW_HEADER_LEN + MCU_FW_IMAGE_MAX + 1);
    size_t got = std::fread(file.data(), 1, file.size(), f);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        return ERR_FILE;
    }
    file.resize(got);
    return 0;
}

int status_code(uint8_t status) {
    switch (status) {
    case MCU_UPG_OK:
        return 0;
    case MCU_UPG_ERR_HEADER:
    case MCU_UPG_ERR_VERIFY:
        return ERR_CRC;
    case MCU_UPG_ERR_OFFSET:
        return ERR_LOCATE;
    default:
        return ERR_UNKNOWN;
    }
}

// Sends one loader operation and waits for its answer; returns the mapped status.
int upgrade_op(uint8_t op, const uint8_t *data, int n) {
    constexpr int DATA_MAX = 4 + MCU_UPG_CHUNK;
    static_assert(DATA_MAX >= static_cast<int>(MCU_FW_HEADER_LEN));
    static_assert(MCU_UPG_HEAD_LEN + DATA_MAX <= MCU_ITEM_PAYLOAD_MAX);
    uint8_t item[MCU_ITEM_HEAD_LEN + MCU_UPG_HEAD_LEN + DATA_MAX];
    if (n < 0 || n > DATA_MAX) {
        return ERR_PARA;
    }
    item[0] = UPGRADE_ID;
    item[1] = static_cast<uint8_t>(MCU_UPG_HEAD_LEN + n);
    std::memcpy(item + MCU_ITEM_HEAD_LEN, UPGRADE_MAGIC, UPGRADE_MAGIC_LEN);
    item[MCU_ITEM_HEAD_LEN + UPGRADE_MAGIC_LEN] = op;
    if (n > 0) {
        std::memcpy(item + MCU_ITEM_HEAD_LEN + MCU_UPG_HEAD_LEN, data, static_cast<size_t>(n));
    }
    int item_len = MCU_ITEM_HEAD_LEN + MCU_UPG_HEAD_LEN + n;
    // The MCU replays its whole answer to a retransmission, so every answer holds a status.
    int code = ERR_UNKNOWN;
    int ret =
        mcu_link::request(item, item_len, OP_WAIT_MS, OP_TRIES, [&](const uint8_t *pkg, int len) {
            const uint8_t *payload = nullptr;
            int got = mcu_link::find_item(pkg, len, UPGRADE_ID, &payload);
            if (got == sizeof(Upgrade_st) &&
                std::memcmp(payload, UPGRADE_MAGIC, UPGRADE_MAGIC_LEN) == 0) {
                code = status_code(payload[offsetof(Upgrade_st, u8Val)]);
            } else {
                LINK_TRACE(mcu_trace::LVL_ERR, "upgrade: answer to op %u without a status\n", op);
            }
            return true;
        });
    return ret < 0 ? ret : code;
}

bool wait_for(mcu_link::FwProbe wanted, FwInfo_st *fw) {
    for (int i = 0; i < RESTART_TRIES; ++i) {
        if (mcu_link::probe_firmware(RESTART_POLL_MS, 1, fw) == wanted) {
            return true;
        }
    }
    return false;
}

int program_image(const FwInfo_st &hdr, const uint8_t *image, uint32_t size) {
    int ret = upgrade_op(MCU_UPG_OP_BEGIN, reinterpret_cast<const uint8_t *>(&hdr), sizeof(hdr));
    if (ret < 0) {
        LINK_TRACE(mcu_trace::LVL_ERR, "upgrade: header refused: %s\n", errno2str(ret));
        return ret;
    }
    uint8_t piece[4 + MCU_UPG_CHUNK];
    for (uint32_t offset = 0; offset < size; offset += MCU_UPG_CHUNK) {
        uint32_t n = size - offset < MCU_UPG_CHUNK ? size - offset : MCU_UPG_CHUNK;
        for (int i = 0; i < 4; ++i) {
            piece[i] = static_cast<uint8_t>(offset >> (8 * i));
        }
        std::memcpy(piece + 4, image + offset, n);
        ret = upgrade_op(MCU_UPG_OP_DATA, piece, static_cast<int>(4 + n));
        if (ret < 0) {
            progress(nullptr, 0, 0);
            LINK_TRACE(mcu_trace::LVL_ERR, "upgrade: data at %u refused: %s\n",
                       static_cast<unsigned>(offset), errno2str(ret));
            return ret;
        }
        progress("program", offset + n, size);
    }
    return 0;
}

// After a failure past ENTER: EXIT makes the loader start the installed firmware. Its answer
// may be lost while the MCU restarts, so the application's own version answer is the proof.
bool return_to_application() {
    FwInfo_st fw{};
    for (int round = 0; round < EXIT_ROUNDS; ++round) {
        upgrade_op(MCU_UPG_OP_EXIT, nullptr, 0);
        if (wait_for(mcu_link::FwProbe::Application, &fw)) {
            LINK_TRACE(mcu_trace::LVL_NOTICE, "upgrade: MCU runs %s again\n",
                       FwInfo2SingleStr(&fw));
            return true;
        }
    }
    LINK_TRACE(mcu_trace::LVL_ERR, "upgrade: MCU did not leave its loader\n");
    return false;
}

} // namespace

void set_upgrade_progress(upgrade_progress_fn fn) {
    s_progress.store(fn);
}

int upgrade_mcu(const char *path, int force) {
    if (path == nullptr) {
        return ERR_PARA;
    }
    if (std::strlen(path) > FW_PATH_MAX) {
        return ERR_OVER_SIZE;
    }
    std::vector<uint8_t> file;
    int ret = read_image(path, file);
    if (ret < 0) {
        return ret;
    }
    if (file.size() <= MCU_FW_HEADER_LEN) {
        return ERR_CRC;
    }
    FwInfo_st hdr;
    std::memcpy(&hdr, file.data(), sizeof(hdr));
    const uint8_t *image = file.data() + MCU_FW_HEADER_LEN;
    uint32_t size = static_cast<uint32_t>(file.size() - MCU_FW_HEADER_LEN);
    ret = fw_image_check(hdr, image, size);
    if (ret < 0) {
        LINK_TRACE(mcu_trace::LVL_ERR, "upgrade: %s is not a good image: %s\n", path,
                   errno2str(ret));
        return ret;
    }
    if (!mcu_link::link_open()) {
        return ERR_NO_INIT;
    }

    FwInfo_st running{};
    mcu_link::FwProbe state =
        mcu_link::probe_firmware(mcu_link::QUERY_WAIT_MS, mcu_link::QUERY_TRIES, &running);
    if (state == mcu_link::FwProbe::None) {
        return ERR_CANT_GET;
    }
    if (state == mcu_link::FwProbe::Application) {
        if (force == 0 && fw_same_firmware(running, hdr)) {
            LINK_TRACE(mcu_trace::LVL_NOTICE, "upgrade: MCU already runs %s\n",
                       FwInfo2SingleStr(&hdr));
            return 0;
        }
        ret = upgrade_op(MCU_UPG_OP_ENTER, nullptr, 0);
        // Without an answer the MCU may still have taken ENTER and be restarting: the loader's
        // own answer decides.
        if (ret < 0 && ret != ERR_TIME_OUT) {
            return ret;
        }
        if (!wait_for(mcu_link::FwProbe::Loader, &running)) {
            LINK_TRACE(mcu_trace::LVL_ERR, "upgrade: MCU did not start its loader\n");
            return_to_application();
            return ERR_TIME_OUT;
        }
    }
    LINK_TRACE(mcu_trace::LVL_NOTICE, "upgrade: programming %s, %u bytes\n", FwInfo2SingleStr(&hdr),
               static_cast<unsigned>(size));
    ret = program_image(hdr, image, size);
    if (ret == 0) {
        progress("verify", size, size);
        ret = upgrade_op(MCU_UPG_OP_END, nullptr, 0);
        if (ret == ERR_TIME_OUT || ret == ERR_UNKNOWN) {
            // The answer to END may be lost as the loader starts the new firmware, and a
            // retransmission then meets the application, which calls it out of order: the
            // version the MCU reports decides.
            ret = 0;
        } else if (ret < 0) {
            LINK_TRACE(mcu_trace::LVL_ERR, "upgrade: image refused by the loader: %s\n",
                       errno2str(ret));
        }
    }
    if (ret < 0) {
        progress(nullptr, 0, 0);
        // The loader keeps the installed firmware; let the MCU run it again.
        return_to_application();
        return ret;
    }
    FwInfo_st now{};
    const bool restarted = wait_for(mcu_link::FwProbe::Application, &now);
    progress(nullptr, 0, 0);
    if (!restarted) {
        LINK_TRACE(mcu_trace::LVL_ERR, "upgrade: MCU did not start the new firmware\n");
        return_to_application();
        return ERR_TIME_OUT;
    }
    if (!fw_same_firmware(now, hdr)) {
        LINK_TRACE(mcu_trace::LVL_ERR, "upgrade: MCU runs %s, not the new firmware\n",
                   FwInfo2SingleStr(&now));
        return ERR_UNKNOWN;
    }
    LINK_TRACE(mcu_trace::LVL_NOTICE, "upgrade: MCU runs %s\n", FwInfo2SingleStr(&now));
    return 0;
}
