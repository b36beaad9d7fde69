// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Every allocation of the module may fail (the core's entries and id
// arrays, the transport's message buffers): loading, the input path and
// the exports under the failure sweep, over the host stand-in. After a
// failed step the module is checked with nothing failing: it does what it
// reported it can do, and every failed send left its log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../bus_faults.h"
#include "kq_host.h"
#include "support/fault_sweep.h"

using namespace kqhost;
using namespace kqfaults;

namespace {

using Ids = std::vector<uint32_t>;

// Message buffers of the host stand-in (alloc_skb).
fault_source skb_faults()
{
    struct plan {
        unsigned calls_before = 0;
        unsigned skip = 0;
        bool persistent = false;
    };
    auto p = std::make_shared<plan>();
    fault_source s;
    s.name = "message buffers";
    s.arm = [p](uint32_t skip, bool persistent) {
        p->calls_before = kstub_skb_alloc_calls();
        p->skip = skip;
        p->persistent = persistent;
        kstub_fail_skb_alloc_after(skip, persistent ? 0x40000000u : 1u);
    };
    s.disarm = [p] {
        kstub_fail_skb_alloc_after(0, 0);
        const unsigned calls = kstub_skb_alloc_calls() - p->calls_before;
        if (calls <= p->skip)
            return 0u;
        return p->persistent ? calls - p->skip : 1u;
    };
    s.live = [] { return int64_t{bus_platform_live_blocks()} + (int64_t{kstub_live_skbs()} << 32); };
    return s;
}

fault_source core_faults()
{
    fault_source s = bus_alloc_faults();
    s.live = [] { return int64_t{bus_platform_live_blocks()} + (int64_t{kstub_live_skbs()} << 32); };
    return s;
}

int handler_calls = 0;

int32_t count_handler(struct bus_endpoint *, const void *, uint32_t, uint32_t)
{
    ++handler_calls;
    return 0;
}

// The messages waiting at a peer, taken.
std::vector<Received> take(Peer &p)
{
    std::vector<Received> out;
    Received r;
    while (p.recv(r, 0))
        out.push_back(r);
    return out;
}

bool announces(const std::vector<Received> &msgs, uint32_t id)
{
    for (const Received &r : msgs) {
        if (r.msg_id() != BUS_MSG_ANNOUNCE)
            continue;
        const Ids ids = r.ids();
        if (std::find(ids.begin(), ids.end(), id) != ids.end())
            return true;
    }
    return false;
}

size_t count_msg(const std::vector<Received> &msgs, uint32_t id)
{
    return size_t(std::count_if(msgs.begin(), msgs.end(),
                                [&](const Received &r) { return r.msg_id() == id; }));
}

// Every line the module logged is one of its failure lines; a failed
// message buffer shows as "nlmsg_new() failed".
bool log_is_known(const std::string &log)
{
    size_t at = 0;
    while (at < log.size()) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        if (line != "nlmsg_new() failed | error" &&
            line != "error:sock_send_netlink return < 0 | error")
            return false;
        at = end == std::string::npos ? log.size() : end + 1;
    }
    return true;
}

bool buffer_failed(const std::string &log)
{
    return log.find("nlmsg_new() failed | error\n") != std::string::npos;
}

class ModuleAllocSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        take_log();
        handler_calls = 0;
        live_before_ = bus_platform_live_blocks();
    }
    void TearDown() override
    {
        kstub_fail_skb_alloc_after(0, 0);
        bus_platform_fail_alloc(0, 0);
        EXPECT_EQ(kstub_live_skbs(), 0);
        EXPECT_EQ(bus_platform_live_blocks(), live_before_);
        take_log();
    }

    // Loads the module with a peer on port 200 in the announcement and
    // goodbye groups.
    void load_with_peer()
    {
        peer_ = std::make_unique<Peer>(200, 7);
        ASSERT_TRUE(peer_->ok());
        ASSERT_EQ(kstub_module_init(), 0);
        take(*peer_);
        take_log();
    }
    void unload()
    {
        kstub_module_exit();
        peer_.reset();
        take_log();
    }

    void sweep(const sweep_scenario &s, bool buffers = true)
    {
        sweep_both_modes(core_faults(), s);
        if (buffers)
            sweep_both_modes(skb_faults(), s);
    }

    std::unique_ptr<Peer> peer_;
    int32_t live_before_ = 0;
};

