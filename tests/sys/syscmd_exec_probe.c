// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * Stands in for the shell in the shell runner's tests: records what it was
 * handed at exec (its arguments, ignored and blocked signals, open
 * descriptors) and exits, changing nothing first, so that the tests see
 * what the library passes on apart from what a real shell then does.
 *
 * Run as `sh -c FILE`, it writes to FILE:
 *   arg <each argument, one per line>
 *   ignored <signal numbers>
 *   blocked <signal numbers>
 *   fds <open descriptor numbers>
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    /* The descriptors first: the output file would be one of them. */
    char fds[4096] = "";
    size_t used = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return 3;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || atoi(e->d_name) == dirfd(d))
            continue;
        int n = snprintf(fds + used, sizeof fds - used, " %s", e->d_name);
        if (n < 0 || (size_t)n >= sizeof fds - used)
            break;
        used += (size_t)n;
    }
    closedir(d);
    if (argc != 3)
        return 2;

    FILE *out = fopen(argv[2], "w");
    if (!out)
        return 4;
    for (int i = 0; i < argc; ++i)
        fprintf(out, "arg %s\n", argv[i]);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, NULL, &mask);
    fputs("ignored", out);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (sigaction(sig, NULL, &sa) == 0 && sa.sa_handler == SIG_IGN)
            fprintf(out, " %d", sig);
    }
    fputs("\nblocked", out);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&mask, sig) == 1)
            fprintf(out, " %d", sig);
    fprintf(out, "\nfds%s\n", fds);
    return fclose(out) == 0 ? 0 : 5;
}
