// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * The configuration file: one "key = value" per line, '#' starts a comment
 * line, blank lines are ignored. Unknown keys are errors, so that a typo
 * does not silently leave a default in place.
 *
 *   dns_server = 192.168.1.1          up to three, tried in this order
 *   resolve = ntp.example.com         up to eight names
 *   resolve_interval = 30             seconds
 *   status_interval = 10              seconds
 *   frame_rate = 25                   frames per second
 *   stream_rate = 5                   frames per second (see stream_hold_fits)
 *   buffer_kib = 512                  video ring buffer size
 *   arming_monday = ["0800-1200","1330-1800"]   ... arming_sunday
 *   osd_text = 前门摄像机 1
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sample.h"

#define LINE_SIZE 512

static char *trim(char *s)
{
    char *end;

    while (*s == ' ' || *s == '\t')
        s++;
    end = s + strlen(s);
    while (end > s && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n' || end[-1] == '\r'))
        *--end = '\0';
    return s;
}

/* The streamer holds each frame for one send period, 1/stream_rate
 * seconds, and up to SAMPLE_SEND_SLACK_MS more (woken late, checking the
 * frame). A hold protects a frame only until SAMPLE_VIDEO_UNITS further
 * frames are published, so the frames that can come meanwhile, the hold's
 * length times frame_rate plus one for a hold that starts just before a
 * frame, must stay below that. 1 when they do. */
static int stream_hold_fits(unsigned frame_rate, unsigned stream_rate)
{
    /* hold = (1000 + slack * stream_rate) / (1000 * stream_rate) seconds */
    unsigned long frames = (unsigned long)frame_rate *
                           (1000ul + SAMPLE_SEND_SLACK_MS * (unsigned long)stream_rate) /
                           (1000ul * stream_rate);

    return frames + 1 < SAMPLE_VIDEO_UNITS;
}

/* Next "key = value" line of f: 1 with *key and *value pointing into line,
 * 0 at the end, -1 for a line without '=', -2 for one too long. */
static int next_entry(FILE *f, char *line, int *lineno, char **key, char **value)
{
    while (fgets(line, LINE_SIZE, f)) {
        char *eq, *s;

        (*lineno)++;
        if (!strchr(line, '\n') && !feof(f))
            return -2;
        s = trim(line);
        if (*s == '\0' || *s == '#')
            continue;
        eq = strchr(s, '=');
        if (!eq)
            return -1;
        *eq = '\0';
        *key = trim(s);
        *value = trim(eq + 1);
        return 1;
    }
    return 0;
}

static int parse_uint(const char *text, unsigned low, unsigned high, unsigned *out)
{
    char *end;
    unsigned long v;

    errno = 0;
    v = strtoul(text, &end, 10);
    if (errno || end == text || *end || text[0] == '-' || v < low || v > high)
        return -1;
    *out = (unsigned)v;
    return 0;
}

/* The day fields of arming_schedule_text, Monday first, by config key. */
static char *arming_field(struct sample_config *cfg, const char *key)
{
    static const char *const days[ARMING_DAYS] = {"monday", "tuesday", "wednesday", "thursday",
                                                  "friday", "saturday", "sunday"};
    char *fields[ARMING_DAYS];
    int i;

    fields[0] = cfg->arming.monday;
    fields[1] = cfg->arming.tuesday;
    fields[2] = cfg->arming.wednesday;
    fields[3] = cfg->arming.thursday;
    fields[4] = cfg->arming.friday;
    fields[5] = cfg->arming.saturday;
    fields[6] = cfg->arming.sunday;
    if (strncmp(key, "arming_", 7) != 0)
        return NULL;
    for (i = 0; i < ARMING_DAYS; i++)
        if (strcmp(key + 7, days[i]) == 0)
            return fields[i];
    return NULL;
}

/* Copies value into a field of `size` bytes; -1 when it does not fit. */
static int copy_text(char *dst, size_t size, const char *value)
{
    size_t n = strlen(value);

    if (n >= size)
        return -1;
    memcpy(dst, value, n + 1);
    return 0;
}

static int apply(struct sample_config *cfg, const char *key, const char *value,
                 const char **why)
{
    uint32_t addr;
    char *day;

    *why = "bad value";
    if (strcmp(key, "dns_server") == 0) {
        /* Only checked here: the provider reads the file again at every
         * lookup, so a changed server list applies without a restart. */
        if (cfg->server_count == SAMPLE_MAX_SERVERS) {
            *why = "too many servers";
            return -1;
        }
        if (inet_pton(AF_INET, value, &addr) != 1)
            return -1;
        cfg->server_count++;
        return 0;
    }
    if (strcmp(key, "resolve") == 0) {
        if (cfg->name_count == SAMPLE_MAX_NAMES) {
            *why = "too many names";
            return -1;
        }
        if (*value == '\0' || copy_text(cfg->names[cfg->name_count], DNS_NAME_SIZE, value) != 0)
            return -1;
        cfg->name_count++;
        return 0;
    }
    if (strcmp(key, "resolve_interval") == 0)
        return parse_uint(value, 1, 86400, &cfg->resolve_interval);
    if (strcmp(key, "status_interval") == 0)
        return parse_uint(value, 1, 86400, &cfg->status_interval);
    if (strcmp(key, "frame_rate") == 0)
        return parse_uint(value, 1, 1000, &cfg->frame_rate);
    if (strcmp(key, "stream_rate") == 0)
        return parse_uint(value, 1, 1000, &cfg->stream_rate);
    if (strcmp(key, "buffer_kib") == 0)
        return parse_uint(value, 32, 65536, &cfg->buffer_kib);
    if (strcmp(key, "osd_text") == 0)
        return copy_text(cfg->osd_text, sizeof cfg->osd_text, value);
    day = arming_field(cfg, key);
    if (day)
        return copy_text(day, ARMING_DAY_TEXT_SIZE, value);
    *why = "unknown key";
    return -1;
}

int config_load(const char *path, struct sample_config *cfg)
{
    char line[LINE_SIZE], *key, *value;
    const char *why;
    int lineno = 0, r;
    FILE *f;

    memset(cfg, 0, sizeof *cfg);
    cfg->resolve_interval = 30;
    cfg->status_interval = 10;
    cfg->frame_rate = 25;
    cfg->stream_rate = 5;
    cfg->buffer_kib = 512;

    f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "sample_daemon: cannot read %s: %s\n", path, strerror(errno));
        return -1;
    }
    while ((r = next_entry(f, line, &lineno, &key, &value)) > 0) {
        if (apply(cfg, key, value, &why) != 0) {
            fprintf(stderr, "sample_daemon: %s:%d: %s '%s'\n", path, lineno, why, key);
            fclose(f);
            return -1;
        }
    }
    fclose(f);
    if (r < 0) {
        fprintf(stderr, "sample_daemon: %s:%d: %s\n", path, lineno,
                r == -2 ? "line too long" : "not a 'key = value' line");
        return -1;
    }
    if (!stream_hold_fits(cfg->frame_rate, cfg->stream_rate)) {
        fprintf(stderr, "sample_daemon: %s: stream_rate too low for frame_rate\n", path);
        return -1;
    }
    return 0;
}

int config_read_servers(const char *path, uint32_t servers[SAMPLE_MAX_SERVERS])
{
    char line[LINE_SIZE], *key, *value;
    int lineno = 0, count = 0;
    FILE *f = fopen(path, "r");

    if (!f)
        return -1;
    while (count < SAMPLE_MAX_SERVERS && next_entry(f, line, &lineno, &key, &value) > 0)
        if (strcmp(key, "dns_server") == 0 && inet_pton(AF_INET, value, &servers[count]) == 1)
            count++;
    fclose(f);
    return count;
}
