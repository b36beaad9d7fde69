/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * libsysutil through its public headers, in C, against whatever C library
 * the build uses: the event loop with a socket and timers, a lookup of
 * the resolver against dnsmasq, the ring buffer with a reader thread, the
 * text and data conversions, the clocks, and the shell runner, each with
 * its main paths and its error results.
 *
 * Usage: sysutil_lean_test [--netns] [--dnsmasq PATH] [--set-clock]
 *   --netns      runs in a network namespace of its own (made with
 *                unshare, root only; loopback only inside it); where the
 *                kernel has none and --guest is given, in the guest's own
 *   --guest      the program runs in a system guest (a machine of its own)
 *   --dnsmasq    starts this dnsmasq on 127.0.0.53 for the lookups
 *   --set-clock  also sets the system clock and the RTC (a system guest
 *                only: never on a build machine, never under qemu-user,
 *                which would pass the change on to the host's kernel)
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "charset.h"
#include "datautil.h"
#include "dns.h"
#include "inetd.h"
#include "ringbuffer.h"
#include "sock.h"
#include "sysclock.h"
#include "syscmd.h"
#include "systime.h"

#include "lean.h"

/* Set by main while it parses the arguments, before a thread exists, and read afterwards without a
   lock. opt_set_clock gates the part of test_clocks that changes the machine. */
static int opt_netns, opt_guest, opt_set_clock;
/* Borrowed from argv, not copied. While it is NULL, test_dns stops after the checks that need no
   server. */
static const char *opt_dnsmasq;

/* ---- the event loop ---- */

static pthread_t loop_thread;
static int loop_rx;          /* datagrams the socket handler read */
/* Text of the last datagram, written under lean_lock before loop_rx is raised, so a waiter that
   has seen the count finds the text that belongs to it. */
static char loop_rx_data[64];
static int oneshot_calls, oneshot_count;
/* Shared by on_periodic and test_loop under lean_lock. periodic_id stays -1 until the adding
   thread has stored the id; periodic_deleted_at is 0 while the timer lives, then the number of the
   call that deleted it. */
static int periodic_calls, periodic_id = -1, periodic_deleted_at;
static int fence_calls;

/* Body of loop_thread. Nothing joins this thread: after test_loop is done, the loop has to keep
   running because test_dns expects resolver callbacks on it. */
static void *run_loop(void *arg)
{
    (void)arg;
    inet_start_loop();
    return NULL;
}

/* Runs on the loop's thread. It publishes in two steps, first the text and then the count, and
   test_loop waits for the count before it compares the text. */
static int on_readable(int fd, int readable)
{
    char buf[64];
    /* MSG_DONTWAIT keeps a call without data from blocking the whole loop. One byte stays free for
       the terminator, so at most 63 bytes of a datagram are kept. */
    ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    if (n > 0 && readable) {
        buf[n] = '\0';
        pthread_mutex_lock(&lean_lock);
        memcpy(loop_rx_data, buf, (size_t)n + 1);
        pthread_mutex_unlock(&lean_lock);
        /* Called after the unlock because lean_bump takes lean_lock itself, and that mutex is not
           recursive. */
        lean_bump(&loop_rx, 1);
    }
    return 0;
}

/* Stores the count it was given before raising oneshot_calls, so the thread that waits for the
   call reads the count of that call. test_loop expects 1 for the first firing. */
static void on_oneshot(void *arg, int count)
{
    (void)arg;
    pthread_mutex_lock(&lean_lock);
    oneshot_count = count;
    pthread_mutex_unlock(&lean_lock);
    lean_bump(&oneshot_calls, 1);
}

/* Deletes itself from its third call on, once its id is known (the
 * adding thread stores it after the add returns). */
static void on_periodic(void *arg, int count)
{
    (void)arg;
    (void)count;
    pthread_mutex_lock(&lean_lock);
    int calls = ++periodic_calls;
    /* The id counts as unknown once the timer is deleted, so a call that still comes does not
       delete twice. For example, with the id stored in time, call 3 deletes and sets
       periodic_deleted_at to 3; if the id arrives only after call 4, call 5 does it. */
    int id = periodic_deleted_at == 0 ? periodic_id : -1;
    pthread_cond_broadcast(&lean_cond);
    pthread_mutex_unlock(&lean_lock);
    /* Made without lean_lock held. When the deletion is refused, periodic_deleted_at stays 0 and
       the next call tries again. */
    if (calls >= 3 && id >= 0 && inet_del_timer(id) == 0) {
        pthread_mutex_lock(&lean_lock);
        periodic_deleted_at = calls;
        pthread_cond_broadcast(&lean_cond);
        pthread_mutex_unlock(&lean_lock);
    }
}

/* Handler of the timers that loop_fence adds; it does nothing but count, so a raised count proves
   that the loop ran a timer. */
static void on_fence(void *arg, int count)
{
    (void)arg;
    (void)count;
    lean_bump(&fence_calls, 1);
}

/* A one-shot timer that has fired: the loop has gone round since now. */
static int loop_fence(void)
{
    /* The target is taken before the timer is added. Read afterwards, the count could already
       include this timer's firing, and the wait would then look for a call that does not come. */
    int target = lean_read(&fence_calls) + 1;
    if (inet_add_high_precision_timer(on_fence, NULL, 20, INET_TIMER_ONESHOT) < 0)
        return 0;
    return lean_wait(&fence_calls, target);
}

/* Takes the port in host byte order and returns 1 when the whole text was accepted as one
   datagram. A socket that could not be made shows as sendto's -1, which gives 0. */
static int send_to_loopback(uint16_t port, const char *text)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = sendto(s, text, strlen(text), 0, (struct sockaddr *)&to, sizeof to);
    close(s);
    return n == (ssize_t)strlen(text);
}

/* Walks the loop through its life in a fixed order: refusals before inet_init, registration,
   events on the thread, deletion. It has to run before anything else initialises the loop, and it
   leaves the loop running with loop_thread set for test_dns. */
