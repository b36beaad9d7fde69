// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * Name resolution: a server provider that reads the configuration file,
 * and a periodic timer that resolves every configured name.
 *
 * Everything here runs on the event loop thread (the first round runs on
 * the main thread before the loop starts, which is the same thing: one
 * thread at a time). Starting lookups from the loop thread keeps the lock
 * order of the library's resolver simple: the loop's lock, then the
 * resolver's.
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <stdio.h>

#include <sysutil/dns.h>
#include <sysutil/inetd.h>

#include "sample.h"

struct name_state {
    const char *name;
    int busy;          /* a lookup is running: do not restart it */
    unsigned resolved; /* addresses reported */
    unsigned failed;   /* failures reported */
};

static const char *config_path;
static struct name_state names[SAMPLE_MAX_NAMES];
static int name_count;

/* Called by the resolver at every dns_query_start. Returns only the
 * configured servers; the library adds its built-in fallback servers
 * after them. No server at all makes the lookup fail with
 * DNS_ERR_NO_SERVER. */
static int provide_servers(uint32_t *first, uint32_t *second, uint32_t *third)
{
    uint32_t servers[SAMPLE_MAX_SERVERS] = {0, 0, 0};

    if (config_read_servers(config_path, servers) <= 0)
        return -1;
    *first = servers[0];
    *second = servers[1];
    *third = servers[2];
    return 0;
}

static const char *dns_code_name(int code)
{
    switch (code) {
    case DNS_ERR_NO_MEMORY: return "DNS_ERR_NO_MEMORY";
    case DNS_ERR_NO_SERVER: return "DNS_ERR_NO_SERVER";
    case DNS_ERR_BAD_ARGUMENT: return "DNS_ERR_BAD_ARGUMENT";
    case DNS_ERR_RECEIVE: return "DNS_ERR_RECEIVE";
    case DNS_ERR_BAD_REPLY: return "DNS_ERR_BAD_REPLY";
    case DNS_ERR_NO_ADDRESS: return "DNS_ERR_NO_ADDRESS";
    case DNS_ERR_TIMEOUT: return "DNS_ERR_TIMEOUT";
    case DNS_ERR_SEND: return "DNS_ERR_SEND";
    case DNS_ERR_ADD_SOCKET: return "DNS_ERR_ADD_SOCKET";
    case DNS_ERR_ADD_TIMER: return "DNS_ERR_ADD_TIMER";
    default: return "unknown";
    }
}

/* Called once per attempt with the first address; later starts of the
 * same lookup hand out the other cached addresses one by one. */
static void on_resolved(uint32_t addr, void *user)
{
    struct name_state *ns = user;
    char text[INET_ADDRSTRLEN];

    inet_ntop(AF_INET, &addr, text, sizeof text);
    printf("dns: %s -> %s\n", ns->name, text);
    ns->resolved++;
    ns->busy = 0;
}

static void on_failed(void *user, int code)
{
    struct name_state *ns = user;

    printf("dns: %s failed: %s (%d)\n", ns->name, dns_code_name(code), code);
    ns->failed++;
    ns->busy = 0;
}

/* A late periodic timer is called several times in a row; the busy flag
 * makes the extra calls harmless. A lookup whose servers stay silent ends
 * with DNS_ERR_TIMEOUT after DNS_ATTEMPT_TICKS seconds: restarting it
 * before that would abandon the attempt, so it is left alone. */
static void resolve_round(void *arg, int count)
{
    int i;

    (void)arg;
    (void)count;
    for (i = 0; i < name_count; i++) {
        if (names[i].busy)
            continue;
        /* Set before the start: a literal address or an immediate failure
         * calls back before dns_query_start returns. */
        names[i].busy = 1;
        /* The key of a lookup is the name, both callbacks and the user
         * pointer: one lookup (and one address cache) per name here. */
        dns_query_start(names[i].name, on_resolved, on_failed, &names[i]);
    }
}

int resolve_start(const char *path, const struct sample_config *cfg)
{
    int i;

    config_path = path;
    name_count = cfg->name_count;
    for (i = 0; i < name_count; i++)
        names[i].name = cfg->names[i];

    /* The provider goes in before the first start (it is read without a
     * lock), the resolver after inet_init(). */
    register_get_dns_server_handle(provide_servers);
    dns_list_init();
    if (name_count == 0)
        return 0;
    if (inet_add_timer(resolve_round, NULL, cfg->resolve_interval, INET_TIMER_PERIODIC) < 0)
        return -1;
    resolve_round(NULL, 1);
    return 0;
}

void resolve_summary(void)
{
    int i;

    for (i = 0; i < name_count; i++)
        printf("dns: %s resolved %u times, failed %u times\n", names[i].name,
               names[i].resolved, names[i].failed);
}
