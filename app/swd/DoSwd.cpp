#include "swd/DoSwd.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiProgress.h"
#include "swd/flash.h"
#include "swd/gpio_contrl.h"
#include "swd/hal.h"
#include "swd/swd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int g_SwdFlashAnyImage = 0;

namespace {

constexpr uint32_t KIB = 1024;
constexpr uint32_t VECTOR_TABLE_BYTES = 8; // initial stack pointer, reset vector
constexpr uint32_t THUMB_BIT = 1;
constexpr uint32_t STACK_ALIGN = 4;

// The reason of the last refusal, for swd_failure_reason.
char s_refusal[128];

// True when the image must not be flashed; its Result line is given. -z lets it through.
bool refuse_image(const uint8_t *image, uint32_t size, uint32_t sram_kib) {
    const char *why = swd_image_refusal(image, size, sram_kib);
    if (why == nullptr) {
        return false;
    }
    if (g_SwdFlashAnyImage != 0) {
        APP_LOG(LOG_LVL_WARN, "image is not a program (%s): flashed anyway\r\n", why);
        return false;
    }
    snprintf(s_refusal, sizeof(s_refusal), "the image is not a program for this MCU: %s", why);
    APP_LOG(LOG_LVL_ERR, "%s\r\n", s_refusal);
    SWD_RESULT("fail,not_a_program;");
    return true;
}

// Knows the chip by its maker code and chooses its clock pulse and word programmer; false for
// a maker we cannot program.
bool identify_device(void) {
    uint32_t maker = Get_JTAG_ID() & 0xFFF;
    if (maker == JEP106_STM32) {
        APP_LOG(LOG_LVL_NOTICE, "This is a stm32\r\n");
        swdclk = stm32_SWCLK;
        eDevId = STM32_ID;
        flash_prog_word = stm32_flash_program_word;
        return true;
    }
    if (maker == JEP106_GD32) {
        APP_LOG(LOG_LVL_NOTICE, "This is a gd32\r\n");
        eDevId = GD32_ID;
        flash_prog_word = gd32_flash_program_word;
        return true;
    }
    APP_LOG(LOG_LVL_WARN, "[warnning] unknown device id!!!\r\n");
    return false;
}

// From a connected debug port to a verified image; each failure has given its Result line.
int program_device(const uint8_t *image, int size) {
    if (connect_and_halt_core() != 0) {
        return ERROR_HALTCORE;
    }
    APP_LOG(LOG_LVL_NOTICE, "halt the cortex-m3 core\r\n");
    if (!identify_device()) {
        SWD_RESULT("fail,unknown_device;");
        return ERROR_UNKNOWNDEVID;
    }
    // Refused before anything is erased: a truncated firmware would be worse than the old one.
    int flash_kib = flash_get_size_kib();
    if (flash_kib > 0 && static_cast<uint32_t>(size) > static_cast<uint32_t>(flash_kib) * KIB) {
        APP_LOG(LOG_LVL_ERR, "image of %d bytes, flash of %d KiB\r\n", size, flash_kib);
        SWD_RESULT("fail,image_too_large;");
        return ERROR_IMAGETOOLARGE;
    }
    // The image was checked against the family before the link came up; now against this chip.
    if (g_SwdFlashAnyImage == 0 && refuse_image(image, static_cast<uint32_t>(size),
                                                static_cast<uint32_t>(flash_get_sram_kib()))) {
        return ERROR_NOTAPROGRAM;
    }

    progress_update("erase", 0, static_cast<uint32_t>(size));
    int status = try_2_disable_readprotection();
    if (status == ERROR_SWDCONNECT || status == ERROR_HALTCORE) {
        // Already reported by the reconnection.
        return status;
    }
    if (status != FLASH_COMPLETE) {
        SWD_RESULT("fail,DisableReadLock;");
        return ERROR_PREPAREFORPROG;
    }
    int programmed = programming_flash(image, static_cast<uint32_t>(size));
    if (programmed == FLASH_COMPLETE) {
        return ERROR_OK;
    }
    return (programmed < 0) ? programmed : ERROR_PROGFLASH;
}

// The first line of a file, line end included (at most size - 1 characters): its length, or
// -1 when the file is missing or empty.
int read_first_line(const char *path, char *buffer, int size) {
    if (size <= 0) {
        return -1;
    }
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        return -1;
    }
    char *line = fgets(buffer, size, file);
    fclose(file);
    if (line == nullptr) {
        return -1;
    }
    const int length = static_cast<int>(strlen(buffer));
    return length > 0 ? length : -1;
}

// Cuts a match file's first line at its line end: the image path's length, or -1 when the line
// names nothing.
int cut_at_line_end(char *line) {
    line[strcspn(line, "\r\n")] = '\0';
    const int length = static_cast<int>(strlen(line));
    return length > 0 ? length : -1;
}

} // namespace

const char *swd_image_refusal(const uint8_t *image, uint32_t size, uint32_t sram_kib) {
    if (size % 2 != 0) {
        return "not a whole number of half-words";
    }
    if (size < VECTOR_TABLE_BYTES) {
        return "no room for a vector table";
    }
    const uint32_t stack = le_word(image);
    const uint32_t reset = le_word(image + 4);
    const uint32_t sram_end = SRAM_BASE + (sram_kib != 0 ? sram_kib : FAMILY_SRAM_KIB_MAX) * KIB;
    if (stack <= SRAM_BASE || stack > sram_end || stack % STACK_ALIGN != 0) {
        return "initial stack pointer outside the SRAM";
    }
    if ((reset & THUMB_BIT) == 0 || (reset & ~THUMB_BIT) < FLASH_BASE ||
        (reset & ~THUMB_BIT) - FLASH_BASE >= size) {
        return "reset vector not an odd address inside the image";
    }
    return nullptr;
}

