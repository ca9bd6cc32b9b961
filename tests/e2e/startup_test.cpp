// The whole tool, started in the bench against the simulated MCU: the command line and the
// usage text, the checks of the MCU link, the display job, the report reader's reactions as an
// operator sees them, system modes, signals, the firmware upgrade and a run at the full line
// rate.

#include "bench.h"
#include "e2e_support.h"
#include "fw_image_file.h"
#include "prompts.h"

#include "common_mcu.h"
#include "data_parse.h"
#include "uart_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <termios.h>

namespace {

using e2e::Count;
using e2e::ModeCommandHex;
using e2e::NEVER;
using e2e::Payloads;
using e2e::Probe;
using e2e::PumpUntil;
using e2e::ReadHostFile;
using e2e::StubCalled;
using e2e::WithoutStamps;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Paths inside the bench where the tool writes its main log and its command log; tests read them
// back from a Result's files by these same strings.
constexpr const char *MAIN_LOG = "/mnt/data/korvanel/kvlog/mcu_probe.log";
constexpr const char *COMMAND_LOG = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";
// SOUND_DIR holds the prompts the tool plays. SOUND_CAPTURE is where the bench's sound card writes
// the raw samples it played; the tests read that file back as 16-bit samples.
constexpr const char *SOUND_DIR = "/opt/korvanel/resources/sounds/";
constexpr const char *SOUND_CAPTURE = "/mnt/data/speaker.raw";
// Where tests place the firmware image that -u, -X and -x are given, or that the match file names.
constexpr const char *FW_FILE = "/mnt/data/fw.bin";
// Written to a terminal console as the keystroke an operator's Ctrl-C would be, to stop a run.
constexpr const char *CTRL_C = "\x03";

// The sound card of the bench, and the prompts that the tool may play during these runs.
void WithSound(bench::RunSetup &setup) {
    // Only the three listed prompts are offered to the bench's sound setup; the capture file then
    // holds whatever of them the run played.
    e2e::WithSound(setup, MP_ALSA_CONFIG, SOUND_CAPTURE,
                   {"POWER_OFF.wav", "LOWPOWER.wav", "SUCCESS.wav"});
}

// Gives the set-system-mode payloads of a journal as hex strings, so they can be compared with
// ModeCommandHex values to check which mode requests were sent and how many.
std::vector<std::string> ModeCommands(const std::string &journal) {
    return Payloads(journal, CMD_SET_SYS_MODE_ID);
}

// Reads the journal afresh on each call, so it can be polled inside PumpUntil. It is true only if
// some payload for that id equals hex exactly.
bool JournalHas(bench::Live &live, int id, const std::string &hex) {
    std::vector<std::string> payloads = Payloads(ReadHostFile(live.mcu_journal()), id);
    return std::find(payloads.begin(), payloads.end(), hex) != payloads.end();
}

// Returns once the tool's report reader has handled everything the MCU sent before: with
// answer requests on, the reader answers a package only after those before it.
bool SyncWithReader(bench::Live &live) {
    // The answers already in the journal are counted first, so only an answer that comes after
    // this point ends the wait; comparing with zero would return at once.
    const size_t before = Payloads(ReadHostFile(live.mcu_journal()), COMM_ANSWER_ID).size();
    // Answer requests go on, then the MCU sends one more report. The reader answers it only after
    // every earlier package, so its answer marks that the backlog is done.
    live.McuControl("request 1");
    live.McuControl("report 8");
    bool answered = PumpUntil(live, [&] {
        return Payloads(ReadHostFile(live.mcu_journal()), COMM_ANSWER_ID).size() > before;
    });
    // Answer requests go off again even when the wait ran out, so later steps see the MCU's usual
    // traffic; the caller still learns from the result whether the answer came.
    live.McuControl("request 0");
    return answered;
}

// The display job has started once the tool switched every MCU device on.
bool DisplayRunning(bench::Live &live) {
    // Polls until the journal holds a device-switch command whose payload is exactly that hex
    // string.
    return PumpUntil(live, [&] { return JournalHas(live, CMD_SET_DEV_SWITCH_ID, "ffffffff"); });
}

// Polls the terminal the bench reports until canonical input is off. No terminal yet counts as not
// raw, so the poll keeps going.
bool TerminalIsRaw(bench::Live &live) {
    return PumpUntil(live, [&] {
        std::optional<termios> now = live.Terminal();
        return now.has_value() && (now->c_lflag & ICANON) == 0;
    });
}

// What a fresh run's terminal is set to, for comparing a terminal that a run gave back.
termios FreshTerminal() {
    // `true` never changes the terminal, so the settings it leaves behind are the bench's settings
    // for a fresh run.
    bench::RunSetup setup;
    setup.argv = {"true"};
    setup.console = bench::Console::Terminal;
    bench::Result r = bench::Run(setup);
    EXPECT_TRUE(r.Exited(0)) << r.error;
    EXPECT_TRUE(r.terminal.has_value());
    // A zeroed termios keeps the function returning after a failed expectation; comparisons
    // against it then fail field by field instead of crashing.
    return r.terminal.value_or(termios{});
}

// Compares the four flag words and every control character byte. The line speeds and any other
// fields are not compared.
void ExpectSameTerminal(const termios &got, const termios &want) {
    EXPECT_EQ(got.c_iflag, want.c_iflag);
    EXPECT_EQ(got.c_oflag, want.c_oflag);
    EXPECT_EQ(got.c_cflag, want.c_cflag);
    EXPECT_EQ(got.c_lflag, want.c_lflag);
    EXPECT_EQ(std::memcmp(got.c_cc, want.c_cc, sizeof(want.c_cc)), 0);
}

// ---- command line ----

TEST(StartupOptions, UsageTextIsExactAndEndsWithStatusOne) {
    // The second argument false runs without the simulated MCU, as in the link checks' no-MCU
    // case; the usage needs no link.
    bench::Result r = bench::Run(Probe({"-h"}, false));
    ASSERT_TRUE(r.Exited(1)) << r.error << r.err;
    const char *const expected[] = {
        "mcu_probe VERSION:3.0.1\n",
        "Usage:\n",
        "Options:\n",
        " -v <v1> <v2> <v3>     linespeed,angular velocity,linespeed when a turn\n",
        " -f <speed>            set fan speed 0~100\n",
        " -b <speed>            set brush speed 0~100\n",
        " -s <speed>            set sweep speed 0~100\n",
        " -e <wav_file>         play sound\n",
        " -g                    get mcu status\n",
        " -m <nisfb>            set mcu into the mode\n",
        "     n                    set mcu into nomal mode (default)\n",
        "     i                    set mcu into idle mode\n",
        "     s                    set mcu into shutdown mode\n",
        "     t                    set mcu into idle and wait wakeup event\n",
        " -p <adinweclg>        print mcu debug log\n",
        "     a                    print info and above log\n",
        "     d                    print debug and above log\n",
        "     i                    print info and above log\n",
        "     n                    print notice and above log\n",
        "     w                    print Warning and above log\n",
        "     e                    print erro and above log\n",
        "     c                    print crit and above log\n",
        "     l                    print alert and above log\n",
        "     g                    print emerg log\n",
        " -u <mcu_firmware>     upgrade_mcu fw\n",
        " -l                    test led command\n",
        " -t <abcd...z>         test case for debug\n",
        "     AT command           facotory or bit command\n",
        " -d <abcd...z>         debug the report result from mcu\n",
        "     a                    print all mcu status\n",
        "     d                    print dock vol if mcu report\n",
        "     s                    print all switch status(bumper,drop,dock,bat_info,key,dustin)\n",
        "     c                    print wheel current\n",
        "     l                    print acc_gyro_quat_odo_time\n",
        "     w                    print wall\n",
        "     u                    print ultra\n",
        "     t                    print mcu ts offset\n",
        " -w <lds_spd>         set lds spd(200~400)\n",
        " -r                   test random\n",
    };
    // Every usage line is printed at Notice level, so once the stamps are gone each one starts
    // with "<N>".
    std::string want;
    for (const char *line : expected) {
        want += std::string("<N>") + line;
    }
    // The whole output must match, so an extra, missing or reordered line fails the test.
    EXPECT_EQ(WithoutStamps(r.out), want);
    // An empty journal shows that the MCU never heard from the tool.
    EXPECT_EQ(r.mcu_journal, "");
}

TEST(StartupOptions, EachBadOptionSaysWhatItTakesThenGivesTheUsageAndStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string reason; // the line on standard error; "" for none
    } cases[] = {
        {{"-p", "z"}, "-p z: takes one of the letters a d i n w e c l g\n"},
        {{"-d", "q"}, "-d q: takes one of the letters a d s c l w u t\n"},
        {{"-m", "x"}, "-m x: takes the letters n, i, s or t\n"},
        {{"-m", "I"}, "-m I: takes the letters n, i, s or t\n"},
        {{"-m", "ix"}, "-m ix: takes the letters n, i, s or t\n"},
        {{"-f", "101"}, "-f 101: takes a speed from 0 to 100 (percent)\n"},
        {{"-f", "a5"}, "-f a5: takes a speed from 0 to 100 (percent)\n"},
        {{"-b", "-1"}, "-b -1: takes a speed from 0 to 100 (percent)\n"},
        {{"-s", "x"}, "-s x: takes a speed from 0 to 100 (percent)\n"},
        {{"-v", "1", "2"},
         "-v 1: takes three numbers: line speed, angular velocity, line speed "
         "while turning\n"},
        {{"-v", "1", "x", "3"},
         "-v 1: takes three numbers: line speed, angular velocity, line "
         "speed while turning\n"},
        {{"-w", "x"}, "-w x: takes a motor speed in rpm (200~400)\n"},
        {{"-w", "-5"}, "-w -5: takes a motor speed in rpm (200~400)\n"},
        {{"-m", "n", "-h"}, ""},
    };
    // Each case is a separate run; SCOPED_TRACE names its arguments in any failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        bench::Result r = bench::Run(Probe(c.args));
        // Every bad option ends with status 1 and prints the usage on standard output, not on
        // standard error.
        EXPECT_TRUE(r.Exited(1)) << r.error << r.err;
        EXPECT_THAT(WithoutStamps(r.out), HasSubstr("<N>Usage:\n"));
        // Standard error must be exactly the tool's name plus the reason, or empty. For "-m n -h"
        // it is empty: the options are valid and -h alone asks for the usage.
        EXPECT_EQ(r.err, c.reason.empty() ? "" : "mcu_probe: " + c.reason);
        // Nothing ran: the MCU never heard from the tool.
        EXPECT_EQ(r.mcu_journal, "");
    }
}

