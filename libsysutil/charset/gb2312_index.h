/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// The GB 2312-80 code space and the lookup structures that the converters
// use in both directions. The structures are built from the exported tables
// at compile time (the generated table source instantiates the builder), so
// they cannot disagree with gUCS2Table and gSectionTable, and a table that
// breaks an invariant (a repeated value, 0xFFFF, a row whose index range
// does not match its defined cells) fails the build.
//
// Reverse direction: the exported tables describe a linear search of 7445
// values per character. Since no value occurs twice, an exact inverse gives
// the same answers: per 256-value page that holds any GB2312 character, a
// 256-bit presence map in bytes with the running count of characters
// before each byte; the character's rank among all table values (in
// Unicode order) indexes the GB2312 codes sorted by Unicode value. The
// count below a character within its byte comes from a 256-entry table,
// so a lookup is a handful of loads and no bit counting. Its data: 256
// bytes of page slots, 3,104 of presence bytes, 6,208 of running counts,
// 256 of bit counts and 14,890 of codes, 24,714 bytes in all.
#ifndef SYSUTIL_CHARSET_GB2312_INDEX_H
#define SYSUTIL_CHARSET_GB2312_INDEX_H

#include <cstdint>

#include "charset.h"

namespace sysutil::charset {

inline constexpr int gb2312_cells_per_row = CHARSET_GB2312_LAST_CELL - CHARSET_GB2312_FIRST_CELL + 1;
// 256-value pages of the BMP that hold at least one GB2312 character.
inline constexpr int gb2312_page_slots = 97;
// Rows whose defined cells form more than one range (A2, A6, A7, A8).
inline constexpr int gb2312_split_rows = 4;

struct cell_range {
    uint8_t lo;
    uint8_t hi;
};

struct row_cells {
    cell_range range[3];
    int count;
};

// The cells (second bytes) that GB 2312-80 defines in row `row`.
constexpr row_cells gb2312_defined_cells(unsigned row)
{
    switch (row) {
    case 0xA1:
    case 0xA3:
        return {{{0xA1, 0xFE}}, 1};
    case 0xA2:
        return {{{0xB1, 0xE2}, {0xE5, 0xEE}, {0xF1, 0xFC}}, 3};
    case 0xA4:
        return {{{0xA1, 0xF3}}, 1};
    case 0xA5:
        return {{{0xA1, 0xF6}}, 1};
    case 0xA6:
        return {{{0xA1, 0xB8}, {0xC1, 0xD8}}, 2};
    case 0xA7:
        return {{{0xA1, 0xC1}, {0xD1, 0xF1}}, 2};
    case 0xA8:
        return {{{0xA1, 0xBA}, {0xC5, 0xE9}}, 2};
    case 0xA9:
        return {{{0xA4, 0xEF}}, 1};
    case 0xD7:
        return {{{0xA1, 0xF9}}, 1};
    default:
        if (row >= 0xAA && row <= 0xAF)
            return {{}, 0};
        return {{{0xA1, 0xFE}}, 1};
    }
}

// Forward lookup of one row: a cell in lo..hi is at position cell - lo,
// unless the row is split, where split_pos gives the position (0xFF for an
// undefined cell). An empty row has lo > hi.
struct row_entry {
    uint16_t first;
    uint8_t lo;
    uint8_t hi;
    uint8_t split; // 0, or 1 + the row's index into split_pos
};

struct gb2312_index {
    row_entry rows[CHARSET_GB2312_ROW_COUNT];
    uint8_t split_pos[gb2312_split_rows][gb2312_cells_per_row];
    uint8_t page_slot[256]; // 0: no character in the page, else 1 + slot
    uint8_t bits[gb2312_page_slots][32];
    uint16_t rank[gb2312_page_slots][32];
    uint8_t bit_count[256];
    uint16_t code[CHARSET_GB2312_CHAR_COUNT]; // row << 8 | cell, in Unicode order
};

// Called only when the tables break an invariant: not constexpr, so the
// constant evaluation of the builder stops with an error.
inline void gb2312_tables_inconsistent() {}

constexpr unsigned popcount32(uint32_t v)
{
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    return (v * 0x01010101u) >> 24;
}

constexpr gb2312_index build_gb2312_index(const uint16_t (&ucs2)[CHARSET_GB2312_CHAR_COUNT],
                                          const uint16_t (&sections)[CHARSET_GB2312_ROW_COUNT][2])
{
    gb2312_index x{};

    // Rows: the section table must give every row exactly the index range
    // of its defined cells, rows following each other without gaps.
    int next = 0, split = 0;
    for (int r = 0; r < CHARSET_GB2312_ROW_COUNT; ++r) {
        const row_cells cells = gb2312_defined_cells(CHARSET_GB2312_FIRST_ROW + r);
        int count = 0;
        for (int k = 0; k < cells.count; ++k)
            count += cells.range[k].hi - cells.range[k].lo + 1;
        row_entry &e = x.rows[r];
        if (count == 0) {
            if (sections[r][0] != CHARSET_GB2312_EMPTY_ROW || sections[r][1] != CHARSET_GB2312_EMPTY_ROW)
                gb2312_tables_inconsistent();
            e = {CHARSET_GB2312_EMPTY_ROW, 0xFF, 0x00, 0};
            continue;
        }
        if (sections[r][0] != next || sections[r][1] != next + count - 1)
            gb2312_tables_inconsistent();
        e = {static_cast<uint16_t>(next), cells.range[0].lo, cells.range[cells.count - 1].hi, 0};
        if (cells.count > 1) {
            if (split == gb2312_split_rows)
                gb2312_tables_inconsistent();
            uint8_t *pos = x.split_pos[split];
            for (int c = 0; c < gb2312_cells_per_row; ++c)
                pos[c] = 0xFF;
            int p = 0;
            for (int k = 0; k < cells.count; ++k)
                for (int c = cells.range[k].lo; c <= cells.range[k].hi; ++c)
                    pos[c - CHARSET_GB2312_FIRST_CELL] = static_cast<uint8_t>(p++);
            e.split = static_cast<uint8_t>(++split);
        }
        next += count;
    }
    if (next != CHARSET_GB2312_CHAR_COUNT || split != gb2312_split_rows)
        gb2312_tables_inconsistent();

    // Presence maps; a value seen twice or 0xFFFF is a broken table.
    bool used[256] = {};
    for (uint16_t u : ucs2) {
        if (u == CHARSET_REPLACEMENT)
            gb2312_tables_inconsistent();
        used[u >> 8] = true;
    }
    int slots = 0;
    for (int page = 0; page < 256; ++page)
        if (used[page])
            x.page_slot[page] = static_cast<uint8_t>(++slots);
    if (slots != gb2312_page_slots)
        gb2312_tables_inconsistent();
    for (uint16_t u : ucs2) {
        uint8_t &byte = x.bits[x.page_slot[u >> 8] - 1][(u >> 3) & 31];
        const auto bit = static_cast<uint8_t>(1u << (u & 7));
        if (byte & bit)
            gb2312_tables_inconsistent();
        byte = static_cast<uint8_t>(byte | bit);
    }
    for (unsigned v = 0; v < 256; ++v)
        x.bit_count[v] = static_cast<uint8_t>(popcount32(v));
    // Slots follow page order, so the running count is the rank in
    // Unicode order.
    unsigned below = 0;
    for (int s = 0; s < gb2312_page_slots; ++s)
        for (int b = 0; b < 32; ++b) {
            x.rank[s][b] = static_cast<uint16_t>(below);
            below += x.bit_count[x.bits[s][b]];
        }

    // Each table index back to its row and cell.
    for (int r = 0; r < CHARSET_GB2312_ROW_COUNT; ++r) {
        const row_cells cells = gb2312_defined_cells(CHARSET_GB2312_FIRST_ROW + r);
        int j = x.rows[r].first;
        for (int k = 0; k < cells.count; ++k)
            for (int c = cells.range[k].lo; c <= cells.range[k].hi; ++c, ++j) {
                const uint16_t u = ucs2[j];
                const unsigned s = x.page_slot[u >> 8] - 1u, b = (u >> 3) & 31;
                const unsigned below_bits = (1u << (u & 7)) - 1;
                x.code[x.rank[s][b] + x.bit_count[x.bits[s][b] & below_bits]] =
                    static_cast<uint16_t>((CHARSET_GB2312_FIRST_ROW + r) << 8 | c);
            }
    }
    return x;
}

// Built in the generated table source.
extern const gb2312_index gb2312_idx;

// The gUCS2Table index of the character with bytes b t, or -1 where
// GB 2312-80 defines none (any byte values are accepted).
inline int gb2312_table_index(unsigned b, unsigned t)
{
    const unsigned r = b - CHARSET_GB2312_FIRST_ROW;
    if (r >= CHARSET_GB2312_ROW_COUNT)
        return -1;
    const row_entry &e = gb2312_idx.rows[r];
    if (t < e.lo || t > e.hi)
        return -1;
    if (!e.split)
        return e.first + static_cast<int>(t - e.lo);
    const unsigned p = gb2312_idx.split_pos[e.split - 1][t - CHARSET_GB2312_FIRST_CELL];
    return p == 0xFF ? -1 : e.first + static_cast<int>(p);
}

// The GB2312 code (row << 8 | cell) of Unicode value `u`, or 0 where
// GB2312 has no such character.
inline unsigned gb2312_code_of(uint16_t u)
{
    const unsigned slot = gb2312_idx.page_slot[u >> 8];
    if (!slot)
        return 0;
    const unsigned b = (u >> 3) & 31;
    const unsigned bits = gb2312_idx.bits[slot - 1][b];
    const unsigned bit = 1u << (u & 7);
    if (!(bits & bit))
        return 0;
    return gb2312_idx.code[gb2312_idx.rank[slot - 1][b] + gb2312_idx.bit_count[bits & (bit - 1)]];
}

} // namespace sysutil::charset

#endif
