/*
 * Exercises the System V message-queue wrapper in one process: create_msg and del_msg on single
 * queues, del_all_msg over the queues create_msg handed out, and random_number's bounds. Queues
 * are checked straight through msgsnd, msgrcv and msgctl, so each test sees the kernel's view
 * rather than the wrapper's.
 */
#include "common_api/ApiMsg.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <thread>

#include <cerrno>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace {

struct Request {
    long mtype;
    int value;
    int ack_magic;
};
// msgsnd and msgrcv sizes count only the bytes after the leading long mtype.
constexpr size_t REQUEST_PAYLOAD_SIZE = sizeof(Request) - sizeof(long);

TEST(CreateMsg, CarriesARequestAndItsReplyBetweenTwoThreads) {
    int id = create_msg();
    ASSERT_GT(id, 0);
    std::thread server([id] {
        Request req{};
        // Taking only MSG_TYPE_CMD lets the two threads share one queue. The reply echoes
        // ack_magic and negates the value, so 7 must come back as -7.
        if (msgrcv(id, &req, REQUEST_PAYLOAD_SIZE, MSG_TYPE_CMD, 0) < 0) {
            return;
        }
        MsgResult_st reply = {
            .mtype = MSG_TYPE_RESULT, .ack_magic = req.ack_magic, .result = -req.value};
        msgsnd(id, &reply, MSG_RESULT_PAYLOAD_SIZE, 0);
    });

    Request req = {.mtype = MSG_TYPE_CMD, .value = 7, .ack_magic = 1};
    ASSERT_EQ(msgsnd(id, &req, REQUEST_PAYLOAD_SIZE, 0), 0);
    MsgResult_st reply{};
    // Filtering on MSG_TYPE_RESULT keeps the main thread from reading its own request back.
    ssize_t n = msgrcv(id, &reply, MSG_RESULT_PAYLOAD_SIZE, MSG_TYPE_RESULT, 0);
    server.join();
    EXPECT_EQ(n, static_cast<ssize_t>(MSG_RESULT_PAYLOAD_SIZE));
    EXPECT_EQ(reply.mtype, MSG_TYPE_RESULT);
    EXPECT_EQ(reply.ack_magic, 1);
    EXPECT_EQ(reply.result, -7);
    del_msg(id);
}

TEST(CreateMsg, QueueBelongsToItsOwnerAloneAndDelMsgRemovesIt) {
    int id = create_msg();
    ASSERT_GT(id, 0);
    int other = create_msg();
    ASSERT_GT(other, 0);
    EXPECT_NE(id, other);

    msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    // Keys must fall in 0xFF to 0x0FFFFFFF, the same bounds as the first range in the
    // random_number test below.
    EXPECT_GE(ds.msg_perm.__key, 0xFF);
    EXPECT_LE(ds.msg_perm.__key, 0x0FFFFFFF);

    del_msg(id);
    EXPECT_EQ(msgctl(id, IPC_STAT, &ds), -1);
    EXPECT_EQ(msgctl(other, IPC_STAT, &ds), 0) << "del_msg removed another queue";
    del_msg(other);
    del_msg(other); // already gone: ignored
}

struct Range {
    int min;
    int max;
};

TEST(DelAllMsg, RemovesEveryQueueStillOpenAndOnlyThose) {
    const int kept = create_msg();
    const int removed = create_msg();
    ASSERT_GT(kept, 0);
    ASSERT_GT(removed, 0);
    del_msg(removed);
    // A queue id that the process did not make through create_msg is left alone.
    const int foreign = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(foreign, 0);

    del_all_msg();
    msqid_ds info{};
    errno = 0;
    EXPECT_EQ(msgctl(kept, IPC_STAT, &info), -1);
    // EINVAL shows the id no longer names any queue.
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(msgctl(foreign, IPC_STAT, &info), 0);
    msgctl(foreign, IPC_RMID, nullptr);
    // Nothing is left to remove twice.
    del_all_msg();
}

TEST(RandomNumber, StaysWithinItsBoundsAndReachesBothEnds) {
    const Range ranges[] = {{255, 268435455}, {-3, 3}, {0, 1}, {INT_MIN, INT_MAX}};
    for (const Range &r : ranges) {
        SCOPED_TRACE(testing::Message() << "[" << r.min << ", " << r.max << "]");
        std::set<int> seen;
        for (int i = 0; i < 2000; i++) {
            int v = random_number(r.min, r.max);
            ASSERT_GE(v, r.min);
            ASSERT_LE(v, r.max);
            seen.insert(v);
        }
        // The width is taken in long long because INT_MAX - INT_MIN overflows int. Ranges under 10
        // wide must show every value, such as 7 values for [-3, 3]. Wider ones need more than 1900
        // distinct values out of 2000 draws.
        if (static_cast<long long>(r.max) - r.min < 10) {
            EXPECT_EQ(seen.size(), static_cast<size_t>(r.max - r.min + 1));
        } else {
            EXPECT_GT(seen.size(), 1900u) << "draws are not spread";
        }
    }
}

TEST(RandomNumberDeathTest, StopsWhenTheRangeIsEmpty) {
    const Range ranges[] = {{5, 5}, {6, 5}};
    for (const Range &r : ranges) {
        // Both a single-value and a reversed range must abort, with a death message matching "max
        // > min".
        EXPECT_DEATH(random_number(r.min, r.max), "max > min");
    }
}

} // namespace
