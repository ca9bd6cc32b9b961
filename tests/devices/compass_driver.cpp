// Drives the compass BIT case through the AP case runner, as a sequence would, so that its
// whole course can be watched inside the bench against the simulated sensor. Only the compass
// case has a worker; the others stay out of the table.
//
//   compass_driver WAIT_MS          start, wait up to WAIT_MS for a pass, stop, tear down
//   compass_driver WAIT_MS exit     the same, but the run ends (g_exit_process) instead of stop
//
// Prints ready=, start=, result=, idle= (the case's status or return values) and done.
#include "fac_bit/ap/ap_bit_case.h"
#include "support/ap_case_only.h"
#include "fac_bit/ap/compass_case.h"

#include "common_api/ApiPthread.h"
#include "uart_api.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The compass case's status once done(status) holds, or when wait_ms has passed.
int wait_status(bool (*done)(int), int wait_ms) {
    return test_support::WaitApCaseStatus(AP_BIT_CASE_COMPASS, done,
                                          std::chrono::milliseconds(wait_ms));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: compass_driver WAIT_MS [exit]\n");
        return 2;
    }
    uart_api_print_level.store(3);
    const int wait_ms = std::atoi(argv[1]);
    const bool end_run = argc > 2 && std::strcmp(argv[2], "exit") == 0;

    test_support::KeepOnlyApCase(&ap_bit_case_compass);
    init_ap_bit_pthread();
    std::printf("ready=%d\n", wait_status([](int s) { return s != AP_BIT_STATUS_INIT; }, 5000));
    const int started = start_ap_bit_test_item(AP_BIT_CASE_COMPASS);
    std::printf("start=%d\n", started);
    if (started == 0) {
        std::printf("result=%d\n",
                    wait_status([](int s) { return s == AP_BIT_STATUS_OK; }, wait_ms));
        if (end_run) {
            g_exit_process.store(1);
            // Time for the worker to see the flag after its current read.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        } else {
            stop_ap_bit_test_item(AP_BIT_CASE_COMPASS);
            std::printf("idle=%d\n",
                        wait_status([](int s) { return s == AP_BIT_STATUS_READY; }, 3000));
        }
    }
    exit_ap_bit_pthread();
    std::printf("closed=%d\n", commpass_dat_fd == -1 && commpass_dev_fd == -1);
    std::printf("done\n");
    return 0;
}
