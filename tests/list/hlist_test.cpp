// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Hash-bucket lists: the pointer-to-pointer back links.
#include <gtest/gtest.h>

#include <string>

#include "list.h"

namespace {

// hlist_entry steps back from the embedded link to the record, which is how order() reads a name
// from a bare node.
struct node_item {
    char name;
    hlist_node link;
};

struct hfixture {
    hlist_head head{nullptr};
    hlist_head other{nullptr};
    node_item rec[4] = {{'a', {}}, {'b', {}}, {'c', {}}, {'d', {}}};
    hfixture()
    {
        // Every link starts unhashed (null pprev), so tests may ask about or delete_init a record
        // that was never added.
        for (auto &r : rec)
            INIT_HLIST_NODE(&r.link);
    }
    // n must be 'a' to 'd', with no bounds check: 'c' gives rec[2].
    hlist_node *operator[](char n) { return &rec[n - 'a'].link; }
};

// Names in order; checks every pprev points at the pointer that points at
// its node.
std::string order(hlist_head *h)
{
    std::string s;
    // The first node's back link must hold the address of the head's own first pointer; after each
    // step the expected address becomes that of the next field just followed.
    hlist_node **expect = &h->first;
    // The bound of 8, twice the number of records, ends the walk if a bad link has made the list
    // loop.
    for (hlist_node *p = h->first; p && s.size() < 8; p = p->next) {
        EXPECT_EQ(p->pprev, expect) << "bad pprev at " << hlist_entry(p, node_item, link)->name;
        expect = &p->next;
        s += hlist_entry(p, node_item, link)->name;
    }
    return s;
}

TEST(HList, AddHeadAndDelKeepBackLinks)
{
    hfixture f;
    hlist_add_head(f['a'], &f.head);
    hlist_add_head(f['b'], &f.head);
    EXPECT_EQ(order(&f.head), "ba");
    hlist_del(f['b']);
    EXPECT_EQ(order(&f.head), "a");
    EXPECT_EQ(f['a']->pprev, &f.head.first);
    EXPECT_EQ(f['b']->next, LIST_POISON1);
    EXPECT_EQ(static_cast<void *>(f['b']->pprev), LIST_POISON2);
}

TEST(HList, DelMiddleAndLast)
{
    hfixture f;
    // Adding at the head reverses the order, so "cba" builds the list abc.
    for (char n : std::string("cba"))
        hlist_add_head(f[n], &f.head);
    hlist_del(f['b']);
    EXPECT_EQ(order(&f.head), "ac");
    hlist_del(f['c']);
    EXPECT_EQ(order(&f.head), "a");
    EXPECT_EQ(f['a']->next, nullptr);
}

TEST(HList, AddBeforeAndAfter)
{
    hfixture f;
    hlist_add_head(f['b'], &f.head);
    // The argument orders differ: hlist_add_before takes the new node first, hlist_add_after below
    // takes the existing one first.
    hlist_add_before(f['a'], f['b']);
    EXPECT_EQ(order(&f.head), "ab");
    hlist_add_after(f['b'], f['d']);
    hlist_add_after(f['b'], f['c']);
    EXPECT_EQ(order(&f.head), "abcd");
    EXPECT_EQ(f['d']->next, nullptr);
}

TEST(HList, DelInitOnUnhashedNodeChangesNothing)
{
    hfixture f;
    hlist_add_head(f['a'], &f.head);
    hlist_del_init(f['b']);
    EXPECT_EQ(f['b']->next, nullptr);
    EXPECT_EQ(f['b']->pprev, nullptr);
    EXPECT_EQ(order(&f.head), "a");
    hlist_del_init(f['a']);
    EXPECT_EQ(hlist_empty(&f.head), 1);
    EXPECT_EQ(hlist_unhashed(f['a']), 1);
}

TEST(HList, FakeCountsAsHashed)
{
    hfixture f;
    EXPECT_EQ(hlist_unhashed(f['a']), 1);
    hlist_add_fake(f['a']);
    EXPECT_EQ(hlist_unhashed(f['a']), 0);
    EXPECT_EQ(f['a']->pprev, &f['a']->next);
}

TEST(HList, MoveList)
{
    hfixture f;
    hlist_add_head(f['b'], &f.head);
    hlist_add_head(f['a'], &f.head);
    // The moved first node's pprev must now point at other.first; order() would report it if it
    // still pointed at the old head.
    hlist_move_list(&f.head, &f.other);
    EXPECT_EQ(hlist_empty(&f.head), 1);
    EXPECT_EQ(order(&f.other), "ab");

    hfixture g;
    g.other.first = g['c']; // whatever was there is replaced
    hlist_move_list(&g.head, &g.other);
    EXPECT_EQ(hlist_empty(&g.other), 1);
}

} // namespace
