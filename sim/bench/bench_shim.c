/*
 * Preloaded into the command of a bench run. Some kernel files cannot be made or bound inside
 * procfs (/proc/korvanel/hwinfo, /proc/modules on a kernel without module support): opens of
 * exactly those paths are sent to fixture files instead. MP_BENCH_REDIRECT lists the paths as
 * "path=fixture" entries separated by ':'; an empty fixture makes the path missing.
 * Built without sanitizers: it is preloaded into programs of every build.
 */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
/* It defines both the plain and the 64-bit entry points, which a build with 64-bit offsets
 * would map onto one name. */
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* REDIRECT_MAX caps the entries read from MP_BENCH_REDIRECT, and later entries are dropped.
   REDIRECT_PATH_MAX bounds each side including its terminating NUL, so a path or fixture of 512 or
   more characters makes parse_redirects skip that entry. */
#define REDIRECT_MAX      32
#define REDIRECT_PATH_MAX 512

/* One entry: an absolute path that resolve compares byte for byte, and the file opened in its
   place. */
struct redirect {
    char from[REDIRECT_PATH_MAX];
    char to[REDIRECT_PATH_MAX]; /* empty: the path is missing */
};

/* Filled once by parse_redirects under s_once and only read afterwards. s_redirect_count is the
   number of valid leading entries. */
static struct redirect s_redirects[REDIRECT_MAX];
static int s_redirect_count;
static pthread_once_t s_once = PTHREAD_ONCE_INIT;

/* The next definitions of each interposed function in lookup order, set by init_once. Each wrapper
   forwards to its own pointer, so the plain, 64-bit, fortified and stdio entry points each reach
   their matching implementation. */
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static int (*real_open_2)(const char *, int);
static int (*real_open64_2)(const char *, int);
static int (*real_openat_2)(int, const char *, int);
static int (*real_openat64_2)(int, const char *, int);
static FILE *(*real_fopen)(const char *, const char *);
static FILE *(*real_fopen64)(const char *, const char *);
static int (*real_stat)(const char *, struct stat *);
static int (*real_stat64)(const char *, struct stat64 *);
static int (*real_lstat)(const char *, struct stat *);
static int (*real_lstat64)(const char *, struct stat64 *);
static int (*real_fstatat)(int, const char *, struct stat *, int);
static int (*real_fstatat64)(int, const char *, struct stat64 *, int);
static int (*real_access)(const char *, int);
static int (*real_faccessat)(int, const char *, int, int);

/* RTLD_NEXT skips this library, so the lookup finds the libc function that the wrapper of the same
   name hides. Calling the name directly would recurse into the wrapper. */
static void *next_symbol(const char *name) {
    return dlsym(RTLD_NEXT, name);
}

/* Walks the ':'-separated list in place. For "/a=/b:/c=", the first entry has len 5 and '=' at
   offset 2, giving from "/a" and to "/b" (to_len 5-2-1=2). The second gives from "/c" and an empty
   to, so /c reads as missing. An entry without '=' or with nothing before it is skipped. */
static void parse_redirects(void) {
    const char *list = getenv("MP_BENCH_REDIRECT");
    /* Stops at the end of the text, after a trailing ':', or once REDIRECT_MAX entries are stored. */
    while (list != NULL && *list != '\0' && s_redirect_count < REDIRECT_MAX) {
        const char *end = strchr(list, ':');
        size_t len = end != NULL ? (size_t)(end - list) : strlen(list);
        const char *eq = memchr(list, '=', len);
        if (eq != NULL) {
            size_t from_len = (size_t)(eq - list);
            size_t to_len = len - from_len - 1;
            /* The limits leave room for the NUL written after each copy. */
            if (from_len > 0 && from_len < REDIRECT_PATH_MAX && to_len < REDIRECT_PATH_MAX) {
                struct redirect *r = &s_redirects[s_redirect_count++];
                memcpy(r->from, list, from_len);
                r->from[from_len] = '\0';
                memcpy(r->to, eq + 1, to_len);
                r->to[to_len] = '\0';
            }
        }
        list = end != NULL ? end + 1 : NULL;
    }
}

/* Resolves every real function before reading the list, so once pthread_once returns any wrapper
   can forward at once. */
static void init_once(void) {
    real_open = (int (*)(const char *, int, ...))next_symbol("open");
    real_open64 = (int (*)(const char *, int, ...))next_symbol("open64");
    real_openat = (int (*)(int, const char *, int, ...))next_symbol("openat");
    real_openat64 = (int (*)(int, const char *, int, ...))next_symbol("openat64");
    real_open_2 = (int (*)(const char *, int))next_symbol("__open_2");
    real_open64_2 = (int (*)(const char *, int))next_symbol("__open64_2");
    real_openat_2 = (int (*)(int, const char *, int))next_symbol("__openat_2");
    real_openat64_2 = (int (*)(int, const char *, int))next_symbol("__openat64_2");
    real_fopen = (FILE * (*)(const char *, const char *)) next_symbol("fopen");
    real_fopen64 = (FILE * (*)(const char *, const char *)) next_symbol("fopen64");
    real_stat = (int (*)(const char *, struct stat *))next_symbol("stat");
    real_stat64 = (int (*)(const char *, struct stat64 *))next_symbol("stat64");
    real_lstat = (int (*)(const char *, struct stat *))next_symbol("lstat");
    real_lstat64 = (int (*)(const char *, struct stat64 *))next_symbol("lstat64");
    real_fstatat = (int (*)(int, const char *, struct stat *, int))next_symbol("fstatat");
    real_fstatat64 = (int (*)(int, const char *, struct stat64 *, int))next_symbol("fstatat64");
    real_access = (int (*)(const char *, int))next_symbol("access");
    real_faccessat = (int (*)(int, const char *, int, int))next_symbol("faccessat");
    parse_redirects();
}

