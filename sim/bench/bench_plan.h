#pragma once

#include <string>
#include <vector>

// What one bench run sets up, as the library hands it to the init program: concrete paths and
// command lines, no defaults left to decide. The library writes it into the run's directory,
// the init program reads it inside the new namespaces.
namespace bench {

// The run's directory as seen inside the bench; on the host it is a fresh temporary directory.
inline constexpr const char *kBenchDir = "/run/bench";
// Names inside the run's directory.
inline constexpr const char *kPlanFile = "plan";
inline constexpr const char *kStubBinDir = "bin";      // stub commands, first in PATH
inline constexpr const char *kStubConfigDir = "stubs"; // <name>.status, .out, .script, .stdin
inline constexpr const char *kStubJournal = "stubs.journal";
inline constexpr const char *kFixtureDir = "fixtures";
inline constexpr const char *kPartitionDir = "part";
inline constexpr const char *kSeedDir = "seed"; // files copied into the bench before the run
inline constexpr const char *kOutDir = "out";   // files copied out of the bench after the run
inline constexpr const char *kLogDir = "logs";  // the services' standard error
inline constexpr const char *kLibDir = "lib";   // <triplet>: libraries loaded into programs
inline constexpr const char *kCorePattern = "core_pattern";
inline constexpr const char *kMcuSocket = "mcu.sock";
inline constexpr const char *kMcuJournal = "mcu.journal";
inline constexpr const char *kMcuState = "mcu.state";

// Descriptors of the init program: 3 reads the lifeline (its end means the caller is gone),
// 4 carries the report lines back.
inline constexpr int kLifelineFd = 3;
inline constexpr int kReportFd = 4;

// How the command meets its standard streams.
enum class Console {
    Pipes,    // stdin a pipe, stdout and stderr captured apart
    Terminal, // stdin, stdout and stderr on one pseudo-terminal that the caller drives
    Inherit,  // the caller's own descriptors (the interactive bench shell)
};

struct PlanTree {
    std::string path;
    bool create = true; // false: made private only where it exists on the host
};

struct PlanShare {
    std::string path;
    bool writable = true;
};

// A file bound over a path inside the bench; source is inside the run's directory.
struct PlanBind {
    std::string source;
    std::string target;
};

// A link added to the private network namespace.
struct PlanInterface {
    std::string name;
    std::string mac;
};

struct PlanService {
    std::string name;
    std::string ready;
    std::vector<std::string> argv;
};

struct Plan {
    std::vector<std::string> argv;
    std::vector<std::string> env;         // NAME=VALUE for the command and the services
    std::vector<std::string> command_env; // only for the command (the preload shim)
    std::string cwd = "/";
    Console console = Console::Pipes;
    bool private_network = true;
    std::vector<PlanInterface> interfaces;
    std::vector<PlanTree> trees;
    std::vector<PlanShare> shares;
    std::vector<std::string> dev_nodes;
    std::vector<PlanBind> binds;
    std::vector<PlanService> services;
    std::string stub_program;
    std::vector<std::string> stubs; // bare names (bound over the host's binaries) or paths
    std::vector<std::string> collect;
    // Process names (comm) and System V kinds ("queue", "shm", "sem") the command may leave.
    std::vector<std::string> allowed_leftovers;
};

std::string FormatPlan(const Plan &plan);

// Returns false with a reason when the text is not a plan.
bool ParsePlan(const std::string &text, Plan *plan, std::string *error);

} // namespace bench
