#pragma once
// Processes found by name under /proc, and signals sent to them; detaching into the background.

#include <cstddef>
#include <cstdio>

#include <spawn.h>
#include <sys/types.h>

// A process's name is the second word of the "Name:" line of /proc/<pid>/status; this buffer
// size holds any name.
constexpr size_t PROCESS_NAME_SIZE = 1024;

// The name in a status file such as /proc/<pid>/status: the second word of its first line, cut
// to size - 1 characters. 0, or -1 when the file cannot be read or size is 0.
int read_status_name(const char *path, char *name, size_t size);

// Stores the pids of the processes whose name equals name exactly into pids (first zeroed up to
// capacity) and returns how many, at most capacity. ERR_PARA when pids is null.
int has_process_running_by_name(const char *name, pid_t *pids, int capacity);

// Sends sig to up to 10 processes named name, never to the caller. 0 when any process of that
// name (the caller included) runs, else -1.
int sent_signal_to_pid_by_name(const char *name, int sig);

// Copies the name of process pid into name (size bytes, cut to fit). 0, or -1 when its status
// cannot be read.
int get_name_by_pid(pid_t pid, char *name, size_t size);

// Sends sig to every other process that has the caller's name and pauses 100 ms when it
// reached any, so the signal can take effect. Returns how many were signalled, or -1 when the
// caller's own name cannot be read.
int sent_signal_to_other_pid(int sig);

// What must be done however the process ends, in order or at once (a motor it started is
// stopped): action runs in end_process_now and at exit(); it must be safe in a signal handler.
void set_process_end_action(void (*action)(void));
void run_process_end_action(void);

// Ends the process at once with status 0, without the exit sequence, after the end action and
// removing the System V queues it made (nobody else would). Safe in a signal handler.
[[noreturn]] void end_process_now(void);

// Whether process pid exists and has not ended (a zombie has ended).
bool process_alive(pid_t pid);

// Ends every earlier run of this program: SIGURG (once each has its handler, waited for up to
// 3 s: a run started a moment ago ignores it before), then a wait of at most 3 s for them to end
// in order, then SIGKILL for any still there.
void kill_bakground_processing(void);

// The turn of a run that does not program to end the runs before it: taken after the run mark
// and given up once they have ended. -1 when the run was ended while it waited.
int take_start_turn(void);
void end_start_turn(void);

// Runs that program the MCU (firmware upgrade, SWD) hold an exclusive lock on a mark file for
// their whole life; any other run holds a shared one while it ends earlier runs, so it never
// signals a programming run. Returns 0, RUN_MARK_PROGRAMMING when a programming run holds the
// mark, or RUN_MARK_STARTING when a programming run meets other runs that are ending earlier
// runs just then (it would be one of those). When the mark file cannot be made at all, runs go
// on unmarked.
constexpr int RUN_MARK_PROGRAMMING = -1;
constexpr int RUN_MARK_STARTING = -2;
int claim_run_mark(bool programming);
// Drops the shared lock of a run that does not program; a programming run keeps its lock.
void release_run_mark(void);

// The entry point registers its signal handler here, so that background_processing can install
// it again for SIGURG in the detached process. Until then background_processing leaves SIGURG
// as it is.
void set_process_signal_handler(void (*handler)(int));

// Detaches into the background (new session, working directory "/", standard streams on
// /dev/null; the calling process ends with status 0) and installs the registered handler for
// SIGURG. Returns 0, or -1 when the process cannot detach.
int background_processing(void);

// background_processing for a process whose other threads may hold locks at the fork: hands the
// terminal back and, in the detached process (only the caller's thread is left there), renews the
// log locks and lets SIGURG, SIGTERM and SIGINT only set g_exit_process. Returns 0 in the
// detached process, -1 when it could not detach (the caller goes on in the foreground).
int detach_into_background(void);

// Our buffered output must reach the station before a child writes to the same stream.
void flush_before_child(void);

// The status as a shell reports it ($?) for a wait status: the exit status, 128 + signal, -1
// when nothing ran.
int shell_status(int wait_status);

// Every host command the tool runs starts here. The child gets a process group of its own,
// default signal dispositions and an empty signal mask, while the tool keeps its own handling:
// a Ctrl-C during a command still ends the run, and the run can end the command's whole group.
// Starts argv (found in PATH, no shell) with these file actions (may be null); its pid, or -1.
// Nothing is logged or flushed: callable while a log lock is held.
pid_t spawn_child(char *const argv[], const posix_spawn_file_actions_t *actions);

// Waits for a child of spawn_child; its shell status. A cancelled wait ends the child's group
// and reaps it before the thread goes.
int wait_child(pid_t pid);

// Ends (SIGKILL) the group of every child still running. Safe in a signal handler.
void end_child_groups(void);

// Runs line with "sh -c" after flushing our output; its shell status. Fixed command lines
// only: no outside text may ever reach a shell.
int run_shell(const char *line);

// Starts argv (found in PATH, no shell) with these file actions (may be null) and waits for it;
// its shell status, -1 when it could not start.
int spawn_and_wait(char *const argv[], const posix_spawn_file_actions_t *actions);

// spawn_and_wait without file actions.
int run_program(char *const argv[]);

// A shell command whose standard output the tool reads; null when it could not start.
struct ShellOutput_st {
    FILE *stream;
    pid_t pid;
};
ShellOutput_st open_shell_output(const char *line);
// Closes the stream and waits for the command; its shell status.
int close_shell_output(ShellOutput_st *output);
