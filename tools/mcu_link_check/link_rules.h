#pragma once
// The MCU's obligations on the link, checked from the AP's side of the line: each rule by the
// name the protocol document gives it, judged on raw packages built here and the raw packages
// that come back.

#include <cstdint>
#include <string>
#include <vector>

#include "raw_link.h"

namespace link_check {

enum class Verdict { Pass, Fail, Skip };

struct RuleInfo {
    int number;
    const char *name;
    const char *section; // where PROTOCOL.md gives the reasons
};

struct RuleResult {
    const RuleInfo *rule;
    Verdict verdict = Verdict::Pass;
    std::string reason;
    std::vector<std::string> frames; // "sent ..." / "received ..." lines for a failure
};

const std::vector<RuleInfo> &all_rules();
const RuleInfo *find_rule(const std::string &name);

// Runs every check over the link; one result per rule, in the document's order. seed picks the
// session, the first index and the first reply tag.
std::vector<RuleResult> check_rules(RawLink &link, uint32_t seed);

} // namespace link_check
