// Drives the AP BIT case "Wifi" through the case runner as a BIT sequence does, so that the
// worker can be watched inside the bench against stub host commands. Each step prints one line:
//
//   wifi_driver STEP...   start  start_ap_bit_test_item   -> "start=<ret>"
//                         wait   the case's verdict (OK, ERROR or INIT_ERROR; 30 s at most)
//                                                         -> "result=<status>"
//                         stop   stop_ap_bit_test_item    -> "stop=<ret>"
// Only the Wi-Fi case gets a thread; the runner is torn down at the end ("exited").
#include "common_api/ApiPthread.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "support/ap_case_only.h"
#include "uart_api.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr auto VERDICT_TIMEOUT = std::chrono::seconds(30);

int wait_verdict() {
    return test_support::WaitApCaseStatus(
        AP_BIT_CASE_WIFI,
        [](int status) {
            return status == AP_BIT_STATUS_OK || status == AP_BIT_STATUS_ERROR ||
                   status == AP_BIT_STATUS_INIT_ERROR;
        },
        VERDICT_TIMEOUT);
}

} // namespace

int main(int argc, char **argv) {
    uart_api_print_level.store(3);
    test_support::KeepOnlyApCase(&ap_bit_case_wifi);
    init_ap_bit_pthread();
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "start") {
            printf("start=%d\n", start_ap_bit_test_item(AP_BIT_CASE_WIFI));
        } else if (step == "wait") {
            printf("result=%d\n", wait_verdict());
        } else if (step == "stop") {
            printf("stop=%d\n", stop_ap_bit_test_item(AP_BIT_CASE_WIFI));
        } else {
            fprintf(stderr, "unknown step %s\n", argv[i]);
            return 2;
        }
        fflush(stdout);
    }
    exit_ap_bit_pthread();
    printf("exited\n");
    return 0;
}