// Loading: fails with -1 and leaves nothing (no endpoint, no socket), or
// loads an endpoint that learns a peer, is learnt by it, answers its
// hello and exchanges messages with it.
TEST_F(ModuleAllocSweep, Load)
{
    sweep_scenario s;
    s.name = "module load";
    s.prepare = [&] {
        peer_ = std::make_unique<Peer>(200, 7);
        ASSERT_TRUE(peer_->ok());
    };
    s.operation = [&](fault_run &run) {
        const int rc = kstub_module_init();
        run.stop();
        EXPECT_TRUE(log_is_known(take_log()));
        take(*peer_);
        if (rc != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(msg_get_fd(), BUS_ERR_INVALID);
            EXPECT_FALSE(kstub_kernel_socket_exists());
            return false;
        }
        EXPECT_EQ(msg_get_fd(), KQUIB_HANDLE);
        EXPECT_EQ(peer_->announce({50}), 16 + 24 + 4);
        EXPECT_EQ(msg_send(50, "x", 1), 0);
        EXPECT_EQ(count_msg(take(*peer_), 50), 1u) << "the module did not learn the peer";
        EXPECT_EQ(msg_attach_handler(41, count_handler), 0);
        EXPECT_TRUE(announces(take(*peer_), 41));
        EXPECT_GT(peer_->hello(), 0);
        const auto answer = take(*peer_);
        EXPECT_EQ(answer.size(), 1u);
        if (!answer.empty()) {
            EXPECT_EQ(answer[0].ids(), (Ids{41}));
        }
        const int calls_before = handler_calls;
        EXPECT_GT(peer_->send(41, "y", 1), 0);
        EXPECT_EQ(handler_calls, calls_before + 1);
        EXPECT_EQ(msg_detach_handler(41, count_handler), 0);
        kstub_module_exit();
        EXPECT_EQ(count_msg(take(*peer_), BUS_MSG_GOODBYE), 1u);
        return true;
    };
    s.cleanup = [&] { unload(); };
    sweep(s);
}

// The input path: an announcement and a hello from a user-space peer,
// through nl_input and dispatch. What the module's handlers could not
// store or answer is simply missing (dispatch does not look at their
// results); everything else works.
TEST_F(ModuleAllocSweep, InputPath)
{
    for (bool hello : {false, true}) {
        sweep_scenario s;
        s.name = hello ? "hello from a peer" : "announcement from a peer";
        s.strict = true;
        s.prepare = [&] {
            load_with_peer();
            ASSERT_EQ(msg_attach_handler(40, count_handler), 0);
            take(*peer_);
        };
        s.operation = [&](fault_run &run) {
            if (hello) {
                EXPECT_GT(peer_->hello(), 0);
                run.stop();
                const std::string log = take_log();
                EXPECT_TRUE(log_is_known(log));
                const auto got = take(*peer_);
                if (got.empty()) {
                    return false;
                }
                EXPECT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].ids(), (Ids{40}));
                return true;
            }
            EXPECT_GT(peer_->announce({50}), 0);
            run.stop();
            EXPECT_TRUE(log_is_known(take_log()));
            EXPECT_EQ(msg_send(50, "x", 1), 0);
            const bool learnt = count_msg(take(*peer_), 50) == 1;
            // A message to the kernel's own handler goes through either way.
            const int calls_before = handler_calls;
            EXPECT_GT(peer_->send(40, "y", 1), 0);
            EXPECT_EQ(handler_calls, calls_before + 1);
            return learnt;
        };
        s.cleanup = [&] { unload(); };
        // Storing an announcement needs no message buffer.
        sweep(s, hello);
    }
}

// The exports under the sweep: each gives one of its documented results
// and the module then does what that result says.
TEST_F(ModuleAllocSweep, AttachAndDetach)
{
    sweep_scenario s;
    s.name = "msg_attach_handler and msg_detach_handler";
    s.prepare = [&] { load_with_peer(); };
    s.operation = [&](fault_run &run) {
        const int32_t rc = msg_attach_handler(41, count_handler);
        const std::string attach_log = take_log();
        const auto after_attach = take(*peer_);
        const int32_t detach_rc = rc == 0 ? msg_detach_handler(41, count_handler) : 0;
        const std::string detach_log = take_log();
        const auto after_detach = take(*peer_);
        run.stop();
        EXPECT_TRUE(log_is_known(attach_log + detach_log));
        EXPECT_EQ(detach_rc, 0);
        if (rc != 0) {
            EXPECT_EQ(rc, BUS_ERR_NOMEM);
            EXPECT_TRUE(after_attach.empty()) << "a refused attach announced";
            const int calls_before = handler_calls;
            EXPECT_EQ(msg_send(41, "x", 1), 0);
            EXPECT_EQ(handler_calls, calls_before) << "a refused attach attached";
            return false;
        }
        // Announced, or the broadcast's buffer failed and was logged.
        EXPECT_TRUE(announces(after_attach, 41) || buffer_failed(attach_log));
        EXPECT_TRUE(after_detach.empty() || !announces(after_detach, 41));
        return announces(after_attach, 41);
    };
    s.cleanup = [&] { unload(); };
    sweep(s);
}

