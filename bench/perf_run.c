// Starts a command inside the bench and reports, on standard error, the monotonic time just
// before the command's process began, the time it ended and what it used (peak resident set,
// CPU). The host shares the monotonic clock with the bench, so the driver can put the start
// next to the moment it saw the command's output.
//
//   perf_run [--stdout FILE] COMMAND [ARG...]
//
// --stdout sends the command's standard output to FILE, so that a command printing at a high
// rate is not slowed down by whoever reads the bench's pipe.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long tv_us(struct timeval tv) {
    return (long long)tv.tv_sec * 1000000LL + tv.tv_usec;
}

int main(int argc, char **argv) {
    const char *out_path = NULL;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--stdout") == 0) {
        out_path = argv[2];
        first = 3;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: perf_run [--stdout FILE] COMMAND [ARG...]\n");
        return 2;
    }
    fprintf(stderr, "perf_run start_ns=%lld\n", now_ns());
    pid_t child = fork();
    if (child < 0) {
        perror("perf_run: fork");
        return 2;
    }
    if (child == 0) {
        if (out_path != NULL) {
            int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
                perror("perf_run: --stdout");
                _exit(127);
            }
            close(fd);
        }
        execvp(argv[first], argv + first);
        perror("perf_run: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage use;
    if (wait4(child, &status, 0, &use) < 0) {
        perror("perf_run: wait4");
        return 2;
    }
    // ru_maxrss is in KiB on Linux.
    fprintf(stderr, "perf_run exit_ns=%lld maxrss_kib=%ld utime_us=%lld stime_us=%lld status=%d\n",
            now_ns(), use.ru_maxrss, tv_us(use.ru_utime), tv_us(use.ru_stime),
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
