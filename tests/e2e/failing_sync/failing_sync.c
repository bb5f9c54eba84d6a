/* Loaded into lumidock-service with LD_PRELOAD by the failing-disk tests.
 *
 * Refusal: makes the disk refuse syncs (EIO), as a failing disk does, while
 * the file named by LUMIDOCK_FAILING_SYNC exists. Its first line says which
 * calls fail: "fsync", "fdatasync" or both. Its second line, when present,
 * says of which files or folders: a part of the path ("/sessions.json.tmp"),
 * or with a leading "=" the whole path; without it, the upload temporary
 * files (paths containing "/.lumidock-tmp/").
 *
 * Record: when LUMIDOCK_SYNC_LOG names a file, every sync of a folder
 * (refused or not) appends a line "<call> <path of the folder>" to it, in
 * the order the service made them.
 *
 * Every other sync, and every sync while the flag file is absent, goes to the
 * C library's own.
 *
 * Failing path: while the file named by LUMIDOCK_FAILING_PATH exists, looking
 * at one path fails as a failing drive or a dead mount answers. Its first
 * line says which calls fail ("stat": stat and lstat; "open": open and
 * openat; "rename": rename, renameat and renameat2, by the name moved to;
 * or several) and with which errno, as a number ("stat open 107"). Its
 * second line names the path: with a leading "=" the whole path, else a part
 * of it. Every other call goes to the C library's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The path of an open descriptor, or 0 when it can not be told. */
static int path_of(int fd, char* target, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, target, size - 1);
    if (len <= 0) return 0;
    target[len] = '\0';
    return 1;
}

static int refused(const char* target, const char* call) {
    const char* flag = getenv("LUMIDOCK_FAILING_SYNC");
    if (flag == NULL) return 0;
    char content[4200] = {0};
    const int f = open(flag, O_RDONLY | O_CLOEXEC);
    if (f < 0) return 0;
    const ssize_t n = read(f, content, sizeof content - 1);
    close(f);
    if (n <= 0) return 0;
    char* which = content;
    char* where = strchr(content, '\n');
    if (where != NULL) {
        *where++ = '\0';
        char* end = strchr(where, '\n');
        if (end != NULL) *end = '\0';
    }
    if (strstr(which, call) == NULL) return 0;
    if (where == NULL || *where == '\0') return strstr(target, "/.lumidock-tmp/") != NULL;
    if (*where == '=') return strcmp(target, where + 1) == 0;
    return strstr(target, where) != NULL;
}

static void record(int fd, const char* target, const char* call) {
    const char* log = getenv("LUMIDOCK_SYNC_LOG");
    struct stat st;
    if (log == NULL || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    char line[4200];
    const int len = snprintf(line, sizeof line, "%s %s\n", call, target);
    if (len <= 0 || (size_t)len >= sizeof line) return;
    const int f = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (f < 0) return;
    /* One write of a whole line: lines of threads syncing at once do not mix. */
    (void)!write(f, line, (size_t)len);
    close(f);
}

/* The refusal, or the C library's own call of that name. */
static int sync_or_refuse(int fd, const char* call) {
    char target[4096];
    if (path_of(fd, target, sizeof target)) {
        record(fd, target, call);
        if (refused(target, call)) {
            errno = EIO;
            return -1;
        }
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, call);
    return real(fd);
}

int fsync(int fd) { return sync_or_refuse(fd, "fsync"); }

int fdatasync(int fd) { return sync_or_refuse(fd, "fdatasync"); }

/* The errno that looking at `path` with `call` fails with, or 0. The flag
 * file is read with plain system calls: open and stat are this library's
 * own. */
static int injected(const char* path, const char* call) {
    const char* flag = getenv("LUMIDOCK_FAILING_PATH");
    if (flag == NULL || path == NULL) return 0;
    char content[4200] = {0};
    const int f = (int)syscall(SYS_openat, AT_FDCWD, flag, O_RDONLY | O_CLOEXEC);
    if (f < 0) return 0;
    const ssize_t n = (ssize_t)syscall(SYS_read, f, content, sizeof content - 1);
    syscall(SYS_close, f);
    if (n <= 0) return 0;
    char* where = strchr(content, '\n');
    if (where == NULL) return 0;
    *where++ = '\0';
    char* end = strchr(where, '\n');
    if (end != NULL) *end = '\0';
    if (strstr(content, call) == NULL) return 0;
    const char* number = strrchr(content, ' ');
    const int code = number == NULL ? 0 : atoi(number + 1);
    if (code <= 0 || *where == '\0') return 0;
    if (*where == '=') return strcmp(path, where + 1) == 0 ? code : 0;
    return strstr(path, where) != NULL ? code : 0;
}

#define FAIL_IF_INJECTED(path, call)        \
    do {                                    \
        const int code = injected(path, call); \
        if (code != 0) {                    \
            errno = code;                   \
            return -1;                      \
        }                                   \
    } while (0)

#define REAL(type, name) ((type)dlsym(RTLD_NEXT, name))

int stat(const char* path, struct stat* buf) {
    FAIL_IF_INJECTED(path, "stat");
    return REAL(int (*)(const char*, struct stat*), "stat")(path, buf);
}

int lstat(const char* path, struct stat* buf) {
    FAIL_IF_INJECTED(path, "stat");
    return REAL(int (*)(const char*, struct stat*), "lstat")(path, buf);
}

int stat64(const char* path, struct stat64* buf) {
    FAIL_IF_INJECTED(path, "stat");
    return REAL(int (*)(const char*, struct stat64*), "stat64")(path, buf);
}

int lstat64(const char* path, struct stat64* buf) {
    FAIL_IF_INJECTED(path, "stat");
    return REAL(int (*)(const char*, struct stat64*), "lstat64")(path, buf);
}

/* The mode is there only when the flags create a file. */
static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    FAIL_IF_INJECTED(path, "open");
    return REAL(int (*)(const char*, int, ...), "open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    FAIL_IF_INJECTED(path, "open");
    return REAL(int (*)(const char*, int, ...), "open64")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    FAIL_IF_INJECTED(path, "open");
    return REAL(int (*)(int, const char*, int, ...), "openat")(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    FAIL_IF_INJECTED(path, "open");
    return REAL(int (*)(int, const char*, int, ...), "openat64")(dir, path, flags, mode);
}

int rename(const char* from, const char* to) {
    FAIL_IF_INJECTED(to, "rename");
    return REAL(int (*)(const char*, const char*), "rename")(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    FAIL_IF_INJECTED(to, "rename");
    return REAL(int (*)(int, const char*, int, const char*), "renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    FAIL_IF_INJECTED(to, "rename");
    return REAL(int (*)(int, const char*, int, const char*, unsigned int), "renameat2")(from_dir, from, to_dir, to,
                                                                                          flags);
}
