/* SPDX-License-Identifier: BSD-2-Clause */
/* Loads the plugin built from the static library and calls it:
 * plugin_host <plugin.so>. Exit 0 when it encoded a stream. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        fprintf(stderr, "plugin_host: %s\n", dlerror());
        return 1;
    }
    int (*encode)(void);
    *(void**)&encode = dlsym(plugin, "plugin_encode_tone");
    int bytes = encode ? encode() : -1;
    printf("plugin_host: %d bytes\n", bytes);
    dlclose(plugin);
    return bytes > 0 ? 0 : 1;
}
