#pragma once
// Thread registry: every long-lived thread is started, joined and cancelled through here.

#include <atomic>

#include <pthread.h>

// Set once to 1 when the run ends; every loop of the program polls it.
extern std::atomic<int> g_exit_process;

// Link of a circular doubly linked list; an empty list head points to itself.
struct list_head {
    list_head *next;
    list_head *prev;
};

// Inserts entry right after head.
void list_add(list_head *entry, list_head *head);
// Unlinks entry and leaves its links null.
void list_del(list_head *entry);

// A thread body or hook; the registry starts a body without arguments.
typedef int (*kv_thr_callback)(void);

// Kind of a thread: at most one thread of each kind runs at a time.
enum PthreadType_e {
    PthreadType_JOIN = 1,
    PthreadType_SYSMODE = 2,
    PthreadType_AUDIO = 3,
    PthreadType_READ = 4,
    PthreadType_STATUS = 5,
    PthreadType_MOVE = 6,
    PthreadType_LED = 7,
    PthreadType_LDS = 8,
    PthreadType_COMPASS = 9,
    PthreadType_UPGRADE = 10,
    PthreadType_FAC_BIT = 11,
    PthreadType_RANDOM = 12,
};

// Keeps the calling thread from being cancelled for the life of the object: for work that must
// not be cut in half (a join and its clean-up, a child to reap, a result line).
class NoCancel {
  public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
    NoCancel(const NoCancel &) = delete;
    NoCancel &operator=(const NoCancel &) = delete;

  private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

// Values a thread publishes in its record's Status; the registry never writes Status.
enum PthreadStatus {
    PthreadStatus_INIT_ERROR = -2,
    PthreadStatus_ERROR = -1,
    PthreadStatus_OK = 0,
    PthreadStatus_INIT = 1,
    PthreadStatus_READY = 2,
    PthreadStatus_BUSY = 3,
    PthreadStatus_TIMEOUT = 4,
};

// Static record of one kind of long-lived thread, filled with designated initialisers:
//   PidItem_st stPidItem_Read = {.name = "ReadThread", .eThreadType = PthreadType_READ,
//                                .thread_func = thr_read_fn};
// pid, depends_count and Status are read and written by several threads, hence atomic.
struct PidItem_st {
    const char *name; // identity for list removal
    PthreadType_e eThreadType;
    std::atomic<pthread_t> pid{0}; // 0 while no thread runs
    std::atomic<int> depends_count{0};
    std::atomic<int> Status{0};
    kv_thr_callback init_func;   // optional, on the caller's thread before the start
    kv_thr_callback thread_func; // required
    kv_thr_callback exit_func;   // optional, after the thread has been joined
    list_head list{nullptr, nullptr};
    // Set by the one party that joins the running thread (a thread may be joined only once);
    // cleared by the next start.
    std::atomic<int> join_claimed{0};
    // Set when the body has returned by itself; cleared by the next start.
    std::atomic<int> body_ended{0};
};

// Readies the registry; called once by the entry point before the first start. Also arranges
// that a child forked from a thread of the program keeps only that thread's record: the other
// threads do not exist there. No thread may fork while it holds the registry lock (inside an
// end hook run by kv_pthread_cancel_all).
int init_kv_pthread(void);
// Starts the record's thread, or counts one more user when a thread of its kind runs.
// 0 when the thread runs, -1 on failure.
int kv_pthread_create(PidItem_st *stPidItem);
// Waits for the record's thread to end by itself, then runs its end hook and unlists it. When
// another party joins the thread meanwhile (the exit sequence), waits until that one has.
void kv_pthread_join(PidItem_st *cancel_threadp);
// Drops one user; the last one cancels and joins the thread and runs its end hook.
// 0, or -1 for a null record or a request from the thread itself.
int kv_pthread_cancel(PidItem_st *cancel_threadp);
// Waits at most timeout_ms for the record's running body to return by itself; true when no
// body runs any more.
bool kv_pthread_wait_end(const PidItem_st *item, int timeout_ms);
// Cancels, joins and unlists every registered thread but the caller's; for the exit sequence.
void kv_pthread_cancel_all(void);
// Watcher body: every 500 ms, reaps the threads that have ended by themselves, runs their end
// hooks and unlists them, until g_exit_process is set; returns g_exit_process.
int kv_thread_join(void *arg);

// Cancellation unwinds a thread's frames without their epilogues, so AddressSanitizer would
// take their stale red zones for overflows when the thread's exit code reuses that stack. A
// thread body that can be cancelled calls this in a catch (...) before it rethrows the forced
// unwind. Does nothing in other builds.
void unpoison_unwound_stack(void);
