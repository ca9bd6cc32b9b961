#pragma once
// The simulated LDS run by a test outside the bench, on temporary paths.

#include <string>
#include <vector>

#include <sys/types.h>

namespace test_support {

// sim_lds with its line at dir/tty and its control socket at dir/ctl; ended with the object.
class SimLdsLine {
  public:
    // program: the simulator's binary.
    explicit SimLdsLine(std::string program) : program_(std::move(program)) {}
    ~SimLdsLine();
    SimLdsLine(const SimLdsLine &) = delete;
    SimLdsLine &operator=(const SimLdsLine &) = delete;

    // Starts it with more arguments; true once it is ready.
    bool Start(const std::string &dir, std::vector<std::string> args);
    const std::string &link() const { return link_; }
    // One control line and its answer; "" when the simulator cannot be reached.
    std::string Control(const std::string &line) const;

  private:
    std::string program_;
    pid_t pid_ = -1;
    std::string link_;
    std::string control_;
};

} // namespace test_support
