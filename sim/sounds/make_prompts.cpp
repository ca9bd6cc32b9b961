// Writes the bench's voice prompts into a folder: make_prompts <dir>
#include "prompts.h"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    int count = prompts::WritePrompts(argv[1]);
    if (count < 0) {
        fprintf(stderr, "%s: cannot write the prompts into %s\n", argv[0], argv[1]);
        return 1;
    }
    printf("%d prompts written to %s\n", count, argv[1]);
    return 0;
}
