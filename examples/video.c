// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * Video path: a capture thread publishes frames through a ring buffer and
 * two consumers read them in place, without copying:
 *
 *   recorder  follows every frame with ringbuffer_get_next_unit, as a
 *             recording must; when it falls behind the writer (the unit
 *             after its last one was overwritten) it starts again from the
 *             latest frame and counts what it missed.
 *   streamer  takes ringbuffer_get_latest_unit at its own, lower rate, as
 *             a live view does; skipping frames is its normal behaviour.
 *
 * Each frame starts with a header holding the capture's own frame number
 * and a CRC-16 of the payload, so a consumer can tell a corrupted unit.
 *
 * A hold keeps the writer off a frame's bytes only until VIDEO_UNITS
 * further frames are published; after that the slot is reused and the
 * bytes may be written over, whoever still holds them. The writer never
 * waits for a slow reader. So each consumer, after reading a frame, asks
 * for it once more (ringbuffer_get_current_unit): if that fails, the frame
 * was lapped while it was read and is dropped, counted as late. The
 * configuration keeps the streamer's hold short enough (config.c).
 *
 * Units start at any byte offset of the data area: the header is copied
 * in and out with memcpy, never read through a cast pointer (a misaligned
 * 32-bit load traps on MIPS).
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <sysutil/datautil.h>
#include <sysutil/ringbuffer.h>

#include "sample.h"

#define VIDEO_KEY 0x56494430 /* the key writer and readers find the buffer by */
#define VIDEO_UNITS SAMPLE_VIDEO_UNITS
#define FRAME_MAGIC 0x314D5246u /* "FRM1" */
#define KEYFRAME_EVERY 25u
#define KEYFRAME_SIZE 24000u

struct frame_header {
    uint32_t magic;
    uint32_t seq;         /* the capture's frame number, from 1 */
    uint32_t payload_len; /* bytes after the header */
    uint16_t crc;         /* CRC-16 of the payload */
    uint16_t keyframe;
};

struct counts {
    unsigned got, missed, corrupted, late, last_seq;
};

struct consumer {
    pthread_t thread;
    pthread_mutex_t lock; /* the counts are read by the status line */
    struct counts n;
};

static struct {
    ringbuffer *rb;
    unsigned frame_rate, stream_rate;
    pthread_t capture;
    pthread_mutex_t lock; /* guards everything below */
    pthread_cond_t published;
    unsigned publishes; /* counts publishes, to wake the consumers */
    unsigned captured, dropped;
    int stopping;
} video = {.lock = PTHREAD_MUTEX_INITIALIZER, .published = PTHREAD_COND_INITIALIZER};

static struct consumer recorder = {.lock = PTHREAD_MUTEX_INITIALIZER};
static struct consumer streamer = {.lock = PTHREAD_MUTEX_INITIALIZER};

/* Push callback: runs on the capture thread with the buffer lock held, so
 * it calls no ring buffer function; it only wakes the consumers. */
static void on_publish(void *user)
{
    (void)user;
    pthread_mutex_lock(&video.lock);
    video.publishes++;
    pthread_cond_broadcast(&video.published);
    pthread_mutex_unlock(&video.lock);
}

/* Waits until something was published after *seen. 0 when stopping. */
static int wait_for_publish(unsigned *seen)
{
    int go;

    pthread_mutex_lock(&video.lock);
    while (!video.stopping && video.publishes == *seen)
        pthread_cond_wait(&video.published, &video.lock);
    *seen = video.publishes;
    go = !video.stopping;
    pthread_mutex_unlock(&video.lock);
    return go;
}

static int stopping(void)
{
    int s;

    pthread_mutex_lock(&video.lock);
    s = video.stopping;
    pthread_mutex_unlock(&video.lock);
    return s;
}

static uint8_t payload_byte(uint32_t seq, uint32_t i)
{
    return (uint8_t)(seq * 131u + i * 7u);
}

