// Checks the MCU on the other end of the serial link against the MCU rules of the link's
// protocol document (libuart_api/PROTOCOL.md, section 11), one line per rule:
//
//   mcu_link_check [--port PATH] [--rule NAME]
//
//   NAME pass
//   NAME fail: <what differs> (PROTOCOL.md section <s>, rule <n>)
//     sent     <hex as on the wire>  = <items decoded>
//     received <hex as on the wire>  = <items decoded>
//   NAME skip: <why it cannot be exercised here>
//
// The requests are harmless: questions, sessions, retransmissions of questions, unknown texts
// and a mode request that is put back at once. Exit status 0 when every rule checked passed,
// 1 when one failed or the port cannot be used, 2 on bad arguments or while a run of mcu_probe
// holds the MCU.
#include "link_rules.h"
#include "raw_link.h"

#include "common_api/ApiProcess.h"
#include "uart_api.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

namespace {

int usage() {
    fprintf(stderr, "usage: mcu_link_check [--port PATH] [--rule NAME]\n");
    return 2;
}

struct Options {
    std::string port;
    std::string rule;
    std::string upgrade_image;
};

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        if (arg == "--port") {
            o.port = argv[++i];
        } else if (arg == "--rule") {
            o.rule = argv[++i];
        } else if (arg == "--with-upgrade") {
            o.upgrade_image = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        return usage();
    }
    if (!o.rule.empty() && link_check::find_rule(o.rule) == nullptr) {
        fprintf(stderr, "mcu_link_check: no rule named %s\n", o.rule.c_str());
        return usage();
    }
    if (!o.upgrade_image.empty()) {
        fprintf(stderr, "mcu_link_check: --with-upgrade is not available in this version\n");
        return 2;
    }
    // The mark of programming runs: while it is held, mcu_probe does not start, and a run of
    // mcu_probe that programs the MCU keeps it from us.
    if (claim_run_mark(true) != 0) {
        fprintf(stderr, "mcu_link_check: a run of mcu_probe holds the MCU; not started\n");
        return 2;
    }
    const std::string port = o.port.empty() ? mcu_tty_path() : o.port;
    link_check::RawLink link;
    if (!link.open(port)) {
        fprintf(stderr, "mcu_link_check: cannot open %s: %s\n", port.c_str(), strerror(errno));
        return 1;
    }
    const uint32_t seed = static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(getpid());
    const std::vector<link_check::RuleResult> results = link_check::check_rules(link, seed);
    int failed = 0;
    int passed = 0;
    int skipped = 0;
    for (const link_check::RuleResult &r : results) {
        if (!o.rule.empty() && o.rule != r.rule->name) {
            continue;
        }
        (r.verdict == link_check::Verdict::Pass   ? passed
         : r.verdict == link_check::Verdict::Fail ? failed
                                                  : skipped)++;
        if (r.verdict == link_check::Verdict::Pass) {
            printf("%s pass\n", r.rule->name);
            continue;
        }
        if (r.verdict == link_check::Verdict::Skip) {
            printf("%s skip: %s\n", r.rule->name, r.reason.c_str());
            continue;
        }
        printf("%s fail: %s (PROTOCOL.md section %s, rule %d)\n", r.rule->name, r.reason.c_str(),
               r.rule->section, r.rule->number);
        for (const std::string &line : r.frames) {
            printf("  %s\n", line.c_str());
        }
    }
    printf("passed %d failed %d skipped %d\n", passed, failed, skipped);
    return failed == 0 ? 0 : 1;
}