static void test_loop(void)
{
    lean_family("loop");
    /* A port of its own: the program runs in a namespace of its own. */
    int fd = sock_create_udp(INADDR_LOOPBACK, 47301);
    lean_check("udp_socket", fd > 0, "sock_create_udp gave %d", fd);
    /* Read back from the socket and then used as the destination of the datagrams, so a wrong
       result here would also make the delivery check fail. */
    uint16_t port = sock_port_get(fd);
    lean_check("bound_port", port == 47301, "port %u", port);
    /* The getter is expected to give host byte order, as INADDR_LOOPBACK is a host order constant
       (0x7f000001). */
    lean_check("bound_addr", sock_addr_get(fd) == INADDR_LOOPBACK, "address %08x",
               (unsigned)sock_addr_get(fd));

    /* Has to stay above the inet_init call below, since the refusal is expected just because the
       loop is not yet initialised. */
    lean_check("add_before_init_refused", inet_add_socket(fd, on_readable, NULL, NULL) == -1 &&
               inet_add_high_precision_timer(on_oneshot, NULL, 10, INET_TIMER_ONESHOT) == -1,
               "a registration before inet_init was taken");
    lean_check("init", inet_init() == 0, "inet_init failed");
    lean_check("init_again", inet_init() == 0, "a second inet_init failed");

    int id = inet_add_socket(fd, on_readable, NULL, NULL);
    lean_check("add_socket", id >= 0, "inet_add_socket gave %d", id);
    lean_check("add_socket_twice_refused", inet_add_socket(fd, on_readable, NULL, NULL) == -1,
               "the same descriptor was registered twice");
    /* The two descriptors lie just outside what an fd_set can hold, 0 to FD_SETSIZE - 1. The null
       handler is tried with fd + 1 because fd is registered already and would be refused as a
       duplicate. */
    lean_check("add_socket_bad_arguments_refused",
               inet_add_socket(-1, on_readable, NULL, NULL) == -1 &&
               inet_add_socket(FD_SETSIZE, on_readable, NULL, NULL) == -1 &&
               inet_add_socket(fd + 1, NULL, NULL, NULL) == -1,
               "a bad descriptor or a null handler was taken");
    /* Each call has one bad argument and is otherwise valid, so a refusal can be put down to that
       argument. */
    lean_check("add_timer_bad_arguments_refused",
               inet_add_high_precision_timer(on_oneshot, NULL, 0, INET_TIMER_ONESHOT) == -1 &&
               inet_add_high_precision_timer(on_oneshot, NULL, 10, 5) == -1 &&
               inet_add_high_precision_timer(NULL, NULL, 10, INET_TIMER_ONESHOT) == -1 &&
               inet_add_timer(on_oneshot, NULL, 0, INET_TIMER_PERIODIC) == -1,
               "a zero interval, a bad repeat or a null handler was taken");
    lean_check("delete_unknown_refused", inet_del_timer(123456) == -1 && inet_del_socket(123456) == -1,
               "an unknown id was deleted");
    lean_check("debug_null_refused", inetd_debug(NULL, 1, "x") == -1, "a null function name was taken");

    lean_check("loop_thread", pthread_create(&loop_thread, NULL, run_loop, NULL) == 0,
               "pthread_create failed");

    /* The thread may not have reached its loop yet. That does no harm, as the kernel keeps the
       datagram queued on the bound socket until the handler reads it. */
    lean_check("datagram_sent", send_to_loopback(port, "lean loop"), "sendto failed");
    int got = lean_wait(&loop_rx, 1);
    pthread_mutex_lock(&lean_lock);
    int same = strcmp(loop_rx_data, "lean loop") == 0;
    pthread_mutex_unlock(&lean_lock);
    lean_check("datagram_handled", got && same, got ? "read '%s'" : "no call of the handler%s",
               got ? loop_rx_data : "");

    /* Taken before the timer is added, so the measured span covers the full interval. 30 ms must
       give at least 30000 us; there is no upper limit, because a slow guest may fire late. */
    int64_t before = orvo_get_us();
    lean_check("oneshot_added", inet_add_high_precision_timer(on_oneshot, NULL, 30, INET_TIMER_ONESHOT) >= 0,
               "inet_add_high_precision_timer failed");
    got = lean_wait(&oneshot_calls, 1);
    int64_t elapsed = orvo_get_us() - before;
    lean_check("oneshot_fired", got && lean_read(&oneshot_count) == 1, "calls %d count %d",
               lean_read(&oneshot_calls), lean_read(&oneshot_count));
    lean_check("oneshot_not_early", elapsed >= 30000, "fired after %lld us", (long long)elapsed);

    /* No library call under lean_lock: the loop calls handlers that take
     * it with the loop's lock held. */
    int pid = inet_add_high_precision_timer(on_periodic, NULL, 10, INET_TIMER_PERIODIC);
    /* on_periodic may already have run several times by now. It has seen -1 as the id and deletes
       the timer on a later call. */
    pthread_mutex_lock(&lean_lock);
    periodic_id = pid;
    pthread_mutex_unlock(&lean_lock);
    lean_check("periodic_added", pid >= 0, "inet_add_high_precision_timer failed");
    /* Reaches its target with the deletion, not with the third call: periodic_deleted_at jumps
       from 0 to the deleting call's number, which is 3 or more. */
    got = lean_wait(&periodic_deleted_at, 3);
    lean_check("periodic_fired", got, "%d calls", lean_read(&periodic_calls));
    /* Two fences of 20 ms each give a 10 ms timer that still ran several chances to fire. The
       calls must still equal the number noted at the deletion, for example 3 and 3. */
    int fenced = loop_fence() && loop_fence();
    lean_check("deleted_timer_silent", fenced && lean_read(&periodic_calls) == lean_read(&periodic_deleted_at),
               "%d calls, deleted at call %d", lean_read(&periodic_calls), lean_read(&periodic_deleted_at));
    /* Checked this late on purpose: the periodic timer and the fences have gone through the loop
       since, so a one-shot timer that had been armed again would have been counted. */
    lean_check("oneshot_once", lean_read(&oneshot_calls) == 1, "%d calls", lean_read(&oneshot_calls));

    lean_check("delete_socket", inet_del_socket(id) == 0, "inet_del_socket failed");
    /* The socket is still open, so this datagram is queued there. With the registration gone no
       handler reads it, and loop_rx must stay at the 1 of the first datagram. */
    send_to_loopback(port, "after delete");
    lean_check("deleted_socket_silent", loop_fence() && loop_fence() && lean_read(&loop_rx) == 1,
               "%d datagrams handled", lean_read(&loop_rx));
    lean_check("delete_socket_again_refused", inet_del_socket(id) == -1, "deleted twice");
    /* Closed after the registration is gone; otherwise the loop could watch a closed descriptor,
       or another file that was given the same number. */
    close(fd);
}

