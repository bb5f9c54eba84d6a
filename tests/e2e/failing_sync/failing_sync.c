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
 * C library's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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
