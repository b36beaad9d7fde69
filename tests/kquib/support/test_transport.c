// SPDX-License-Identifier: GPL-2.0-only OR MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * In-memory transport joining the endpoints of one process (tests only).
 * One mutex (tt_mu) guards handles, queues, records and failure plans; the
 * endpoints' own locks are separate recursive mutexes.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "test_transport.h"

// Frames travel through this table of handles by copy: a send queues the bytes on the handle or
// handles that match, and a later receive on such a handle unlinks the oldest one. Open hands out
// a slot, bind gives it the id and groups that sends look up, and close drops what is still
// queued. Along the way calls and sends are recorded for tests to read back, and a failure plan
// per operation can override results. Helpers that touch the tables expect tt_mu to be held
// already; the hooks run with it released, so they may call back into the transport.
struct tt_frame {
	struct tt_frame *next;
	uint32_t copy_len;
	uint32_t reported_len;
	uint32_t sender;
	uint8_t bytes[];
};

// One endpoint. head and tail form a first-in first-out list, both NULL when it is empty, and
// queued is its length. id and groups count only while bound is set.
struct tt_handle {
	int open;
	int bound;
	uint32_t id;
	uint32_t groups;
	struct tt_frame *head;
	struct tt_frame *tail;
	uint32_t queued;
	uint32_t last_sender;	/* of the frame recv placed last */
};

// What recv_sender reports about a sender id. holds is the number of references taken through
// sender_ref and not yet given back.
struct tt_sender_slot {
	int used;
	uint32_t id;
	uint32_t uid;
	uint32_t flags;
	int32_t holds;
};

// Failure plan of one operation: skip matching calls pass, then count calls fail with code. A
// count of 0 means no plan is active.
struct tt_plan {
	int32_t handle;
	uint32_t skip;
	uint32_t count;
	int32_t code;
	uint32_t failed;	/* calls failed since tt_fail */
};

// An endpoint lock. A bus_lock_t holds the slot's index plus one, so 0 stands for no lock.
struct tt_lock_slot {
	int used;
	pthread_mutex_t mutex;
};

static pthread_mutex_t tt_mu = PTHREAD_MUTEX_INITIALIZER;
static struct tt_handle handles[TT_MAX_HANDLES];
// Goes up with each successful open, so a closed handle's number is not given out again unless
// tt_set_next_handle or tt_reset moves this back.
static int32_t next_handle = 1;
static struct tt_plan plans[TT_OP_COUNT];
static struct tt_sent *sent;
static uint32_t sent_count, sent_cap;
static struct tt_call *calls;
static uint32_t call_count, call_cap;
static struct tt_lock_slot lock_slots[TT_MAX_LOCKS];
static int32_t live_locks;
// Changed with atomics rather than under tt_mu. A recursive lock counts once per level: taken
// twice by one thread, it adds 2.
static int32_t locks_held;
static void (*deliver_hook)(uint32_t dst_id, void *ctx);
static void *deliver_hook_ctx;
static void (*lock_hook)(void *ctx);
static void *lock_hook_ctx;
static struct tt_sender_slot senders[TT_MAX_SENDERS];

/* handle value -> table slot; NULL for a value never opened. */
static struct tt_handle *slot_of(int32_t handle)
{
	if (handle < 0 || handle >= TT_MAX_HANDLES || !handles[handle].open)
		return NULL;
	return &handles[handle];
}

/* Called under tt_mu: does the failure plan of op take this call? */
static int planned_failure(enum tt_op op, int32_t handle, int32_t *code)
{
	struct tt_plan *p = &plans[op];

	if (p->count == 0)
		return 0;
	// A call on another handle leaves the plan untouched, so it uses up neither skip nor count.
	// Open and lock_init pass TT_ANY_HANDLE, so a plan naming a particular handle does not match
	// them.
	if (p->handle != TT_ANY_HANDLE && p->handle != handle)
		return 0;
	// With skip 2 and count 3, matching calls 1 and 2 pass, calls 3 to 5 fail, and call 6 passes
	// again with failed at 3.
	if (p->skip > 0) {
		p->skip--;
		return 0;
	}
	p->count--;
	p->failed++;
	*code = p->code;
	return 1;
}

