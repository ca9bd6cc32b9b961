// A stand-in for a host daemon that the tool finds and signals by name: it takes the given
// process name, ignores the signals it is told to, says "ready" and waits to be ended.
//   bench_fake_process NAME [--ignore SIGNAL]...
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s NAME [--ignore SIGNAL]...\n", argv[0]);
        return 2;
    }
    if (prctl(PR_SET_NAME, argv[1], 0, 0, 0) != 0) {
        perror("prctl");
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--ignore") != 0 || i + 1 >= argc) {
            fprintf(stderr, "bad argument %s\n", argv[i]);
            return 2;
        }
        signal(atoi(argv[++i]), SIG_IGN);
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        pause();
    }
}
