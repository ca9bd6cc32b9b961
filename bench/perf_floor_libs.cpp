// The floor with the tool's shared libraries: the C++ runtime, ALSA and the MCU-link library
// are loaded and relocated, nothing else is done. Its distance to perf_floor is the loader's
// share of the tool's turnaround.
#include "uart_api.h"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <string>

int main() {
    // One use of each library keeps it among the program's needed libraries.
    const std::string words = std::string(errno2str(0)) + snd_asoundlib_version();
    std::fputs(words.empty() ? "fail;\n" : "ok;\n", stdout);
    std::fflush(stdout);
    return 0;
}