/* ---- the resolver against dnsmasq ---- */

#define DNS_SERVER "127.0.0.53"
/* The fallback servers of a build with tests: dnsmasq serves them too, so
 * that every server a lookup asks answers (another build's fallbacks
 * cannot be reached from the namespace, and a query that cannot be sent
 * is not waited for). */
#define DNS_FALLBACKS "127.0.0.153,127.0.0.154"
#define DNS_DOMAIN "lean.test"

/* -1 means that there is no child to stop. Whoever reaps the child sets it back, so that a process
   id which the system may reuse is not signalled. */
static pid_t dnsmasq_pid = -1;
/* Raised once per callback, after the three results below have been stored under lean_lock.
   resolve waits on this count and then reads them. */
static int dns_events;
static uint32_t dns_addr;
static int dns_code;
static int dns_on_loop_thread;

/* Brings up the loopback interface, which is down in a new network namespace. The flags are read
   first and written back with IFF_UP added, so the others are kept. Returns 0 when the socket or
   either ioctl failed. */
static int lo_up(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    int ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0)
        close(s);
    return ok;
}

/* Server source given to the resolver: fills in one server, in network byte order, and leaves the
   other two as they were. The 0 reports that a server is known. */
static int provide_server(uint32_t *first, uint32_t *second, uint32_t *third)
{
    (void)second;
    (void)third;
    *first = inet_addr(DNS_SERVER);
    return 0;
}

/* The counterpart of provide_server: it sets nothing and returns -1, and a lookup started then
   must end with DNS_ERR_NO_SERVER. */
static int provide_nothing(uint32_t *first, uint32_t *second, uint32_t *third)
{
    (void)first;
    (void)second;
    (void)third;
    return -1;
}

/* Clears dns_code as well, so the failure of an earlier lookup is not taken for this one's result. */
static void on_dns_success(uint32_t addr, void *user)
{
    (void)user;
    pthread_mutex_lock(&lean_lock);
    dns_addr = addr;
    dns_code = 0;
    /* Tells whether the answer came from the running loop or was given on another thread, as for a
       literal address or a cached one. loop_thread is set in test_loop, which therefore runs
       first. */
    dns_on_loop_thread = pthread_equal(pthread_self(), loop_thread);
    pthread_mutex_unlock(&lean_lock);
    lean_bump(&dns_events, 1);
}

/* Clears dns_addr, so a check that compares addresses cannot pass on the answer of an earlier
   lookup. */
static void on_dns_failure(void *user, int code)
{
    (void)user;
    pthread_mutex_lock(&lean_lock);
    dns_addr = 0;
    dns_code = code;
    dns_on_loop_thread = pthread_equal(pthread_self(), loop_thread);
    pthread_mutex_unlock(&lean_lock);
    lean_bump(&dns_events, 1);
}

/* One start and the callback it brings: 1 when it came, with the result. */
static int resolve(const char *name, uint32_t *addr, int *code, int *on_loop)
{
    /* Read before the start because the callback may come from inside dns_query_start, before that
       call returns. After a timeout the outputs hold older results, which is why the checks test
       the return value first. */
    int target = lean_read(&dns_events) + 1;
    dns_query_start(name, on_dns_success, on_dns_failure, NULL);
    int got = lean_wait(&dns_events, target);
    pthread_mutex_lock(&lean_lock);
    *addr = dns_addr;
    *code = dns_code;
    *on_loop = dns_on_loop_thread;
    pthread_mutex_unlock(&lean_lock);
    return got;
}

/* Starts dnsmasq as a child without configuration, hosts file or upstream servers, so its answers
   for the test domain come from these arguments alone. A result of 1 says that the fork worked; a
   failed exec is seen later by probe_server. */
static int start_dnsmasq(void)
{
    char port[] = "--port=53", listen[] = "--listen-address=" DNS_SERVER "," DNS_FALLBACKS;
    /* --local makes dnsmasq answer a missing name in the domain itself. Local records get a TTL of
       zero by default, hence --local-ttl. Without root the conditional entry is NULL and ends the
       list one place earlier. */
    char *argv[] = {(char *)opt_dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null",
                    "--no-resolv", "--no-hosts", "--no-poll", "--bind-interfaces",
                    "--pid-file=", "--log-facility=-", port, "--local=/" DNS_DOMAIN "/",
                    "--domain=" DNS_DOMAIN, "--local-ttl=60", listen,
                    "--host-record=host." DNS_DOMAIN ",10.1.2.3",
                    "--host-record=multi." DNS_DOMAIN ",10.1.2.4",
                    "--host-record=multi." DNS_DOMAIN ",10.1.2.5",
                    geteuid() == 0 ? "--user=root" : NULL, NULL};
    dnsmasq_pid = fork();
    if (dnsmasq_pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv);
        /* _exit and not exit, so the child does not flush its copy of the parent's stdio buffers
           and print lines twice. */
        _exit(127);
    }
    return dnsmasq_pid > 0;
}

/* May be called again after the child is gone: test_dns stops it on its own paths and main calls
   once more at the end. The waitpid leaves no zombie behind. */
static void stop_dnsmasq(void)
{
    /* The guard matters: kill with -1 would signal every process the program may signal. */
    if (dnsmasq_pid > 0) {
        kill(dnsmasq_pid, SIGTERM);
        waitpid(dnsmasq_pid, NULL, 0);
        dnsmasq_pid = -1;
    }
}

/* Asks the server through the codec until it answers (dnsmasq listens
 * some time after it started): the first address of the answer, or 0. */
