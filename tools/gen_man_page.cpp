// SPDX-License-Identifier: BSD-2-Clause
// Writes the manual page virn.1 to the file named by its argument.
#include <cstdio>

#include "help.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <output file>\n", argc > 0 ? argv[0] : "gen_man_page");
        return 1;
    }
    FILE* out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    print_man_page(out);
    if (fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
