/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * The test side of the host stand-in (see kstub.h): simulated user-space
 * netlink sockets, the module's entry points, failure injection, captured
 * printk output and the wall clock. Safe to include from C++ tests: it
 * defines no kernel macros.
 */
#ifndef KQUIB_HOST_KSTUB_HOST_H
#define KQUIB_HOST_KSTUB_HOST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module's entry points (defined by module_init/module_exit). */
int kstub_module_init(void);
void kstub_module_exit(void);

/* Simulated user-space netlink socket of protocol 30 bound to port with
 * nl_groups = groups (bit g-1 joins group g). None if the port is taken. */
struct kstub_peer;
struct kstub_peer *kstub_peer_open(uint32_t port, uint32_t groups);
/* Closes the socket, as the process's exit would: no goodbye is sent, the
 * release notifiers hear of it (the port is free again by then). */
void kstub_peer_close(struct kstub_peer *peer);
uint32_t kstub_peer_port(const struct kstub_peer *peer);
/* Queue bound in messages (default 256); a full queue refuses unicasts. */
void kstub_peer_set_limit(struct kstub_peer *peer, unsigned int messages);
/* The credentials of the peer's process from now on: uid and a
 * capability set (bit n: capability n, as the kernel numbers them); the
 * default is uid 0 with all. */
#define KSTUB_CAP_NET_ADMIN 12
#define KSTUB_CAP_SYSLOG 34
void kstub_peer_set_cred(struct kstub_peer *peer, uint32_t uid, uint64_t caps);
/* Closes the socket without telling the notifiers (as when the release is
 * reported only later): kstub_release_notify tells them. */
void kstub_peer_close_quietly(struct kstub_peer *peer);
/* Sends raw bytes to the kernel socket (port 0) as this peer: the input
 * callback runs in the calling thread. Bytes sent, or -ECONNREFUSED. */
int kstub_peer_send_raw(struct kstub_peer *peer, const void *msg, size_t len);
/* Takes the oldest queued message: its size (copying at most cap bytes),
 * or -1 when none arrives within timeout_ms. */
int kstub_peer_recv(struct kstub_peer *peer, void *buf, size_t cap, int timeout_ms);
/* Messages waiting in the queue. */
unsigned int kstub_peer_pending(struct kstub_peer *peer);

/* Whether the kernel socket of protocol 30 exists, and how often one was
 * created. */
bool kstub_kernel_socket_exists(void);
unsigned int kstub_kernel_sockets_created(void);
/* The next `count` message buffer allocations fail. */
void kstub_fail_skb_alloc(unsigned int count);
/* The `count` message buffer allocations after the next `skip` fail
 * (count 0 cancels). */
void kstub_fail_skb_alloc_after(unsigned int skip, unsigned int count);
/* Message buffer allocations asked for so far (failed ones included). */
unsigned int kstub_skb_alloc_calls(void);
/* The next socket creation fails. */
void kstub_fail_socket_create(void);
/* Message buffers allocated and not yet freed. */
int kstub_live_skbs(void);
/* Reports the release of a socket bound to port of another protocol or in
 * another network namespace, which the module must pass over. */
void kstub_release_notify(uint32_t port, int protocol, bool other_namespace);
/* Mutexes taken in atomic context (under a spinlock or in a release
 * notifier), where the kernel would have to sleep and must not. */
unsigned int kstub_sleeps_in_atomic(void);
/* printk output since the last call (caller frees), and its reset. */
char *kstub_printk_take(void);
/* Wall clock seen by the module; 0 returns to the real clock. */
void kstub_set_wall_seconds(uint32_t secs);
/* The stand-in's HZ. */
#define KSTUB_HZ 100
/* Moves the jiffies on (KSTUB_HZ per second). */
void kstub_advance_jiffies(unsigned long ticks);
/* Sockets of simulated peers not yet freed: open, or closed and still
 * referenced. */
int kstub_live_socks(void);
/* The module parameter `name` (a uint), or none. */
unsigned int *kstub_param(const char *name);

#ifdef __cplusplus
}
#endif

#endif
