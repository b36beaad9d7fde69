/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * sample_daemon: the skeleton of a device daemon built on libsysutil.
 *
 * One process, one event loop thread (main, after start-up) and three
 * worker threads of its own (capture, recorder, streamer). Each file is
 * one job of the daemon:
 *
 *   main.c      start-up order, stopping on SIGINT/SIGTERM, status line
 *   config.c    the "key = value" configuration file
 *   resolve.c   DNS server provider and periodic name resolution
 *   video.c     capture thread, ring buffer, recorder and streamer
 *   schedule.c  weekly arming schedule, checked once a minute
 *   osd_text.c  on-screen text: UTF-8 to GB2312 and back
 */
#ifndef SAMPLE_H
#define SAMPLE_H

#include <stdint.h>

#include <sysutil/arming.h>
#include <sysutil/dns.h>

#define SAMPLE_MAX_NAMES 8
#define SAMPLE_MAX_SERVERS DNS_PROVIDER_SERVERS
#define SAMPLE_TEXT_SIZE 128
/* Unit slots of the video ring buffer. A reader's hold protects a unit only
 * until its slot is reused, that is for this many further frames: the
 * streamer, which holds a frame while it sends it, must be fast enough. */
#define SAMPLE_VIDEO_UNITS 64u
/* What the streamer's hold may last beyond its send period, in ms: 20 ms
 * is two scheduler ticks at 100 Hz. With it, stream_rate 1 allows a
 * frame_rate up to 61, stream_rate 5 up to 286, stream_rate 10 up to 524
 * (config.c). */
#define SAMPLE_SEND_SLACK_MS 20u

struct sample_config {
    int server_count;          /* dns_server lines (the provider rereads them) */
    char names[SAMPLE_MAX_NAMES][DNS_NAME_SIZE]; /* names to resolve */
    int name_count;
    unsigned resolve_interval; /* seconds between resolution rounds */
    unsigned status_interval;  /* seconds between status lines */
    unsigned frame_rate;       /* frames the capture thread makes per second */
    unsigned stream_rate;      /* frames per second the streamer can send */
    unsigned buffer_kib;       /* size of the video ring buffer */
    arming_schedule_text arming; /* the weekly plan, one text per day */
    char osd_text[SAMPLE_TEXT_SIZE]; /* UTF-8 */
};

/* config.c */
/* Reads the whole file into *cfg (defaults first). 0, or -1 after printing
 * the file, line and reason to stderr. */
int config_load(const char *path, struct sample_config *cfg);
/* Reads only the dns_server lines: up to SAMPLE_MAX_SERVERS addresses in
 * network byte order. Returns how many, or -1 when the file is unreadable. */
int config_read_servers(const char *path, uint32_t servers[SAMPLE_MAX_SERVERS]);

/* resolve.c: needs inet_init() first. */
int resolve_start(const char *config_path, const struct sample_config *cfg);
void resolve_summary(void);

/* video.c: independent of the event loop. */
int video_start(const struct sample_config *cfg);
void video_status(void);
void video_stop(void); /* joins the threads, prints the summary */

/* schedule.c: needs inet_init() first. */
int schedule_start(const struct sample_config *cfg);

/* osd_text.c */
void osd_text_show(const char *utf8);

#endif
