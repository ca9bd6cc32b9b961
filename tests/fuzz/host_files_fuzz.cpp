// The host files the tool reads besides its system information: a process's status file, the
// kernel's module list, the SWD firmware match file and the SWD image. The input is the file,
// read through the same readers from a memory file. Properties: a process name is one word of
// the first line and fits its buffer; a module is found only where its name is in the part of
// the list that is read; the firmware path is the first line without its line end and fits its
// buffer; the image comes back whole.

#include "common_api/ApiModule.h"
#include "common_api/ApiProcess.h"
#include "fuzz_check.h"
#include "swd/DoSwd.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// The readers' buffers: the tool's own sizes and a small one that cuts.
constexpr size_t kNameSizes[] = {PROCESS_NAME_SIZE, 8};
constexpr int kPathSizes[] = {256, 8};
// The part of the module list that is read.
constexpr size_t kModulesRead = 256;

class MemoryFile {
  public:
    MemoryFile(const uint8_t *data, size_t size) : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {
        FUZZ_CHECK(fd_ >= 0);
        FUZZ_CHECK(write(fd_, data, size) == static_cast<ssize_t>(size));
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    const char *path() const { return path_.c_str(); }

  private:
    int fd_;
    std::string path_;
};

std::string first_line(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    return text.substr(0, text.find('\n'));
}

void check_status(const MemoryFile &file, const uint8_t *data, size_t size) {
    const std::string line = first_line(data, size);
    for (size_t name_size : kNameSizes) {
        std::string name(name_size, '\x55');
        if (read_status_name(file.path(), name.data(), name_size) != 0) {
            continue;
        }
        const size_t len = strlen(name.c_str());
        FUZZ_CHECK(len < name_size);
        for (size_t i = 0; i < len; ++i) {
            FUZZ_CHECK(!isspace(static_cast<unsigned char>(name[i])));
        }
        FUZZ_CHECK(line.find(name.c_str()) != std::string::npos);
    }
}

void check_modules(const MemoryFile &file, const uint8_t *data, size_t size) {
    // Names as the tool asks for them, and the list's own words.
    const std::string read(reinterpret_cast<const char *>(data), std::min(size, kModulesRead));
    const std::string listed(read.c_str());
    const std::string first_word = listed.substr(0, listed.find(' '));
    for (const std::string &name : {std::string("st480"), std::string("8189es"), first_word}) {
        const int found = is_module_listed(file.path(), name.c_str());
        if (size == 0) {
            FUZZ_CHECK(found == -1);
        } else if (found == 1) {
            FUZZ_CHECK(listed.find(name) != std::string::npos);
        } else {
            FUZZ_CHECK(found == 0);
            FUZZ_CHECK(name.empty() || listed.find(name) == std::string::npos);
        }
    }
}

void check_match(const MemoryFile &file, const uint8_t *data, size_t size) {
    const std::string line = first_line(data, size);
    for (int path_size : kPathSizes) {
        std::string path(static_cast<size_t>(path_size), '\x55');
        const int length = read_firmware_match(file.path(), path.data(), path_size);
        if (length < 0) {
            continue;
        }
        FUZZ_CHECK(length < path_size);
        FUZZ_CHECK(static_cast<size_t>(length) == strlen(path.c_str()));
        FUZZ_CHECK(strpbrk(path.c_str(), "\r\n") == nullptr);
        FUZZ_CHECK(line.compare(0, static_cast<size_t>(length), path.c_str()) == 0);
    }
}

void check_image(const MemoryFile &file, const uint8_t *data, size_t size) {
    if (size == 0) {
        return; // answered "fail,len_0;" on standard output: the SWD tests cover it
    }
    uint8_t *image = nullptr;
    const int got = kvReadFile(file.path(), &image);
    FUZZ_CHECK(got == static_cast<int>(size));
    FUZZ_CHECK(memcmp(image, data, size) == 0);
    free(image);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MemoryFile file(data, size);
    check_status(file, data, size);
    check_modules(file, data, size);
    check_match(file, data, size);
    check_image(file, data, size);
    return 0;
}