// Appends to the call record; the caller holds tt_mu. The array doubles from 64 entries, and
// running out of memory aborts, so a test does not go on with a gap in the record. Sends go to
// record_send instead.
static void trace(enum tt_op op, int32_t handle, uint32_t a, uint32_t b)
{
	if (call_count == call_cap) {
		uint32_t cap = call_cap ? call_cap * 2 : 64;
		struct tt_call *n = realloc(calls, cap * sizeof(*n));

		if (!n)
			abort();
		calls = n;
		call_cap = cap;
	}
	calls[call_count].op = op;
	calls[call_count].handle = handle;
	calls[call_count].a = a;
	calls[call_count].b = b;
	call_count++;
}

// Keeps a private copy of the frame, so the sender may reuse its buffer at once. Failed sends are
// recorded too, with their result; a NULL frame is stored with length 0.
static void record_send(int32_t handle, const void *frame, uint32_t len,
			uint32_t dst_id, uint32_t group, uint32_t own_id,
			int32_t result)
{
	struct tt_sent *s;

	if (sent_count == sent_cap) {
		uint32_t cap = sent_cap ? sent_cap * 2 : 64;
		struct tt_sent *n = realloc(sent, cap * sizeof(*n));

		if (!n)
			abort();
		sent = n;
		sent_cap = cap;
	}
	s = &sent[sent_count++];
	s->handle = handle;
	s->dst_id = dst_id;
	s->group = group;
	s->own_id = own_id;
	s->result = result;
	s->len = frame ? len : 0;
	// At least one byte is asked for, because malloc(0) may return NULL and would then look like a
	// failure.
	s->frame = malloc(s->len ? s->len : 1);
	if (!s->frame)
		abort();
	if (frame && len)
		memcpy(s->frame, frame, len);
}

// Appends a copy of the bytes to h's queue, under tt_mu. reported_len is what recv will announce
// and may differ from copy_len, the number of bytes really stored.
static void enqueue(struct tt_handle *h, const void *bytes, uint32_t copy_len,
		    uint32_t reported_len, uint32_t sender)
{
	struct tt_frame *f = malloc(sizeof(*f) + (copy_len ? copy_len : 1));

	if (!f)
		abort();
	f->next = NULL;
	f->copy_len = copy_len;
	f->reported_len = reported_len;
	f->sender = sender;
	if (copy_len)
		memcpy(f->bytes, bytes, copy_len);
	if (h->tail)
		h->tail->next = f;
	else
		h->head = f;
	h->tail = f;
	h->queued++;
}

// Frees the queued frames and leaves an empty list that enqueue can use again. Called under tt_mu.
static void drop_queue(struct tt_handle *h)
{
	while (h->head) {
		struct tt_frame *f = h->head;

		h->head = f->next;
		free(f);
	}
	h->tail = NULL;
	h->queued = 0;
}

// Finds the open handle bound to id, under tt_mu. Bind refuses an id that another handle has, so
// there is at most one match.
static struct tt_handle *bound_to(uint32_t id)
{
	int32_t i;

	for (i = 0; i < TT_MAX_HANDLES; i++)
		if (handles[i].open && handles[i].bound && handles[i].id == id)
			return &handles[i];
	return NULL;
}

