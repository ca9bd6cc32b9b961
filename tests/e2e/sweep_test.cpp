// Every command of the factory and BIT tables, and malformed forms of them, crossed with the
// faults a station meets: whatever fails, the run ends in time with at most its one payload
// line, the command log holds the command and at most one Result record, and every line of the
// command log and every RESULT record of the main log is one stamped, complete record.

#include "bench.h"
#include "e2e_support.h"
#include "fac_bit/command_log_lines.h"
#include "support/text_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_support::Lines;
using namespace std::chrono_literals;

constexpr const char *COMMAND_LOG = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";
constexpr const char *MAIN_LOG = "/mnt/data/korvanel/kvlog/mcu_probe.log";

// What a command prints: its one payload line, or a listing with no Result record.
enum class Answer { Payload, Listing };
// How a command ends: by itself, or only when the station stops it (the sequences).
enum class Ends { Itself, ByStop };

struct Row {
    const char *command;
    Answer answer;
    Ends ends;
};

// One line a row.
const Row kRows[] = {
    {"AT+BATVOL?%", Answer::Payload, Ends::Itself},
    {"AT+SWD%", Answer::Payload, Ends::Itself},
    {"AT+LIST=/mnt/data%", Answer::Listing, Ends::Itself},
    {"AT+KILL6=abc%", Answer::Payload, Ends::Itself},
    {"AT+PS%", Answer::Listing, Ends::Itself},
    {"AT+TOP%", Answer::Listing, Ends::Itself},
    {"AT+DF%", Answer::Listing, Ends::Itself},
    {"AT+FREE%", Answer::Listing, Ends::Itself},
    {"AT+RE_DEFAULT%", Answer::Payload, Ends::Itself},
    {"AT+OSVER?%", Answer::Payload, Ends::Itself},
    {"AT+WRITEDFT%", Answer::Payload, Ends::Itself},
    {"AT+WRITEOVER%", Answer::Payload, Ends::Itself},
    {"AT+SYSPWD=Qz7Wv%", Answer::Payload, Ends::Itself},
    {"AT+APNORMAL%", Answer::Payload, Ends::Itself},
    {"AT+FULLINFO%", Answer::Payload, Ends::Itself},
    {"AT+APFAC%", Answer::Payload, Ends::Itself},
    // Powers off and plays its prompt until the run is stopped.
    {"AT+PWROFF%", Answer::Payload, Ends::ByStop},
    {"AT+ANGLE%", Answer::Payload, Ends::Itself},
    {"AT+PWRSOC?%", Answer::Payload, Ends::Itself},
    {"AT+COMPASS%", Answer::Payload, Ends::Itself},
    {"AT+APID?%", Answer::Payload, Ends::Itself},
    {"AT+WIFI_ON%", Answer::Payload, Ends::Itself},
    {"AT+WIFI_SIG?%", Answer::Payload, Ends::Itself},
    {"AT+SP=1%", Answer::Payload, Ends::Itself},
    {"AT+SP=0%", Answer::Payload, Ends::Itself},
    {"AT+LDS_RW%", Answer::Payload, Ends::Itself},
    {"AT+RTC=?%", Answer::Payload, Ends::Itself},
    {"AT+RTC=2020,5,17,10,20,30%", Answer::Payload, Ends::Itself},
    {"AT+CHG_MODE=M%", Answer::Payload, Ends::Itself},
    {"AT+CHG_MODE=N%", Answer::Payload, Ends::Itself},
    {"AT#LDS_DOCK%", Answer::Payload, Ends::ByStop},
    {"AT#DBXON=0,5%", Answer::Payload, Ends::Itself},
    {"AT#FAN=0,50%", Answer::Payload, Ends::Itself},
    {"AT#IMU%", Answer::Payload, Ends::Itself},
    // The sequences write RESULT records into the main log; only a failed start is a Result.
    {"AT#AUTO_BIT%", Answer::Payload, Ends::ByStop},
    {"AT#BIT%", Answer::Payload, Ends::ByStop},
    {"AT+XYZ%", Answer::Payload, Ends::Itself},
    // Malformed forms.
    {"AT#LDS_DOCK%x", Answer::Payload, Ends::Itself},
    {"AT+RTC=2200,1,1,0,0,0%", Answer::Payload, Ends::Itself},
    {"AT+RTC=2020,1%", Answer::Payload, Ends::Itself},
    {"AT+OSVER?%x", Answer::Payload, Ends::Itself},
    {"at+syspwd=Qz7Wv%", Answer::Payload, Ends::Itself},
    {"AT+XYZ\nResult |\tok;%", Answer::Payload, Ends::Itself},
    {"AT+SP=1\r%", Answer::Payload, Ends::Itself},
    {"XYZ", Answer::Payload, Ends::Itself},
};

