// Test-only build of the tool: its SWD programmer drives a simulated target instead of the GPIO
// registers in /dev/mem, so that -X and -x can run end to end in the bench. Never shipped.
// MP_SWD_SIM_CHIP=gd32 makes the target a GD32, otherwise it is an STM32.

#include "swd/sim_swd_target.h"

#include <cstdlib>
#include <cstring>

// The tool's own entry point, renamed in this build.
int mcu_probe_main(int argc, char *argv[]);

int main(int argc, char *argv[]) {
    const char *chip = std::getenv("MP_SWD_SIM_CHIP");
    static swd_sim::SimSwdTarget target(chip != nullptr && std::strcmp(chip, "gd32") == 0
                                            ? swd_sim::Chip::Gd32
                                            : swd_sim::Chip::Stm32);
    target.Install();
    return mcu_probe_main(argc, argv);
}