/* The plain operations: open, setup, setup_size, setup_value. */
static int32_t tt_op_open(void)
{
	int32_t code, h;

	pthread_mutex_lock(&tt_mu);
	// A planned failure returns before a slot is taken, so the next successful open still gets the
	// same number.
	if (planned_failure(TT_OPEN, TT_ANY_HANDLE, &code)) {
		trace(TT_OPEN, code, 0, 0);
		pthread_mutex_unlock(&tt_mu);
		return code;
	}
	h = next_handle;
	// When the number is out of range or its slot is still open, the result is -1 and next_handle
	// stays where it is.
	if (h < 0 || h >= TT_MAX_HANDLES || handles[h].open) {
		h = -1;
	} else {
		memset(&handles[h], 0, sizeof(handles[h]));
		handles[h].open = 1;
		next_handle++;
	}
	trace(TT_OPEN, h, 0, 0);
	pthread_mutex_unlock(&tt_mu);
	return h;
}

// Shared body of the setup calls: record, then decide. The plan is asked first, so its code wins
// even on a handle that is not open; without a plan an unopened handle gives -1.
static int32_t simple_op(enum tt_op op, int32_t handle, uint32_t a)
{
	int32_t code = 0;

	pthread_mutex_lock(&tt_mu);
	trace(op, handle, a, 0);
	if (!planned_failure(op, handle, &code) && !slot_of(handle))
		code = -1;
	pthread_mutex_unlock(&tt_mu);
	return code;
}

static int32_t tt_op_setup(int32_t handle)
{
	return simple_op(TT_SETUP, handle, 0);
}

static int32_t tt_op_setup_size(int32_t handle, uint32_t size)
{
	return simple_op(TT_SETUP_SIZE, handle, size);
}

static int32_t tt_op_setup_value(int32_t handle, uint32_t value)
{
	return simple_op(TT_SETUP_VALUE, handle, value);
}

// Gives the handle its id and group mask. Binding the same handle again is allowed and replaces
// both; a failed bind leaves the old binding as it was.
static int32_t tt_op_bind(int32_t handle, uint32_t own_id, uint32_t group_mask)
{
	struct tt_handle *h;
	int32_t code = 0;

	pthread_mutex_lock(&tt_mu);
	trace(TT_BIND, handle, own_id, group_mask);
	h = slot_of(handle);
	if (planned_failure(TT_BIND, handle, &code)) {
		/* as planned */
	} else if (!h || (bound_to(own_id) && bound_to(own_id) != h)) {
		/* like a netlink port: one socket per id */
		code = -1;
	} else {
		h->bound = 1;
		h->id = own_id;
		h->groups = group_mask;
	}
	pthread_mutex_unlock(&tt_mu);
	return code;
}

// Group 0 sends to the endpoint bound to dst_id, any other value is a mask matched against each
// handle's groups. The outcome is recorded in every case, planned failures included.
static int32_t tt_op_send(int32_t handle, const void *frame, uint32_t len,
			  uint32_t dst_id, uint32_t group, uint32_t own_id)
{
	// Large enough because a handle is added at most once per send.
	uint32_t to_ids[TT_MAX_HANDLES];
	uint32_t n_to = 0;
	void (*hook)(uint32_t, void *);
	void *ctx;
	int32_t code = 0;
	int32_t i;

	pthread_mutex_lock(&tt_mu);
	if (planned_failure(TT_SEND, handle, &code)) {
		/* as planned */
	} else if (!slot_of(handle) || !frame) {
		code = -1;
	} else if (group == 0) {
		struct tt_handle *to = bound_to(dst_id);

		if (to) {
			enqueue(to, frame, len, len, own_id);
			to_ids[n_to++] = dst_id;
		} else
			code = BUS_SEND_GONE;	/* like netlink's ECONNREFUSED */
	} else {
		/* Like a netlink broadcast: every subscriber but the sender;
		 * nobody listening is a failure. */
		int delivered = 0;

		for (i = 0; i < TT_MAX_HANDLES; i++) {
			struct tt_handle *h = &handles[i];

			// The sender is left out by its id, not by its handle. With group 2, a handle with
			// groups 6 gets the frame and one with groups 4 does not.
			if (h->open && h->bound && (h->groups & group) &&
			    h->id != own_id) {
				enqueue(h, frame, len, len, own_id);
				to_ids[n_to++] = h->id;
				delivered = 1;
			}
		}
		if (!delivered)
			code = -1;
	}
	record_send(handle, frame, len, dst_id, group, own_id, code);
	// Hook and context are read together under tt_mu and called after it is released. tt_mu is not
	// recursive, so a hook that receives or sends would otherwise deadlock. It runs in the sending
	// thread, once per recipient.
	hook = deliver_hook;
	ctx = deliver_hook_ctx;
	pthread_mutex_unlock(&tt_mu);
	if (hook)
		for (i = 0; i < (int32_t)n_to; i++)
			hook(to_ids[i], ctx);
	return code;
}

