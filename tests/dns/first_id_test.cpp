// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The identifier counter of a freshly loaded library: its first query
// carries 3. A program of its own, so that no other query comes first.
#include <gtest/gtest.h>

#include <unistd.h>

#include "dns.h"
#include "dns_packets.h"
#include "support/udp_responder.h"

namespace {

TEST(DnsQueryId, FirstQueryCarriesThree)
{
    testsupport::udp_responder server("127.53.1.20");
    std::string why = server.start();
    if (!why.empty())
        GTEST_SKIP() << "cannot serve DNS on loopback: " << why;
    int fd = -1;
    ASSERT_EQ(dns_query_async("first.test", server.addr(), &fd), 0);
    ASSERT_EQ(send_dns_query_packet("second.test", server.addr(), fd), 0);
    ASSERT_TRUE(server.wait_for_queries(2));
    EXPECT_EQ(dnstest::id_of(server.queries()[0].bytes), 3);
    EXPECT_EQ(dnstest::id_of(server.queries()[1].bytes), 4);
    ::close(fd);
}

} // namespace
