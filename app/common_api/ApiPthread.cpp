#include "common_api/ApiPthread.h"

std::atomic<int> g_exit_process{0};