// Takes the oldest frame without waiting; an empty queue gives -1, as does a handle that is not
// open. On failure buf, len and sender are not written.
static int32_t tt_op_recv(int32_t handle, void *buf, uint32_t cap,
			  uint32_t *len, uint32_t *sender)
{
	struct tt_handle *h;
	struct tt_frame *f;
	int32_t code = 0;

	pthread_mutex_lock(&tt_mu);
	trace(TT_RECV, handle, cap, 0);
	if (planned_failure(TT_RECV, handle, &code)) {
		pthread_mutex_unlock(&tt_mu);
		return code;
	}
	h = slot_of(handle);
	if (!h || !h->head) {
		pthread_mutex_unlock(&tt_mu);
		return -1;
	}
	f = h->head;
	h->head = f->next;
	if (!h->head)
		h->tail = NULL;
	h->queued--;
	pthread_mutex_unlock(&tt_mu);

	// The frame is already unlinked and belongs to this call, so it is copied without tt_mu. An
	// injected frame of 8 bytes with reported length 100, read with cap 64, copies 8 bytes and
	// reports 100.
	memcpy(buf, f->bytes, f->copy_len < cap ? f->copy_len : cap);
	*len = f->reported_len;
	*sender = f->sender;
	pthread_mutex_lock(&tt_mu);
	// Looked up again because the handle may have been closed while tt_mu was released.
	h = slot_of(handle);
	if (h)
		h->last_sender = f->sender;
	pthread_mutex_unlock(&tt_mu);
	free(f);
	return 0;
}

// Describes the sender of the frame that recv placed last, so it belongs after a successful recv
// on the same handle. If no entry was set for that id, out is left as the caller filled it.
static void tt_op_recv_sender(int32_t handle, struct bus_sender *out)
{
	struct tt_handle *h;
	int32_t i;

	pthread_mutex_lock(&tt_mu);
	h = slot_of(handle);
	for (i = 0; h && i < TT_MAX_SENDERS; i++)
		if (senders[i].used && senders[i].id == h->last_sender) {
			out->uid = senders[i].uid;
			out->flags = senders[i].flags;
			// The reference is the address of a static table slot, which sender_ref can check
			// against the table's bounds.
			out->ref = &senders[i];
			break;
		}
	pthread_mutex_unlock(&tt_mu);
}

// Takes a reference when hold is nonzero and gives one back otherwise.
static void tt_op_sender_ref(void *ref, int hold)
{
	struct tt_sender_slot *s = (struct tt_sender_slot *)ref;

	pthread_mutex_lock(&tt_mu);
	if (s < senders || s >= senders + TT_MAX_SENDERS)
		abort(); /* not a reference recv_sender handed out */
	s->holds += hold ? 1 : -1;
	if (s->holds < 0)
		abort(); /* given back more often than taken */
	pthread_mutex_unlock(&tt_mu);
}

// Frees the id for another handle to bind and discards unread frames. Closing a handle that is not
// open is only recorded.
static void tt_op_close(int32_t handle)
{
	struct tt_handle *h;

	pthread_mutex_lock(&tt_mu);
	trace(TT_CLOSE, handle, 0, 0);
	h = slot_of(handle);
	if (h) {
		drop_queue(h);
		h->open = 0;
		h->bound = 0;
	}
	pthread_mutex_unlock(&tt_mu);
}

