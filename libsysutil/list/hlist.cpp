// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Hash-bucket lists: one-pointer heads, nodes that point back at the
// pointer that points at them.
#include "list.h"

#include "common/compiler.h"

namespace {

// The node must be on a list, as pprev is written through unchecked. It points at the head's first
// or at the previous node's next, so unlinking the first node needs no special case.
inline void hlist_unlink(hlist_node *node)
{
    hlist_node *next = node->next;
    hlist_node **pprev = node->pprev;
    *pprev = next;
    if (next)
        next->pprev = pprev;
}

} // namespace

extern "C" {

void INIT_HLIST_NODE(hlist_node *node)
{
    node->next = nullptr;
    node->pprev = nullptr;
}

int hlist_unhashed(const hlist_node *node)
{
    return node->pprev == nullptr;
}

int hlist_empty(const hlist_head *head)
{
    return head->first == nullptr;
}

void hlist_del(hlist_node *node)
{
    hlist_unlink(node);
    // Overwrites next, so a walk must have read the successor before deleting.
    node->next = static_cast<hlist_node *>(LIST_POISON1);
    node->pprev = static_cast<hlist_node **>(LIST_POISON2);
}

void hlist_del_init(hlist_node *node)
{
    if (!hlist_unhashed(node)) {
        hlist_unlink(node);
        INIT_HLIST_NODE(node);
    }
}

void hlist_add_head(hlist_node *node, hlist_head *head)
{
    hlist_node *first = head->first;
    node->next = first;
    if (first)
        first->pprev = &node->next;
    head->first = node;
    node->pprev = &head->first;
}

void hlist_add_before(hlist_node *node, hlist_node *next)
{
    // If next was the first node, this is the address of the head's own pointer, which the last
    // line then turns to node.
    node->pprev = next->pprev;
    node->next = next;
    next->pprev = &node->next;
    *node->pprev = node;
}

void hlist_add_after(hlist_node *node, hlist_node *next)
{
    next->next = node->next;
    node->next = next;
    next->pprev = &node->next;
    if (next->next)
        next->next->pprev = &next->next;
}

void hlist_add_fake(hlist_node *node)
{
    // The node becomes its own predecessor: hlist_unhashed reports it as linked, and hlist_del
    // works on it without any head.
    node->pprev = &node->next;
}

void hlist_move_list(hlist_head *old, hlist_head *new_head)
{
    new_head->first = old->first;
    // The first node still points back at the old head and would write there when unlinked.
    if (new_head->first)
        new_head->first->pprev = &new_head->first;
    old->first = nullptr;
}

} // extern "C"
