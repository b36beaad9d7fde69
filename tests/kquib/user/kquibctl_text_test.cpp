// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// kquibctl's escaping of bus text for the terminal: control characters of
// every kind, bytes outside well-formed UTF-8 and the backslash are shown
// as escapes; printable ASCII and well-formed UTF-8 stay as they are.
#include <string>

#include <gtest/gtest.h>

#include "user/kquibctl_text.h"

namespace {

std::string escape(const std::string &in)
{
    std::string out(KQUIBCTL_ESCAPED_SIZE(in.size()), '#');
    const size_t n = kquibctl_escape(in.data(), in.size(), out.data());
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}

TEST(KquibctlText, EveryControlCharacterIsEscaped)
{
    const struct {
        const char *name;
        std::string in, out;
    } cases[] = {
        {"plain text", "frame 42 dropped, 3 left", "frame 42 dropped, 3 left"},
        {"line break and tab", "one\ntwo\tthree", "one\\x0atwo\\x09three"},
        {"ESC of a CSI", "a \x1b[2J b", "a \\x1b[2J b"},
        {"DEL", "x\x7fy", "x\\x7fy"},
        {"a zero byte inside", std::string("a\0b", 3), "a\\x00b"},
        {"the backslash", "C:\\x1b", "C:\\\\x1b"},
        {"a raw C1 CSI", "\x9b" "2J", "\\x9b2J"},
        {"a UTF-8 encoded C1 CSI", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        {"the first and last UTF-8 C1", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"the first letter after C1", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"CJK and an emoji", "\xe4\xb8\xad\xf0\x9f\x98\x80", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {"an overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
        {"an overlong three-byte form", "\xe0\x80\x9b", "\\xe0\\x80\\x9b"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a sequence cut off at the end", "ab\xe4\xb8", "ab\\xe4\\xb8"},
        {"a lone continuation byte", "\x80" "a", "\\x80a"},
        {"nothing", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape(c.in), c.out);
    }
}

TEST(KquibctlText, TheWorstCaseFitsTheDocumentedRoom)
{
    const std::string in(160, '\x9b');
    const std::string out = escape(in);
    EXPECT_EQ(out.size(), 4 * in.size());
    EXPECT_LT(out.size(), size_t(KQUIBCTL_ESCAPED_SIZE(160)));
}

}  // namespace
