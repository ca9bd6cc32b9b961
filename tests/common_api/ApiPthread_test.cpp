/*
 * Tests the thread registry that kv_pthread_create, kv_pthread_cancel, kv_pthread_join,
 * kv_pthread_cancel_all and the kv_thread_join watcher keep over PidItem_st records. A start runs
 * a new thread only when no thread of the record's eThreadType is listed; otherwise it adds a user
 * to the listed record's depends_count, and only the cancel of the last user stops the thread.
 * Global records pair bodies and hooks that count into atomics indexed by Probe. Registry
 * re-initialises the registry and resets the counters before each test, and sweeps after it, so
 * each test begins with nothing listed.
 */
#include "common_api/ApiPthread.h"

#include "common_api/ApiKey.h"
#include "common_api/ApiMsg.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include <sys/msg.h>
#include <unistd.h>

namespace {

// What the bodies and hooks below observe, indexed by the probe they belong to.
enum Probe { SLEEPER, SELF, FINISHER, WAITER_MSG, WAITER_SLEEP, WAITER_KEY, PROBE_COUNT };
// Per probe, how many times a body was entered and an end hook ran; SetUp sets both to 0 before
// each test.
std::array<std::atomic<int>, PROBE_COUNT> g_started;
std::array<std::atomic<int>, PROBE_COUNT> g_exits;
// Counts start-hook calls, both the succeeding and the failing one.
std::atomic<int> g_inits{0};
// Rises every 10 ms while a sleeper body runs: a rise shows the thread is alive, and no rise after
// a cancel shows it stopped.
std::atomic<int> g_heartbeat{0};
// What the self-cancelling body got from cancelling its own record, and depends_count read right
// after; the test expects -1 and 1.
std::atomic<int> g_self_cancel_result{0};
std::atomic<int> g_self_count_after{0};
// Set only when the finisher body ends, so reading 1 after a join shows the join waited.
std::atomic<int> g_finished{0};
// Queue id from create_msg in CancelAll::SetUp; -1 until then.
std::atomic<int> g_queue{-1};

// One end hook per probe, so the exits of each probe are counted apart.
template <Probe P> int count_exit() {
    g_exits[P]++;
    return 0;
}

int count_init() {
    g_inits++;
    return 0;
}

// Its -1 makes the start fail, which must leave the record idle.
int failing_init() {
    g_inits++;
    return -1;
}

// Never returns, so only a cancel or a sweep ends this thread.
int sleeper_body() {
    g_started[SLEEPER]++;
    for (;;) {
        g_heartbeat++;
        usleep(10 * 1000);
    }
}

// g_sleeper and g_same_kind share PthreadType_STATUS, so whichever starts second only adds a user
// to the first.
PidItem_st g_sleeper = {.name = "SleeperThread",
                        .eThreadType = PthreadType_STATUS,
                        .init_func = count_init,
                        .thread_func = sleeper_body,
                        .exit_func = count_exit<SLEEPER>};
// Same kind as g_sleeper.
PidItem_st g_same_kind = {.name = "SameKindThread",
                          .eThreadType = PthreadType_STATUS,
                          .init_func = count_init,
                          .thread_func = sleeper_body,
                          .exit_func = count_exit<SLEEPER>};
// g_failing_hook has a failing start hook and g_no_body has no body; both starts must return -1.
PidItem_st g_failing_hook = {.name = "FailingHookThread",
                             .eThreadType = PthreadType_STATUS,
                             .init_func = failing_init,
                             .thread_func = sleeper_body};
PidItem_st g_no_body = {.name = "NoBodyThread", .eThreadType = PthreadType_STATUS};

extern PidItem_st g_self;
// Cancels its own record from inside the thread; the refusal must leave the user count at 1, and
// returning then ends the thread normally.
int self_cancel_body() {
    g_started[SELF]++;
    g_self_cancel_result = kv_pthread_cancel(&g_self);
    g_self_count_after = g_self.depends_count.load();
    return 0;
}
PidItem_st g_self = {.name = "SelfThread",
                     .eThreadType = PthreadType_MOVE,
                     .thread_func = self_cancel_body,
                     .exit_func = count_exit<SELF>};

// The 50 ms sleep keeps the thread alive long enough that a join which did not wait would see
// g_finished still 0.
int finisher_body() {
    g_started[FINISHER]++;
    usleep(50 * 1000);
    g_finished = 1;
    return 0;
}
PidItem_st g_finisher = {.name = "FinisherThread",
                         .eThreadType = PthreadType_LED,
                         .thread_func = finisher_body,
                         .exit_func = count_exit<FINISHER>};

// Bodies that block in the calls the program's threads block in.
extern PidItem_st g_waiter_msg;
extern PidItem_st g_waiter_sleep;
extern PidItem_st g_waiter_key;

struct Request {
    long mtype;
    int ack_magic;
};

// Each waiter marks itself READY just before entering its blocking call, so the test can wait for
// that before sweeping.
int waiter_msg_body() {
    g_started[WAITER_MSG]++;
    g_waiter_msg.Status = PthreadStatus_READY;
    Request req{};
    for (;;) {
        // The size excludes the leading long mtype. Nothing sends MSG_TYPE_CMD, so the call blocks
        // until the thread is stopped.
        msgrcv(g_queue, &req, sizeof(req) - sizeof(long), MSG_TYPE_CMD, 0);
    }
}

int waiter_sleep_body() {
    g_started[WAITER_SLEEP]++;
    g_waiter_sleep.Status = PthreadStatus_READY;
    for (;;) {
        sleep(3600);
    }
}

int waiter_key_body() {
    g_started[WAITER_KEY]++;
    g_waiter_key.Status = PthreadStatus_READY;
    for (;;) {
        // Standard input is a pipe that never delivers, so each call only waits out its timeout
        // and the loop goes on.
        GetPressedKey(10000);
    }
}

// The end hook also deletes the queue, which is how the sweep's run of it can be seen.
int exit_waiter_msg() {
    del_msg(g_queue);
    return count_exit<WAITER_MSG>();
}

PidItem_st g_waiter_msg = {.name = "MsgWaiterThread",
                           .eThreadType = PthreadType_SYSMODE,
                           .thread_func = waiter_msg_body,
                           .exit_func = exit_waiter_msg};
PidItem_st g_waiter_sleep = {.name = "SleepWaiterThread",
                             .eThreadType = PthreadType_AUDIO,
                             .thread_func = waiter_sleep_body,
                             .exit_func = count_exit<WAITER_SLEEP>};
PidItem_st g_waiter_key = {.name = "KeyWaiterThread",
                           .eThreadType = PthreadType_MOVE,
                           .thread_func = waiter_key_body,
                           .exit_func = count_exit<WAITER_KEY>};

// Polls every 10 ms for up to 1000 tries, about 10 s, then checks once more, so a condition that
// turns true during the last sleep still counts.
bool WaitUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 1000; i++) {
        if (done()) {
            return true;
        }
        usleep(10 * 1000);
    }
    return done();
}