struct Fault {
    const char *name;
    std::function<void(bench::RunSetup &)> apply;
    bool stop = false;  // the station stops the run a moment after its start
    bool reset = false; // the MCU reboots (for 300 ms) a moment after the run's start
};

// One line a fault.
const Fault kFaults[] = {
    {"none", [](bench::RunSetup &) {}},
    {"MCU silent", [](bench::RunSetup &s) { s.mcu_state = "silent 1\n"; }},
    {"MCU late", [](bench::RunSetup &s) { s.mcu_state = "answer-delay 7000\n"; }},
    {"MCU missing", [](bench::RunSetup &s) { s.mcu = false; }},
    {"files missing",
     [](bench::RunSetup &s) {
         s.redirects["/etc/os-release"] = std::nullopt;
         s.hwinfo = std::nullopt;
     }},
    {"tone damaged",
     [](bench::RunSetup &s) {
         s.files["/opt/korvanel/resources/sounds/1KHz.wav"] = bench::File("RIFF\x04\0\0\0WAVE");
     }},
    {"motor stalled",
     [](bench::RunSetup &s) {
         // The laser sensor is there but its rotor is blocked: only info frames come.
         s.fuse = true;
         s.services.push_back(e2e::LdsService(SIM_LDS, "/run/bench/lds.journal",
                                              {"--dock", "450,10", "--motor-blocked"}));
     }},
    {"signal mid-command", [](bench::RunSetup &) {}, true},
    {"MCU reset", [](bench::RunSetup &) {}, false, true},
};

// Start-up (link checks included), the command's own longest wait (6 s for an MCU answer, a
// few for the devices), and the end of the run.
constexpr auto kLongestRun = 30s;

// The record's text after the log's stamp, with no line end of its own, or nullopt.
std::optional<std::string> AfterStamp(const std::string &line) {
    if (!fac_test::HasStamp(line)) {
        return std::nullopt;
    }
    std::string rest = line.substr(fac_test::STAMP_LENGTH);
    if (rest.find_first_of("\r\n") != std::string::npos) {
        return std::nullopt;
    }
    return rest;
}

bool IsCommandRecord(const std::string &line) {
    const std::optional<std::string> rest = AfterStamp(line);
    return rest && (rest->rfind("Command |\t", 0) == 0 || rest->rfind("Result |\t", 0) == 0);
}

bool IsMainRecord(const std::string &line) {
    const std::optional<std::string> rest = AfterStamp(line);
    return rest && rest->size() >= 5 && (*rest)[0] == '<' && (*rest)[1] >= 'A' &&
           (*rest)[1] <= 'Z' && rest->compare(2, 3, ">: ") == 0;
}

bench::RunSetup RunFor(const Row &row, const Fault &fault) {
    bench::RunSetup setup = e2e::Probe({"-t", row.command});
    setup.timeout = kLongestRun;
    fault.apply(setup);
    if (fault.stop || row.ends == Ends::ByStop) {
        // The station's stop: a signal while the command runs, then the run's own ending.
        const char *after = fault.stop ? "1.5" : "4";
        setup.argv = {"sh", "-c",
                      "mcu_probe" + e2e::Quoted({"-t", row.command}) +
                          " </dev/null & pid=$!; sleep " + after +
                          "; kill -TERM $pid 2>/dev/null; wait $pid"};
    }
    return setup;
}

