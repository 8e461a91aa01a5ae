/* A library that leaves a mark when something loads it: the file "{its own
   path}.loaded" appears. A test offers it where a program might load code from
   (an OpenSSL provider named by a configuration file, say) and checks the mark. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void on_load(void) {
    Dl_info info;
    char mark[4096];
    if (dladdr((void*)&on_load, &info) == 0 || info.dli_fname == NULL) return;
    if (snprintf(mark, sizeof mark, "%s.loaded", info.dli_fname) >= (int)sizeof mark) return;
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}
