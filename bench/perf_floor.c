// The floor of a factory command's turnaround: a program that prints a payload and ends,
// started in the bench exactly as the tool is.
#include <stdio.h>

int main(void) {
    fputs("ok;\n", stdout);
    fflush(stdout);
    return 0;
}
