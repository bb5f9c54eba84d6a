/* Loaded into lumidock-service with LD_PRELOAD by test_failing_sync.py: makes
 * the disk refuse syncs of upload temporary files, as a failing disk does
 * (EIO), while the file named by LUMIDOCK_FAILING_SYNC exists. Its content
 * says which calls fail: "fsync", "fdatasync" or both. Every other sync, and
 * every sync while the file is absent, goes to the C library's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int refused(int fd, const char* call) {
    const char* flag = getenv("LUMIDOCK_FAILING_SYNC");
    if (flag == NULL) return 0;
    char which[64] = {0};
    const int f = open(flag, O_RDONLY | O_CLOEXEC);
    if (f < 0) return 0;
    const ssize_t n = read(f, which, sizeof which - 1);
    close(f);
    if (n <= 0 || strstr(which, call) == NULL) return 0;
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, target, sizeof target - 1);
    if (len <= 0) return 0;
    target[len] = '\0';
    return strstr(target, "/.lumidock-tmp/") != NULL;
}

/* The refusal, or the C library's own call of that name. */
static int sync_or_refuse(int fd, const char* call) {
    if (refused(fd, call)) {
        errno = EIO;
        return -1;
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, call);
    return real(fd);
}

int fsync(int fd) { return sync_or_refuse(fd, "fsync"); }

int fdatasync(int fd) { return sync_or_refuse(fd, "fdatasync"); }
