/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Sets TZ for a scope and puts the previous value back afterwards, so that
// tests can fix local time without touching the machine's clock or zone.
#ifndef SYSUTIL_TESTS_SUPPORT_TZ_SCOPE_H
#define SYSUTIL_TESTS_SUPPORT_TZ_SCOPE_H

#include <cstdlib>
#include <ctime>
#include <string>

namespace testsupport {

class tz_scope {
public:
    // With apply false, tzset() is left to the code under test (to check
    // that it calls it itself).
    explicit tz_scope(const char *tz, bool apply = true)
    {
        if (const char *old = std::getenv("TZ")) {
            had_ = true;
            old_ = old;
        }
        setenv("TZ", tz, 1);
        if (apply)
            tzset();
    }
    ~tz_scope()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    tz_scope(const tz_scope &) = delete;
    tz_scope &operator=(const tz_scope &) = delete;

private:
    bool had_ = false;
    std::string old_;
};

} // namespace testsupport

#endif