// A script whose variable came out empty gives an option without its argument: the parser's
// message, then the display job, which ends at the end of input instead of waiting for a key.
TEST(StartupOptions, AMissingArgumentCannotHangAScript) {
    // Each of these options takes an argument, so each one given alone is missing it.
    for (const char *option : {"-t", "-f", "-e"}) {
        SCOPED_TRACE(option);
        bench::RunSetup setup = Probe({option});
        // Standard input comes from /dev/null and the shell prints the tool's status. The run's
        // own exit status of 0 belongs to the shell, so the tool's status is checked in the
        // output.
        setup.argv = {"sh", "-c",
                      std::string("mcu_probe ") + option + " </dev/null; echo status=$?"};
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        // A status of 0 shows that the display job ended at the end of input, not with an error or
        // a hang.
        EXPECT_THAT(r.out, HasSubstr("status=0\n"));
        EXPECT_THAT(r.err, HasSubstr("requires an argument"));
    }
}

TEST(StartupOptions, RefusedPathsEndWithStatus255) {
    // "/mnt/data/" is 10 characters, so 10 + 118 = 128 in all.
    const std::string long_path = "/mnt/data/" + std::string(118, 'f'); // 128 characters
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-X", long_path}, "error: mcu firmware path so long\n"},
        {{"-X", ""}, "error: need with mcu firmware path\n"},
        {{"-e", long_path}, "error: wav file path so long\n"},
        {{"-u", long_path}, ""},
    };
    // A refused path ends with status 255 and reaches the MCU in no case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        bench::Result r = bench::Run(Probe(c.args));
        EXPECT_TRUE(r.Exited(255)) << r.error << r.err;
        // Standard output must match exactly. For -u without a console level it stays empty, and
        // the check that follows gives the reason.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.mcu_journal, "");
    }
    // With a console level the refused -u path says why.
    bench::Result r = bench::Run(Probe({"-p", "e", "-u", long_path}));
    EXPECT_TRUE(r.Exited(255)) << r.error;
    EXPECT_THAT(r.err, HasSubstr("<E>error: mcu firmware path so long\n"));
}

TEST(StartupOptions, RefusedCommandsGiveTheirResultLineAndStatusZero) {
    // "AT+SYSPWD=" is 10 characters and the password 54, so the command is 64. That is one more
    // than the 63 characters taken below, so it is refused as oversize.
    const std::string password = "Secret" + std::string(48, 'x'); // 64 characters in all
    struct Case {
        std::vector<std::string> args;
        std::string payload;
        std::string command_line;
    } cases[] = {
        {{"-t", "BT+BATVOL?%"}, "fail,not_support", "BT+BATVOL?%"},
        {{"-t", "AT"}, "fail,not_support", "AT"},
        {{"-t", "ATBATVOL?%"}, "fail,not_support", "ATBATVOL?%"},
        {{"-t", "AT+" + std::string(61, 'A')}, "fail,OVERSIZE;", "AT+" + std::string(61, 'A')},
        // With the main log open at Notice, which takes the lines about the command too.
        {{"-p", "n", "-c", "-t", "AT+SYSPWD=" + password}, "fail,OVERSIZE;", "AT+SYSPWD=*%"},
    };
    // A refused command still ends with status 0; its result line alone goes to standard output.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        bench::Result r = bench::Run(Probe(c.args));
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, c.payload + "\n");
        // The command log records both the command and the result. The SYSPWD case logs its
        // argument as "*", and neither log holds the password text.
        const std::string &log = r.files[COMMAND_LOG];
        EXPECT_THAT(log, HasSubstr("Command |\t" + c.command_line + "\n"));
        EXPECT_THAT(log, HasSubstr("Result |\t" + c.payload + "\n"));
        EXPECT_THAT(log + r.files[MAIN_LOG], Not(HasSubstr("Secret")));
        // Refused commands never go out on the link.
        EXPECT_EQ(r.mcu_journal, "");
    }
}