static uint32_t probe_server(const char *name)
{
    static uint8_t reply[DNS_PACKET_SIZE];
    int64_t deadline = orvo_get_us() + (int64_t)LEAN_WAIT_SECONDS * 1000000;
    while (orvo_get_us() < deadline) {
        int fd = -1;
        if (dns_query_async(name, inet_addr(DNS_SERVER), &fd) != 0) {
            struct timespec ts = {0, 50000000};
            nanosleep(&ts, NULL); /* not yet bound: the next try, bounded above */
            continue;
        }
        /* Waits at most 200 ms for this try. Each try has a descriptor of its own, closed below,
           so a late reply to an earlier query is not read as the answer to this one. */
        struct pollfd p = {fd, POLLIN, 0};
        uint32_t addr = 0;
        if (poll(&p, 1, 200) == 1) {
            /* dns_query_ip is not told how many bytes arrived. Clearing the buffer keeps it from
               reading the rest of an earlier, longer reply. */
            memset(reply, 0, sizeof reply);
            if (recv(fd, reply, sizeof reply, 0) > 0)
                addr = dns_query_ip(reply, dns_query_field_length(name));
        }
        close(fd);
        if (addr != 0)
            return addr;
        int status;
        /* Ends the probing early when dnsmasq has exited, for example with 127 after a failed
           exec. The child is reaped here, so its id is forgotten. */
        if (waitpid(dnsmasq_pid, &status, WNOHANG) == dnsmasq_pid) {
            dnsmasq_pid = -1;
            return 0;
        }
    }
    return 0;
}

/* Goes from checks that need no server to lookups against dnsmasq, then back to a resolver without
   a server. It needs the loop thread from test_loop. */
static void test_dns(void)
{
    uint32_t addr, first;
    int got, code, on_loop;

    lean_family("dns");
    /* The name takes 16 bytes on the wire: three labels of 1 + 4 bytes and the final zero. Type
       and class add 2 each, which makes 20. */
    lean_check("field_length", dns_query_field_length("host." DNS_DOMAIN) == 20 &&
               dns_query_field_length("") == 0 && dns_query_field_length(NULL) == 0,
               "lengths %d %d", dns_query_field_length("host." DNS_DOMAIN),
               dns_query_field_length(""));
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    lean_check("bad_query_refused", send_dns_query_packet("a..b", inet_addr(DNS_SERVER), s) == -1 &&
               send_dns_query_packet("a.b", 0, s) == -1 &&
               send_dns_query_packet("a.b", inet_addr(DNS_SERVER), -1) == -1,
               "a query with an empty label, no server or no socket was sent");
    close(s);

    /* No server source has been registered at this point, so an address given as text must be
       answered without one, and not on the loop's thread. */
    got = resolve("10.9.8.7", &addr, &code, &on_loop);
    lean_check("literal_address", got &&
               addr == inet_addr("10.9.8.7") && !on_loop, "address %08x code %d", addr, code);
    got = resolve(NULL, &addr, &code, &on_loop);
    lean_check("missing_name_refused", got &&
               code == DNS_ERR_BAD_ARGUMENT && !on_loop, "code %d", code);
    char long_name[DNS_NAME_SIZE + 8];
    /* Makes a name of DNS_NAME_SIZE + 7 letters, which is too long for a buffer of DNS_NAME_SIZE
       with its terminator. */
    memset(long_name, 'a', sizeof long_name - 1);
    long_name[sizeof long_name - 1] = '\0';
    got = resolve(long_name, &addr, &code, &on_loop);
    lean_check("long_name_refused", got &&
               code == DNS_ERR_BAD_ARGUMENT, "code %d", code);

    if (!opt_dnsmasq) {
        lean_skip("lookup", "no dnsmasq given (--dnsmasq)");
        return;
    }
    if (!lean_check("dnsmasq_started", start_dnsmasq(), "fork failed"))
        return;
    /* Waits until dnsmasq really answers before the resolver is used, so that a slow start is not
       reported as a failed lookup. */
    addr = probe_server("host." DNS_DOMAIN);
    if (!lean_check("codec_answer", addr == inet_addr("10.1.2.3"), "dnsmasq gave %08x", addr)) {
        stop_dnsmasq();
        return;
    }

    register_get_dns_server_handle(provide_server);
    lean_check("list_init", dns_list_init() == 0 && dns_list_init() == 0, "dns_list_init failed");
    got = resolve("host." DNS_DOMAIN, &addr, &code, &on_loop);
    lean_check("lookup", got &&
               addr == inet_addr("10.1.2.3") && on_loop, "address %08x code %d on the loop %d",
               addr, code, on_loop);
    got = resolve("missing." DNS_DOMAIN, &addr, &code, &on_loop);
    lean_check("no_such_name", got &&
               code == DNS_ERR_BAD_REPLY && on_loop, "code %d on the loop %d", code, on_loop);
    got = resolve("multi." DNS_DOMAIN, &first, &code, &on_loop);
    lean_check("lookup_of_two", got &&
               code == 0 && on_loop && (first == inet_addr("10.1.2.4") || first == inet_addr("10.1.2.5")),
               "address %08x code %d", first, code);
    got = resolve("multi." DNS_DOMAIN, &addr, &code, &on_loop);
    lean_check("second_address_cached", got &&
               code == 0 && !on_loop && addr != first &&
               (addr == inet_addr("10.1.2.4") || addr == inet_addr("10.1.2.5")),
               "address %08x code %d on the loop %d", addr, code, on_loop);
    /* The lookup is named by the same name, callbacks and user pointer it was started with. The
       second call with these arguments must find nothing. */
    lean_check("free", dns_query_free("multi." DNS_DOMAIN, on_dns_success, on_dns_failure, NULL) == 0,
               "dns_query_free failed");
    lean_check("free_again_refused",
               dns_query_free("multi." DNS_DOMAIN, on_dns_success, on_dns_failure, NULL) == -1 &&
               dns_query_stop(NULL, on_dns_success, on_dns_failure, NULL) == -1,
               "a missing lookup was freed or stopped");
    /* Replaces the working source. The same name resolved earlier, yet a new start must now report
       that there is no server. */
    register_get_dns_server_handle(provide_nothing);
    got = resolve("host." DNS_DOMAIN, &addr, &code, &on_loop);
    lean_check("no_server", got &&
               code == DNS_ERR_NO_SERVER && !on_loop, "code %d", code);
    stop_dnsmasq();
}

/* ---- the ring buffer with a reader thread ---- */

#define RB_KEY 7401
#define RB_UNITS 300
/* Units the writer may be ahead of the reader. It stays below the 8 units the buffer is created
   with, and 4 units of at most 200 bytes are far below its 4096 bytes. */
#define RB_LAG 4