static void *capture_main(void *arg)
{
    struct timespec next;
    uint32_t seq = 0;

    (void)arg;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stopping()) {
        struct frame_header h;
        ringbuffer_block block;
        uint32_t i;

        h.magic = FRAME_MAGIC;
        h.seq = ++seq;
        h.keyframe = seq % KEYFRAME_EVERY == 1;
        h.payload_len = h.keyframe ? KEYFRAME_SIZE : 1000u + seq * 37u % 4000u;
        /* Reserve in place; RB_ERR_NO_SPACE means readers hold so much that
         * no gap is left: the frame is dropped, as a camera drops it. */
        if (ringbuffer_get_empty_buffer(video.rb, sizeof h + h.payload_len, &block) == 0) {
            uint8_t *payload = block.data + sizeof h;

            for (i = 0; i < h.payload_len; i++)
                payload[i] = payload_byte(seq, i);
            h.crc = crc16(payload, (int32_t)h.payload_len);
            memcpy(block.data, &h, sizeof h);
            ringbuffer_push_unit(video.rb, &block);
            pthread_mutex_lock(&video.lock);
            video.captured++;
            pthread_mutex_unlock(&video.lock);
        } else {
            pthread_mutex_lock(&video.lock);
            video.dropped++;
            pthread_mutex_unlock(&video.lock);
        }
        /* Pace to the frame rate on absolute deadlines, so that the rate
         * does not drift with the time spent filling frames. */
        next.tv_nsec += 1000000000L / (long)video.frame_rate;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    }
    return NULL;
}

/* 1 when the unit the reader took last is no longer the one in its slot:
 * it was lapped, and what was read from it may be damaged. */
static int lapped(ringbuffer_reader *reader)
{
    ringbuffer_unit_info again;

    if (ringbuffer_get_current_unit(reader, &again) != 0)
        return 1;
    ringbuffer_put_unit(reader, &again); /* that get added a hold too */
    return 0;
}

/* Checks the unit the reader took last, then that it was not lapped
 * meanwhile, and counts it. */
static void take_frame(struct consumer *c, ringbuffer_reader *reader,
                       const ringbuffer_unit_info *u)
{
    struct frame_header h;
    int ok = 0, late;

    memset(&h, 0, sizeof h);
    if (u->length >= sizeof h) {
        memcpy(&h, u->data, sizeof h);
        ok = h.magic == FRAME_MAGIC && h.payload_len == u->length - sizeof h &&
             crc16(u->data + sizeof h, (int32_t)h.payload_len) == h.crc;
    }
    late = lapped(reader); /* only after reading: it vouches for what was read */
    pthread_mutex_lock(&c->lock);
    if (late) {
        c->n.late++; /* neither got nor corrupted: it shows as missed */
    } else if (!ok) {
        c->n.corrupted++;
    } else if (h.seq != c->n.last_seq) {
        c->n.got++;
        if (h.seq > c->n.last_seq + 1)
            c->n.missed += h.seq - c->n.last_seq - 1;
        c->n.last_seq = h.seq;
    }
    pthread_mutex_unlock(&c->lock);
}

static void *recorder_main(void *arg)
{
    struct consumer *c = arg;
    ringbuffer_reader reader;
    ringbuffer_unit_info u;
    unsigned seen = 0;

    if (ringbuffer_attach(VIDEO_KEY, &reader) != 0)
        return NULL;
    while (wait_for_publish(&seen)) {
        /* Take every unit published since the last wake-up. */
        for (;;) {
            int r = ringbuffer_get_next_unit(&reader, &u);

            if (r == RB_ERR_UNIT_GONE) /* fell behind (or just attached) */
                r = ringbuffer_get_latest_unit(&reader, &u);
            if (r != 0)
                break; /* RB_ERR_NO_NEW_UNIT: wait for the next publish */
            take_frame(c, &reader, &u);
            ringbuffer_put_unit(&reader, &u); /* every get is put back */
        }
    }
    ringbuffer_detach(&reader);
    return NULL;
}