TEST(StartupOptions, ACommandOfSixtyThreeCharactersIsTaken) {
    // "AT+" plus 59 letters plus "%" is 63 characters, the longest that is taken; the 64-character
    // commands above are refused.
    const std::string command = "AT+" + std::string(59, 'A') + "%";
    bench::Result r = bench::Run(Probe({"-t", command}));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("OVERSIZE")));
    // Nobody knows it, so it went to the MCU as text.
    EXPECT_THAT(r.files[COMMAND_LOG], HasSubstr("Result |\t"));
    // An unknown command reaches the MCU as a factory text package.
    EXPECT_FALSE(Payloads(r.mcu_journal, SPECIAL_FACTORY_ID).empty());
}

TEST(StartupOptions, ACommandThatNeedsNoMcuRunsWithoutTheLink) {
    // Runs without the simulated MCU. Output free of INIT_UART shows the link check was never
    // attempted, since it fails without the MCU.
    bench::Result r = bench::Run(Probe({"-t", "AT+OSVER?%"}, false));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("INIT_UART")));
    EXPECT_THAT(r.files[COMMAND_LOG], HasSubstr("Result |\t"));
}

TEST(StartupOptions, SwdRunsAloneBeforeAnyThread) {
    // No firmware-match file in the bench: the run ends before any GPIO is touched.
    bench::Result r = bench::Run(Probe({"-m", "i", "-x"}));
    ASSERT_TRUE(r.Exited(1)) << r.error << r.err;
    EXPECT_EQ(r.out, "fail,no_firmware;\n");
    EXPECT_THAT(r.err, HasSubstr("mcu_probe: SWD programming failed: no image"));
    // The MCU link was never opened.
    EXPECT_EQ(r.mcu_journal, "");
}

TEST(StartupOptions, TheShippedGpioBackendReportsAMissingDevMem) {
    // The bench's /dev holds no /dev/mem: the real backend goes as far as opening it.
    bench::RunSetup setup = Probe({"-m", "i", "-X", FW_FILE});
    setup.files[FW_FILE] = bench::File(e2e::MakeProgramImage(256));
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(1)) << r.error << r.err;
    EXPECT_EQ(r.out, "fail,open_mem;\n");
    EXPECT_EQ(r.err, "mcu_probe: SWD programming failed: /dev/mem cannot be opened\n");
    EXPECT_EQ(r.mcu_journal, "");
}

