#include "platform.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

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
