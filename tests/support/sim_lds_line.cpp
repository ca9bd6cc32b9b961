/*
 * Starts the simulator binary with its link and control paths inside dir plus the caller's
 * arguments, then sends control lines to the socket set by Start.
 */
#include "support/sim_lds_line.h"

namespace test_support {

namespace {

constexpr int CONTROL_TIMEOUT_MS = 10000;

} // namespace

bool SimLdsLine::Start(const std::string &dir, const std::vector<std::string> &args) {
    link_ = dir + "/tty";
    control_ = dir + "/ctl";
    std::vector<std::string> argv = {program_, "--link", link_, "--control", control_};
    argv.insert(argv.end(), args.begin(), args.end());
    return process_.Start(std::move(argv));
}

std::string SimLdsLine::Control(const std::string &line) const {
    // A failed request yields an empty answer.
    return sim_common::ControlRequest(control_, line, CONTROL_TIMEOUT_MS).value_or("");
}

} // namespace test_support