// Idle means no thread runs for the record and no user holds it.
bool IsIdle(const PidItem_st &item) {
    return item.pid == 0 && item.depends_count == 0;
}

class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(init_kv_pthread(), 0);
        for (int i = 0; i < PROBE_COUNT; i++) {
            g_started[i] = 0;
            g_exits[i] = 0;
        }
        g_inits = 0;
        g_heartbeat = 0;
    }
    // Whatever a failed test left running goes, so the next test starts from an empty list.
    void TearDown() override { kv_pthread_cancel_all(); }
};

TEST_F(Registry, SecondStartOfARunningKindCountsAUserAndStartsNothing) {
    ASSERT_EQ(kv_pthread_create(&g_sleeper), 0);
    EXPECT_NE(g_sleeper.pid, 0u);
    EXPECT_EQ(g_sleeper.depends_count, 1);

    EXPECT_EQ(kv_pthread_create(&g_same_kind), 0);
    EXPECT_EQ(g_sleeper.depends_count, 2);
    EXPECT_TRUE(IsIdle(g_same_kind));
    EXPECT_EQ(g_inits, 1) << "the second start ran its start hook";

    kv_pthread_cancel_all();
    EXPECT_EQ(g_started[SLEEPER], 1);
    EXPECT_EQ(g_exits[SLEEPER], 1);
}

