// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Circular doubly linked lists with a sentinel head.
#include "list.h"

#include "common/compiler.h"

namespace {

// Links `entry` between two known neighbours.
inline void link_between(list_head *entry, list_head *prev, list_head *next)
{
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}

// Joins the neighbours of `entry` to each other; entry's own links stay.
inline void unlink(list_head *entry)
{
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
}

// Inserts the elements of a non-empty `list` between prev and next.
inline void splice_between(const list_head *list, list_head *prev, list_head *next)
{
    // Only the two ends are relinked, so the cost does not depend on the length. The head `list`
    // itself keeps pointing at the moved elements.
    list_head *first = list->next;
    list_head *last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

} // namespace

extern "C" {

void INIT_LIST_HEAD(list_head *list)
{
    list->next = list;
    list->prev = list;
}

// Inserts at the front, so a forward walk meets the newest entry first.
void list_add(list_head *new_entry, list_head *head)
{
    link_between(new_entry, head, head->next);
}

void list_add_tail(list_head *new_entry, list_head *head)
{
    link_between(new_entry, head->prev, head);
}

void list_del(list_head *entry)
{
    unlink(entry);
    entry->next = static_cast<list_head *>(LIST_POISON1);
    entry->prev = static_cast<list_head *>(LIST_POISON2);
}

void list_replace(list_head *old, list_head *new_entry)
{
    // This order also suits an empty `old` head: old->prev becomes new_entry before it is read,
    // and new_entry ends up linked to itself, an empty list. The links of `old` are left stale.
    new_entry->next = old->next;
    new_entry->next->prev = new_entry;
    new_entry->prev = old->prev;
    new_entry->prev->next = new_entry;
}

void list_replace_init(list_head *old, list_head *new_entry)
{
    list_replace(old, new_entry);
    INIT_LIST_HEAD(old);
}

void list_del_init(list_head *entry)
{
    unlink(entry);
    INIT_LIST_HEAD(entry);
}

void list_move(list_head *entry, list_head *head)
{
    unlink(entry);
    list_add(entry, head);
}

void list_move_tail(list_head *entry, list_head *head)
{
    unlink(entry);
    list_add_tail(entry, head);
}

int list_is_last(const list_head *entry, const list_head *head)
{
    return entry->next == head;
}

int list_empty(const list_head *head)
{
    return head->next == head;
}

int list_empty_careful(const list_head *head)
{
    // A list whose two links disagree, as in the middle of a change, counts as not empty.
    return head->next == head && head->prev == head;
}

void list_rotate_left(list_head *head)
{
    // A, B, C becomes B, C, A.
    if (!list_empty(head))
        list_move_tail(head->next, head);
}

int list_is_singular(const list_head *head)
{
    // Both links of an empty head are equal too, hence the first test.
    return !list_empty(head) && head->next == head->prev;
}

// Moves the elements from the first through `entry` into `list`, overwriting what its head held:
// cutting A, B, C, D at B leaves A, B in `list` and C, D in `head`. `entry` must be in `head`;
// only the single-element case is checked.
void list_cut_position(list_head *list, list_head *head, list_head *entry)
{
    // `list` is left untouched here, whereas cutting at the head itself makes it empty.
    if (list_empty(head))
        return;
    if (list_is_singular(head) && head->next != entry && entry != head)
        return;
    if (entry == head) {
        INIT_LIST_HEAD(list);
        return;
    }
    // When `entry` is the last element this is `head` itself, and the closing two assignments
    // leave it empty.
    list_head *new_first = entry->next;
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry;
    entry->next = list;
    head->next = new_first;
    new_first->prev = head;
}

void list_splice(list_head *list, list_head *head)
{
    // An empty head would link itself in as an element. After a splice `list` must be initialised
    // again before it is used as a list.
    if (!list_empty(list))
        splice_between(list, head, head->next);
}

void list_splice_tail(list_head *list, list_head *head)
{
    if (!list_empty(list))
        splice_between(list, head->prev, head);
}

void list_splice_init(list_head *list, list_head *head)
{
    if (!list_empty(list)) {
        splice_between(list, head, head->next);
        INIT_LIST_HEAD(list);
    }
}

void list_splice_tail_init(list_head *list, list_head *head)
{
    if (!list_empty(list)) {
        splice_between(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

} // extern "C"