// The image is built as an upgrade file, with its header first. Only -z skips the program check
// that refuses it.
TEST(StartupOptions, SwdRefusesAnUpgradeFileUnlessMinusZ) {
    // The file the upgrade loader takes starts with its header, not with a vector table.
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"refused", {"-m", "i", "-X", FW_FILE}, 1, "fail,not_a_program;\n"},
        {"-z", {"-z", "-X", FW_FILE}, 0, "ok;\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // PATH holds only the SWD simulator's directory, so the programming step runs against the
        // simulated chip.
        bench::RunSetup setup = Probe(c.args);
        setup.path = {bench::TargetPath(SWD_SIM_TOOL_DIR)};
        // The first three arguments give the image version, as the upgrade cases show with 3, 0,
        // 13 and "fw=3.0.13".
        setup.files[FW_FILE] = bench::File(e2e::MakeFirmwareImage(3, 0, 14, 2048));
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(c.status)) << r.error << r.err;
        EXPECT_EQ(r.out, c.out);
        // Without -z the refusal names the stack pointer check and exits 1. With -z the image is
        // programmed and standard error stays empty.
        if (c.status != 0) {
            EXPECT_EQ(r.err, "mcu_probe: SWD programming failed: the image is not a program for "
                             "this MCU: initial stack pointer outside the SRAM\n");
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// The same program image goes in either way; only the chip the simulator plays and the source of
// the image path differ.
TEST(StartupOptions, SwdProgramsTheFlashAndNothingElseRuns) {
    const std::string image = e2e::MakeProgramImage(2048);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *chip;
        bool match_file;
    } cases[] = {
        {"path given", {"-m", "i", "-X", FW_FILE}, "stm32", false},
        {"path from the match file", {"-x", "-t", "AT+BATVOL?%"}, "gd32", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = Probe(c.args);
        setup.path = {bench::TargetPath(SWD_SIM_TOOL_DIR)};
        // The simulator reads the chip it plays from this variable, so both chip names are
        // programmed once each.
        setup.env["MP_SWD_SIM_CHIP"] = c.chip;
        setup.files[FW_FILE] = bench::File(image);
        // The match file's first line is the image path, so -x finds FW_FILE through it.
        if (c.match_file) {
            setup.files["/opt/korvanel/firmware/bin/MCU_FIRMWARE_MATCH"] =
                bench::File(std::string(FW_FILE) + "\n");
        }
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        // Only "ok;" is printed: the mode and the -t command given with it never run.
        EXPECT_EQ(r.out, "ok;\n");
        // Neither the MCU link nor the command ran.
        EXPECT_EQ(r.mcu_journal, "");
    }
}

TEST(StartupOptions, PlaysASoundToItsEndAndStops) {
    // No MCU: playing a sound needs only the sound card.
    bench::RunSetup setup = Probe({"-e", std::string(SOUND_DIR) + "SUCCESS.wav"}, false);
    WithSound(setup);
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    const std::string &pcm = r.files[SOUND_CAPTURE];
    // The capture's samples are matched against the known prompts, and exactly one, SUCCESS.wav,
    // must be found.
    EXPECT_EQ(prompts::IdentifyPrompts(reinterpret_cast<const int16_t *>(pcm.data()),
                                       pcm.size() / sizeof(int16_t), prompts::PROMPT_CHANNELS),
              std::vector<std::string>{"SUCCESS.wav"});
    // The run ends only once the last frame was heard: the capture holds the whole prompt, and
    // the card had played all of it, nothing dropped, when it was closed.
    const std::vector<int16_t> prompt = prompts::PromptSamples("SUCCESS.wav");
    // Same length and same bytes show the whole prompt was written, nothing cut short or padded.
    ASSERT_EQ(pcm.size(), prompt.size() * sizeof(int16_t));
    EXPECT_EQ(memcmp(pcm.data(), prompt.data(), pcm.size()), 0);
    const std::string &journal = r.files[e2e::SoundJournal(SOUND_CAPTURE)];
    const std::string heard = " heard=" + std::to_string(prompt.size());
    // The sound journal's stop and close entries must each show every sample heard, and the stop
    // entry none dropped; this proves the run waited for the card to finish.
    EXPECT_NE(journal.find("\nstop" + heard + " dropped=0 "), std::string::npos) << journal;
    EXPECT_NE(journal.find("\nclose" + heard + " "), std::string::npos) << journal;
}

TEST(StartupOptions, ASoundThatCannotBePlayedEndsNonZeroSayingWhy) {
    struct Case {
        const char *name;
        std::string path;
    } cases[] = {
        {"missing", "/mnt/data/none.wav"},
        {"not a sound", "/mnt/data/text.wav"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = Probe({"-e", c.path}, false);
        WithSound(setup);
        // The text file exists in every case; the missing case names another path, so it tests a
        // file that is not there.
        setup.files["/mnt/data/text.wav"] = bench::File("this is no sound\n");
        bench::Result r = bench::Run(setup);
        // Either failure exits 1 with the path in the message and leaves the capture empty.
        EXPECT_TRUE(r.Exited(1)) << r.error << r.err;
        EXPECT_THAT(r.err, HasSubstr("mcu_probe: cannot play " + c.path + ": "));
        EXPECT_EQ(r.files[SOUND_CAPTURE], "");
    }
}

// ---- checks of the MCU link ----

TEST(StartupMcuLink, FailedChecksGiveTheirResultLine) {
    // Each state is a line for the simulated MCU that makes one check fail; the first case has no
    // MCU at all.
    struct Case {
        const char *name;
        bool mcu;
        const char *state;
        const char *payload;
    } cases[] = {
        {"no MCU", false, "", "fail:INIT_UART"},
        {"incompatible version", true, "fw 4.0.1\n", "fail:IMCOMPATIBLE_VERSION"},
        {"MCU in its loader", true, "mode loader\n", "fail:MCU_MODE"},
        {"no version", true, "fw-silent 1\n", "fail:NO_VERSION"},
        // The question is answered, the mode report in the answer is missing.
        {"no mode", true, "mute 2 1\n", "fail:NO_MCU_MODE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The MCU is simulated only where the case asks for it, and only then does it get the
        // state.
        bench::RunSetup setup = Probe({"-t", "AT+BATVOL?%"}, c.mcu);
        if (c.mcu) {
            setup.mcu_state = c.state;
        }
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        // Standard output is exactly the failure payload, the same text the command log's result
        // line holds.
        EXPECT_EQ(r.out, std::string(c.payload) + "\n");
        EXPECT_THAT(r.files[COMMAND_LOG], HasSubstr(std::string("Result |\t") + c.payload + "\n"));
        // The command itself never ran.
        EXPECT_TRUE(Payloads(r.mcu_journal, CMD_GET_BAT_INFO_ID).empty());
    }
    // The same without a command log: the payload alone.
    bench::Result r = bench::Run(Probe({"-m", "n"}, false));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "fail:INIT_UART\n");
}

TEST(StartupMcuLink, ACompatibleVersionIsWarnedAboutAndTheRunGoesOn) {
    // "-p e" shows Error-level lines, where the warning is printed. Firmware 3.1.2 is taken with a
    // warning, while 4.0.1 above is refused as incompatible.
    bench::RunSetup setup = Probe({"-p", "e", "-m", "i"});
    setup.mcu_state = "fw 3.1.2\n";
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.err, HasSubstr("<E>WARNNING: mcu version is not equal the uart tran version,\n"
                                 "use compatible mode!!!\n"));
    EXPECT_THAT(r.err, HasSubstr("<E>\tmcu version=3,1,2\n"));
    // The run goes on to the mode request: exactly one idle command.
    EXPECT_EQ(ModeCommands(r.mcu_journal), std::vector<std::string>{ModeCommandHex(SYS_MODE_IDLE)});
}

// ---- display job ----

TEST(StartupDisplay, PrintsEveryReportAsItArrivesAndEndsOnQ) {
    struct Case {
        const char *control;
        const char *line;
    } cases[] = {
        {"battery soc=42 mv=14000 ma=300", "bat soc:42, vol:14000, I:300, "},
        {"dock 1", "\t\t\tdock = 0x1\n"},
        {"sensor bumper_l 1", "\t\t\tbumper l_cur=1  r_cur=0\n"},
        {"sensor drop_r 1", "\t\t\tdrop l_cur=0  r_cur=1\n"},
        {"wall 123", "wall:123 mm\n"},
        {"ultra 456", "\t\t\t\tultra:456 mm\n"},
        {"key 3", "KEY: DOCK_BACK_SHORT\n"},
        {"mode idle", "MCU RPT:mcu mode= 1\n"},
        {"log 249 130 hello from the mcu\\n", "<mcu>:hello from the mcu\n"},
        {"report 4", "MCU error=0x5\n"},
    };
    // No options runs the display job, which runs until q is typed.
    bench::Live live(Probe({}));
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(DisplayRunning(live));
    // Only the reports asked for below: each must show without others pushing it out.
    for (const char *quiet : {"rate 7 0", "rate 8 0", "rate 210 0", "error 5"}) {
        ASSERT_EQ(live.McuControl(quiet), "ok");
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control);
        ASSERT_EQ(live.McuControl(c.control), "ok");
        // Each report must show within 10 s of being asked for, before the next case starts.
        EXPECT_TRUE(live.WaitFor(c.line, 10s)) << live.Output();
    }
    // q ends the display job, and the run exits 0.
    live.Write("q");
    bench::Result r = live.Wait();
    EXPECT_TRUE(r.Exited(0)) << r.error << r.err;
}

TEST(StartupDisplay, WithTheLogFileTheConsoleStaysSilent) {
    bench::Live live(Probe({"-c"}));
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(DisplayRunning(live));
    ASSERT_EQ(live.McuControl("battery soc=42"), "ok");
    // The battery report has been handled before q, so its line must already be in the log.
    ASSERT_TRUE(SyncWithReader(live));
    live.Write("q");
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    // With -c the printing goes to the main log alone.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.files[MAIN_LOG], HasSubstr("bat soc:42, "));
    // The ending's own line also goes to the log, which shows the exit path ran.
    EXPECT_THAT(r.files[MAIN_LOG], HasSubstr("exit_print:pid="));
}