static ringbuffer *rb;
/* Two counts that drive both threads: the reader waits on rb_published, the writer on rb_consumed.
   The reader adds RB_UNITS to rb_consumed when it ends, so the final value is not the number of
   units read. */
static int rb_published, rb_consumed;
static int rb_reader_failures;
static char rb_reader_why[160];

/* Gives lengths from 1 to 200, since an empty reservation is refused. Unit 1 has 1 + 37 = 38
   bytes, unit 6 has 1 + 222 % 200 = 23. Writer and reader both compute it, so no expected data has
   to be passed between the threads. */
static uint32_t unit_length(int i)
{
    return 1u + (uint32_t)(i * 37) % 200u;
}

/* Starts each unit's pattern at a different value than its neighbour's: unit 1 begins 31, 32, 33
   and unit 2 begins 62, 63. An old or shifted unit is therefore noticed. */
static uint8_t unit_byte(int i, uint32_t j)
{
    return (uint8_t)(i * 31 + (int)j);
}

/* The push callback, registered before the first unit is published so that rb_published counts
   from unit 1. */
static void on_push(void *user)
{
    (void)user;
    lean_bump(&rb_published, 1);
}

/* Counts every failure but keeps the text of the first, as later ones are often its consequences.
   test_ringbuffer reads both after it has joined the reader. */
static void reader_fails(const char *why, int unit, int rc)
{
    pthread_mutex_lock(&lean_lock);
    if (rb_reader_failures++ == 0)
        snprintf(rb_reader_why, sizeof rb_reader_why, "%s at unit %d (%d)", why, unit, rc);
    pthread_mutex_unlock(&lean_lock);
}

/* Checks the length first, so the byte loop runs over exactly the length expected for unit i. */
static int unit_intact(const ringbuffer_unit_info *info, int i)
{
    if (info->length != unit_length(i))
        return 0;
    for (uint32_t j = 0; j < info->length; ++j)
        if (info->data[j] != unit_byte(i, j))
            return 0;
    return 1;
}

/* Takes every unit in order: the first as the latest one (the writer waits
 * for it before the second), then each next one; the writer never runs
 * more than RB_LAG units ahead, so none is overwritten before it is read. */
static void *run_reader(void *arg)
{
    (void)arg;
    ringbuffer_reader r;
    ringbuffer_unit_info info;
    if (ringbuffer_attach(RB_KEY, &r) != 0) {
        reader_fails("attach", 0, -1);
        /* Lets the writer go on although nothing is read: its largest wait is for 300 - 4 = 296,
           and without this it would sit out the full time limit. */
        lean_bump(&rb_consumed, RB_UNITS);
        return NULL;
    }
    /* Must be unit 1, because the writer publishes unit 2 only after rb_consumed has reached 1. */
    int rc = ringbuffer_get_latest_unit(&r, &info);
    if (rc != 0 || !unit_intact(&info, 1))
        reader_fails("latest", 1, rc);
    ringbuffer_put_unit(&r, &info);
    lean_bump(&rb_consumed, 1);
    for (int i = 2; i <= RB_UNITS;) {
        rc = ringbuffer_get_next_unit(&r, &info);
        if (rc == RB_ERR_NO_NEW_UNIT) {
            /* Unit i may come, or may have come a moment ago; once the
             * count says it was published, it must be there. */
            if (lean_read(&rb_published) >= i) {
                reader_fails("published, yet no new unit", i, rc);
                break;
            }
            if (!lean_wait(&rb_published, i)) {
                reader_fails("no unit came", i, rc);
                break;
            }
            continue;
        }
        if (rc != 0) {
            reader_fails("get_next", i, rc);
            break;
        }
        if (!unit_intact(&info, i)) {
            reader_fails("damaged or out of order", i, 0);
            ringbuffer_put_unit(&r, &info);
            break;
        }
        if (ringbuffer_put_unit(&r, &info) != 0)
            reader_fails("put", i, -1);
        /* Raised after the unit has been put back, since the count allows the writer to go on and
           reuse space in the buffer. */
        lean_bump(&rb_consumed, 1);
        ++i;
    }
    ringbuffer_detach(&r);
    lean_bump(&rb_consumed, RB_UNITS); /* the writer stops waiting either way */
    return NULL;
}

/* Writes unit i in the order reserve, fill, set the length, push. The push comes last because it
   makes the unit visible to the reader. Returns 0 when there was no room, with nothing published. */
static int publish(int i)
{
    ringbuffer_block block;
    if (ringbuffer_get_empty_buffer(rb, unit_length(i), &block) != 0)
        return 0;
    for (uint32_t j = 0; j < unit_length(i); ++j)
        block.data[j] = unit_byte(i, j);
    block.length = unit_length(i);
    ringbuffer_push_unit(rb, &block);
    return 1;
}

