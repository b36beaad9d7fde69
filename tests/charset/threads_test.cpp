// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The converters keep no state: the same conversions from several threads
// at once give the same results as one thread alone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "charset.h"
#include "charset_test_util.h"

using namespace charset_test;

namespace {

// Passes one text through three conversions, each fed by the output of the one before, and
// compares the bytes of every stage. A single-threaded run sets the expected results, then four
// threads repeat the chain and count differences in an atomic, the only shared data they write.
struct Results {
    bytes gb, utf8, ucs2;
};

Results convert_all(const bytes &utf8_text)
{
    Results r;
    uint8_t gb[512], utf8[512], ucs2[1024];
    // Lengths passed on leave out the NUL, which n includes.
    int n = charsetUTF8ToGB2312String(gb, sizeof gb, utf8_text.data(), static_cast<int>(utf8_text.size()) - 1);
    r.gb.assign(gb, gb + n);
    n = charsetGB2312ToUTF8String(utf8, sizeof utf8, gb, n - 1);
    r.utf8.assign(utf8, utf8 + n);
    n = charsetUTF8ToUCS2String(ucs2, sizeof ucs2, utf8, n - 1);
    r.ucs2.assign(ucs2, ucs2 + n);
    return r;
}

TEST(CharsetThreads, ConcurrentConversionsAgree)
{
    const bytes text = with_nul(hexbytes("E8 AE BE E5 A4 87 20 49 50 43 20 E9 80 9A E9 81 93 31 20 E5 89 8D E9 97 A8"));
    const Results want = convert_all(text);
    // Pins the reference to known bytes, as threads could otherwise agree on a wrong result.
    ASSERT_EQ(hex(want.gb), "C9 E8 B1 B8 20 49 50 43 20 CD A8 B5 C0 31 20 C7 B0 C3 C5 00");
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const Results got = convert_all(text);
                if (got.gb != want.gb || got.utf8 != want.utf8 || got.ucs2 != want.ucs2)
                    ++mismatches;
            }
        });
    // The threads use this function's locals by reference, so they must end before it returns.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