// The MCU reboots while the command runs: a new link session, its indexes from the start.
bench::Result RunWithMcuReset(const bench::RunSetup &setup) {
    bench::Live live(setup);
    if (!live.error().empty()) {
        return live.Wait();
    }
    std::this_thread::sleep_for(300ms);
    live.McuControl("reset 300");
    return live.Wait();
}

void Check(const Row &row, const Fault &fault, const bench::Result &r) {
    ASSERT_FALSE(r.timed_out) << "no end within " << kLongestRun.count() << " s";
    ASSERT_TRUE(r.error.empty()) << r.error;
    const bool stopped = fault.stop || row.ends == Ends::ByStop;
    const std::vector<std::string> command_log = Lines(r.File(COMMAND_LOG));
    int results = 0;
    for (const std::string &line : command_log) {
        EXPECT_TRUE(IsCommandRecord(line)) << "command log line: " << line;
        results += line.find(" Result |\t") != std::string::npos ? 1 : 0;
    }
    const std::string &log_text = r.File(COMMAND_LOG);
    EXPECT_TRUE(log_text.empty() || log_text.back() == '\n') << log_text;
    ASSERT_FALSE(command_log.empty());
    EXPECT_NE(command_log[0].find(" Command |\t"), std::string::npos) << command_log[0];
    if (row.answer == Answer::Payload && !stopped) {
        EXPECT_EQ(results, 1) << log_text;
        // Exactly one payload line.
        EXPECT_EQ(e2e::Count(r.out, "\n"), 1u) << r.out;
        EXPECT_FALSE(r.out.empty() || r.out.back() != '\n') << r.out;
    } else if (row.answer == Answer::Payload) {
        EXPECT_LE(results, 1) << log_text;
    } else {
        EXPECT_EQ(results, 0) << log_text;
    }
    for (const std::string &line : Lines(r.File(MAIN_LOG))) {
        const size_t record = line.find("RESULT|");
        if (record == std::string::npos) {
            continue;
        }
        EXPECT_TRUE(IsMainRecord(line)) << "RESULT record: " << line;
        EXPECT_EQ(line.find("RESULT|", record + 1), std::string::npos) << line;
    }
    EXPECT_EQ(r.File(COMMAND_LOG).find("Qz7Wv"), std::string::npos);
    EXPECT_EQ(r.File(MAIN_LOG).find("Qz7Wv"), std::string::npos);
}

TEST(Sweep, EveryCommandUnderEveryFaultEndsWithOneWellFormedAnswer) {
    struct Job {
        const Row *row;
        const Fault *fault;
        std::future<bench::Result> result;
    };
    std::vector<Job> jobs;
    for (const Fault &fault : kFaults) {
        for (const Row &row : kRows) {
            jobs.push_back({&row, &fault, {}});
        }
    }
    // A few runs at a time: each has its own namespaces, and most of a run is waiting.
    constexpr size_t kParallel = 6;
    for (size_t first = 0; first < jobs.size(); first += kParallel) {
        const size_t end = std::min(jobs.size(), first + kParallel);
        for (size_t i = first; i < end; ++i) {
            const bench::RunSetup setup = RunFor(*jobs[i].row, *jobs[i].fault);
            const bool reset = jobs[i].fault->reset;
            jobs[i].result = std::async(std::launch::async, [setup, reset] {
                return reset ? RunWithMcuReset(setup) : bench::Run(setup);
            });
        }
        for (size_t i = first; i < end; ++i) {
            const bench::Result r = jobs[i].result.get();
            SCOPED_TRACE(std::string(jobs[i].fault->name) + ": " + jobs[i].row->command);
            Check(*jobs[i].row, *jobs[i].fault, r);
        }
    }
}

} // namespace
