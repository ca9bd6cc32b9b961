#pragma once
// The firmware question shared by check_version and upgrade_mcu.

#include "fw.h"

namespace mcu_link {

enum class FwProbe { None, Application, Loader };

// Asks CMD_GET_FW_INFO_ID up to tries times, waiting wait_ms each; fills fw when the
// application answered.
FwProbe probe_firmware(int wait_ms, int tries, FwInfo_st *fw);

} // namespace mcu_link