TEST(StartupDisplay, DSelectsTheReportsThatArePrinted) {
    // "-d w" prints the wall report only.
    bench::Live live(Probe({"-d", "w"}));
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(DisplayRunning(live));
    ASSERT_EQ(live.McuControl("battery soc=55"), "ok");
    ASSERT_EQ(live.McuControl("wall 77"), "ok");
    // Both reports have been handled before q, so a missing battery line means it was filtered
    // out, not that it came late.
    ASSERT_TRUE(SyncWithReader(live));
    live.Write("q");
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, HasSubstr("wall:77 mm\n"));
    // Neither the battery line nor the attitude line, a report the MCU sends without being asked,
    // is printed.
    EXPECT_THAT(r.out, Not(HasSubstr("bat soc:")));
    EXPECT_THAT(r.out, Not(HasSubstr("acc      =")));
}

// Each case names a level shown and the level just below it that must be hidden; d has nothing
// below it, and g shows no level checked here.
TEST(StartupDisplay, PSetsTheConsoleLevel) {
    struct Case {
        const char *letter;
        const char *shown;
        const char *hidden;
    } cases[] = {
        {"d", "<D>", nullptr}, {"i", "<I>", "<D>"},   {"n", "<N>", "<I>"},
        {"w", "<W>", "<N>"},   {"g", nullptr, "<W>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.letter);
        bench::Result r = bench::Run(Probe({"-p", c.letter, "-m", "n"}));
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        // Lines of different levels may go to either stream, so both are searched.
        const std::string shown = WithoutStamps(r.out + r.err);
        if (c.shown != nullptr) {
            EXPECT_THAT(shown, HasSubstr(c.shown));
        }
        if (c.hidden != nullptr) {
            EXPECT_THAT(shown, Not(HasSubstr(c.hidden)));
        }
    }
}

// ---- the report reader, seen from outside ----

TEST(StartupReader, ALostGapIsCountedOnce) {
    bench::Live live(Probe({}));
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(DisplayRunning(live));
    // Two faults, each synced before the next, so the reader meets them as two separate gaps.
    ASSERT_EQ(live.McuControl("drop tx 3"), "ok");
    ASSERT_TRUE(SyncWithReader(live));
    ASSERT_EQ(live.McuControl("drop tx 1"), "ok");
    ASSERT_TRUE(SyncWithReader(live));
    live.Write("q");
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    // Two gap messages and a final count of 2, one per gap.
    EXPECT_EQ(Count(r.err, "lost data:should be index="), 2u) << r.err;
    EXPECT_THAT(r.out, HasSubstr(",lost 2 package\n"));
}

TEST(StartupReader, IndexWrapFrom255To1IsNoLoss) {
    bench::Live live(Probe({}));
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(DisplayRunning(live));
    // Enough reports for the one-byte report index to wrap past 255 at least once.
    ASSERT_EQ(live.McuControl("flood 300"), "ok");
    ASSERT_TRUE(SyncWithReader(live));
    live.Write("q");
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("lost data")));
    EXPECT_THAT(r.out, HasSubstr(",lost 0 package\n"));
    // At least 300 battery lines show the flood was read and printed, not skipped.
    EXPECT_GE(Count(r.out, "bat soc:"), 300u);
}

TEST(StartupReader, ARepeatedKeyByteIsHandledOnce) {
    bench::Live live(Probe({}));
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(DisplayRunning(live));
    // Key START_STOP_SHORT with report index 1, twice; then the same key with index 2.
    for (const char *line : {"send 060141", "send 060141", "send 060181"}) {
        ASSERT_EQ(live.McuControl(line), "ok");
        ASSERT_TRUE(SyncWithReader(live));
    }
    live.Write("q");
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    // Two lines for the key and one ignore message: the repeat with the same index is dropped, the
    // later index shown.
    EXPECT_EQ(Count(r.out, "KEY: START_STOP_SHORT\n"), 2u);
    EXPECT_EQ(Count(r.out, "re-report key,value=0x41, ignore it\n"), 1u);
}

TEST(StartupReader, ALongStartStopPressShutsTheRobotDown) {
    bench::RunSetup setup = Probe({});
    WithSound(setup);
    bench::Live live(setup);
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(DisplayRunning(live));
    ASSERT_EQ(live.McuControl("key 2"), "ok");
    // Waits until the shutdown stub has been run before typing q, so the ending cannot race the
    // shutdown.
    EXPECT_TRUE(PumpUntil(live, [&] { return StubCalled(live, "shutdown"); }));
    live.Write("q");
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, HasSubstr("KEY: START_STOP_LONG\n"));
    // The shutdown command reached the stub, and the MCU was also told to go to shutdown mode.
    EXPECT_THAT(r.StubLines(), ::testing::Contains("shutdown -h now"));
    EXPECT_THAT(ModeCommands(r.mcu_journal),
                ::testing::Contains(ModeCommandHex(SYS_MODE_SHUTDOWN)));
}

TEST(StartupReader, ABatteryAtThreePercentShutsDownOnlyOffTheDock) {
    // The same low battery runs once off the dock and once on it.
    for (bool on_dock : {false, true}) {
        SCOPED_TRACE(on_dock ? "on the dock" : "off the dock");
        bench::RunSetup setup = Probe({});
        WithSound(setup);
        bench::Live live(setup);
        ASSERT_TRUE(live.error().empty()) << live.error();
        ASSERT_TRUE(DisplayRunning(live));
        if (on_dock) {
            ASSERT_EQ(live.McuControl("dock 1"), "ok");
        }
        ASSERT_EQ(live.McuControl("battery soc=3"), "ok");
        // On the dock no shutdown is expected, so the test only waits for the report to be
        // handled; off the dock it waits for the stub.
        if (on_dock) {
            ASSERT_TRUE(SyncWithReader(live));
        } else {
            EXPECT_TRUE(PumpUntil(live, [&] { return StubCalled(live, "shutdown"); }));
        }
        live.Write("q");
        bench::Result r = live.Wait();
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_THAT(r.out, HasSubstr("bat soc:3, "));
        // The shutdown message and stub call are expected exactly when the robot is off the dock.
        EXPECT_EQ(r.out.find("power low, now shutdown\n") != std::string::npos, !on_dock);
        const std::vector<std::string> calls = r.StubLines();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "shutdown -h now") > 0, !on_dock);
    }
}

TEST(StartupReader, AnMcuBootReportBringsTheMcuBackToNormal) {
    bench::Live live(Probe({}));
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(DisplayRunning(live));
    // Polls the journal until the tool answers the boot report with a normal-mode command.
    ASSERT_EQ(live.McuControl("boot 35"), "ok");
    EXPECT_TRUE(PumpUntil(live, [&] {
        return JournalHas(live, CMD_SET_SYS_MODE_ID, ModeCommandHex(SYS_MODE_NORMAL));
    }));
    live.Write("q");
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    // The boot report shows in the display as a mode report.
    EXPECT_THAT(r.out, HasSubstr("MCU RPT:mcu mode= 23\n"));
}

