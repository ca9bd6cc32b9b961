#pragma once
// What the tool did to a simulated device, for the test to read back.

#include <mutex>
#include <string>

namespace sim_common {

// Lines "<ms> <event>", ms counted from the start of the simulator.
class Journal {
  public:
    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal();

    bool Open(const std::string &path);
    // False when the line was not written whole.
    bool Write(const std::string &event);

  private:
    std::mutex lock_;
    int fd_ = -1;
};

} // namespace sim_common
