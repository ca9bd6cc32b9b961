/*
 * Drives a simulated MCU process for tests. start derives the tty link, control socket and journal
 * paths from one directory and launches the program through a SimProcess. control sends single
 * lines over that socket. The journal readers parse the text file the simulator appends to,
 * rereading the whole file on every call, which is what lets wait_journal poll until a predicate
 * holds.
 */
#include "sim_mcu_client.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <time.h>

namespace sim_mcu {

namespace {

constexpr int CONTROL_TIMEOUT_MS = 10000;
// wait_journal counts time by adding this step on each round rather than by reading a clock, so
// the time spent reading the journal adds to the real wait.
constexpr int POLL_STEP_MS = 20;

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace

bool Client::start(const std::string &dir, const std::string &state_file) {
    link_ = dir + "/mcu.tty";
    socket_ = dir + "/mcu.sock";
    journal_ = dir + "/mcu.journal";
    const char *bin = std::getenv("SIM_MCU_BIN");
    // An empty SIM_MCU_BIN counts as unset and falls back to the built-in path.
    std::string program = bin != nullptr && bin[0] != '\0' ? bin : SIM_MCU_PATH;

    std::vector<std::string> args = {program, "--link",    link_,   "--control",
                                     socket_, "--journal", journal_};
    if (!state_file.empty()) {
        args.push_back("--state");
        args.push_back(state_file);
    }
    return process_.Start(std::move(args));
}

int Client::stop() {
    return process_.Stop();
}

std::string Client::control(const std::string &line) const {
    // A failed or timed-out request becomes an empty string, which callers must read as failure.
    return sim_common::ControlRequest(socket_, line, CONTROL_TIMEOUT_MS).value_or("");
}

std::vector<JournalItem> Client::journal() const {
    std::vector<JournalItem> items;
    std::ifstream in(journal_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        JournalItem item{};
        std::string hex;
        // Each line holds milliseconds, id and hex payload separated by whitespace; a line lacking
        // any of them is skipped silently.
        if (!(fields >> item.ms >> item.id >> hex)) {
            continue;
        }
        // "-" stands for an empty payload; hex is taken two digits at a time, so an odd trailing
        // digit is dropped, e.g. "0a1" gives the single byte 0x0a.
        if (hex != "-") {
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                item.payload.push_back(
                    static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<JournalItem> Client::journal(int id) const {
    std::vector<JournalItem> items;
    // Filters a fresh full read, so matching items keep their file order.
    for (JournalItem &item : journal()) {
        if (item.id == id) {
            items.push_back(std::move(item));
        }
    }
    return items;
}

bool Client::wait_journal(const std::function<bool(const std::vector<JournalItem> &)> &pred,
                          int timeout_ms) const {
    // pred is checked before any sleep; with timeout_ms 50 the checks run at waited 0, 20, 40 and
    // 60, and the fourth failing check returns false.
    for (int waited = 0;; waited += POLL_STEP_MS) {
        if (pred(journal())) {
            return true;
        }
        if (waited >= timeout_ms) {
            return false;
        }
        sleep_ms(POLL_STEP_MS);
    }
}

} // namespace sim_mcu
