#pragma once
// The simulated LDS run by a test outside the bench, on temporary paths.

#include "sim_client.h"

#include <string>
#include <vector>

namespace test_support {

// sim_lds with its line at dir/tty and its control socket at dir/ctl; ended with the object.
class SimLdsLine {
  public:
    // program: the simulator's binary.
    explicit SimLdsLine(std::string program) : program_(std::move(program)) {}

    // Starts it with more arguments; true once it is ready.
    bool Start(const std::string &dir, const std::vector<std::string> &args);
    const std::string &link() const { return link_; }
    // One control line and its answer; "" when the simulator cannot be reached.
    std::string Control(const std::string &line) const;

  private:
    std::string program_;
    std::string link_;
    std::string control_;
    sim_common::SimProcess process_;
};

} // namespace test_support
