// SPDX-License-Identifier: BSD-2-Clause
#include "platform.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int set_affinity_all_processors() {
    // Every configured processor number; the kernel keeps the online ones
    // of the set, so gaps in the numbering do not matter.
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    if (configured < 1) return -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (long cpu = 0; cpu < configured && cpu < CPU_SETSIZE; ++cpu)
        CPU_SET(static_cast<int>(cpu), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0 ? 0 : -1;
}

void set_binary_mode(FILE*) {}

int set_priority(int level) {
    // Niceness: -10 for high (needs privileges, may be refused), 19 for idle.
    int nice_value = level > 0 ? -10 : level < 0 ? 19 : 0;
    return setpriority(PRIO_PROCESS, 0, nice_value) == 0 ? 0 : -1;
}

void move_cursor_up(FILE* stream, int rows) {
    if (!stream || rows <= 0 || !isatty(fileno(stream))) return;
    // Cursor up (CUU) by rows, then carriage return to column 0.
    fprintf(stream, "\033[%dA\r", rows);
}

namespace {

// Paths of the held temporary files. The handler only reads them: a slot is
// filled before its file exists and emptied before its text is freed, both
// with the cleanup signals blocked.
char* volatile temporary_paths[TEMPORARY_FILE_SLOTS];

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t cleanup_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals) sigaddset(&set, sig);
    return set;
}

void end_by_signal(int sig) {
    remove_temporary_files();
    // The default action, so that the parent sees the signal as the cause.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace

void remove_temporary_files() {
    for (char* volatile& path : temporary_paths) {
        char* held = path;
        if (held) unlink(held);
    }
}

void install_cleanup_handlers() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = end_by_signal;
    action.sa_mask = cleanup_signal_set();
    for (int sig : cleanup_signals) {
        struct sigaction previous;
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
    atexit(remove_temporary_files);
}

int create_temporary_file(char* path_template, int* slot) {
    *slot = -1;
    int free_slot = -1;
    for (int i = 0; i < TEMPORARY_FILE_SLOTS && free_slot < 0; ++i)
        if (!temporary_paths[i]) free_slot = i;
    if (free_slot < 0) {
        errno = EMFILE;
        return -1;
    }
    char* copy = static_cast<char*>(malloc(strlen(path_template) + 1));
    if (!copy) {
        errno = ENOMEM;
        return -1;
    }
    const sigset_t blocked = cleanup_signal_set();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    int fd = mkstemp(path_template);
    int saved_errno = errno;
    if (fd >= 0) {
        strcpy(copy, path_template);
        temporary_paths[free_slot] = copy;
        *slot = free_slot;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        free(copy);
        errno = saved_errno;
    }
    return fd;
}

void release_temporary_file(int slot) {
    if (slot < 0 || slot >= TEMPORARY_FILE_SLOTS) return;
    const sigset_t blocked = cleanup_signal_set();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    char* held = temporary_paths[slot];
    temporary_paths[slot] = nullptr;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    free(held);
}
