// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * sample_daemon: start-up, the event loop, and a clean stop.
 *
 *   usage: sample_daemon [config file]     (default: sample.conf)
 *
 * Start-up order: inet_init() once; the resolver's provider and
 * dns_list_init(); then every registration of sockets and timers; then this
 * thread calls inet_start_loop(), which never returns. The library starts
 * no thread and has no shutdown call: the process ends with exit().
 *
 * Stopping: a signal handler may do almost nothing safely, so it only
 * writes the signal number into a pipe (the "self-pipe"). The read end is
 * registered with the loop like any socket, and its handler runs on the
 * loop thread, where stopping the threads, printing and exit() are safe.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sysutil/inetd.h>

#include "sample.h"

static int stop_pipe[2] = {-1, -1};
static char wake_path[64];

static void on_stop_signal(int sig)
{
    unsigned char b = (unsigned char)sig;
    int saved = errno;

    if (write(stop_pipe[1], &b, 1) < 0) {
        /* Non-blocking: a full pipe already holds a stop request. */
    }
    errno = saved;
}

/* Runs on the loop thread when the pipe is readable. */
static int on_stop_request(int fd, int readable)
{
    unsigned char sig = 0;

    (void)readable;
    if (read(fd, &sig, 1) != 1)
        return 0;
    printf("sample_daemon: %s received, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    video_stop();
    resolve_summary();
    /* The loop's wake-up socket file outlives the process otherwise, and
     * a later process with the same pid could not bind it. */
    unlink(wake_path);
    printf("sample_daemon: stopped\n");
    exit(0);
}

static int set_up_stop_signals(void)
{
    struct sigaction sa;
    int i;

    if (pipe(stop_pipe) != 0)
        return -1;
    for (i = 0; i < 2; i++) {
        fcntl(stop_pipe[i], F_SETFL, fcntl(stop_pipe[i], F_GETFL) | O_NONBLOCK);
        fcntl(stop_pipe[i], F_SETFD, FD_CLOEXEC);
    }
    if (inet_add_socket(stop_pipe[0], on_stop_request, NULL, NULL) < 0)
        return -1;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, NULL) != 0 || sigaction(SIGTERM, &sa, NULL) != 0)
        return -1;
    return 0;
}

static void print_status(void *arg, int count)
{
    /* A late periodic timer is called `count` times in a row: one status
     * line for the whole run of calls is enough. */
    static int skip;

    (void)arg;
    if (skip > 0) {
        skip--;
        return;
    }
    skip = count - 1;
    video_status();
}

int main(int argc, char **argv)
{
    static struct sample_config cfg; /* the threads read it for good */
    const char *path = argc > 1 ? argv[1] : "sample.conf";

    /* Line by line, also when the output is a pipe or a log file. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (config_load(path, &cfg) != 0)
        return 1;

    /* 1. The event loop. A file left by an earlier process with our pid
     *    would make its wake-up socket fail: remove it first. */
    snprintf(wake_path, sizeof wake_path, "/tmp/inet_triger_%d", (int)getpid());
    unlink(wake_path);
    if (inet_init() != 0)
        printf("sample_daemon: no wake-up channel, timers may start up to 1 s late\n");

    /* 2. Stop requests, before any thread exists that would need stopping. */
    if (set_up_stop_signals() != 0) {
        perror("sample_daemon: stop signals");
        return 1;
    }

    /* 3. The parts of the daemon: registrations with the loop, threads. */
    osd_text_show(cfg.osd_text);
    if (resolve_start(path, &cfg) != 0 || schedule_start(&cfg) != 0 ||
        inet_add_timer(print_status, NULL, cfg.status_interval, INET_TIMER_PERIODIC) < 0) {
        fprintf(stderr, "sample_daemon: cannot register with the event loop\n");
        return 1;
    }
    if (video_start(&cfg) != 0)
        return 1;
    printf("sample_daemon: running, pid %d\n", (int)getpid());

    /* 4. This thread becomes the loop thread for good. */
    inet_start_loop();
    return 1; /* not reached */
}
