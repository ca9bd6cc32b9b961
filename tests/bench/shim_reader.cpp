// Reads one file through one C library entry point and prints what it got, so that a test can
// see what a program inside the bench meets at a path.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Exits with status 2 on a wrong argument count or an unknown entry point name. A path that cannot
// be opened or found prints "missing" and exits 0, so a test can tell an absent file from a usage
// error by the exit code alone.
int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s fopen|open|ifstream|stat|access PATH\n", argv[0]);
        return 2;
    }
    std::string api = argv[1];
    const char *path = argv[2];
    std::string content;
    if (api == "fopen") {
        FILE *file = fopen(path, "r");
        if (file == nullptr) {
            puts("missing");
            return 0;
        }
        char buffer[256];
        size_t got;
        // Reads 256 bytes at a time until fread returns 0, which happens both at end of file and
        // on a read error. Appending with the byte count keeps any zero bytes in the content.
        while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
            content.append(buffer, got);
        }
        fclose(file);
    } else if (api == "open") {
        int fd = open(path, O_RDONLY);
        if (fd < 0) {
            puts("missing");
            return 0;
        }
        char buffer[256];
        ssize_t got;
        // Stops on 0 at end of file and on -1 on error. The cast is valid because the loop only
        // appends when got is positive.
        while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
            content.append(buffer, static_cast<size_t>(got));
        }
        close(fd);
    } else if (api == "ifstream") {
        std::ifstream in(path);
        if (!in) {
            puts("missing");
            return 0;
        }
        std::ostringstream text;
        text << in.rdbuf();
        content = text.str();
    } else if (api == "stat") {
        struct stat st {};
        if (stat(path, &st) != 0) {
            puts("missing");
            return 0;
        }
        // Reports only the size, e.g. "size 12" for a 12-byte file, with no line end after it.
        content = "size " + std::to_string(st.st_size);
    } else if (api == "access") {
        // Any failure of access prints "missing", including a file that exists but is not
        // readable. This branch prints its own line and returns early, so unlike the other
        // branches its output ends with a newline.
        content = access(path, R_OK) == 0 ? "readable" : "missing";
        content += "\n";
        fputs(content.c_str(), stdout);
        return 0;
    } else {
        return 2;
    }
    std::cout << content;
    return 0;
}