static void test_ringbuffer(void)
{
    lean_family("ringbuffer");
    rb = ringbuffer_create(RB_KEY, 4096, 8);
    if (!lean_check("create", rb != NULL, "ringbuffer_create failed"))
        return;
    lean_check("create_bad_refused", ringbuffer_create(RB_KEY, 4096, 8) == NULL &&
               ringbuffer_create(RB_KEY + 1, 0, 8) == NULL && ringbuffer_create(RB_KEY + 1, 64, 0) == NULL,
               "a key in use, a zero size or a zero count was taken");
    lean_check("push_cb", ringbuffer_register_push_cb(rb, on_push, NULL) == 0, "registration failed");
    lean_check("push_cb_twice_refused", ringbuffer_register_push_cb(rb, on_push, NULL) == -1,
               "registered twice");
    ringbuffer_reader none;
    lean_check("attach_bad_refused", ringbuffer_attach(RB_KEY + 1, &none) == -1 &&
               ringbuffer_attach(RB_KEY, NULL) == RB_ERR_INVALID, "an unknown key or a null handle was taken");

    /* Published before the reader thread exists, so that its first request for the latest unit
       finds one. */
    lean_check("first_unit", publish(1), "no room for the first unit");
    pthread_t reader;
    if (!lean_check("reader_thread", pthread_create(&reader, NULL, run_reader, NULL) == 0,
                    "pthread_create failed"))
        return;
    int written = 1;
    for (int i = 2; i <= RB_UNITS; ++i) {
        /* Units 2 to 5 wait for the first one to be consumed, unit 6 for two, unit 300 for 296.
           The lower bound of 1 keeps unit 2 from being published before the reader has taken unit
           1 as the latest. */
        if (!lean_wait(&rb_consumed, i - RB_LAG > 1 ? i - RB_LAG : 1) || !publish(i))
            break;
        written = i;
    }
    /* After the join the reader's failure count and text can be read without the lock. */
    pthread_join(reader, NULL);
    lean_check("units_written", written == RB_UNITS, "%d of %d", written, RB_UNITS);
    lean_check("units_read_in_order", rb_reader_failures == 0, "%s", rb_reader_why);

    ringbuffer_block block;
    /* 5000 bytes are more than the 4096 of the whole buffer, so waiting for readers could not make
       room for them. */
    lean_check("reserve_bad_refused", ringbuffer_get_empty_buffer(rb, 5000, &block) == RB_ERR_NO_SPACE &&
               ringbuffer_get_empty_buffer(rb, 0, &block) == RB_ERR_INVALID &&
               ringbuffer_get_empty_buffer(NULL, 10, &block) == RB_ERR_INVALID,
               "an oversized, empty or bufferless reservation was made");
    ringbuffer_reader r;
    ringbuffer_unit_info info;
    lean_check("attach", ringbuffer_attach(RB_KEY, &r) == 0, "ringbuffer_attach failed");
    /* A reader that attaches late starts at the newest unit, so this must be unit 300, and asking
       for the next one must find nothing. */
    int rc = ringbuffer_get_latest_unit(&r, &info);
    lean_check("latest", rc == 0 && unit_intact(&info, RB_UNITS), "result %d", rc);
    ringbuffer_put_unit(&r, &info);
    lean_check("no_new_unit", ringbuffer_get_next_unit(&r, &info) == RB_ERR_NO_NEW_UNIT,
               "a unit past the newest");
    lean_check("get_null_refused", ringbuffer_get_next_unit(NULL, &info) == RB_ERR_INVALID &&
               ringbuffer_get_latest_unit(&r, NULL) == RB_ERR_INVALID, "a null argument was taken");
    /* Destroyed with r still attached on purpose. The reader's handle must stay usable enough to
       report RB_ERR_DESTROYED and to be detached below, while the key can no longer be attached
       to. */
    ringbuffer_destroy(rb);
    lean_check("destroyed_while_attached", ringbuffer_get_next_unit(&r, &info) == RB_ERR_DESTROYED,
               "the reader did not see the destruction");
    lean_check("key_free_after_destroy", ringbuffer_attach(RB_KEY, &none) == -1,
               "attached to a destroyed buffer");
    ringbuffer_detach(&r);
    ringbuffer *again = ringbuffer_create(RB_KEY, 64, 2);
    lean_check("key_reusable", again != NULL, "the key stayed taken");
    ringbuffer_destroy(again);
}

/* ---- text and data conversions ---- */

static void test_conversions(void)
{
    /* "héllo 中文" in UTF-8, and 中文 in GB2312 */
    static const unsigned char utf8[] = "h\xc3\xa9llo \xe4\xb8\xad\xe6\x96\x87";
    static const unsigned char gb[] = "\xd6\xd0\xce\xc4";
    unsigned char ucs2[64], back[64], out[64];

    lean_family("charset");
    lean_check("utf8_length", charsetUTF8StringLen(utf8) == 8, "%d characters",
               charsetUTF8StringLen(utf8));
    /* Eight characters of 2 bytes and a 2-byte terminator make 18. Units are stored low byte
       first: U+00E9 is character 1, at bytes 2 and 3, and U+4E2D is character 6, at bytes 12 and
       13. */
    int n = charsetUTF8ToUCS2String(ucs2, sizeof ucs2, utf8, (int)sizeof utf8 - 1);
    lean_check("utf8_to_ucs2", n == 18 && ucs2[2] == 0xe9 && ucs2[3] == 0 && ucs2[12] == 0x2d &&
               ucs2[13] == 0x4e, "%d bytes", n);
    /* n still includes the terminator, so the result is the full array size of 14, which is 13
       bytes of text and the zero. */
    n = charsetUCS2ToUTF8String(back, sizeof back, ucs2, n);
    lean_check("ucs2_to_utf8", n == (int)sizeof utf8 && memcmp(back, utf8, sizeof utf8) == 0,
               "%d bytes", n);
    lean_check("small_buffers_refused", charsetUTF8ToUCS2String(ucs2, 1, utf8, 3) == 0 &&
               charsetUCS2ToUTF8String(back, 0, ucs2, 4) == 0, "wrote into a buffer too small");
    unsigned char unit[2];
    /* U+1F600 does not fit one 16-bit unit. All 4 bytes must be consumed, so that a caller steps
       over the character, and 0xffff is stored in its place. */
    lean_check("four_byte_replaced", charsetUTF8ToUCS2(unit, (const unsigned char *)"\xf0\x9f\x98\x80") == 4 &&
               unit[0] == 0xff && unit[1] == 0xff, "unit %02x%02x", unit[1], unit[0]);
    lean_check("detection", isUTF8Bytes(utf8, (int)sizeof utf8 - 1) == 1 && isGB2312Bytes(gb, 4) == 1 &&
               isGB2312Bytes(utf8, (int)sizeof utf8 - 1) == 0, "UTF-8 %d GB2312 %d",
               isUTF8Bytes(utf8, (int)sizeof utf8 - 1), isGB2312Bytes(gb, 4));
    /* Offset 7 skips the 1 + 2 + 3 + 1 bytes before the Chinese text; its two characters take 6
       bytes. The result is 2 bytes each and a terminator, 5 in all. */
    n = charsetUTF8ToGB2312String(out, sizeof out, utf8 + 7, 6);
    lean_check("utf8_to_gb2312", n == 5 && memcmp(out, gb, 5) == 0, "%d bytes", n);
    n = charsetGB2312ToUTF8String(back, sizeof back, gb, 4);
    lean_check("gb2312_to_utf8", n == 7 && memcmp(back, utf8 + 7, 7) == 0, "%d bytes", n);
    static const unsigned char hangul[] = {0x00, 0xac, 0, 0}; /* U+AC00, not in GB2312 */
    n = charsetUCS2ToGB2312String(out, sizeof out, hangul);
    lean_check("outside_gb2312", n == 3 && out[0] == 0xff && out[1] == 0xff, "%d bytes", n);
    lean_check("gb2312_bad_refused", charsetGB2312ToUCS2String(ucs2, sizeof ucs2, gb, 0) == 0 &&
               charsetGB2312ToUCS2String(NULL, sizeof ucs2, gb, 4) == 0, "converted nothing into something");

    lean_family("data");
    uint8_t mac[MAC_ADDR_LEN];
    char text[MAC_TEXT_SIZE];
    lean_check("mac", mac_to_hex("00-1a-2B-3c-4d-5e", mac) == 0 && hex_to_mac(text, sizeof text, mac) == 0 &&
               strcmp(text, "00-1A-2B-3C-4D-5E") == 0, "'%s'", text);
    lean_check("mac_bad_refused", mac_to_hex("00-1x-2b-3c-4d-5e", mac) == -1 &&
               hex_to_mac(text, MAC_TEXT_SIZE - 1, mac) == -1, "a bad digit or a short buffer was taken");
    uint8_t bytes[4];
    /* Eight digits and the terminator need 9 bytes; the refusal below offers 8. Lower case is
       read, upper case is written. */
    lean_check("hex", hex_str_to_bytes(bytes, "c0ffee42", 4) == 0 && bytes[0] == 0xc0 && bytes[3] == 0x42 &&
               bytes_to_hex_str(bytes, 4, text, 9) == 0 && strcmp(text, "C0FFEE42") == 0, "'%s'", text);
    lean_check("hex_bad_refused", hex_str_to_bytes(bytes, "c0ff", 4) == -1 &&
               bytes_to_hex_str(bytes, 4, text, 8) == -1, "a short text or buffer was taken");
    /* 0xBB3D is the usual check value of this CRC for the digits 1 to 9. Split into 4 and 5 bytes,
       the two-buffer form must give the same. */
    lean_check("crc16", crc16((const uint8_t *)"123456789", 9) == 0xBB3D &&
               crc16_second((const uint8_t *)"1234", 4, (const uint8_t *)"56789", 5) == 0xBB3D,
               "%04x", crc16((const uint8_t *)"123456789", 9));
    uint64_t v = htonll(0x0102030405060708ull);
    lean_check("htonll", memcmp(&v, "\x01\x02\x03\x04\x05\x06\x07\x08", 8) == 0 &&
               ntohll(v) == 0x0102030405060708ull, "wrong byte order");
}

