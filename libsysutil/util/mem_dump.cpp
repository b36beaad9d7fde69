// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Hexadecimal memory dump to standard output, one 16-byte block per line.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "datautil.h"

namespace {

constexpr char dump_cut_warning[] = "\r\nWarning:max segment is 16K, show only first 4K.\r";
constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr uintptr_t block_size = 16;

// Formats one block's line into `line` and returns its length. Positions
// outside [first, end) are blank. The address is printed with at least 8
// digits: exactly 8 on the 32-bit device, the whole address elsewhere.
size_t format_block(char *line, size_t cap, uintptr_t block, uintptr_t first, uintptr_t end)
{
    int n = std::snprintf(line, cap, "%08" PRIXPTR ":  ", block);
    size_t pos = n > 0 ? static_cast<size_t>(n) : 0;
    char text[block_size + 2];
    size_t tpos = 0;
    for (uintptr_t i = 0; i < block_size; ++i) {
        const uintptr_t addr = block + i;
        if (addr >= first && addr < end) {
            const auto b = *reinterpret_cast<const unsigned char *>(addr);
            line[pos++] = hex_digits[b >> 4];
            line[pos++] = hex_digits[b & 0xF];
            line[pos++] = ' ';
            text[tpos++] = (b >= 0x20 && b <= 0x7F) ? static_cast<char>(b) : '.';
        } else {
            line[pos++] = ' ';
            line[pos++] = ' ';
            line[pos++] = ' ';
            text[tpos++] = ' ';
        }
        if (i == 7) {
            line[pos++] = '-';
            line[pos++] = ' ';
            text[tpos++] = ' ';
        }
    }
    line[pos++] = '\t';
    line[pos++] = ' ';
    line[pos++] = ' ';
    for (size_t i = 0; i < tpos; ++i)
        line[pos++] = text[i];
    line[pos++] = '\n';
    return pos;
}

} // namespace

extern "C" void mem_dump(const void *start, uint32_t len)
{
    if (len > MEM_DUMP_MAX_LEN) {
        std::puts(dump_cut_warning);
        len = MEM_DUMP_CUT_LEN;
    }
    const auto first = reinterpret_cast<uintptr_t>(start);
    const uintptr_t end = first + len;
    const uintptr_t last_block = (len ? end - 1 : first) & ~(block_size - 1);
    // Address (up to 16 digits) ":  ", 16 cells, "- ", "\t  ", 17 text
    // characters and the newline.
    char line[20 + 3 * block_size + 2 + 3 + block_size + 1 + 1 + 8];
    for (uintptr_t block = first & ~(block_size - 1);; block += block_size) {
        const size_t n = format_block(line, sizeof line, block, first, end);
        std::fwrite(line, 1, n, stdout);
        if (block == last_block)
            break;
    }
}
