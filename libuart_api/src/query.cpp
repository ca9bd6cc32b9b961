// Questions asked before the report reader runs, and the MCU's idle/normal commands
// (PROTOCOL.md, section 6).
#include "query.h"

#include <cstring>

#include "common_mcu.h"
#include "data_parse.h"
#include "fw_image.h"
#include "link.h"
#include "uart_api.h"

namespace {

// Recognises the loader's answer, which takes the place of the application's: exact Upgrade_st
// size and leading UPGRADE_MAGIC.
bool loader_item(const uint8_t *payload, int len) {
    return len == sizeof(Upgrade_st) && std::memcmp(payload, UPGRADE_MAGIC, UPGRADE_MAGIC_LEN) == 0;
}

// Gives 0 only when magic, major and minor all match; a different minor alone gives
// ERR_VERSION_COMPATIBLE.
int version_verdict(const FwInfo_st &fw) {
    const FirmwareVer_st &ver = fw.stFirmwareVer;
    if (fw.stFirmwareBase.u32FirmwareMagic != MCU_FW_MAGIC ||
        ver.FirmwareVerMajor != MCU_LINK_VER_MAJOR) {
        return ERR_VERSION_IMCOMPATIBLE;
    }
    return ver.FirmwareVerMinor == MCU_LINK_VER_MINOR ? 0 : ERR_VERSION_COMPATIBLE;
}

// Returns whatever sent_cmd returns; no answer is awaited here.
int set_mode(SysMode_e mode) {
    SysMode_st cmd{};
    std::memcpy(cmd.au8Magic, SYS_MODE_MAGIC, SYS_MODE_MAGIC_LEN);
    cmd.u8Mode = static_cast<uint8_t>(mode);
    return sent_cmd(CMD_SET_SYS_MODE_ID, sizeof(cmd), &cmd, 1);
}

} // namespace

namespace mcu_link {

FwProbe probe_firmware(int wait_ms, int tries, FwInfo_st *fw) {
    // The question names the highest revision we speak; the answer names the MCU's.
    const uint8_t question[] = {CMD_GET_FW_INFO_ID, 0, COMM_LINK_REV_ID, sizeof(LinkRev_st),
                                MCU_LINK_REV_SESSIONS};
    FwProbe found = FwProbe::None;
    // A package without a full FwInfo_st item or a loader item is refused, so the wait goes on
    // until tries × wait_ms have passed.
    request(question, sizeof(question), wait_ms, tries, [&](const uint8_t *pkg, int n) {
        const uint8_t *payload = nullptr;
        if (find_item(pkg, n, RPT_FW_INFO_ID, &payload) == sizeof(FwInfo_st)) {
            std::memcpy(fw, payload, sizeof(FwInfo_st));
            found = FwProbe::Application;
        } else {
            int len = find_item(pkg, n, UPGRADE_ID, &payload);
            if (len < 0 || !loader_item(payload, len)) {
                return false;
            }
            found = FwProbe::Loader;
        }
        // An answer without a revision item counts as MCU_LINK_REV_PLAIN; a higher revision is cut
        // down to MCU_LINK_REV_SESSIONS, the highest we speak.
        int revision = MCU_LINK_REV_PLAIN;
        if (find_item(pkg, n, COMM_LINK_REV_ID, &payload) == sizeof(LinkRev_st)) {
            revision = payload[0] < MCU_LINK_REV_SESSIONS ? payload[0] : MCU_LINK_REV_SESSIONS;
        }
        // Called for both the application's and the loader's answer, so later packages use the
        // agreed revision.
        set_revision(revision < MCU_LINK_REV_PLAIN ? MCU_LINK_REV_PLAIN : revision);
        return true;
    });
    return found;
}

} // namespace mcu_link

// info is written only when the application answered; a loader answer or silence leaves it
// unchanged.
int check_version(FwInfo_st *info) {
    if (info == nullptr) {
        return ERR_PARA;
    }
    if (!mcu_link::link_open()) {
        return ERR_NO_INIT;
    }
    FwInfo_st fw{};
    switch (mcu_link::probe_firmware(mcu_link::QUERY_WAIT_MS, mcu_link::QUERY_TRIES, &fw)) {
    case mcu_link::FwProbe::Application:
        std::memcpy(info, &fw, sizeof(fw));
        return version_verdict(fw);
    case mcu_link::FwProbe::Loader:
        return ERR_MCU_IN_UPGREADE_MODE;
    case mcu_link::FwProbe::None:
        break;
    }
    return ERR_CANT_GET;
}

// Returns the MCU's mode byte, ERR_MCU_IN_UPGREADE_MODE or ERR_NO_INIT; result stays ERR_CANT_GET
// unless the visit accepted a package, whatever request itself returns.
int check_mcu_mode(void) {
    if (!mcu_link::link_open()) {
        return ERR_NO_INIT;
    }
    const uint8_t question[] = {CMD_GET_SYS_MODE_ID, 0};
    int result = ERR_CANT_GET;
    mcu_link::request(question, sizeof(question), mcu_link::QUERY_WAIT_MS, mcu_link::QUERY_TRIES,
                      [&](const uint8_t *pkg, int n) {
                          const uint8_t *payload = nullptr;
                          int len = mcu_link::find_item(pkg, n, RPT_SYS_MODE_ID, &payload);
                          if (len == sizeof(SysMode_st) &&
                              std::memcmp(payload, SYS_MODE_MAGIC, SYS_MODE_MAGIC_LEN) == 0) {
                              // Reads the mode byte in place at its offset rather than copying the
                              // whole struct.
                              result = payload[offsetof(SysMode_st, u8Mode)];
                              return true;
                          }
                          len = mcu_link::find_item(pkg, n, UPGRADE_ID, &payload);
                          if (len >= 0 && loader_item(payload, len)) {
                              result = ERR_MCU_IN_UPGREADE_MODE;
                              return true;
                          }
                          return false;
                      });
    return result;
}

int mcu_idle(void) {
    return set_mode(SYS_MODE_IDLE);
}

int mcu_wakeup(void) {
    return set_mode(SYS_MODE_NORMAL);
}