/* ---- clocks ---- */

static int32_t proc_uptime(void)
{
    FILE *f = fopen("/proc/uptime", "r");
    double up = -1;
    if (f) {
        if (fscanf(f, "%lf", &up) != 1)
            up = -1;
        fclose(f);
    }
    return (int32_t)up;
}

/* The system call itself: C libraries may not fill the zone. musl names
 * it after its 32-bit time where its own time_t has 64 bits. */
#if defined(SYS_gettimeofday)
#define LEAN_SYS_GETTIMEOFDAY SYS_gettimeofday
#elif defined(SYS_gettimeofday_time32)
#define LEAN_SYS_GETTIMEOFDAY SYS_gettimeofday_time32
#endif

static int kernel_minutes_west(void)
{
    /* Two longs, as the kernel's old interface writes them. The C library's struct timeval may
       have a 64-bit time on a 32-bit machine and would not match. */
    struct {
        long sec, usec;
    } tv;
    struct timezone tz = {0, 0};
    if (syscall(LEAN_SYS_GETTIMEOFDAY, &tv, &tz) != 0)
        return 99999;
    return tz.tz_minuteswest;
}

/* Reads the RTC fields as they stand, without any zone conversion, and returns 0 when no device
   opens or the read fails. The fields of struct rtc_time count months and years as struct tm does. */
static int rtc_read(struct tm *tm)
{
    int fd = open("/dev/rtc0", O_RDONLY);
    struct rtc_time rt;
    if (fd < 0)
        fd = open("/dev/rtc", O_RDONLY);
    if (fd < 0)
        return 0;
    int ok = ioctl(fd, RTC_RD_TIME, &rt) == 0;
    close(fd);
    memset(tm, 0, sizeof *tm);
    tm->tm_sec = rt.tm_sec;
    tm->tm_min = rt.tm_min;
    tm->tm_hour = rt.tm_hour;
    tm->tm_mday = rt.tm_mday;
    tm->tm_mon = rt.tm_mon;
    tm->tm_year = rt.tm_year;
    /* Lets mktime find out itself whether daylight saving time applies. */
    tm->tm_isdst = -1;
    return ok;
}

/* Accepts a clock from 2 seconds before to 60 seconds after the wanted time, as time goes on
   between setting and reading on a slow machine. */
static int near(time_t t, time_t want)
{
    return t >= want - 2 && t <= want + 60;
}

