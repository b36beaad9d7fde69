/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Helpers of the text encoding tests: hex notation for byte strings and
// UCS-2 units, and buffers that end right at an inaccessible page, so that
// reading or writing one byte past them faults in every build (ASan or not,
// host or qemu).
#ifndef TESTS_CHARSET_TEST_UTIL_H
#define TESTS_CHARSET_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace charset_test {

using bytes = std::vector<uint8_t>;
using units = std::vector<uint16_t>;

// "E4 B8 AD" -> {0xE4, 0xB8, 0xAD}.
inline bytes hexbytes(const char *text)
{
    bytes out;
    for (const char *p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        char *end;
        const unsigned long v = std::strtoul(p, &end, 16);
        if (end == p || v > 0xFF) {
            std::fprintf(stderr, "bad hex text: %s\n", text);
            std::abort();
        }
        out.push_back(static_cast<uint8_t>(v));
        p = end;
    }
    return out;
}

inline std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

inline std::string hex(const bytes &v)
{
    return hex(v.data(), v.size());
}

inline std::string hex(const units &v)
{
    std::string s;
    char b[8];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %04X" : "%04X", v[i]);
        s += b;
    }
    return s;
}

// Units stored low byte first, as the library's UCS-2 strings are.
inline bytes le_bytes(const units &u, bool terminate = true)
{
    bytes out;
    for (uint16_t v : u) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    if (terminate) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

inline units read_units(const uint8_t *p, size_t nbytes)
{
    units out;
    for (size_t i = 0; i + 1 < nbytes; i += 2)
        out.push_back(static_cast<uint16_t>(p[i] | p[i + 1] << 8));
    return out;
}

// `size` bytes that end where an inaccessible page begins.
class guarded_buffer {
public:
    explicit guarded_buffer(size_t size) : size_(size)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t body = (size + page - 1) / page * page;
        map_len_ = body + page;
        void *m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED || mprotect(static_cast<uint8_t *>(m) + body, page, PROT_NONE) != 0) {
            std::perror("guarded_buffer");
            std::abort();
        }
        map_ = static_cast<uint8_t *>(m);
        data_ = map_ + body - size;
        std::memset(data_, 0xCC, size);
    }
    explicit guarded_buffer(const bytes &content) : guarded_buffer(content.size())
    {
        if (!content.empty())
            std::memcpy(data_, content.data(), content.size());
    }
    ~guarded_buffer() { munmap(map_, map_len_); }
    guarded_buffer(const guarded_buffer &) = delete;
    guarded_buffer &operator=(const guarded_buffer &) = delete;

    uint8_t *data() { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t *map_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t map_len_ = 0;
    size_t size_;
};

// A NUL-terminated copy of `s` ending at the guard page.
inline bytes with_nul(bytes s)
{
    s.push_back(0);
    return s;
}

// What a conversion into UCS-2 gave (n, its result, and `dst`): with
// `nothing`, 0 and not a byte of dst written (still the fill of a fresh
// guarded_buffer); otherwise the units of `want` and a NUL unit, n
// counting both in bytes.
inline void expect_ucs2_result(int n, guarded_buffer &dst, bool nothing, const units &want)
{
    if (nothing) {
        EXPECT_EQ(n, 0);
        for (size_t i = 0; i < dst.size(); ++i)
            EXPECT_EQ(dst.data()[i], 0xCC) << "byte " << i;
        return;
    }
    ASSERT_EQ(n, static_cast<int>(2 * (want.size() + 1)));
    EXPECT_EQ(hex(read_units(dst.data(), n - 2)), hex(want));
    EXPECT_EQ(dst.data()[n - 2], 0);
    EXPECT_EQ(dst.data()[n - 1], 0);
}

// The same for a conversion into bytes (UTF-8, GB2312): with `nothing`,
// 0; otherwise the bytes `want` (hex notation) and a NUL, n counting both.
inline void expect_bytes_result(int n, guarded_buffer &dst, bool nothing, const char *want)
{
    if (nothing) {
        EXPECT_EQ(n, 0);
        return;
    }
    const bytes w = hexbytes(want);
    ASSERT_EQ(n, static_cast<int>(w.size() + 1));
    EXPECT_EQ(hex(dst.data(), n - 1), hex(w));
    EXPECT_EQ(dst.data()[n - 1], 0);
}

} // namespace charset_test

#endif
