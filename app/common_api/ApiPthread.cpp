#include "common_api/ApiPthread.h"

#include "common_api/ApiLog.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

std::atomic<int> g_exit_process{0};

// The list links are embedded in the records; offsetof needs a standard-layout record.
static_assert(std::is_standard_layout_v<PidItem_st>);

static list_head s_PidList = {&s_PidList, &s_PidList};
// Statically initialised so that the lock is valid even before init_kv_pthread runs.
static pthread_mutex_t kv_pthread_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t s_InitOnce = PTHREAD_ONCE_INIT;

static constexpr useconds_t WATCH_PERIOD_US = 500 * 1000;
static constexpr useconds_t JOIN_WAIT_US = 10 * 1000;

void list_add(list_head *entry, list_head *head) {
    entry->next = head->next;
    entry->prev = head;
    head->next->prev = entry;
    head->next = entry;
}

void list_del(list_head *entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = nullptr;
    entry->prev = nullptr;
}

static PidItem_st *item_of(list_head *link) {
    return reinterpret_cast<PidItem_st *>(reinterpret_cast<char *>(link) -
                                          offsetof(PidItem_st, list));
}

// Cancellation clean-up handler: a thread cancelled while it holds the lock releases it.
static void unlock_registry(void *) {
    pthread_mutex_unlock(&kv_pthread_lock);
}

#if defined(__SANITIZE_ADDRESS__)
void unpoison_unwound_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void *lowest = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &lowest, &size);
    pthread_attr_destroy(&attr);
    char *here = static_cast<char *>(__builtin_frame_address(0));
    __asan_unpoison_memory_region(lowest, static_cast<size_t>(here - static_cast<char *>(lowest)));
}

// The runtime's own clean-up before a frame's unwind resumes (a landing pad of a cancelled
// thread) asks for the alternate signal stack into a local that may lie in a stale red zone
// below the unwound frames; its checked sigaltstack then reports that local as an overflow
// and aborts. This definition takes the place of the checked one, for the runtime too.
extern "C" int sigaltstack(const stack_t *stack, stack_t *old) noexcept {
    return static_cast<int>(syscall(SYS_sigaltstack, stack, old));
}
#else
void unpoison_unwound_stack() {}
#endif

static void *thread_entry(void *arg) {
    auto *item = static_cast<PidItem_st *>(arg);
    // Published here as well as by the creator, so the body can recognise itself from its
    // first instruction on.
    item->pid.store(pthread_self());
    try {
        item->thread_func();
        item->body_ended.store(1);
    } catch (...) {
        // Cancellation arrives as a forced unwind, which must go on.
        unpoison_unwound_stack();
        throw;
    }
    return nullptr;
}

static unsigned long pid_number(pthread_t pid) {
    return static_cast<unsigned long>(pid);
}

// A forked child has only the forking thread: the records of the others would make the exit
// sequence cancel and join threads that are not there. The lock is held across the fork so
// the child never inherits it locked or the list half linked.
static void fork_prepare() {
    pthread_mutex_lock(&kv_pthread_lock);
}

static void fork_parent() {
    pthread_mutex_unlock(&kv_pthread_lock);
}

static void fork_child() {
    pthread_t self = pthread_self();
    for (list_head *pos = s_PidList.next, *n = pos->next; pos != &s_PidList;
         pos = n, n = pos->next) {
        PidItem_st *item = item_of(pos);
        if (!pthread_equal(item->pid.load(), self)) {
            item->pid.store(0);
            item->depends_count.store(0);
            list_del(pos);
        }
    }
    pthread_mutex_unlock(&kv_pthread_lock);
}

static void init_once() {
    pthread_atfork(fork_prepare, fork_parent, fork_child);
}

int init_kv_pthread(void) {
    pthread_once(&s_InitOnce, init_once);
    return 0;
}

// Counts one more user on the listed thread of item's kind; false when none runs.
static bool add_user_to_running_kind(const PidItem_st *item) {
    bool running = false;
    pthread_mutex_lock(&kv_pthread_lock);
    pthread_cleanup_push(unlock_registry, nullptr);
    for (list_head *pos = s_PidList.next; pos != &s_PidList; pos = pos->next) {
        PidItem_st *entry = item_of(pos);
        if (entry->eThreadType == item->eThreadType) {
            APP_LOG(LOG_LVL_INFO, "%s:%d:%s already running\n", __func__, __LINE__, entry->name);
            entry->depends_count.fetch_add(1);
            running = true;
            break;
        }
    }
    pthread_cleanup_pop(1);
    return running;
}