const char *swd_failure_reason(int code) {
    static const struct {
        int code;
        const char *reason;
    } reasons[] = {
        {ERROR_OPENBINFILE, "no image: none named, or it cannot be opened"},
        {ERROR_FILEZEROLEN, "the image is empty"},
        {ERROR_MALLOCBINBUFF, "out of memory"},
        {ERROR_READLEN, "the image cannot be read"},
        {ERROR_OPENDEVMEM, "/dev/mem cannot be opened"},
        {ERROR_MAPGPIO, "the GPIO registers cannot be mapped"},
        {ERROR_SWDCONNECT, "no SWD connection to the MCU"},
        {ERROR_HALTCORE, "the MCU's core does not halt"},
        {ERROR_READSEQWORD, "a read over SWD failed"},
        {ERROR_WRITESEQWORD, "a write over SWD failed"},
        {ERROR_PREPAREFORPROG, "the flash cannot be unprotected, erased or prepared"},
        {ERROR_PROGFLASH, "programming the flash failed"},
        {ERROR_FLASHCMP, "the flash does not read back as the image"},
        {ERROR_UNKNOWNDEVID, "the MCU's maker is not known"},
        {ERROR_PROGPARAM, "nothing to program"},
        {ERROR_IMAGETOOLARGE, "the image is larger than the MCU's flash"},
    };
    if (code == ERROR_NOTAPROGRAM) {
        return s_refusal;
    }
    for (const auto &r : reasons) {
        if (r.code == code) {
            return r.reason;
        }
    }
    return "SWD programming failed";
}

int get_mcu_firmware_path(char *buffer, int size) {
    return read_first_line(MCU_FIRMWARE_MATCH, buffer, size);
}

int read_firmware_match(const char *match_path, char *buffer, int size) {
    return read_first_line(match_path, buffer, size) < 0 ? -1 : cut_at_line_end(buffer);
}

int kvReadFile(const char *path, uint8_t **out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        APP_LOG(LOG_LVL_ERR, "ERROR:%s:open %s: %s\n", "kvReadFile", path, strerror(errno));
        SWD_RESULT("fail,open;");
        return ERROR_OPENBINFILE;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        SWD_RESULT("fail,read;");
        return ERROR_READLEN;
    }
    if (st.st_size == 0) {
        close(fd);
        SWD_RESULT("fail,len_0;");
        return ERROR_FILEZEROLEN;
    }
    auto *buffer = (st.st_size < INT_MAX)
                       ? static_cast<uint8_t *>(malloc(static_cast<size_t>(st.st_size)))
                       : nullptr;
    if (buffer == nullptr) {
        close(fd);
        SWD_RESULT("fail,malloc;");
        return ERROR_MALLOCBINBUFF;
    }
    size_t want = static_cast<size_t>(st.st_size);
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, buffer + got, want - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != want) {
        free(buffer);
        SWD_RESULT("fail,read;");
        return ERROR_READLEN;
    }
    *out = buffer;
    return static_cast<int>(want);
}

int Do_Swd(const char *image_path) {
    char match_path[MCU_FIRMWARE_PATH_SIZE];
    if (image_path == nullptr || image_path[0] == '\0') {
        if (get_mcu_firmware_path(match_path, sizeof(match_path)) < 0 ||
            cut_at_line_end(match_path) < 0) {
            SWD_RESULT("fail,no_firmware;");
            return ERROR_OPENBINFILE;
        }
        image_path = match_path;
    }

    uint8_t *image = nullptr;
    int size = kvReadFile(image_path, &image);
    if (size < 0) {
        return size;
    }
    // What no chip of the family could run is refused before the MCU is even halted.
    if (refuse_image(image, static_cast<uint32_t>(size), 0)) {
        free(image);
        return ERROR_NOTAPROGRAM;
    }
    int rc = swd_gpio_init();
    if (rc != 0) {
        free(image);
        return rc;
    }
    DP_Type = SWD_ACK_OK;
    SWD_Initialize();
    SWD_Configure(1);
    swdclk = gd32_SWCLK;
    eDevId = UNKOWN_ID;
    flash_prog_word = nullptr;

    int result = ERROR_OK;
    if (swd_connect_retry() != SWD_RESP_OK) {
        SWD_RESULT("fail,connect;");
        // The attempts drove both pins.
        ResetDebugPins();
        result = ERROR_SWDCONNECT;
    } else {
        swd_bring_up_debug_port();
        result = program_device(image, size);
        if (result != ERROR_OK) {
            // Never leave the robot without its MCU: whatever the failure, the core runs again.
            swd_release_core();
        }
        uint32_t ctrlstat = 0;
        uint8_t rps = SWD_DAP_Move(0, DP_CTRLSTAT_WR, &ctrlstat);
        APP_LOG(LOG_LVL_NOTICE, "DisablePower rps:0x%02x, CTRLSTAT 0x%08x\r\n", rps, ctrlstat);
        SWD_Disconnect();
    }
    free(image);
    swd_gpio_exit();
    APP_LOG(LOG_LVL_NOTICE, "Disconnect\r\n");
    progress_end();
    return result;
}