// Claims the first free slot and stores its index plus one: slot 3 makes the lock value 4. The
// slot is marked used only once its mutex exists, so a failure leaves it free.
static int32_t tt_op_lock_init(bus_lock_t *lock)
{
	pthread_mutexattr_t attr;
	int32_t code = 0;
	uint32_t i;
	int ok;

	pthread_mutex_lock(&tt_mu);
	if (planned_failure(TT_LOCK_INIT, TT_ANY_HANDLE, &code) || !lock) {
		trace(TT_LOCK_INIT, -1, 0, 0);
		pthread_mutex_unlock(&tt_mu);
		return lock ? code : -1;
	}
	for (i = 0; i < TT_MAX_LOCKS && lock_slots[i].used; i++)
		;
	if (i == TT_MAX_LOCKS) {
		pthread_mutex_unlock(&tt_mu);
		return -1;
	}
	ok = pthread_mutexattr_init(&attr) == 0;
	if (ok) {
		// Recursive, so a thread that already holds the lock can take it again.
		ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
		     pthread_mutex_init(&lock_slots[i].mutex, &attr) == 0;
		pthread_mutexattr_destroy(&attr);
	}
	if (!ok) {
		pthread_mutex_unlock(&tt_mu);
		return -1;
	}
	lock_slots[i].used = 1;
	*lock = i + 1;
	live_locks++;
	trace(TT_LOCK_INIT, 0, *lock, 0);
	pthread_mutex_unlock(&tt_mu);
	return 0;
}

// Turns a lock value back into its slot, 4 into slot 3, and aborts on a value that names no live
// lock.
static struct tt_lock_slot *lock_slot(const bus_lock_t *lock)
{
	if (!lock || *lock == 0 || *lock > TT_MAX_LOCKS ||
	    !lock_slots[*lock - 1].used)
		abort(); /* a lock used that was never initialised */
	return &lock_slots[*lock - 1];
}

// Sets the value to 0 after releasing the slot, so a later use through the same variable aborts in
// lock_slot. The lock must not be held at this point.
static int32_t tt_op_lock_destroy(bus_lock_t *lock)
{
	struct tt_lock_slot *s;

	pthread_mutex_lock(&tt_mu);
	trace(TT_LOCK_DESTROY, 0, lock ? *lock : 0, 0);
	s = lock_slot(lock);
	pthread_mutex_destroy(&s->mutex);
	s->used = 0;
	*lock = 0;
	live_locks--;
	pthread_mutex_unlock(&tt_mu);
	return 0;
}

// The endpoint lock comes first and tt_mu is held only to read the hook. Taking them the other way
// round could deadlock with a thread that holds the endpoint lock and calls the transport.
static void tt_op_lock(bus_lock_t *lock)
{
	void (*hook)(void *);
	void *ctx;

	pthread_mutex_lock(&lock_slot(lock)->mutex);
	__atomic_fetch_add(&locks_held, 1, __ATOMIC_SEQ_CST);
	pthread_mutex_lock(&tt_mu);
	hook = lock_hook;
	ctx = lock_hook_ctx;
	pthread_mutex_unlock(&tt_mu);
	// Runs with the endpoint lock held and tt_mu free.
	if (hook)
		hook(ctx);
}

static void tt_op_unlock(bus_lock_t *lock)
{
	// Counted down before the unlock, while this thread still owns the lock.
	__atomic_fetch_sub(&locks_held, 1, __ATOMIC_SEQ_CST);
	pthread_mutex_unlock(&lock_slot(lock)->mutex);
}

// Initialised by position, so the order here must follow the members of struct bus_transport_ops.
const struct bus_transport_ops test_transport_ops = {
	tt_op_open,
	tt_op_setup,
	tt_op_setup_size,
	tt_op_setup_value,
	tt_op_bind,
	tt_op_send,
	tt_op_recv,
	tt_op_close,
	tt_op_lock_init,
	tt_op_lock_destroy,
	tt_op_lock,
	tt_op_unlock,
	tt_op_recv_sender,
	tt_op_sender_ref,
};

