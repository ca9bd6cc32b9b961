#include "common_api/ApiModule.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiProcess.h"
#include "common_mcu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr const char *MODULES_PATH = "/proc/modules";
// The kernel lists the latest loaded modules first; only the head of the list is looked at, so
// a module listed further down counts as not loaded.
constexpr int MODULES_READ_SIZE = 256;
constexpr size_t MODULE_NAME_MAX = 63;
constexpr const char *COMPASS_MODULE = "st480";
// The module check's log lines keep the name they have always had, whatever list is read.
constexpr const char *LOG_NAME = "is_module_exist";

// Letters, digits, '_' and '-' only, so the name can neither change the shell command nor
// leave /lib/modules/<release>/, and no leading '-' that the tools would take for an option.
bool is_safe_module_name(const char *name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '-') {
        return false;
    }
    size_t len = 0;
    for (const char *c = name; *c != '\0'; ++c, ++len) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                  (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
        if (!ok || len >= MODULE_NAME_MAX) {
            return false;
        }
    }
    return true;
}

// Room for the fixed text, a release string (at most 64 bytes) and two names.
constexpr size_t COMMAND_SIZE = 256;

} // namespace

int is_module_exist(const char *name) {
    return is_module_listed(MODULES_PATH, name);
}

int is_module_listed(const char *path, const char *name) {
    if (name == nullptr) {
        return ERR_PARA;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:open %s error\n", LOG_NAME, __LINE__, path);
        return ERR_OPEN;
    }
    char data[MODULES_READ_SIZE + 1] = {};
    int got = 0;
    while (got < MODULES_READ_SIZE) {
        ssize_t n = read(fd, data + got, MODULES_READ_SIZE - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<int>(n);
    }
    close(fd);
    if (got <= 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:read file error\n", LOG_NAME, __LINE__);
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:%d:module_data:\n%s\n", LOG_NAME, __LINE__, data);
    if (strstr(data, name) == nullptr) {
        return 0;
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:%d:already insmod:%s\n", LOG_NAME, __LINE__, name);
    return 1;
}

int rmmod_module(const char *name) {
    if (!is_safe_module_name(name)) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:invalid module name\n", __FUNCTION__, __LINE__);
        return -1;
    }
    char command[COMMAND_SIZE];
    snprintf(command, sizeof(command), "rmmod %s > /dev/null 2>&1", name);
    return run_shell(command);
}

int insmod_module(const char *name) {
    if (!is_safe_module_name(name)) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:invalid module name\n", __FUNCTION__, __LINE__);
        return -1;
    }
    struct utsname uts;
    if (uname(&uts) != 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:can't get kernel version\n", __FUNCTION__, __LINE__);
        return -1;
    }
    char command[COMMAND_SIZE];
    snprintf(command, sizeof(command), "insmod /lib/modules/%s/%s.ko > /dev/null 2>&1", uts.release,
             name);
    return run_shell(command);
}

int try_reload_compass_driver(void) {
    int loaded = is_module_exist(COMPASS_MODULE);
    if (loaded < 0) {
        APP_LOG(LOG_LVL_ERR, "%s,check is_module_exist %s fail\n", __FUNCTION__, COMPASS_MODULE);
        return -1;
    }
    if (loaded > 0) {
        APP_LOG(LOG_LVL_NOTICE, "%s,rmmod %s\n", __FUNCTION__, COMPASS_MODULE);
        rmmod_module(COMPASS_MODULE);
    } else {
        APP_LOG(LOG_LVL_NOTICE, "%s,not insmod %s\n", __FUNCTION__, COMPASS_MODULE);
    }
    APP_LOG(LOG_LVL_NOTICE, "%s,insmod %s\n", __FUNCTION__, COMPASS_MODULE);
    return insmod_module(COMPASS_MODULE);
}