TEST(StartupReader, AnMcuResetMidRunCostsOneGapAndTheLinkGoesOn) {
    bench::Live live(Probe({}));
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(DisplayRunning(live));
    // Earlier traffic is handled first, so the gaps counted below come only from the reset.
    ASSERT_TRUE(SyncWithReader(live));
    // Rebooting for 300 ms, then the boot report: the tool brings the MCU back to normal with
    // a command that must be answered in the MCU's new life.
    ASSERT_EQ(live.McuControl("reset 300"), "ok");
    EXPECT_TRUE(PumpUntil(live, [&] {
        return JournalHas(live, CMD_SET_SYS_MODE_ID, ModeCommandHex(SYS_MODE_NORMAL));
    }));
    // Syncing after the reset shows that answer requests and answers work again with the restarted
    // MCU.
    ASSERT_TRUE(SyncWithReader(live));
    ASSERT_EQ(live.McuControl("key 3"), "ok");
    EXPECT_TRUE(live.WaitFor("KEY: DOCK_BACK_SHORT\n", 10s)) << live.Output();
    live.Write("q");
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, HasSubstr("MCU RPT:mcu mode= 23\n"));
    // The restarted index is one gap; the mode command is not refused nor timed out.
    EXPECT_LE(Count(r.err, "lost data:should be index="), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "never answered"), 0u) << r.err;
    EXPECT_EQ(Count(r.err, "of another session dropped"), 0u) << r.err;
}

// ---- system modes ----

TEST(StartupSysMode, MRequestsTheModeAndEnds) {
    // Each case gives the mode letter, the MCU's starting state and the exact mode commands
    // expected.
    struct Case {
        const char *letter;
        const char *state;
        std::vector<std::string> commands;
    } cases[] = {
        {"i", "", {ModeCommandHex(SYS_MODE_IDLE)}},
        {"n", "mode idle\n", {ModeCommandHex(SYS_MODE_NORMAL)}},
        // Already there: nothing is sent.
        {"n", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.letter) + " from " + c.state);
        bench::RunSetup setup = Probe({"-m", c.letter});
        setup.mcu_state = c.state;
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(ModeCommands(r.mcu_journal), c.commands);
        // A mode request prints nothing on standard output when it succeeds.
        EXPECT_EQ(r.out, "");
    }
}

TEST(StartupSysMode, ARefusedModeEndsWithTheErrorLineAndStatusOne) {
    // The MCU refuses the mode request; the run ends with status 1 and the error line at Error
    // level.
    bench::RunSetup setup = Probe({"-p", "e", "-m", "i"});
    setup.mcu_state = "refuse-mode 1\n";
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(1)) << r.error << r.err;
    EXPECT_THAT(r.err, HasSubstr("<E>ERROR:can't create sysmode thread: error\n"));
}

TEST(StartupSysMode, ShutdownRunsTheStubUntilTheRunIsStopped) {
    // A terminal console, so Ctrl-C stops the run the way an operator would.
    bench::RunSetup setup = Probe({"-m", "s"});
    setup.console = bench::Console::Terminal;
    WithSound(setup);
    bench::Live live(setup);
    ASSERT_TRUE(live.error().empty()) << live.error();
    // The shutdown stub must be called before the run is stopped.
    ASSERT_TRUE(PumpUntil(live, [&] { return StubCalled(live, "shutdown"); }));
    live.Write(CTRL_C);
    bench::Result r = live.Wait();
    // Ending with Ctrl-C still exits 0.
    ASSERT_TRUE(r.Exited(0)) << r.error << r.out;
    EXPECT_THAT(r.StubLines(), ::testing::Contains("shutdown -h now"));
    EXPECT_THAT(ModeCommands(r.mcu_journal),
                ::testing::Contains(ModeCommandHex(SYS_MODE_SHUTDOWN)));
}

TEST(StartupSysMode, TheIdleTestEndsOnEachWakeUp) {
    // Four ways to end the idle test: two reports from the MCU, a console key, and q, which ends
    // it without going back to normal.
    struct Case {
        const char *name;
        const char *control; // to the MCU, else key to the console
        const char *key;
        bool back_to_normal;
    } cases[] = {
        {"MCU key", "key 1", nullptr, true},
        {"dock", "dock 1", nullptr, true},
        {"console key", nullptr, "x", true},
        {"q", nullptr, "q", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // "-p n" shows the Notice line that tells when the MCU is idle.
        bench::Live live(Probe({"-p", "n", "-m", "t"}));
        ASSERT_TRUE(live.error().empty()) << live.error();
        ASSERT_TRUE(live.WaitFor("set mcu idle OK\n", 20s)) << live.Output();
        // The wake callbacks are handed to the reader right after that line.
        live.WaitFor(NEVER, 200ms);
        if (c.control != nullptr) {
            ASSERT_EQ(live.McuControl(c.control), "ok");
        } else {
            live.Write(c.key);
        }
        // No q is typed, except in the q case, so the run must end by itself on the wake-up.
        bench::Result r = live.Wait();
        ASSERT_TRUE(r.Exited(0)) << r.error << r.out << r.err;
        // Every case sends idle; only a wake-up adds a normal-mode command after it.
        std::vector<std::string> want = {ModeCommandHex(SYS_MODE_IDLE)};
        if (c.back_to_normal) {
            want.push_back(ModeCommandHex(SYS_MODE_NORMAL));
        }
        EXPECT_EQ(ModeCommands(r.mcu_journal), want);
    }
}

TEST(StartupSysMode, IdleIsAnsweredBeforeTheStatusConsoleOpens) {
    // "-m i -g": the idle request and then the status console.
    bench::Live live(Probe({"-p", "n", "-m", "i", "-g"}));
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(live.WaitFor("support key contrl to get mcu status", 20s)) << live.Output();
    const std::string &seen = live.Output();
    const size_t answered = seen.find("set mcu idle OK");
    ASSERT_NE(answered, std::string::npos) << seen;
    // The idle answer must appear in the output before the status console's prompt.
    EXPECT_LT(answered, seen.find("support key contrl to get mcu status"));
    live.Write("q");
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    // The first mode command sent is the idle request.
    EXPECT_EQ(ModeCommands(r.mcu_journal)[0], ModeCommandHex(SYS_MODE_IDLE));
}

// ---- signals ----

TEST(StartupSignals, CtrlCEndsInOrderAndGivesTheTerminalBack) {
    // Taken once, as the settings every run below must leave behind.
    const termios fresh = FreshTerminal();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *ready; // shown once the job runs
        const char *key;   // typed before Ctrl-C, with what it shows
        const char *key_shows;
    } cases[] = {
        {"display job", {}, "dock = 0x", nullptr, nullptr},
        {"idle wait", {"-p", "n", "-m", "t"}, "set mcu idle OK", nullptr, nullptr},
        {"LED console", {"-l"}, nullptr, "r", "red color"},
        {"status console", {"-g"}, "support key contrl to get mcu status", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = Probe(c.args);
        // A real terminal, so the run's raw mode and its restoring can be seen.
        setup.console = bench::Console::Terminal;
        bench::Live live(setup);
        ASSERT_TRUE(live.error().empty()) << live.error();
        if (c.ready != nullptr) {
            ASSERT_TRUE(live.WaitFor(c.ready, 20s)) << live.Output();
        }
        // Raw mode is checked first, so the comparison after Ctrl-C shows the settings were
        // restored, not never changed.
        ASSERT_TRUE(TerminalIsRaw(live)) << live.Output();
        if (c.key != nullptr) {
            live.Write(c.key);
            // For the LED console, a key and its reply show the console is reading input before it
            // is stopped.
            ASSERT_TRUE(live.WaitFor(c.key_shows, 20s)) << live.Output();
        }
        live.Write(CTRL_C);
        bench::Result r = live.Wait();
        ASSERT_TRUE(r.Exited(0)) << r.error << r.out;
        ASSERT_TRUE(r.terminal.has_value());
        // The terminal after the run must match a fresh run's settings.
        ExpectSameTerminal(*r.terminal, fresh);
    }
}

TEST(StartupSignals, ASecondSignalDuringTheEndingEndsAtOnce) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a handler back until its thread leaves the write it is blocked in.
    GTEST_SKIP() << "signal handlers are deferred under ThreadSanitizer";
#endif
    // The tool's output goes into a pipe that nobody reads: once it is full, the ending that
    // the first signal starts blocks at its first console line, as it would on a stuck
    // terminal. The second signal must end the process there. Its keyboard never types (at
    // the end of input the display job would end by itself).
    bench::RunSetup setup;
    // Opening each fifo read-write keeps the open from blocking with no other end. The tool writes
    // into a pipe nobody reads; after one signal, "still-ending" shows it is still alive, and the
    // second signal must end it.
    setup.argv = {"sh", "-c",
                  "mkfifo /tmp/out /tmp/keys && exec 3<>/tmp/out 4<>/tmp/keys; "
                  "mcu_probe <&4 >&3 2>&3 & pid=$!; "
                  "sleep 3; kill -INT $pid; sleep 1; "
                  "kill -0 $pid 2>/dev/null && echo still-ending; "
                  "kill -INT $pid; wait $pid; echo status=$?"};
    // The MCU is simulated so reports flow and fill the pipe.
    setup.mcu = true;
    // Reports fast enough to fill the pipe within the first seconds.
    setup.mcu_state = "rate 7 2\n";
    // A hung ending fails within 20 s instead of stalling the suite.
    setup.timeout = 20s;
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.out;
    // The first signal must not have ended the run, and the second must end it with status 0.
    EXPECT_EQ(r.out, "still-ending\nstatus=0\n");
}