// Frees the frame copies but keeps the array for later sends. Records obtained from tt_sent_at are
// no longer valid afterwards.
void tt_clear_sent(void)
{
	uint32_t i;

	pthread_mutex_lock(&tt_mu);
	for (i = 0; i < sent_count; i++)
		free(sent[i].frame);
	sent_count = 0;
	pthread_mutex_unlock(&tt_mu);
}

void tt_clear_calls(void)
{
	pthread_mutex_lock(&tt_mu);
	call_count = 0;
	pthread_mutex_unlock(&tt_mu);
}

// Returns the transport to its starting state, with hooks, plans, senders and held references
// cleared. No endpoint may still be using its locks, since their mutexes are destroyed here.
void tt_reset(void)
{
	int32_t i;

	// Must come before tt_mu is taken, because it locks that mutex itself.
	tt_clear_sent();
	pthread_mutex_lock(&tt_mu);
	free(sent);
	sent = NULL;
	sent_cap = 0;
	free(calls);
	calls = NULL;
	call_count = call_cap = 0;
	for (i = 0; i < TT_MAX_HANDLES; i++) {
		drop_queue(&handles[i]);
		memset(&handles[i], 0, sizeof(handles[i]));
	}
	for (i = 0; i < TT_MAX_LOCKS; i++) {
		if (lock_slots[i].used) {
			pthread_mutex_destroy(&lock_slots[i].mutex);
			lock_slots[i].used = 0;
		}
	}
	memset(plans, 0, sizeof(plans));
	next_handle = 1;
	live_locks = 0;
	__atomic_store_n(&locks_held, 0, __ATOMIC_SEQ_CST);
	lock_hook = NULL;
	lock_hook_ctx = NULL;
	deliver_hook = NULL;
	deliver_hook_ctx = NULL;
	memset(senders, 0, sizeof(senders));
	pthread_mutex_unlock(&tt_mu);
}

// Updates the entry of id, or fills the first free slot. An update keeps holds, so references
// already taken still count. When the table is full, a new id is ignored.
void tt_set_sender(uint32_t id, uint32_t uid, uint32_t flags)
{
	int32_t i, free_slot = -1;

	pthread_mutex_lock(&tt_mu);
	// The search goes on past a free slot, since id may have an entry further along and must not
	// get a second one.
	for (i = 0; i < TT_MAX_SENDERS; i++) {
		if (senders[i].used && senders[i].id == id)
			break;
		if (!senders[i].used && free_slot < 0)
			free_slot = i;
	}
	if (i == TT_MAX_SENDERS)
		i = free_slot;
	if (i >= 0) {
		senders[i].used = 1;
		senders[i].id = id;
		senders[i].uid = uid;
		senders[i].flags = flags;
	}
	pthread_mutex_unlock(&tt_mu);
}

// Sums the holds of all slots; 0 means that each reference taken was given back.
int32_t tt_sender_refs_held(void)
{
	int32_t i, n = 0;

	pthread_mutex_lock(&tt_mu);
	for (i = 0; i < TT_MAX_SENDERS; i++)
		n += senders[i].holds;
	pthread_mutex_unlock(&tt_mu);
	return n;
}

void tt_set_deliver_hook(void (*hook)(uint32_t dst_id, void *ctx), void *ctx)
{
	pthread_mutex_lock(&tt_mu);
	deliver_hook = hook;
	deliver_hook_ctx = ctx;
	pthread_mutex_unlock(&tt_mu);
}

