/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Shared pieces of the text encoding fuzz targets: exact-size heap copies
// (so that ASan sees one byte past them) and destination sizes around the
// converters' edges, picked by the input's first byte.
#ifndef FUZZ_CHARSET_FUZZ_UTIL_H
#define FUZZ_CHARSET_FUZZ_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "charset.h"

namespace charset_fuzz {

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// A malloc'd block of exactly `size` bytes (at least one byte is taken so
// that the pointer is valid; a zero-size block is still never touched).
class block {
public:
    explicit block(size_t size) : p_(static_cast<uint8_t *>(std::malloc(size ? size : 1))), size_(size)
    {
        if (!p_)
            std::abort();
        if (size)
            std::memset(p_, 0xCC, size);
    }
    block(const uint8_t *data, size_t size, bool nul = false) : block(size + (nul ? 1 : 0))
    {
        if (size)
            std::memcpy(p_, data, size);
        if (nul)
            p_[size] = 0;
    }
    ~block() { std::free(p_); }
    block(const block &) = delete;
    block &operator=(const block &) = delete;
    uint8_t *get() const { return p_; }
    size_t size() const { return size_; }

private:
    uint8_t *p_;
    size_t size_;
};

inline int pick_dst_size(uint8_t selector)
{
    static const int sizes[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 31, 64, 127, 128,
                                255, 256, 257, 1024, 32767, 32768, 40000};
    return sizes[selector % (sizeof sizes / sizeof sizes[0])];
}

// A destination block for a size that may be zero or negative.
inline size_t block_size(int dst_size)
{
    return dst_size > 0 ? static_cast<size_t>(dst_size) : 0;
}

} // namespace charset_fuzz

#endif
