#pragma once
// One progress line for long work (an MCU upgrade, SWD programming) on standard error, redrawn
// in place: phase, bytes done of the total, rate and time left. Drawn only when standard error
// is a terminal: a station or a pipe sees exactly the output it always saw.

#include <cstdint>

// Redraws are at most this far apart, but at once on a new phase and on the last byte.
constexpr int PROGRESS_REDRAW_MS = 100;

// phase ("erase", "program", "verify") has done of total bytes. The first update after
// progress_end (or the start) begins a job and looks at standard error once; cheap when it is
// not a terminal. A null phase ends the job as progress_end does. Any thread.
void progress_update(const char *phase, uint32_t done, uint32_t total);
// Clears the line when one was drawn; the job is over.
void progress_end();
