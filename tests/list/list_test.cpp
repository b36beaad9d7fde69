// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Circular list operations, checked through both the next and prev links.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "list.h"

namespace {

// Builds small circular lists from records that live inside a fixture, applies list operations to
// them and compares the resulting order as a string of names. The table-driven test fills head
// with a, b, c, runs the case's function on the fixture, then passes the heads to order(), which
// walks both link directions and reports mismatches. The separate tests also look at pointers left
// in removed records, the predicates, a half-updated head and deletion during a walk. Every test
// builds its own fixture, so no links carry over from one to the next.
struct item {
    char name;
    list_head link;
};

// A head and up to five records named a..e that tests link as they need.
struct fixture {
    list_head head;
    list_head other;
    // Links start out null rather than self-linked, so a record has no neighbours to follow until
    // an operation links it in.
    item rec[5] = {{'a', {}}, {'b', {}}, {'c', {}}, {'d', {}}, {'e', {}}};

    // An empty circular list is a head that points at itself. The heads therefore hold their own
    // addresses, and a copied fixture would still link into the original; pass it by reference.
    fixture()
    {
        INIT_LIST_HEAD(&head);
        INIT_LIST_HEAD(&other);
    }
    // Maps a name to its slot by distance from 'a', so 'd' gives rec[3]. There is no range check:
    // only 'a' to 'e' are valid.
    list_head *operator[](char n) { return &rec[n - 'a'].link; }
    // Appends in string order. A record has a single link, so it can be on one list at a time: use
    // different names for head and other.
    void fill(list_head *h, const std::string &names)
    {
        for (char n : names)
            list_add_tail((*this)[n], h);
    }
};

// The names in list order, walked forwards; fails the test if walking
// backwards does not give the same order reversed.
std::string order(list_head *h)
{
    std::string fwd, back;
    // The fixture has five records, so 16 is never reached on a sound list; the cap ends the walk
    // when broken links loop without coming back to h.
    for (list_head *p = h->next; p != h && fwd.size() < 16; p = p->next) {
        EXPECT_EQ(p->next->prev, p) << "broken prev link after " << list_entry(p, item, link)->name;
        fwd += list_entry(p, item, link)->name;
    }
    // Inserting at the front undoes the reversal: visiting c, b, a builds "c", "bc", "abc", which
    // can be compared directly with fwd.
    for (list_head *p = h->prev; p != h && back.size() < 16; p = p->prev)
        back.insert(back.begin(), list_entry(p, item, link)->name);
    EXPECT_EQ(fwd, back) << "forward and backward walks differ";
    // The loop checks the prev link of each node's successor, which leaves out the first node's
    // link back to the head. On an empty list both checks compare h with itself.
    EXPECT_EQ(h->next->prev, h);
    EXPECT_EQ(h->prev->next, h);
    return fwd;
}

struct op_case {
    // Also becomes the test name suffix, so it must be unique and made of letters, digits and
    // underscores.
    const char *what;
    std::function<void(fixture &)> op;
    const char *head_after;
    const char *other_after; // null: not checked
};

class ListOperation : public ::testing::TestWithParam<op_case> {};

TEST_P(ListOperation, LeavesBothLinkDirectionsConsistent)
{
    fixture f;
    f.fill(&f.head, "abc");
    GetParam().op(f);
    EXPECT_EQ(order(&f.head), GetParam().head_after);
    // Walking that stale head would enter the other list and never meet &f.other again, so such
    // cases hold null here.
    if (GetParam().other_after) { // a plain splice leaves its source head stale
        EXPECT_EQ(order(&f.other), GetParam().other_after);
    }
}

// Each function starts from head "abc" and an empty other. In cut_at_b, a and b move to other and
// c stays. In cut_at_head nothing moves, yet other loses the d it held, because a cut overwrites
// its destination.
const op_case op_cases[] = {
    {"add_front", [](fixture &f) { list_add(f['d'], &f.head); }, "dabc", ""},
    {"add_tail", [](fixture &f) { list_add_tail(f['d'], &f.head); }, "abcd", ""},
    {"del_middle", [](fixture &f) { list_del(f['b']); }, "ac", ""},
    {"del_first", [](fixture &f) { list_del(f['a']); }, "bc", ""},
    {"del_last", [](fixture &f) { list_del(f['c']); }, "ab", ""},
    {"del_init", [](fixture &f) { list_del_init(f['b']); }, "ac", ""},
    {"replace", [](fixture &f) { list_replace(f['b'], f['d']); }, "adc", ""},
    {"replace_init", [](fixture &f) { list_replace_init(f['b'], f['d']); }, "adc", ""},
    {"move_to_front", [](fixture &f) { list_move(f['c'], &f.head); }, "cab", ""},
    {"move_to_tail", [](fixture &f) { list_move_tail(f['a'], &f.head); }, "bca", ""},
    {"move_to_other", [](fixture &f) { list_move(f['b'], &f.other); }, "ac", "b"},
    {"move_tail_to_other", [](fixture &f) { f.fill(&f.other, "d"); list_move_tail(f['a'], &f.other); }, "bc", "da"},
    {"rotate_left", [](fixture &f) { list_rotate_left(&f.head); }, "bca", ""},
    {"cut_at_b", [](fixture &f) { list_cut_position(&f.other, &f.head, f['b']); }, "c", "ab"},
    {"cut_at_last", [](fixture &f) { list_cut_position(&f.other, &f.head, f['c']); }, "", "abc"},
    {"cut_at_head", [](fixture &f) { f.fill(&f.other, "d"); list_cut_position(&f.other, &f.head, &f.head); }, "abc", ""},
    {"splice_front", [](fixture &f) { f.fill(&f.other, "de"); list_splice(&f.other, &f.head); }, "deabc", nullptr},
    {"splice_tail", [](fixture &f) { f.fill(&f.other, "de"); list_splice_tail(&f.other, &f.head); }, "abcde", nullptr},
    {"splice_init", [](fixture &f) { f.fill(&f.other, "de"); list_splice_init(&f.other, &f.head); }, "deabc", ""},
    {"splice_tail_init", [](fixture &f) { f.fill(&f.other, "de"); list_splice_tail_init(&f.other, &f.head); }, "abcde", ""},
    {"splice_empty", [](fixture &f) { list_splice(&f.other, &f.head); list_splice_tail(&f.other, &f.head); }, "abc", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ListOperation, ::testing::ValuesIn(op_cases),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(List, DelLeavesRemovalMarkersAndEmptiesSingleList)
{
    fixture f;
    f.fill(&f.head, "a");
    list_del(f['a']);
    EXPECT_EQ(list_empty(&f.head), 1);
    EXPECT_EQ(f['a']->next, LIST_POISON1);
    EXPECT_EQ(f['a']->prev, LIST_POISON2);
    // Spelling out the numbers as well makes a changed poison constant fail here, which comparing
    // with the macros alone would not.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f['a']->next), 0x00100100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f['a']->prev), 0x00200200u);
}

TEST(List, InitFormsLeaveTheRemovedLinkEmpty)
{
    fixture f;
    f.fill(&f.head, "abc");
    list_del_init(f['b']);
    EXPECT_EQ(list_empty(f['b']), 1);
    // b is already gone, so d takes the place of a in front of c, giving "dc".
    list_replace_init(f['a'], f['d']);
    EXPECT_EQ(list_empty(f['a']), 1);
    EXPECT_EQ(order(&f.head), "dc");
}

TEST(List, ReplaceLeavesOldLinksUnchanged)
{
    fixture f;
    f.fill(&f.head, "abc");
    list_replace(f['b'], f['d']);
    // b still points at its former neighbours although they now link to d; only the _init form
    // resets the old record.
    EXPECT_EQ(f['b']->next, f['c']);
    EXPECT_EQ(f['b']->prev, f['a']);
}

TEST(List, AddOrder)
{
    fixture f;
    list_add(f['a'], &f.head);
    // Inserting right after the head puts the newest record first, hence "ba"; adding at the tail
    // keeps insertion order.
    list_add(f['b'], &f.head);
    EXPECT_EQ(order(&f.head), "ba");
    fixture g;
    list_add_tail(g['a'], &g.head);
    list_add_tail(g['b'], &g.head);
    EXPECT_EQ(order(&g.head), "ab");
}

TEST(List, Predicates)
{
    const struct {
        const char *names;
        int empty, singular;
    } cases[] = {{"", 1, 0}, {"a", 0, 1}, {"ab", 0, 0}, {"abc", 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names);
        fixture f;
        f.fill(&f.head, c.names);
        EXPECT_EQ(list_empty(&f.head), c.empty);
        EXPECT_EQ(list_empty_careful(&f.head), c.empty);
        EXPECT_EQ(list_is_singular(&f.head), c.singular);
        // In an empty list head.prev is the head itself, so there is no last element to ask about.
        if (!c.empty) {
            EXPECT_EQ(list_is_last(f.head.prev, &f.head), 1);
            EXPECT_EQ(list_is_last(f.head.next, &f.head), c.singular);
        }
    }
}

TEST(List, EmptyCarefulSeesHalfUpdatedHead)
{
    fixture f;
    f.fill(&f.head, "a");
    f.head.next = &f.head; // prev still points at a
    // list_empty() is satisfied by next alone, while the careful form also wants prev to point at
    // the head.
    EXPECT_EQ(list_empty(&f.head), 1);
    EXPECT_EQ(list_empty_careful(&f.head), 0);
}

TEST(List, RotateEmptyChangesNothing)
{
    fixture f;
    list_rotate_left(&f.head);
    EXPECT_EQ(order(&f.head), "");
}

TEST(List, CutSingleElementList)
{
    {
        SCOPED_TRACE("at the element");
        fixture f;
        f.fill(&f.head, "a");
        list_cut_position(&f.other, &f.head, f['a']);
        EXPECT_EQ(order(&f.head), "");
        EXPECT_EQ(order(&f.other), "a");
    }
    {
        SCOPED_TRACE("at an element of another list: nothing");
        fixture f;
        f.fill(&f.head, "a");
        f.fill(&f.other, "b");
        // With one record in the source, an entry that is neither that record nor the head must
        // leave both lists alone.
        list_cut_position(&f.other, &f.head, f['c']);
        EXPECT_EQ(order(&f.head), "a");
        EXPECT_EQ(order(&f.other), "b");
    }
    {
        SCOPED_TRACE("empty source: nothing");
        fixture f;
        f.fill(&f.other, "b");
        // Unlike cut_at_head in the table, where the source has records and other ends up empty,
        // an empty source leaves other's contents in place.
        list_cut_position(&f.other, &f.head, &f.head);
        EXPECT_EQ(order(&f.other), "b");
    }
}

TEST(List, SpliceLeavesSourceHeadPointingAtMovedElements)
{
    fixture f;
    f.fill(&f.head, "a");
    f.fill(&f.other, "de");
    list_splice(&f.other, &f.head);
    EXPECT_EQ(f.other.next, f['d']);
    EXPECT_EQ(f.other.prev, f['e']);
}

TEST(List, SafeWalkMayDeleteCurrent)
{
    fixture f;
    f.fill(&f.head, "abcde");
    list_head *pos, *n;
    // n holds the successor before the body runs; list_del() overwrites pos->next with a poison
    // value, so a plain walk could not continue.
    list_for_each_safe(pos, n, &f.head) {
        if (list_entry(pos, item, link)->name != 'c')
            list_del(pos);
    }
    EXPECT_EQ(order(&f.head), "c");
}

} // namespace
