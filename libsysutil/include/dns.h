/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Asynchronous DNS: building and parsing IPv4 address queries (type A) over
 * UDP, and a resolver that runs them on the event loop (inetd.h) with a
 * per-lookup cache of up to DNS_MAX_ADDRS addresses.
 *
 * IPv4 addresses are 32-bit values in network byte order (as inet_pton
 * gives them) everywhere in this header.
 *
 * Start-up: inet_init(), then register_get_dns_server_handle() and
 * dns_list_init(), then starts from any thread, before or while the loop
 * runs.
 *
 * Threads: Starts, stops and frees are safe from any thread, before or
 * while the loop runs. Every path takes the loop's lock and then the
 * resolver's, so a start from another thread waits while the loop runs a
 * walk (not while it waits in select()).
 *
 * The callbacks run on the thread that called dns_query_start() for
 * literal and cached addresses and for failures found at the start, and on
 * the loop thread for replies and time-outs. Except for literal addresses
 * and missing arguments they run with the loop's and the resolver's locks
 * held: they may call any resolver or loop operation, dns_query_free() of
 * their own lookup included, but must not wait for another thread that
 * calls into the loop or the resolver. The provider is called on the
 * starting thread with both locks held.
 *
 * The codec functions keep no state but the identifier counter, which is
 * updated atomically.
 */
#ifndef SYSUTIL_DNS_H
#define SYSUTIL_DNS_H

#include <stdint.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

/* Failure codes passed to a dns_failure_cb. */
#define DNS_ERR_NO_MEMORY 1000    /* no memory for a new lookup */
#define DNS_ERR_NO_SERVER 1001    /* no provider, provider failed or gave no server */
#define DNS_ERR_BAD_ARGUMENT 1002 /* name or success callback missing, name too long */
#define DNS_ERR_RECEIVE 1003      /* reading the reply failed */
#define DNS_ERR_BAD_REPLY 1004    /* response bit clear or result code not 0 */
#define DNS_ERR_NO_ADDRESS 1005   /* the replies held no usable address */
#define DNS_ERR_TIMEOUT 1006      /* no address within DNS_ATTEMPT_TICKS seconds */
#define DNS_ERR_SEND 1007         /* no query could be sent */
#define DNS_ERR_ADD_SOCKET 1008   /* the event loop refused the lookup socket */
#define DNS_ERR_ADD_TIMER 1009    /* the event loop refused the lookup timer */

/* Limits. */
#define DNS_PACKET_SIZE 1512   /* query buffer and the resolver's receive buffer */
#define DNS_NAME_MAX_QUERY 254 /* characters of a name the codec can encode */
#define DNS_LABEL_MAX 63       /* characters of one label */
#define DNS_NAME_SIZE 128      /* resolver names are shorter than this */
#define DNS_MAX_ADDRS 8        /* addresses cached per lookup */
#define DNS_PROVIDER_SERVERS 3 /* servers a provider may give */
#define DNS_ATTEMPT_TICKS 5    /* seconds an attempt waits for replies */
#define DNS_PURGE_INTERVAL 300 /* seconds between purges of idle lookups */
#define DNS_CACHE_LIFETIME 3600 /* seconds a cached address may be handed out */
#ifndef DNS_PORT /* a program may have defined the name already */
#define DNS_PORT 53
#endif

/* Fills up to three server addresses (each preset to 0). 0 when filled;
 * any other value means there is no server. */
typedef int (*dns_server_provider)(uint32_t *first, uint32_t *second, uint32_t *third);
/* An address for the lookup whose user data is `user_data`. */
typedef void (*dns_success_cb)(uint32_t addr, void *user_data);
/* The lookup failed with `code` (DNS_ERR_*). */
typedef void (*dns_failure_cb)(void *user_data, int code);

/* ---- Codec ---- */

/* Sends one A query for `name` to server:53 on the datagram socket `fd`.
 * The name ends at its terminator or at the first '/'. Each query carries
 * a new identifier (3, 4, ... 59999, 0, 1, ...). 0 when sendto took it;
 * -1 for a server of 0, a negative fd, or a name that cannot be encoded
 * (empty, over DNS_NAME_MAX_QUERY characters, an empty label, a leading
 * '/' or '.', a trailing '.', a label over DNS_LABEL_MAX), or when sendto
 * fails. */
SYSUTIL_API int send_dns_query_packet(const char *name, uint32_t server, int fd);
/* Opens a non-blocking UDP socket and sends the query on it. 0 and the
 * socket stored in *fd (the caller owns it); -1 and nothing stored. */
SYSUTIL_API int dns_query_async(const char *name, uint32_t server, int *fd);
/* Length of the question section of a query for `name`: characters before
 * the first '/' or the end, plus 6. 0 for a null or empty name. */
SYSUTIL_API int dns_query_field_length(const char *name);
/* Writes up to `max` (1 or more) A record addresses from the answer section
 * of `reply` to `addrs`, in answer order, and returns how many. The answer
 * section is taken to start question_len bytes after the 12-byte header.
 * These functions take no length: they read at most DNS_PACKET_SIZE bytes,
 * so `reply` must be a buffer of DNS_PACKET_SIZE bytes (as the resolver
 * receives into) or hold a reply whose records end inside it. A reply cut
 * short gives the addresses found before the cut. */
SYSUTIL_API int get_muti_ip_addr_from_response_pkt(const void *reply, int question_len,
                                                   uint32_t *addrs, int max);
/* The first A record address of the answer section, or 0; same bound. */
SYSUTIL_API uint32_t dns_query_ip(const void *reply, int question_len);

/* ---- Resolver ---- */

/* Sets up the resolver and its purge timer; needs inet_init() first.
 * 0, also on later calls. A purge timer that cannot be registered here
 * (no memory) is registered by the next dns_query_start that gets past
 * its argument checks. */
SYSUTIL_API int dns_list_init(void);
/* Stores the server provider (null unregisters); 0. Register it before the
 * first start: it is read without a lock. */
SYSUTIL_API int register_get_dns_server_handle(dns_server_provider provider);
/* Resolves `name` (shorter than DNS_NAME_SIZE) for the lookup keyed by
 * name, both callbacks and user_data. A literal IPv4 address with a first
 * octet of 1-126 or 128-239 is handed back at once; a cached address of
 * the lookup not yet handed out, under an hour old, is handed out at once
 * while the servers are the same as at the previous start (of any lookup);
 * otherwise one query goes to each server (provider's first, then the
 * built-in fallback servers not among them) and the first address is
 * reported from the loop thread. Always 0: the outcome comes through the
 * callbacks (on_failure may be null). */
SYSUTIL_API int dns_query_start(const char *name, dns_success_cb on_success,
                                dns_failure_cb on_failure, void *user_data);
/* Stops the running attempt of the lookup; its cache stays. 0, or -1 when
 * there is no such lookup or name is null. No callback is called. */
SYSUTIL_API int dns_query_stop(const char *name, dns_success_cb on_success,
                               dns_failure_cb on_failure, void *user_data);
/* Stops and deletes the lookup. 0, or -1 when there is no such lookup or
 * name is null. No callback is called. */
SYSUTIL_API int dns_query_free(const char *name, dns_success_cb on_success,
                               dns_failure_cb on_failure, void *user_data);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_DNS_H */