TEST_F(Registry, OnlyTheLastUsersCancelStopsTheThread) {
    ASSERT_EQ(kv_pthread_create(&g_sleeper), 0);
    ASSERT_EQ(kv_pthread_create(&g_sleeper), 0);
    ASSERT_EQ(g_sleeper.depends_count, 2);

    EXPECT_EQ(kv_pthread_cancel(&g_sleeper), 0);
    EXPECT_EQ(g_sleeper.depends_count, 1);
    EXPECT_NE(g_sleeper.pid, 0u);
    int beat = g_heartbeat;
    // More than two beats past the count at the first cancel means the thread kept running at
    // least 30 ms.
    EXPECT_TRUE(WaitUntil([&] { return g_heartbeat > beat + 2; })) << "thread stopped";
    EXPECT_EQ(g_exits[SLEEPER], 0);

    EXPECT_EQ(kv_pthread_cancel(&g_sleeper), 0);
    EXPECT_TRUE(IsIdle(g_sleeper));
    EXPECT_EQ(g_exits[SLEEPER], 1);
    beat = g_heartbeat;
    // Five heartbeat periods; a thread that survived the cancel would have beaten in that time.
    usleep(50 * 1000);
    EXPECT_EQ(g_heartbeat, beat) << "thread still runs after the real cancel";

    // Unlisted: the next start runs a thread of its own.
    ASSERT_EQ(kv_pthread_create(&g_sleeper), 0);
    EXPECT_NE(g_sleeper.pid, 0u);
    EXPECT_EQ(g_sleeper.depends_count, 1);
    EXPECT_EQ(kv_pthread_cancel(&g_sleeper), 0);
    EXPECT_EQ(g_started[SLEEPER], 2);
    EXPECT_EQ(g_exits[SLEEPER], 2);
}

TEST_F(Registry, FailedStartLeavesTheRecordIdleAndUnlisted) {
    for (PidItem_st *item : {&g_failing_hook, &g_no_body}) {
        SCOPED_TRACE(item->name);
        // After each refused start, a start of the STATUS kind must get depends_count 1: a
        // leftover entry of that kind would have made it a second user.
        EXPECT_EQ(kv_pthread_create(item), -1);
        EXPECT_TRUE(IsIdle(*item));
        // No entry of the kind is left behind: a start of the same kind runs a thread.
        ASSERT_EQ(kv_pthread_create(&g_sleeper), 0);
        EXPECT_EQ(g_sleeper.depends_count, 1);
        EXPECT_EQ(kv_pthread_cancel(&g_sleeper), 0);
        EXPECT_TRUE(IsIdle(*item));
    }
}

TEST_F(Registry, NullRecordsAreRefused) {
    EXPECT_EQ(kv_pthread_create(nullptr), -1);
    EXPECT_EQ(kv_pthread_cancel(nullptr), -1);
    // Must only return; there is nothing to wait for.
    kv_pthread_join(nullptr);
}

TEST_F(Registry, CancelFromTheThreadItselfIsRefused) {
    g_self_cancel_result = 0;
    ASSERT_EQ(kv_pthread_create(&g_self), 0);
    kv_pthread_join(&g_self);
    EXPECT_EQ(g_self_cancel_result, -1);
    EXPECT_EQ(g_self_count_after, 1) << "the refused cancel dropped a user";
    EXPECT_TRUE(IsIdle(g_self));
    EXPECT_EQ(g_exits[SELF], 1);
}

TEST_F(Registry, JoinWaitsForAThreadThatEndsByItself) {
    // The second run shows that a record ended by itself and joined can be started again.
    for (int run = 1; run <= 2; run++) {
        g_finished = 0;
        ASSERT_EQ(kv_pthread_create(&g_finisher), 0);
        EXPECT_EQ(g_finisher.depends_count, 1) << "run " << run;
        kv_pthread_join(&g_finisher);
        EXPECT_EQ(g_finished, 1) << "join returned before the body ended";
        EXPECT_TRUE(IsIdle(g_finisher));
        EXPECT_EQ(g_exits[FINISHER], run);
    }
    EXPECT_EQ(g_started[FINISHER], 2);
}

TEST_F(Registry, SweepWhileTheMainThreadJoinsAConsoleEndsItOnce) {
    ASSERT_EQ(kv_pthread_create(&g_sleeper), 0);
    std::thread joiner([] { kv_pthread_join(&g_sleeper); });
    // Waiting for join_claimed makes the sweep start while the join is in progress.
    ASSERT_TRUE(WaitUntil([] { return g_sleeper.join_claimed == 1; }));

    kv_pthread_cancel_all();
    // The sweep must return only after the thread has ended, and it must run the end hook once
    // even though a join was pending.
    EXPECT_EQ(g_sleeper.pid, 0u) << "the sweep returned before the thread ended";
    joiner.join();
    EXPECT_TRUE(IsIdle(g_sleeper));
    EXPECT_EQ(g_exits[SLEEPER], 1);

    ASSERT_EQ(kv_pthread_create(&g_sleeper), 0);
    EXPECT_EQ(g_sleeper.depends_count, 1) << "the record stayed listed";
}

