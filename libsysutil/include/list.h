/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Intrusive lists: circular doubly linked lists with a sentinel head
 * (list_head) and hash-bucket lists with a one-pointer head (hlist_head,
 * hlist_node). The links live inside the caller's records; the operations
 * allocate nothing and check no argument.
 *
 * Threads: The operations take no lock. The caller serialises all access
 * to one list; different lists may be used from different threads at the
 * same time.
 */
#ifndef SYSUTIL_LIST_H
#define SYSUTIL_LIST_H

#include <stddef.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

struct list_head {
    struct list_head *next;
    struct list_head *prev;
};

struct hlist_node {
    struct hlist_node *next;
    struct hlist_node **pprev;
};

struct hlist_head {
    struct hlist_node *first;
};

/* Generic names that a program (a firmware tree's own list.h) may define
 * already: each is defined here only where it is not, so that including
 * this header beside such definitions is no redefinition. The program's
 * definitions then stand; the library itself always leaves the values
 * below in removed links. */

/* Values left in a link by list_del and hlist_del: such a link is in no
 * list and must be set up again before any other operation uses it. */
#ifndef LIST_POISON1
#define LIST_POISON1 ((void *)0x00100100)
#endif
#ifndef LIST_POISON2
#define LIST_POISON2 ((void *)0x00200200)
#endif

/* The record that holds the link `ptr`, whose field in `type` is `member`. */
#ifndef container_of
#define container_of(ptr, type, member) \
    ((type *)(void *)((char *)(ptr) - offsetof(type, member)))
#endif
#ifndef list_entry
#define list_entry(ptr, type, member) container_of(ptr, type, member)
#endif
#ifndef hlist_entry
#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#endif

/* Walks; the _safe forms keep the successor so that `pos` may be removed. */
#ifndef list_for_each
#define list_for_each(pos, head) \
    for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)
#endif
#ifndef list_for_each_safe
#define list_for_each_safe(pos, n, head) \
    for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); \
         (pos) = (n), (n) = (pos)->next)
#endif
#ifndef hlist_for_each
#define hlist_for_each(pos, head) \
    for ((pos) = (head)->first; (pos); (pos) = (pos)->next)
#endif
#ifndef hlist_for_each_safe
#define hlist_for_each_safe(pos, n, head) \
    for ((pos) = (head)->first; (pos) && ((n) = (pos)->next, 1); (pos) = (n))
#endif

/* Makes `list` an empty list (or a detached link): next and prev point at it. */
SYSUTIL_API void INIT_LIST_HEAD(struct list_head *list);
/* Inserts `new_entry` right after `head`: at the front of the list. */
SYSUTIL_API void list_add(struct list_head *new_entry, struct list_head *head);
/* Inserts `new_entry` right before `head`: at the end of the list. */
SYSUTIL_API void list_add_tail(struct list_head *new_entry, struct list_head *head);
/* Joins the neighbours of `entry`; leaves LIST_POISON1/2 in its links. */
SYSUTIL_API void list_del(struct list_head *entry);
/* `new_entry` takes the place of `old`; old's own links are left unchanged. */
SYSUTIL_API void list_replace(struct list_head *old, struct list_head *new_entry);
/* list_replace, then `old` becomes an empty list. */
SYSUTIL_API void list_replace_init(struct list_head *old, struct list_head *new_entry);
/* Joins the neighbours of `entry`, then makes it an empty list. */
SYSUTIL_API void list_del_init(struct list_head *entry);
/* Unlinks `entry` and inserts it at the front of `head`'s list. */
SYSUTIL_API void list_move(struct list_head *entry, struct list_head *head);
/* Unlinks `entry` and inserts it at the end of `head`'s list. */
SYSUTIL_API void list_move_tail(struct list_head *entry, struct list_head *head);
/* 1 when `entry` is the last element of `head`'s list, else 0. */
SYSUTIL_API int list_is_last(const struct list_head *entry, const struct list_head *head);
/* 1 when the list has no element, else 0. */
SYSUTIL_API int list_empty(const struct list_head *head);
/* 1 when both links of `head` point at it, else 0. */
SYSUTIL_API int list_empty_careful(const struct list_head *head);
/* Moves the first element, if any, to the end. */
SYSUTIL_API void list_rotate_left(struct list_head *head);
/* 1 when the list has exactly one element, else 0. */
SYSUTIL_API int list_is_singular(const struct list_head *head);
/* Moves the elements of `head`'s list from the first up to and including
 * `entry` into `list` (whose old contents are discarded). `entry` == `head`
 * makes `list` empty and leaves `head` unchanged. */
SYSUTIL_API void list_cut_position(struct list_head *list, struct list_head *head,
                                   struct list_head *entry);
/* Inserts all elements of `list`, in order, at the front of `head`. */
SYSUTIL_API void list_splice(struct list_head *list, struct list_head *head);
/* Inserts all elements of `list`, in order, at the end of `head`. */
SYSUTIL_API void list_splice_tail(struct list_head *list, struct list_head *head);
/* list_splice, then `list` becomes empty (nothing at all when it is empty). */
SYSUTIL_API void list_splice_init(struct list_head *list, struct list_head *head);
/* list_splice_tail, then `list` becomes empty (nothing when it is empty). */
SYSUTIL_API void list_splice_tail_init(struct list_head *list, struct list_head *head);

/* Sets both links of `node` to null: it is in no list. */
SYSUTIL_API void INIT_HLIST_NODE(struct hlist_node *node);
/* 1 when `node` is in no list (pprev null), else 0. */
SYSUTIL_API int hlist_unhashed(const struct hlist_node *node);
/* 1 when the list has no node, else 0. */
SYSUTIL_API int hlist_empty(const struct hlist_head *head);
/* Unlinks `node` (which must be in a list); leaves LIST_POISON1/2 in it. */
SYSUTIL_API void hlist_del(struct hlist_node *node);
/* Unlinks `node` and clears its links; nothing when it is in no list. */
SYSUTIL_API void hlist_del_init(struct hlist_node *node);
/* Inserts `node` at the front of `head`'s list. */
SYSUTIL_API void hlist_add_head(struct hlist_node *node, struct hlist_head *head);
/* Inserts `node` (in no list) right before `next` (in a list). */
SYSUTIL_API void hlist_add_before(struct hlist_node *node, struct hlist_node *next);
/* Inserts `next` (in no list) right after `node` (in a list). */
SYSUTIL_API void hlist_add_after(struct hlist_node *node, struct hlist_node *next);
/* Makes `node` count as hashed without being in any list. */
SYSUTIL_API void hlist_add_fake(struct hlist_node *node);
/* Moves the whole list from `old` to `new_head`; `old` becomes empty. */
SYSUTIL_API void hlist_move_list(struct hlist_head *old, struct hlist_head *new_head);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_LIST_H */