TEST(StartupMcuLink, AnMcuOfTheEarlierLinkRevisionAnswersTextsAndTheOperatorIsTold) {
    // The MCU plays link revision 1 and gives a set answer to this one text command.
    bench::RunSetup setup = Probe({"-t", "AT+XYZ%"});
    setup.mcu_state = "revision 1\nanswer AT+XYZ% ok,7;\\n\n";
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    // The answer's text is printed as the result line.
    EXPECT_EQ(r.out, "ok,7;\n");
    EXPECT_THAT(r.err + r.files[MAIN_LOG], HasSubstr("MCU speaks link revision 1"));
    // The command went out as exactly one factory text package.
    EXPECT_EQ(Payloads(r.mcu_journal, SPECIAL_FACTORY_ID).size(), 1u);
}

// Positions of the single lost package: MP_SINGLE_LOSS_POSITIONS, else the first few. The long
// run of docs/RELIABILITY.md:
//   MP_SINGLE_LOSS_POSITIONS=40 build/dev/tests/startup_test --gtest_filter='*SingleLostPackage*'
int SingleLossPositions(int fallback) {
    // A missing, non-numeric or non-positive value falls back; atoi gives 0 for text that is not a
    // number.
    const char *text = std::getenv("MP_SINGLE_LOSS_POSITIONS");
    int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : fallback;
}

// Exactly one package lost, at each position of the run in turn, in either direction: the
// mode request is executed once and the run succeeds.
TEST(StartupMcuLink, ASingleLostPackageCostsTheModeRequestNothing) {
    // With the default of 3, each of the three kinds runs at positions 0, 1 and 2: nine runs.
    const int positions = SingleLossPositions(3);
    int runs = 0;
    for (const char *kind : {"rx", "answer", "tx"}) {
        for (int at = 0; at < positions; ++at) {
            // For example "drop rx 1 0"; the fault is given to the simulated MCU as its starting
            // state.
            const std::string fault = std::string("drop ") + kind + " 1 " + std::to_string(at);
            SCOPED_TRACE(fault);
            bench::RunSetup setup = Probe({"-m", "i"});
            setup.mcu_state = fault + "\n";
            bench::Result r = bench::Run(setup);
            ++runs;
            ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
            // However the package was lost, the MCU's journal holds the mode command exactly once.
            EXPECT_EQ(Payloads(r.mcu_journal, CMD_SET_SYS_MODE_ID).size(), 1u);
        }
    }
    // The count is printed so a long run shows how many runs it made.
    std::printf("-m i with one lost package: %d runs\n", runs);
}

// The same for a firmware upgrade: it succeeds with the new firmware running.
TEST(StartupUpgrade, ASingleLostPackageCostsTheUpgradeNothing) {
    // A fallback of 0 skips this test unless the variable asks for positions.
    const int positions = SingleLossPositions(0);
    if (positions == 0) {
        GTEST_SKIP() << "long run: set MP_SINGLE_LOSS_POSITIONS";
    }
    int runs = 0;
    for (const char *kind : {"rx", "answer", "tx"}) {
        for (int at = 0; at < positions; ++at) {
            const std::string fault = std::string("drop ") + kind + " 1 " + std::to_string(at);
            SCOPED_TRACE(fault);
            bench::RunSetup setup;
            // cat keeps the run alive after the status line, so the MCU's state can still be
            // queried; closing its input ends it.
            setup.argv = {"sh", "-c",
                          std::string("mcu_probe -u ") + FW_FILE + "; echo status=$?; cat"};
            setup.mcu = true;
            setup.mcu_state = fault + "\n";
            setup.files[FW_FILE] = bench::File(e2e::MakeFirmwareImage(3, 0, 13, 3000));
            bench::Live live(setup);
            ASSERT_TRUE(live.error().empty()) << live.error();
            ASSERT_TRUE(live.WaitFor("status=0\n", 30s)) << live.Output();
            std::optional<std::string> state = live.McuControl("state?");
            live.CloseInput();
            bench::Result r = live.Wait();
            ++runs;
            ASSERT_TRUE(state.has_value());
            // The image's version 3.0.13 is running and the MCU has left its loader.
            EXPECT_THAT(*state, HasSubstr("fw=3.0.13 "));
            EXPECT_THAT(*state, HasSubstr("loader=0 "));
        }
    }
    std::printf("-u with one lost package: %d runs\n", runs);
}

