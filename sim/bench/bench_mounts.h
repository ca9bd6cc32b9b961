#pragma once

#include "bench_plan.h"

#include <stdexcept>
#include <string>

// The file system view of a bench run, built by the init program inside its fresh mount
// namespace. Everything here is a mount of that namespace: it disappears with the run.
namespace bench {

// A step that could not be done; the init program reports its text and ends the run.
struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Private trees, the run's directory at kBenchDir, shares, /proc, /sys, the private /dev, the
// fixture binds and the seed files. run_dir is the host path of the run's directory.
void BuildFileSystem(const Plan &plan, const std::string &run_dir);

// Binds the stub program over the host's commands of the plan. Done last, once the bench's own
// mounts and services are in place, because mount and umount are among them.
void BindStubs(const Plan &plan);

// Copies the plan's collected paths into the run's out directory, keeping their paths.
void CollectFiles(const Plan &plan);

// A fresh network namespace starts with loopback down.
void BringUpLoopback();

// Adds a link with this MAC address to the network namespace: a dummy, or where the kernel
// has no dummy links one end of a veth pair.
void AddInterface(const PlanInterface &interface);

} // namespace bench
