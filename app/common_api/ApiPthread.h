#pragma once
// Thread registry: every long-lived thread is started, joined and cancelled through here.

#include <atomic>

// Set once to 1 when the run ends; every loop of the program polls it.
extern std::atomic<int> g_exit_process;