static void list_insert(PidItem_st *item) {
    pthread_mutex_lock(&kv_pthread_lock);
    pthread_cleanup_push(unlock_registry, nullptr);
    list_add(&item->list, &s_PidList);
    pthread_cleanup_pop(1);
}

static void list_remove_by_name(const char *name) {
    pthread_mutex_lock(&kv_pthread_lock);
    pthread_cleanup_push(unlock_registry, nullptr);
    for (list_head *pos = s_PidList.next, *n = pos->next; pos != &s_PidList;
         pos = n, n = pos->next) {
        const char *entry_name = item_of(pos)->name;
        if (entry_name != nullptr && name != nullptr && strcmp(entry_name, name) == 0) {
            list_del(pos);
        }
    }
    pthread_cleanup_pop(1);
}

// A thread may be joined once only, yet the exit sequence sweeps while the main thread may be
// joining a console. Whoever claims the record joins and finishes it; the others wait until
// it is idle. False when the thread was joined by another party meanwhile.
static bool claim_join(PidItem_st *item, pthread_t pid) {
    for (;;) {
        int expected = 0;
        if (item->join_claimed.compare_exchange_strong(expected, 1)) {
            if (item->pid.load() == pid) {
                return true;
            }
            item->join_claimed.store(0); // a later run of the record: not ours to join
            return false;
        }
        if (item->pid.load() != pid) {
            return false;
        }
        usleep(JOIN_WAIT_US);
    }
}

// The thread has been joined: the record goes back to idle. join_claimed stays set until the
// next start, so a party holding the old id never joins it again.
static void clear_record(PidItem_st *item) {
    item->pid.store(0);
    item->depends_count.store(0);
}

static void run_exit_func(PidItem_st *item) {
    if (item->exit_func != nullptr) {
        item->exit_func();
    }
}

static void finish_record(PidItem_st *item) {
    clear_record(item);
    run_exit_func(item);
    APP_LOG(LOG_LVL_INFO, "%s:%d del %s pthread from thread list\n", __func__, __LINE__,
            item->name);
    list_remove_by_name(item->name);
}

// Joins the record's thread and finishes the record, unless another party does. The joining
// thread is not cancelled between its claim and the finish: a join cut short would keep the
// claim for ever, and the exit sequence's sweep would wait on it.
static int join_and_finish(PidItem_st *item, pthread_t pid) {
    NoCancel no_cancel;
    if (!claim_join(item, pid)) {
        return 0;
    }
    int rc = pthread_join(pid, nullptr);
    if (rc != 0) {
        // The thread itself asked for its own join.
        item->join_claimed.store(0);
        APP_LOG(LOG_LVL_ERR, "%s:%d:%s pthread_join fail:%s\n", __func__, __LINE__, item->name,
                strerror(rc));
        return -1;
    }
    finish_record(item);
    return 0;
}

int kv_pthread_create(PidItem_st *stPidItem) {
    if (stPidItem == nullptr) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:stPidItem is null\n", __func__, __LINE__);
        return -1;
    }
    // A start cut short by the exit sequence could leave a running thread, or the resources
    // of its start hook, outside the list that the exit sequence tears down.
    NoCancel no_cancel;
    APP_LOG(LOG_LVL_INFO, "%s:%s\n", __func__, stPidItem->name);
    if (add_user_to_running_kind(stPidItem)) {
        return 0;
    }
    if (stPidItem->init_func != nullptr && stPidItem->init_func() < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:fail to run %s init_func\n", __func__, __LINE__,
                stPidItem->name);
        return -1;
    }
    if (stPidItem->thread_func == nullptr) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:%s no thread func\n", __func__, __LINE__, stPidItem->name);
        return -1;
    }
    stPidItem->join_claimed.store(0);
    stPidItem->body_ended.store(0);
    // Counted before the start, so the new thread never sees its record without a user.
    stPidItem->depends_count.fetch_add(1);
    pthread_t pid = 0;
    if (pthread_create(&pid, nullptr, thread_entry, stPidItem) != 0) {
        stPidItem->depends_count.fetch_sub(1);
        APP_LOG(LOG_LVL_ERR, "%s:%d:%s pthread_create fail\n", __func__, __LINE__, stPidItem->name);
        return -1;
    }
    stPidItem->pid.store(pid);
    APP_LOG(LOG_LVL_INFO, "%s:%d:%s ok,pid=%lu\n", __func__, __LINE__, stPidItem->name,
            pid_number(pid));
    list_insert(stPidItem);
    return 0;
}