// Replaces the plan of op as a whole and restarts its failed count; count 0 switches it off.
void tt_fail(enum tt_op op, int32_t handle, uint32_t skip, uint32_t count,
	     int32_t code)
{
	pthread_mutex_lock(&tt_mu);
	plans[op].handle = handle;
	plans[op].skip = skip;
	plans[op].count = count;
	plans[op].code = code;
	plans[op].failed = 0;
	pthread_mutex_unlock(&tt_mu);
}

uint32_t tt_failed_calls(enum tt_op op)
{
	uint32_t n;

	pthread_mutex_lock(&tt_mu);
	n = plans[op].failed;
	pthread_mutex_unlock(&tt_mu);
	return n;
}

// Lets a test choose the number the next open returns, such as 0, which is otherwise not given
// out; a value outside the table makes open fail.
void tt_set_next_handle(int32_t handle)
{
	pthread_mutex_lock(&tt_mu);
	next_handle = handle;
	pthread_mutex_unlock(&tt_mu);
}

uint32_t tt_sent_count(void)
{
	uint32_t n;

	pthread_mutex_lock(&tt_mu);
	n = sent_count;
	pthread_mutex_unlock(&tt_mu);
	return n;
}

// NULL past the end. The pointer leads into the growing array, so it holds only until the next
// send, clear or reset.
const struct tt_sent *tt_sent_at(uint32_t i)
{
	const struct tt_sent *s;

	pthread_mutex_lock(&tt_mu);
	s = i < sent_count ? &sent[i] : NULL;
	pthread_mutex_unlock(&tt_mu);
	return s;
}

uint32_t tt_call_count(void)
{
	uint32_t n;

	pthread_mutex_lock(&tt_mu);
	n = call_count;
	pthread_mutex_unlock(&tt_mu);
	return n;
}

// Same rule as tt_sent_at: a later recorded call may move the array.
const struct tt_call *tt_call_at(uint32_t i)
{
	const struct tt_call *c;

	pthread_mutex_lock(&tt_mu);
	c = i < call_count ? &calls[i] : NULL;
	pthread_mutex_unlock(&tt_mu);
	return c;
}

uint32_t tt_pending(int32_t handle)
{
	struct tt_handle *h;
	uint32_t n;

	pthread_mutex_lock(&tt_mu);
	h = slot_of(handle);
	n = h ? h->queued : 0;
	pthread_mutex_unlock(&tt_mu);
	return n;
}

// Queues a frame past the send path: no plan applies, nothing is recorded and the deliver hook is
// not called. Gives -1 when no handle is bound to dst_id.
int32_t tt_inject(uint32_t dst_id, const void *bytes, uint32_t copy_len,
		  uint32_t reported_len, uint32_t sender)
{
	struct tt_handle *h;

	pthread_mutex_lock(&tt_mu);
	h = bound_to(dst_id);
	if (h)
		enqueue(h, bytes, copy_len, reported_len, sender);
	pthread_mutex_unlock(&tt_mu);
	return h ? 0 : -1;
}

int32_t tt_open_handles(void)
{
	int32_t i, n = 0;

	pthread_mutex_lock(&tt_mu);
	for (i = 0; i < TT_MAX_HANDLES; i++)
		n += handles[i].open;
	pthread_mutex_unlock(&tt_mu);
	return n;
}

int32_t tt_live_locks(void)
{
	int32_t n;

	pthread_mutex_lock(&tt_mu);
	n = live_locks;
	pthread_mutex_unlock(&tt_mu);
	return n;
}

// Counts levels of locking over all endpoints, so 0 means that no endpoint lock is held.
int32_t tt_locks_held(void)
{
	return __atomic_load_n(&locks_held, __ATOMIC_SEQ_CST);
}

// Both values change together under tt_mu, so tt_op_lock cannot pair a new hook with an old
// context. NULL switches the hook off.
void tt_set_lock_hook(void (*hook)(void *ctx), void *ctx)
{
	pthread_mutex_lock(&tt_mu);
	lock_hook = hook;
	lock_hook_ctx = ctx;
	pthread_mutex_unlock(&tt_mu);
}
