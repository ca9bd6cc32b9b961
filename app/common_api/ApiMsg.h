#pragma once
// Private System V message queues between a requesting thread and a serving thread, and the
// request/reply convention used on them.

#include <cstddef>

// mtype of a request and of its reply; both travel on the same queue.
constexpr long MSG_TYPE_CMD = 1;
constexpr long MSG_TYPE_RESULT = 3;

// Reply to a request whose ack_magic was non-zero. mtype is long because the kernel's message
// header is; the record never leaves the process.
struct MsgResult_st {
    long mtype; // MSG_TYPE_RESULT
    int ack_magic;
    int result; // 0 or negative
};

// Message sizes given to msgsnd/msgrcv count the payload after mtype only.
constexpr size_t MSG_RESULT_PAYLOAD_SIZE = sizeof(MsgResult_st) - sizeof(long);
static_assert(MSG_RESULT_PAYLOAD_SIZE == 8);
static_assert(offsetof(MsgResult_st, ack_magic) == sizeof(long));
static_assert(offsetof(MsgResult_st, result) == sizeof(long) + 4);

// A random integer in [min, max] from /dev/random. Stops the program when max <= min or when
// /dev/random cannot be opened or read.
int random_number(int min, int max);
// Id of a new, exclusively created queue under a random key, readable and writable by its
// owner only; -1 when none could be made (also when /dev/random is unusable).
int create_msg(void);
// Removes the queue; errors are ignored.
void del_msg(int msgid);
// Removes every queue that create_msg made in this process and del_msg has not removed yet.
// Async-signal-safe: for an ending that skips the orderly tear-down.
void del_all_msg(void);
// Every queue create_msg makes is recorded with its owner, the creating process, in a file
// that outlives the run. Records the caller as the owner of its live queues (a process that
// detached into the background has a new pid).
void record_msg_owner(void);
// Removes the queues recorded for owners that have ended without removing them (a run killed
// with SIGKILL) and forgets the records of queues that are gone.
void sweep_orphan_msg(void);
