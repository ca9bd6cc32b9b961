#include "fac_bit/fac_bit_main.h"

#include "common_api/ApiLog.h"
#include "common_mcu.h"
#include "fac_bit/bit/bit_main.h"
#include "fac_bit/common/fac_bit_common.h"
#include "fac_bit/fac/fac_main.h"

#include <cstring>

int CheckFactoryMode(const char *cmd) {
    if (cmd != nullptr && strncmp(cmd, FAC_COMMAND_PREFIX, FAC_BIT_PREFIX_LEN) == 0) {
        return FAC_BIT_TYPE_FAC;
    }
    if (cmd != nullptr && strncmp(cmd, BIT_COMMAND_PREFIX, FAC_BIT_PREFIX_LEN) == 0) {
        return FAC_BIT_TYPE_BIT;
    }
    return ERR_UNSUPPORT;
}

int CheckFACCommandType(const char *cmd) {
    if (cmd == nullptr) {
        return FAC_BIT_COMMAND_NOT_SUPPORT;
    }
    // Both tables are searched whatever the prefix; a factory prefix never matches a BIT row.
    int type = BitCheckCommand(cmd);
    if (type == FAC_BIT_COMMAND_UNKNOWN) {
        type = FacCheckCommand(cmd);
    }
    // A command that no table knows is the MCU's to execute.
    return type == FAC_BIT_COMMAND_UNKNOWN ? FAC_BIT_COMMAND_NEED_MCU : type;
}

int DoFacBitCase(const char *cmd) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    switch (CheckFactoryMode(cmd)) {
    case FAC_BIT_TYPE_FAC:
        return DoFacBitCaseFac(cmd);
    case FAC_BIT_TYPE_BIT:
        return DoFacBitCaseBit(cmd);
    default:
        // Start-up refuses such commands already.
        FAC_BIT_RESULT("fail,not_support;\n");
        return -1;
    }
}
