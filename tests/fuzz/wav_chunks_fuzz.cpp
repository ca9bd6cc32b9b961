// The WAV chunk walker on a file of arbitrary bytes. Property: when it finds the samples, the
// file stands exactly at the offset it reports, so playback starts at the first sample.

#include "fuzz_check.h"
#include "thread/ThreadAudio.h"
#include "uart_api.h"

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        uart_api_print_level.store(-1);
        return true;
    }();
    (void)quiet;
    int fd = memfd_create("wav", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    WavFormat_st format{};
    uint32_t data_size = 0;
    uint32_t data_offset = 0;
    if (find_data_chunk(fd, &format, &data_size, &data_offset)) {
        FUZZ_CHECK(lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(data_offset));
    }
    close(fd);
    return 0;
}
