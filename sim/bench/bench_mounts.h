#pragma once

#include "bench_plan.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

// The file system view of a bench run, built by the init program inside its fresh mount
// namespace. Everything here is a mount of that namespace: it disappears with the run.
namespace bench {

// A step that could not be done; the init program reports its text and ends the run.
struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The host trees a run may write to, the run's directory and the shares: detached copies of
// their mounts, handed to the run's user namespace with its ids mapped onto the host's.
struct RunTrees {
    int run_dir = -1;
    std::vector<std::pair<PlanShare, int>> shares;
    // The plan's host device nodes as the run's own copies (path in the run, the copy's path):
    // a node such as /dev/fuse that only the host's root may open (mode 0600 without udev)
    // would otherwise be closed to the run's root.
    std::vector<std::pair<std::string, std::string>> dev_nodes;
    int channel[2] = {-1, -1}; // holder -> PID 1: the trees once they are mapped
};

// In the holder, still the caller's root: a mount namespace of its own whose whole view of the
// host is read-only (recursively, so that no writable mount below / stays writable), and the
// detached trees of the run. Once a run's user namespace copies these mounts they are locked:
// nothing inside can make them writable again.
RunTrees PrepareHostView(const std::string &run_dir, const Plan &plan);

// Forks PID 1 of the run into new user, mount, PID, IPC, UTS (and network) namespaces; returns
// 0 in it, its PID in the holder.
pid_t StartRunNamespaces(bool private_network);

// In the holder: maps the run's root onto an unprivileged range of host ids, maps the trees to
// it and hands them to PID 1.
void HandOverTrees(pid_t init, RunTrees *trees);

// In PID 1: waits for the holder, then becomes the root of the run's user namespace, which
// has every capability over the run's namespaces and none over the host.
void EnterRunUser(RunTrees *trees);

// Private trees, the run's directory at kBenchDir, shares, /proc, /sys, the private /dev, the
// fixture binds, the seed files and the run's own binfmt_misc.
void BuildFileSystem(const Plan &plan, const RunTrees &trees);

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