// ---- firmware upgrade ----

TEST(StartupUpgrade, UpgradesTheMcuOrKeepsItsFirmware) {
    // Each case gives the fault, the line expected, the firmware after the run and the tool's
    // status.
    struct Case {
        const char *name;
        bool spoil_file;
        const char *state;
        const char *line;
        const char *fw_after;
        const char *status;
    } cases[] = {
        {"good image", false, "", "<N>upgrade mcu ok\n", "fw=3.0.13 ", "status=0\n"},
        {"damaged file", true, "", "<E>upgrade mcu error:-880:crc\n", "fw=3.0.12 ", "status=1\n"},
        {"damaged on the way", false, "upgrade-corrupt 1\n", "<E>upgrade mcu error:", "fw=3.0.12 ",
         "status=1\n"},
        // One package lost on the way, in either direction, costs nothing.
        {"a request lost", false, "drop rx 2\n", "<N>upgrade mcu ok\n", "fw=3.0.13 ", "status=0\n"},
        {"an answer lost", false, "drop answer 2\n", "<N>upgrade mcu ok\n", "fw=3.0.13 ",
         "status=0\n"},
        {"one percent lost each way", false, "loss 1 1 5\n", "<N>upgrade mcu ok\n", "fw=3.0.13 ",
         "status=0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup;
        setup.argv = {"sh", "-c", std::string("mcu_probe -u ") + FW_FILE + "; echo status=$?; cat"};
        setup.mcu = true;
        setup.mcu_state = c.state;
        // spoil_file damages the image so its check fails before the upgrade; the MCU keeps
        // 3.0.12.
        setup.files[FW_FILE] = bench::File(e2e::MakeFirmwareImage(3, 0, 13, 3000, c.spoil_file));
        bench::Live live(setup);
        ASSERT_TRUE(live.error().empty()) << live.error();
        // Waits for the shell's status line, which tells success from failure.
        ASSERT_TRUE(live.WaitFor(c.status, 30s)) << live.Output();
        std::optional<std::string> state = live.McuControl("state?");
        live.CloseInput();
        bench::Result r = live.Wait();
        // The exit status is the shell's, which ends after cat; the tool's status was checked
        // above.
        ASSERT_TRUE(r.Exited(0)) << r.error;
        // The result line may be on either stream, so both are searched with the stamps removed.
        EXPECT_THAT(WithoutStamps(r.out + r.err), HasSubstr(c.line));
        ASSERT_TRUE(state.has_value());
        EXPECT_THAT(*state, HasSubstr(c.fw_after));
        // In every case, failed or not, the MCU ends outside its loader.
        EXPECT_THAT(*state, HasSubstr("loader=0 "));
    }
}

// ---- load ----

// Seconds of the load run: MP_LOAD_SECONDS, else 10. The full run:
//   MP_LOAD_SECONDS=60 build/native/tests/startup_test --gtest_filter='StartupLoad.*'
int LoadSeconds() {
    // A missing, non-numeric or non-positive value gives the default of 10.
    const char *text = std::getenv("MP_LOAD_SECONDS");
    int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 10;
}

// Parses the digits after "name="; stoul stops at the first non-digit, so "tx_packages=120 x"
// gives 120. A name that is absent gives 0.
unsigned long StatValue(const std::string &stats, const std::string &name) {
    size_t at = stats.find(name + "=");
    return at == std::string::npos ? 0 : std::stoul(stats.substr(at + name.size() + 1));
}

TEST(StartupLoad, TheReaderKeepsUpWithTheFullLineRate) {
    // One attitude report per package, at least as often as 115200 baud (10 bits a byte)
    // carries them.
    uint8_t items[2 + sizeof(GyroOdo_st)] = {RPT_GYRO_ODO_ID, sizeof(GyroOdo_st)};
    uint8_t frame[264];
    // src2package frames the report into frame and returns its framed length; the test needs a
    // positive length.
    const int framed = src2package(items, sizeof(items), frame);
    ASSERT_GT(framed, 0);
    // Integer division rounds down, so reports come at least as often as the line carries them.
    // For a 40-byte frame, 40 × 10 × 1000 / 115200 gives 3 ms.
    const int period_ms = framed * 10 * 1000 / 115200;

    bench::RunSetup setup = Probe({"-c"});
    // Allows the load time plus a minute for starting and ending.
    setup.timeout = std::chrono::seconds(LoadSeconds() + 60);
    bench::Live live(setup);
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(DisplayRunning(live));
    // Packages the MCU sent before the flood are counted here and taken off later, so only the
    // flood's packages are compared.
    const unsigned long sent_before =
        StatValue(live.McuControl("stats?").value_or(""), "tx_packages");
    ASSERT_EQ(live.McuControl("rate 7 " + std::to_string(period_ms)), "ok");
    // A pause of the load time; the text never appears.
    live.WaitFor(NEVER, std::chrono::seconds(LoadSeconds()));
    ASSERT_EQ(live.McuControl("rate 7 0"), "ok");
    // Stopping the flood and syncing makes every sent package handled before the count is taken
    // and q ends the run.
    ASSERT_TRUE(SyncWithReader(live));
    const unsigned long sent = StatValue(live.McuControl("stats?").value_or(""), "tx_packages");
    live.Write("q");
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;

    const std::string &log = r.files[MAIN_LOG];
    // The reader's statistics: "read N package, read fail N times,lost N package".
    const size_t stats = log.rfind("read ", log.rfind(" package, read fail "));
    // On failure shows at most the last 4000 characters of the log.
    ASSERT_NE(stats, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    unsigned long read = 0, failed = 0, lost = 0;
    // All three counters must parse, or the first 200 characters from that point are shown.
    ASSERT_EQ(std::sscanf(log.c_str() + stats, "read %lu package, read fail %lu times,lost %lu",
                          &read, &failed, &lost),
              3)
        << log.substr(stats, 200);
    RecordProperty("period_ms", period_ms);
    RecordProperty("packages_sent", static_cast<int>(sent - sent_before));
    RecordProperty("packages_read", static_cast<int>(read));
    EXPECT_EQ(lost, 0u);
    // Everything sent while the reader ran was read; only what came before it may be missing.
    EXPECT_GE(read, sent - sent_before);
    // At least half the nominal count must have been sent. With 10 s and a 3 ms period: 10 × 1000
    // / 3 / 2 = 1666.
    EXPECT_GT(sent - sent_before, static_cast<unsigned long>(LoadSeconds()) * 1000 / period_ms / 2);
    EXPECT_THAT(log, Not(HasSubstr("deal data timeout")));
    EXPECT_THAT(log, Not(HasSubstr("lost data")));
}

} // namespace