static void test_clocks(void)
{
    lean_family("clock");
    int64_t last = orvo_get_us(), first = last;
    int backwards = 0;
    for (int i = 0; i < 1000; ++i) {
        int64_t now = orvo_get_us();
        if (now < last)
            backwards = 1;
        last = now;
    }
    lean_check("monotonic", first > 0 && !backwards, "first %lld, went back %d", (long long)first, backwards);
    /* The two readings are taken one after the other and rounded to seconds, hence the margin of 2
       seconds each way. */
    int32_t up = get_sys_uptime(), proc = proc_uptime();
    lean_check("uptime", up >= 0 && up >= proc - 2 && up <= proc + 2, "%d s, /proc/uptime %d s", up, proc);
    lean_check("callbacks_null_refused", orvo_rtc_time_callback_init(NULL) == ORVO_TIME_ERR,
               "a null callback pair was taken");

    if (!opt_set_clock) {
        lean_skip("set_time", "sets the clock: in a system guest only (--set-clock)");
        return;
    }
    /* The pair from which the real time is worked out again at the end: the wall clock will be
       changed, while orvo_get_us is expected to run on unaffected. */
    int64_t start_us = orvo_get_us();
    time_t start = time(NULL);
    /* In POSIX notation the sign counts westward, so CST-8 is 8 hours east of UTC. The RTC should
       then read 2030-03-18 01:46:40, and the kernel zone should be -480 minutes west. */
    setenv("TZ", "CST-8", 1);
    tzset();
    const time_t t1 = 1900000000; /* 2030-03-17 17:46:40 UTC */
    lean_check("set_time", orvo_set_time(t1) == ORVO_TIME_OK && near(time(NULL), t1), "now %lld",
               (long long)time(NULL));
    struct tm rtc;
    if (rtc_read(&rtc)) {
        lean_check("rtc_holds_local_time", near(mktime(&rtc), t1), "the RTC says %04d-%02d-%02d %02d:%02d:%02d",
                   rtc.tm_year + 1900, rtc.tm_mon + 1, rtc.tm_mday, rtc.tm_hour, rtc.tm_min, rtc.tm_sec);
        /* Moves the system clock away without touching the RTC. orvo_hwclock_s then has to bring
           it back to t1 from the RTC, and cannot pass by doing nothing. */
        struct timespec t2 = {1700000000, 0};
        clock_settime(CLOCK_REALTIME, &t2);
        lean_check("hwclock_s", orvo_hwclock_s() == ORVO_TIME_OK && near(time(NULL), t1), "now %lld",
                   (long long)time(NULL));
        lean_check("kernel_zone", kernel_minutes_west() == -480, "minutes west %d", kernel_minutes_west());
    } else {
        lean_skip("rtc_holds_local_time", "no RTC device");
    }
    /* Succeeds at once if the calls above left the mutex free; a plain lock would hang the program
       instead of reporting it. */
    lean_check("date_mutex_released", pthread_mutex_trylock(&date_mutex) == 0, "date_mutex is held");
    pthread_mutex_unlock(&date_mutex);
    setenv("TZ", "UTC0", 1);
    tzset();
    /* Start time plus the whole seconds that have passed since, for example 3 after 3.4 seconds.
       The zone is set to UTC first, so the RTC and the kernel zone are put back in UTC too. */
    time_t restore = start + (time_t)((orvo_get_us() - start_us) / 1000000);
    lean_check("restore", orvo_set_time(restore) == ORVO_TIME_OK && orvo_hwclock_s() == ORVO_TIME_OK &&
               kernel_minutes_west() == 0, "could not set the clock back");
}

/* ---- the shell runner and the page cache ---- */

static void test_shell(void)
{
    char path[] = "/tmp/sysutil-lean-XXXXXX";
    char cmd[128], buf[32];

    lean_family("shell");
    int fd = mkstemp(path);
    if (!lean_check("temp_file", fd >= 0, "mkstemp: %s", strerror(errno)))
        return;
    struct sigaction before, after;
    sigaction(SIGINT, NULL, &before);
    /* The command ends with status 3 on purpose: orvo_system is expected to report whether the
       shell ran, not how the command ended. */
    snprintf(cmd, sizeof cmd, "echo lean > %s; exit 3", path);
    lean_check("system", orvo_system(cmd) == ORVO_SYSTEM_OK, "orvo_system failed");
    /* The shell truncates and writes the same file, so the descriptor from mkstemp sees the text;
       pread at 0 does not depend on its offset. A failed or empty read becomes an empty string in
       the next line. */
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    buf[n > 0 ? n : 0] = '\0';
    lean_check("command_ran", strcmp(buf, "lean\n") == 0, "the file holds '%s'", buf);
    sigaction(SIGINT, NULL, &after);
    lean_check("dispositions_restored", before.sa_handler == after.sa_handler, "SIGINT changed");
    lean_check("missing_shell_command", orvo_system("exec /nonexistent/lean") == ORVO_SYSTEM_OK,
               "a command that cannot start is no failure of the runner");
    errno = 0;
    lean_check("null_command_refused", orvo_system(NULL) == ORVO_SYSTEM_ERR, "a null command ran");

    int rc = sync_file_cache(fd);
    lean_check("sync", rc == FILE_CACHE_OK, "sync_file_cache: %s", strerror(errno));
    rc = drop_file_cache(fd, 1);
    if (rc == FILE_CACHE_OK)
        rc = drop_file_cache_range(fd, 0, 4, 0);
    lean_check("drop", rc == FILE_CACHE_OK, "drop_file_cache: %s", strerror(errno));
    errno = 0;
    rc = sync_file_cache(-1);
    /* Saved at once, before later calls such as the printing in lean_check can change it. */
    int err = errno;
    lean_check("sync_bad_refused", rc == FILE_CACHE_ERR && err == EBADF, "result %d errno %d", rc, err);
    int p[2];
    lean_check("drop_pipe_refused", pipe(p) == 0 && drop_file_cache_range(p[0], 0, 10, 0) == FILE_CACHE_ERR &&
               drop_file_cache(-1, 0) == FILE_CACHE_ERR, "advice on a pipe was taken");
    close(p[0]);
    close(p[1]);
    close(fd);
    unlink(path);
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--netns") == 0)
            opt_netns = 1;
        else if (strcmp(argv[i], "--guest") == 0)
            opt_guest = 1;
        else if (strcmp(argv[i], "--set-clock") == 0)
            opt_set_clock = 1;
        else if (strcmp(argv[i], "--dnsmasq") == 0 && i + 1 < argc)
            opt_dnsmasq = argv[++i];
        else {
            fprintf(stderr, "usage: %s [--netns] [--guest] [--dnsmasq PATH] [--set-clock]\n", argv[0]);
            return 2;
        }
    }
    /* Output lines in order even when a child (the shell) writes too. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    lean_events_init();

    if (opt_netns) {
        lean_family("netns");
        if (unshare(CLONE_NEWNET) == 0) {
            lean_check("own_namespace", lo_up(), "cannot bring lo up: %s", strerror(errno));
        } else if (opt_guest) {
            lean_skip("own_namespace", "the kernel has no network namespaces: the guest's own");
            lean_check("guest_loopback", lo_up(), "cannot bring lo up: %s", strerror(errno));
        } else {
            lean_check("own_namespace", 0, "unshare: %s", strerror(errno));
            return lean_finish("sysutil_lean_test");
        }
    }
    test_loop();
    test_dns();
    test_ringbuffer();
    test_conversions();
    test_clocks();
    test_shell();
    stop_dnsmasq();
    return lean_finish("sysutil_lean_test");
}
