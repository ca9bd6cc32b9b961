// Runs one factory command through DoFacBitCase with the command log opened as start-up opens
// it, so that a handler's whole outcome can be watched inside the bench. Only for commands that
// need no MCU. Exit status 0 when the handler succeeded, 1 when it failed, 2 on bad usage.
#include "common_api/ApiLog.h"
#include "fac_bit/fac_bit_main.h"

#include <cstdio>

namespace {

constexpr const char *COMMAND_LOG = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";
constexpr long COMMAND_LOG_STYLES = 0x84;

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s AT-command\n", argv[0]);
        return 2;
    }
    LOG *log = CreateLogHandle();
    if (log == nullptr || SetLogOutput(log, LOG_OUTPUT_FILE, COMMAND_LOG) != 0 ||
        SetLogStyles(log, COMMAND_LOG_STYLES, nullptr) != 0 || SetLogLevel(log, 1) != 0) {
        fprintf(stderr, "cannot open %s\n", COMMAND_LOG);
        return 2;
    }
    g_LogCommand.store(log);
    WriteLog(log, __FILE__, __LINE__, LOG_LVL_DEV, "Command |\t%s\n", argv[1]);
    int ret = DoFacBitCase(argv[1]);
    g_LogCommand.store(nullptr);
    DestroyLogHandle(log);
    return ret < 0 ? 1 : 0;
}