static void *streamer_main(void *arg)
{
    struct consumer *c = arg;
    ringbuffer_reader reader;
    ringbuffer_unit_info u;
    struct timespec pause;
    unsigned seen = 0;

    /* One send period; a whole second (stream_rate 1) goes into tv_sec,
     * as nanosleep refuses a tv_nsec of 1000000000. */
    pause.tv_sec = (time_t)(1u / video.stream_rate);
    pause.tv_nsec = video.stream_rate > 1 ? 1000000000L / (long)video.stream_rate : 0;
    if (ringbuffer_attach(VIDEO_KEY, &reader) != 0)
        return NULL;
    while (wait_for_publish(&seen)) {
        if (ringbuffer_get_latest_unit(&reader, &u) != 0)
            continue;
        /* Sending takes a while, straight from the ring buffer: the hold
         * keeps the writer off these bytes meanwhile, for VIDEO_UNITS
         * frames at most. The frame is checked at the end of the hold, so
         * damage done during it would show. */
        nanosleep(&pause, NULL);
        take_frame(c, &reader, &u);
        ringbuffer_put_unit(&reader, &u);
    }
    ringbuffer_detach(&reader);
    return NULL;
}

int video_start(const struct sample_config *cfg)
{
    video.frame_rate = cfg->frame_rate;
    video.stream_rate = cfg->stream_rate;
    /* The writer creates the buffer; readers find it by key. */
    video.rb = ringbuffer_create(VIDEO_KEY, cfg->buffer_kib * 1024u, VIDEO_UNITS);
    if (!video.rb) {
        fprintf(stderr, "sample_daemon: cannot create the video ring buffer\n");
        return -1;
    }
    ringbuffer_register_push_cb(video.rb, on_publish, NULL);
    /* Consumers first, so that they are attached before the first frame. */
    if (pthread_create(&recorder.thread, NULL, recorder_main, &recorder) != 0 ||
        pthread_create(&streamer.thread, NULL, streamer_main, &streamer) != 0 ||
        pthread_create(&video.capture, NULL, capture_main, NULL) != 0) {
        fprintf(stderr, "sample_daemon: cannot start the video threads\n");
        return -1;
    }
    return 0;
}

/* A consistent copy of the counts of one consumer. */
static struct counts counts_of(struct consumer *c)
{
    struct counts copy;

    pthread_mutex_lock(&c->lock);
    copy = c->n;
    pthread_mutex_unlock(&c->lock);
    return copy;
}

void video_status(void)
{
    struct counts r = counts_of(&recorder), s = counts_of(&streamer);
    unsigned captured, dropped;

    pthread_mutex_lock(&video.lock);
    captured = video.captured;
    dropped = video.dropped;
    pthread_mutex_unlock(&video.lock);
    printf("status: captured %u, dropped %u; recorder got %u, missed %u; "
           "streamer got %u, skipped %u; corrupted %u\n",
           captured, dropped, r.got, r.missed, s.got, s.missed, r.corrupted + s.corrupted);
}

static void print_summary(void)
{
    struct counts r = counts_of(&recorder), s = counts_of(&streamer);

    printf("capture: published %u frames, dropped %u\n", video.captured, video.dropped);
    printf("recorder: got %u frames, missed %u, corrupted %u, last frame %u, late %u\n", r.got,
           r.missed, r.corrupted, r.last_seq, r.late);
    printf("streamer: got %u frames, skipped %u, corrupted %u, last frame %u, late %u\n", s.got,
           s.missed, s.corrupted, s.last_seq, s.late);
}

void video_stop(void)
{
    pthread_mutex_lock(&video.lock);
    video.stopping = 1;
    pthread_cond_broadcast(&video.published);
    pthread_mutex_unlock(&video.lock);
    pthread_join(video.capture, NULL);
    pthread_join(recorder.thread, NULL);
    pthread_join(streamer.thread, NULL);
    /* Only the writer destroys, after its last publish; the readers have
     * detached, so the buffer is freed at once. */
    ringbuffer_destroy(video.rb);
    video.rb = NULL;
    print_summary(); /* the threads are gone: no lock needed for video.* */
}
