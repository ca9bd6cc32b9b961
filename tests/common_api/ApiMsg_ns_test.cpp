// create_msg against a changed /dev and a fresh IPC namespace, each in a child of its own.
#include "common_api/ApiMsg.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace {

using test_support::BindOver;
using test_support::EnterPrivateMountNamespace;
using test_support::RunInChild;
using test_support::TempDir;
using test_support::WriteFile;

struct RandomSourceCase {
    const char *name;
    // Makes /dev/random unusable inside the child's private mount namespace.
    std::function<bool(const TempDir &)> spoil;
};

TEST(CreateMsgWithoutRandomSource, FailsWithMinusOneWhileRandomNumberStops) {
    const RandomSourceCase cases[] = {
        {"missing", [](const TempDir &dir) { return BindOver(dir.path(), "/dev"); }},
        {"empty",
         [](const TempDir &dir) {
             WriteFile(dir.file("random"), "");
             return BindOver(dir.file("random"), "/dev/random");
         }},
    };
    for (const RandomSourceCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto in_spoiled_ns = [&](const std::function<int()> &fn) {
            return RunInChild([&] {
                if (!EnterPrivateMountNamespace() || !c.spoil(dir)) {
                    return 99;
                }
                return fn();
            });
        };
        EXPECT_EQ(in_spoiled_ns([] { return create_msg() == -1 ? 0 : 1; }), 0);
        EXPECT_EQ(in_spoiled_ns([] { return random_number(1, 2); }), 128 + SIGABRT);
    }
}

TEST(CreateMsgInFreshIpcNamespace, NeverHandsOutQueueZero) {
    // The first queue of a fresh namespace gets id 0, which callers read as "no queue".
    int status = RunInChild([] {
        if (unshare(CLONE_NEWIPC) != 0) {
            return 99;
        }
        int id = create_msg();
        if (id <= 0) {
            return 1;
        }
        msqid_ds ds{};
        if (msgctl(0, IPC_STAT, &ds) == 0) {
            return 2; // queue 0 was left behind
        }
        return msgctl(id, IPC_STAT, &ds) == 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