// Releases need no memory: peers that announced and then closed (their
// announcements stored or not, whatever failed meanwhile) leave no entry
// behind, so no forward ever goes to them, and no socket reference stays.
TEST_F(ModuleAllocSweep, ReleasesAreNeverLost)
{
    sweep_scenario s;
    s.name = "released peers";
    int socks = 0;
    s.prepare = [&] {
        load_with_peer();
        socks = kstub_live_socks();
    };
    s.operation = [&](fault_run &run) {
        std::vector<std::unique_ptr<Peer>> gone;
        for (uint32_t i = 0; i < 8; i++) {
            gone.push_back(std::make_unique<Peer>(3000 + i, 0));
            gone.back()->announce({53});
        }
        gone.clear();
        Peer fresh(3100, 0);
        fresh.announce({54});
        run.stop();
        EXPECT_TRUE(log_is_known(take_log()));
        EXPECT_EQ(msg_send(53, "x", 1), 0);
        EXPECT_EQ(take_log(), "") << "a forward went to a released peer";
        EXPECT_EQ(kstub_live_socks(), socks + 1) << "a released socket is still referenced";
        EXPECT_EQ(msg_send(54, "y", 1), 0);
        return count_msg(take(fresh), 54) == 1;
    };
    s.cleanup = [&] { unload(); };
    sweep(s, false);
}

TEST_F(ModuleAllocSweep, SendSendtoAndPushLog)
{
    std::unique_ptr<Peer> collector;
    sweep_scenario s;
    s.name = "msg_send, msg_sendto and msg_push_log";
    s.prepare = [&] {
        load_with_peer();
        collector = std::make_unique<Peer>(BUS_LOG_ENDPOINT, 7);
        ASSERT_TRUE(collector->ok());
        ASSERT_EQ(msg_attach_handler(50, count_handler), 0);
        ASSERT_GT(peer_->announce({50}), 0);
        ASSERT_GT(collector->announce({BUS_MSG_LOG}), 0);
        take(*peer_);
        take(*collector);
        take_log();
        handler_calls = 0;
    };
    s.operation = [&](fault_run &run) {
        const int32_t send_rc = msg_send(50, "x", 1);
        const int local_calls = handler_calls;
        const int32_t sendto_rc = msg_sendto(60, "y", 1, 200);
        const int32_t log_rc = msg_push_log(3, "tag", 7, "text %d", 1);
        run.stop();
        const std::string log = take_log();
        EXPECT_TRUE(log_is_known(log));
        const auto at_peer = take(*peer_);
        const auto at_collector = take(*collector);
        handler_calls = 0;
        // msg_send: the local handler through the loopback first, then the
        // peer; a failed buffer stops it with -1.
        EXPECT_TRUE(send_rc == 0 || send_rc == -1) << send_rc;
        if (send_rc == 0) {
            EXPECT_EQ(local_calls, 1);
            EXPECT_EQ(count_msg(at_peer, 50), 1u);
        }
        EXPECT_TRUE(sendto_rc == 0 || sendto_rc == -1) << sendto_rc;
        EXPECT_EQ(count_msg(at_peer, 60), sendto_rc == 0 ? 1u : 0u);
        EXPECT_EQ(log_rc, 0);
        const bool logged = count_msg(at_collector, BUS_MSG_LOG) == 1;
        const bool ok = send_rc == 0 && sendto_rc == 0 && logged;
        if (!ok) {
            EXPECT_TRUE(buffer_failed(log)) << "a send failed without its log line";
        }
        return ok;
    };
    s.cleanup = [&] {
        collector.reset();
        unload();
    };
    s.strict = true;
    sweep_both_modes(skb_faults(), s);
}

} // namespace