class CancelAll : public Registry {
  protected:
    void SetUp() override {
        Registry::SetUp();
        // The queue must exist before the waiters start; ASSERT_GT treats any id of 0 or below as
        // failure.
        g_queue = create_msg();
        ASSERT_GT(g_queue, 0);
        // Standard input becomes a pipe that never delivers a key.
        ASSERT_EQ(pipe(key_pipe_), 0);
        saved_stdin_ = dup(STDIN_FILENO);
        ASSERT_GE(dup2(key_pipe_[0], STDIN_FILENO), 0);
    }
    void TearDown() override {
        // The sweep runs first, so the waiters have stopped before their queue is deleted and
        // standard input is put back.
        Registry::TearDown();
        del_msg(g_queue);
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
        close(key_pipe_[0]);
        close(key_pipe_[1]);
    }
    int key_pipe_[2] = {-1, -1};
    int saved_stdin_ = -1;
};

TEST_F(CancelAll, StopsThreadsBlockedInTheirWaitsAndRunsTheirEndHooks) {
    std::array<PidItem_st *, 3> items = {&g_waiter_msg, &g_waiter_sleep, &g_waiter_key};
    for (PidItem_st *item : items) {
        // Reset each run so that READY can only come from this start.
        item->Status = PthreadStatus_INIT;
        ASSERT_EQ(kv_pthread_create(item), 0) << item->name;
    }
    for (PidItem_st *item : items) {
        EXPECT_TRUE(WaitUntil([&] { return item->Status == PthreadStatus_READY; })) << item->name;
    }

    kv_pthread_cancel_all();

    for (PidItem_st *item : items) {
        EXPECT_TRUE(IsIdle(*item)) << item->name;
    }
    for (Probe p : {WAITER_MSG, WAITER_SLEEP, WAITER_KEY}) {
        EXPECT_EQ(g_started[p], 1) << p;
        EXPECT_EQ(g_exits[p], 1) << p;
    }

    // Nothing is left listed: a second sweep runs no end hook again.
    kv_pthread_cancel_all();
    for (Probe p : {WAITER_MSG, WAITER_SLEEP, WAITER_KEY}) {
        EXPECT_EQ(g_exits[p], 1) << p;
    }
}

TEST_F(Registry, WatcherUnlistsThreadsThatHaveEnded) {
    ASSERT_EQ(kv_pthread_create(&g_finisher), 0);
    ASSERT_EQ(kv_pthread_create(&g_sleeper), 0);
    std::atomic<int> watcher_result{-1};
    // With a null argument this loops, unlisting the threads whose bodies have returned, until
    // g_exit_process is set; the test expects it to return 1.
    std::thread watcher([&] { watcher_result = kv_thread_join(nullptr); });

    EXPECT_TRUE(WaitUntil([] { return g_finisher.pid == 0; }));
    EXPECT_TRUE(IsIdle(g_finisher));
    EXPECT_NE(g_sleeper.pid, 0u) << "a running thread was unlisted";

    g_exit_process = 1;
    watcher.join();
    // Cleared again so the flag stays unset for the tests that follow.
    g_exit_process = 0;
    EXPECT_EQ(watcher_result, 1);

    // Unlisted: the next start runs a thread of its own.
    ASSERT_EQ(kv_pthread_create(&g_finisher), 0);
    EXPECT_EQ(g_finisher.depends_count, 1);
    kv_pthread_join(&g_finisher);
    EXPECT_EQ(g_started[FINISHER], 2);
}

TEST_F(Registry, ForkedChildKeepsNoRecordOfThreadsItHasNot) {
    ASSERT_EQ(kv_pthread_create(&g_sleeper), 0);
    int status = test_support::RunInChild([] {
        // fork copies only the calling thread, so the child's record names a thread the child does
        // not have. Its sweep must leave the record idle without waiting or running the end hook,
        // while the parent's record still holds its running thread.
        alarm(20); // a sweep that waits for a thread the child has not would hang
        kv_pthread_cancel_all();
        if (!IsIdle(g_sleeper)) {
            return 1;
        }
        return g_exits[SLEEPER] == 0 ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_NE(g_sleeper.pid, 0u);
    EXPECT_EQ(kv_pthread_cancel(&g_sleeper), 0);
    EXPECT_EQ(g_exits[SLEEPER], 1);
}

} // namespace