int kv_pthread_cancel(PidItem_st *cancel_threadp) {
    if (cancel_threadp == nullptr) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:cancel_threadp is null\n", __func__, __LINE__);
        return -1;
    }
    pthread_t pid = cancel_threadp->pid.load();
    if (pid != 0 && pthread_equal(pid, pthread_self())) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:should never reach here, %s cancel it self\n", __func__,
                __LINE__, cancel_threadp->name);
        return -1;
    }
    if (pid == 0) {
        return 0;
    }
    int count = cancel_threadp->depends_count.fetch_sub(1) - 1;
    if (count >= 1) {
        APP_LOG(LOG_LVL_INFO, "fake cancel %s,because count=%d\n", cancel_threadp->name, count);
        return 0;
    }
    APP_LOG(LOG_LVL_INFO, "real cancel %s,count=%d\n", cancel_threadp->name, count);
    pthread_cancel(pid);
    return join_and_finish(cancel_threadp, pid);
}

void kv_pthread_join(PidItem_st *cancel_threadp) {
    if (cancel_threadp == nullptr) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:cancel_threadp is null\n", __func__, __LINE__);
        return;
    }
    pthread_t pid = cancel_threadp->pid.load();
    if (pid == 0) {
        return;
    }
    join_and_finish(cancel_threadp, pid);
}

bool kv_pthread_wait_end(const PidItem_st *item, int timeout_ms) {
    for (int waited = 0; item->pid.load() != 0 && item->body_ended.load() == 0; ++waited) {
        if (waited >= timeout_ms) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

void kv_pthread_cancel_all(void) {
    APP_LOG(LOG_LVL_WARN, "%s:%d\n", __func__, __LINE__);
    pthread_t self = pthread_self();
    pthread_mutex_lock(&kv_pthread_lock);
    pthread_cleanup_push(unlock_registry, nullptr);
    for (list_head *pos = s_PidList.next, *n = pos->next; pos != &s_PidList;
         pos = n, n = pos->next) {
        PidItem_st *item = item_of(pos);
        pthread_t pid = item->pid.load();
        if (pid == 0 || pthread_equal(pid, self)) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:FIXME: should never reach here, %s want cancel is self\n",
                    __func__, __LINE__, item->name);
            continue;
        }
        APP_LOG(LOG_LVL_INFO, "%s:%d:cancel %s, pid=%lu,type=%d,count=%d\n", __func__, __LINE__,
                item->name, pid_number(pid), static_cast<int>(item->eThreadType),
                item->depends_count.load());
        pthread_cancel(pid);
        // When another party joins it, that one runs the end hook and unlists the record; it
        // clears pid before it needs the lock, so waiting for that here cannot deadlock.
        if (claim_join(item, pid)) {
            pthread_join(pid, nullptr);
            clear_record(item);
            run_exit_func(item);
            list_del(pos);
        }
    }
    pthread_cleanup_pop(1);
}

// True when the thread has ended; it is then reaped. A signal-0 probe alone cannot tell: the
// C library answers it with success for a thread that has ended but was not joined yet.
static bool thread_has_ended(PidItem_st *item, pthread_t pid, int *probe) {
    *probe = pthread_kill(pid, 0);
    if (*probe != 0) {
        return *probe == ESRCH;
    }
    int expected = 0;
    if (!item->join_claimed.compare_exchange_strong(expected, 1)) {
        return false; // another party joins it
    }
    if (pthread_tryjoin_np(pid, nullptr) != 0) {
        item->join_claimed.store(0);
        return false;
    }
    return true;
}

int kv_thread_join(void *) {
    while (g_exit_process.load() == 0) {
        usleep(WATCH_PERIOD_US);
        pthread_mutex_lock(&kv_pthread_lock);
        pthread_cleanup_push(unlock_registry, nullptr);
        for (list_head *pos = s_PidList.next, *n = pos->next; pos != &s_PidList;
             pos = n, n = pos->next) {
            PidItem_st *item = item_of(pos);
            pthread_t pid = item->pid.load();
            if (pid == 0) {
                continue; // being finished by its joiner, which unlists it
            }
            int probe = 0;
            if (thread_has_ended(item, pid, &probe)) {
                APP_LOG(LOG_LVL_NOTICE, "%s:pthread %lu is exited\n", __func__, pid_number(pid));
                // Reaped here, so finished here: a count left behind would turn the next
                // run's only cancel into a fake one.
                clear_record(item);
                run_exit_func(item);
                list_del(pos);
            } else if (probe == EINVAL) {
                APP_LOG(LOG_LVL_NOTICE, "%s:inval signal\n", __func__);
            } else {
                APP_LOG(LOG_LVL_NOTICE, "%s:pthread %lu is exist\n", __func__, pid_number(pid));
            }
        }
        pthread_cleanup_pop(1);
    }
    return g_exit_process.load();
}
