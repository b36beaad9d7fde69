/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// A thread-safe record of what callbacks saw, with waiting for a condition
// instead of sleeping: the test blocks until the callbacks have produced
// what it expects, or a generous time limit passes.
#ifndef SYSUTIL_TESTS_SUPPORT_EVENT_LOG_H
#define SYSUTIL_TESTS_SUPPORT_EVENT_LOG_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace testsupport {

template <typename Event>
class event_log {
public:
    void push(const Event &e)
    {
        {
            std::lock_guard<std::mutex> g(m_);
            events_.push_back(e);
        }
        cv_.notify_all();
    }

    // Waits until pred(events) holds; false after `limit`.
    bool wait_until(const std::function<bool(const std::vector<Event> &)> &pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return pred(events_); });
    }

    bool wait_count(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return wait_until([n](const std::vector<Event> &v) { return v.size() >= n; }, limit);
    }

    std::vector<Event> snapshot()
    {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }

    void clear()
    {
        std::lock_guard<std::mutex> g(m_);
        events_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

} // namespace testsupport

#endif