/* Runs at load so the table is ready before main. resolve also calls pthread_once, so a wrapper
   reached before this constructor still initialises first, and only once. */
__attribute__((constructor)) static void shim_init(void) {
    pthread_once(&s_once, init_once);
}

/*
 * Returns the path to use instead of path: path itself when it is not redirected, the fixture,
 * or NULL (errno ENOENT) when the path is to be missing. Relative paths are never redirected:
 * the tool names these files absolutely.
 */
static const char *resolve(const char *path) {
    pthread_once(&s_once, init_once);
    /* An absolute path names the same file for openat, fstatat and faccessat whatever dir is, so
       replacing it keeps the call's meaning. A relative path depends on dir and the working
       directory and passes through unchanged. */
    if (path == NULL || path[0] != '/') {
        return path;
    }
    /* Linear scan in list order. With a duplicate path the first entry wins, and only exact string
       matches count, so /proc//modules or /proc/./modules is not redirected. */
    for (int i = 0; i < s_redirect_count; ++i) {
        if (strcmp(path, s_redirects[i].from) == 0) {
            /* Empty fixture: the wrappers return -1 (NULL for fopen) with this errno, as if the
               file did not exist. */
            if (s_redirects[i].to[0] == '\0') {
                errno = ENOENT;
                return NULL;
            }
            return s_redirects[i].to;
        }
    }
    return path;
}

/* The mode is a variadic third argument only when the call creates a file, and reading it
   otherwise would take a value that was never passed. O_TMPFILE is tested as its whole bit mask
   because that mask includes O_DIRECTORY, which alone creates nothing. Without either flag 0 is
   forwarded, and the real call ignores it. */
static mode_t mode_argument(int flags, va_list args) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        return (mode_t)va_arg(args, int);
    }
    return 0;
}

/* The mode is taken and the va_list ended before forwarding. A missing path returns -1 with the
   ENOENT that resolve set. */
int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    const char *to = resolve(path);
    return to == NULL ? -1 : real_open(to, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    const char *to = resolve(path);
    return to == NULL ? -1 : real_open64(to, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    const char *to = resolve(path);
    return to == NULL ? -1 : real_openat(dir, to, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    const char *to = resolve(path);
    return to == NULL ? -1 : real_openat64(dir, to, flags, mode);
}

/* The checked variants that fortified callers use. */
int __open_2(const char *path, int flags) {
    /* The checked variants take no mode argument, so only path and flags are forwarded. */
    const char *to = resolve(path);
    return to == NULL ? -1 : real_open_2(to, flags);
}

int __open64_2(const char *path, int flags) {
    const char *to = resolve(path);
    return to == NULL ? -1 : real_open64_2(to, flags);
}

int __openat_2(int dir, const char *path, int flags) {
    const char *to = resolve(path);
    return to == NULL ? -1 : real_openat_2(dir, to, flags);
}

int __openat64_2(int dir, const char *path, int flags) {
    const char *to = resolve(path);
    return to == NULL ? -1 : real_openat64_2(dir, to, flags);
}

/* A missing path returns NULL without calling the real fopen. The mode string passes through
   unchanged, so a write mode opens the fixture itself for writing. */
FILE *fopen(const char *path, const char *mode) {
    const char *to = resolve(path);
    return to == NULL ? NULL : real_fopen(to, mode);
}

FILE *fopen64(const char *path, const char *mode) {
    const char *to = resolve(path);
    return to == NULL ? NULL : real_fopen64(to, mode);
}

/* The stat, lstat, fstatat and access wrappers resolve the same way as open, so an existence probe
   agrees with the later open. A redirected path reports the fixture's metadata, and a missing one
   fails with ENOENT. */
int stat(const char *path, struct stat *buf) {
    const char *to = resolve(path);
    return to == NULL ? -1 : real_stat(to, buf);
}

int stat64(const char *path, struct stat64 *buf) {
    const char *to = resolve(path);
    return to == NULL ? -1 : real_stat64(to, buf);
}

int lstat(const char *path, struct stat *buf) {
    const char *to = resolve(path);
    return to == NULL ? -1 : real_lstat(to, buf);
}

int lstat64(const char *path, struct stat64 *buf) {
    const char *to = resolve(path);
    return to == NULL ? -1 : real_lstat64(to, buf);
}

/* Flags such as AT_SYMLINK_NOFOLLOW pass through; only the path is changed. */
int fstatat(int dir, const char *path, struct stat *buf, int flags) {
    const char *to = resolve(path);
    return to == NULL ? -1 : real_fstatat(dir, to, buf, flags);
}

int fstatat64(int dir, const char *path, struct stat64 *buf, int flags) {
    const char *to = resolve(path);
    return to == NULL ? -1 : real_fstatat64(dir, to, buf, flags);
}

int access(const char *path, int mode) {
    const char *to = resolve(path);
    return to == NULL ? -1 : real_access(to, mode);
}

int faccessat(int dir, const char *path, int mode, int flags) {
    const char *to = resolve(path);
    return to == NULL ? -1 : real_faccessat(dir, to, mode, flags);
}
