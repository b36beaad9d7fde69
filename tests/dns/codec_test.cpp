// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The query builder against a real UDP server on loopback, and the reply
// parsers on crafted replies (exact-size copies, so that ASan sees any
// read past the bytes given).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

#include "dns.h"
#include "dns/codec_internal.h"
#include "dns_packets.h"
#include "support/udp_responder.h"

using namespace dnstest;
using testsupport::udp_responder;

namespace {

// Every test of this file has servers of its own in 127.53.1.0/24.
struct query_server {
    explicit query_server(const char *address) : server(address)
    {
        why = server.start();
    }
    udp_responder server;
    std::string why;
};

#define SKIP_UNLESS_BOUND(s) \
    if (!(s).why.empty())    \
    GTEST_SKIP() << "cannot serve DNS on loopback: " << (s).why

struct client_socket {
    client_socket() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~client_socket() { ::close(fd); }
    int fd;
};

TEST(DnsQuery, LayoutOfTheDatagram)
{
    query_server s("127.53.1.1");
    SKIP_UNLESS_BOUND(s);
    client_socket c;
    const struct {
        const char *name;
        bytes question; // name, type, class
    } cases[] = {
        {"ab.cd", {2, 'a', 'b', 2, 'c', 'd', 0, 0, 1, 0, 1}},
        {"ab.cd/ef", {2, 'a', 'b', 2, 'c', 'd', 0, 0, 1, 0, 1}},
        {"a", {1, 'a', 0, 0, 1, 0, 1}},
        {"cam-1.local.example", question_of("cam-1.local.example")},
        {"x/", {1, 'x', 0, 0, 1, 0, 1}},
    };
    size_t expected = 0;
    for (const auto &c_ : cases) {
        SCOPED_TRACE(c_.name);
        ASSERT_EQ(send_dns_query_packet(c_.name, s.server.addr(), c.fd), 0);
        ASSERT_TRUE(s.server.wait_for_queries(++expected));
        bytes q = s.server.queries().back().bytes;
        ASSERT_EQ(q.size(), 12 + c_.question.size());
        EXPECT_EQ(q[2], 0x01);
        EXPECT_EQ(q[3], 0x00);
        EXPECT_EQ(bytes(q.begin() + 4, q.begin() + 12), (bytes{0, 1, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(question_from_query(q), c_.question);
        EXPECT_EQ(dns_query_field_length(c_.name), static_cast<int>(c_.question.size()));
    }
}

TEST(DnsQuery, QuestionLength)
{
    EXPECT_EQ(dns_query_field_length(nullptr), 0);
    EXPECT_EQ(dns_query_field_length(""), 0);
    EXPECT_EQ(dns_query_field_length("a"), 7);
    EXPECT_EQ(dns_query_field_length("ab.cd"), 11);
    EXPECT_EQ(dns_query_field_length("ab.cd/ef"), 11);
}

TEST(DnsQuery, NamesThatCannotBeEncodedAreRefusedAndNothingIsSent)
{
    query_server s("127.53.1.2");
    SKIP_UNLESS_BOUND(s);
    client_socket c;
    const std::string label63(63, 'a');
    std::string longest; // 254 characters: 2 x 63 + 2 x 62 + 3 dots + 1
    longest = label63 + "." + label63 + "." + std::string(62, 'b') + "." + std::string(62, 'c');
    ASSERT_EQ(longest.size(), 253u);
    longest += "d";
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"", false},
        {"/ab", false},
        {".ab", false},
        {"ab..cd", false},
        {"ab.", false},
        {"ab./x", false},
        {std::string(64, 'a') + ".cd", false},
        {"x." + std::string(64, 'a'), false},
        {longest + "e", false},
        {std::string(300, 'a'), false},
        {label63 + ".cd", true},
        {longest, true},
        {longest + "/whatever follows is ignored", true},
    };
    size_t expected = 0;
    for (const auto &c_ : cases) {
        SCOPED_TRACE(c_.name);
        int rc = send_dns_query_packet(c_.name.c_str(), s.server.addr(), c.fd);
        // A valid name sent afterwards shows whether anything else arrived.
        ASSERT_EQ(send_dns_query_packet("marker", s.server.addr(), c.fd), 0);
        expected += c_.valid ? 2 : 1;
        ASSERT_TRUE(s.server.wait_for_queries(expected));
        auto qs = s.server.queries();
        ASSERT_EQ(qs.size(), expected);
        EXPECT_EQ(question_from_query(qs.back().bytes), question_of("marker"));
        if (c_.valid) {
            EXPECT_EQ(rc, 0);
            std::string wanted = c_.name.substr(0, c_.name.find('/'));
            EXPECT_EQ(question_from_query(qs[qs.size() - 2].bytes), question_of(wanted));
        } else {
            EXPECT_EQ(rc, -1);
        }
    }
    EXPECT_EQ(send_dns_query_packet(nullptr, s.server.addr(), c.fd), -1);
}

TEST(DnsQuery, BadArgumentsAreRefused)
{
    client_socket c;
    EXPECT_EQ(send_dns_query_packet("ab.cd", 0, c.fd), -1);
    EXPECT_EQ(send_dns_query_packet("ab.cd", ip("127.53.1.3"), -1), -1);
    EXPECT_EQ(send_dns_query_packet("ab.cd", ip("127.53.1.3"), 1000000), -1); // sendto fails
    int fd = 12345;
    EXPECT_EQ(dns_query_async("ab.cd", 0, &fd), -1);
    EXPECT_EQ(dns_query_async("", ip("127.53.1.3"), &fd), -1);
    EXPECT_EQ(dns_query_async(nullptr, ip("127.53.1.3"), &fd), -1);
    EXPECT_EQ(dns_query_async("a..b", ip("127.53.1.3"), &fd), -1);
    EXPECT_EQ(fd, 12345);
}

TEST(DnsQuery, IdentifiersRiseByOneAndWrapAfter59999)
{
    query_server s("127.53.1.4");
    SKIP_UNLESS_BOUND(s);
    client_socket c;
    uint16_t saved = sysutil::dns::set_query_id(59996);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(send_dns_query_packet("ab.cd", s.server.addr(), c.fd), 0);
    ASSERT_TRUE(s.server.wait_for_queries(6));
    std::vector<uint16_t> ids;
    for (const auto &q : s.server.queries())
        ids.push_back(id_of(q.bytes));
    EXPECT_EQ(ids, (std::vector<uint16_t>{59997, 59998, 59999, 0, 1, 2}));
    sysutil::dns::set_query_id(saved);
}

TEST(DnsQuery, AsyncOpensANonBlockingSocketAndSends)
{
    query_server s("127.53.1.5");
    SKIP_UNLESS_BOUND(s);
    int fd = -1;
    ASSERT_EQ(dns_query_async("cam.test", s.server.addr(), &fd), 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ASSERT_TRUE(s.server.wait_for_queries(1));
    auto q = s.server.queries().front();
    EXPECT_EQ(question_from_query(q.bytes), question_of("cam.test"));
    // The reply comes back on the socket the caller now owns.
    s.server.send(answer(q.bytes, {"10.0.0.7"}), q.peer);
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    uint8_t buf[DNS_PACKET_SIZE] = {};
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    EXPECT_EQ(dns_query_ip(buf, dns_query_field_length("cam.test")), ip("10.0.0.7"));
    ::close(fd);
}

// ---- Parsers ----

// The reply copied into a block of exactly its size.
struct exact {
    explicit exact(const bytes &b) : p(static_cast<uint8_t *>(std::malloc(b.size() ? b.size() : 1)))
    {
        if (!b.empty())
            std::memcpy(p, b.data(), b.size());
        n = b.size();
    }
    ~exact() { std::free(p); }
    uint8_t *p;
    size_t n;
};

std::vector<uint32_t> collect(const bytes &reply, int question_len, int max)
{
    exact e(reply);
    std::vector<uint32_t> out(static_cast<size_t>(max) + 1, 0xEEEEEEEE);
    int n = sysutil::dns::collect_addrs(e.p, e.n, question_len, out.data(), max);
    EXPECT_EQ(out[static_cast<size_t>(max)], 0xEEEEEEEE) << "wrote past the wanted count";
    out.resize(static_cast<size_t>(n));
    return out;
}

uint32_t first(const bytes &reply, int question_len)
{
    exact e(reply);
    return sysutil::dns::first_addr(e.p, e.n, question_len);
}

const int qlen = 11; // "ab.cd"

TEST(DnsReply, CnameThenTwoAddressesWithPointers)
{
    bytes r = build_reply(7, 0x8180, question_of("ab.cd"),
                          {cname_record("ef.cd"), a_record("10.1.1.1", pointer_to(29)),
                           a_record("10.1.1.2", pointer_to(29))});
    EXPECT_EQ(collect(r, qlen, 8), (std::vector<uint32_t>{ip("10.1.1.1"), ip("10.1.1.2")}));
    EXPECT_EQ(first(r, qlen), ip("10.1.1.1"));
    // The exported functions read the same from a full receive buffer.
    bytes full = r;
    full.resize(DNS_PACKET_SIZE);
    exact e(full);
    uint32_t out[8];
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(e.p, qlen, out, 8), 2);
    EXPECT_EQ(out[0], ip("10.1.1.1"));
    EXPECT_EQ(out[1], ip("10.1.1.2"));
    EXPECT_EQ(dns_query_ip(e.p, qlen), ip("10.1.1.1"));
}

TEST(DnsReply, WalkStopsAtTheWantedCountAndTheAnswerCount)
{
    std::vector<record> five;
    for (const char *a : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"})
        five.push_back(a_record(a));
    bytes r = build_reply(1, 0x8180, question_of("ab.cd"), five);
    EXPECT_EQ(collect(r, qlen, 2), (std::vector<uint32_t>{ip("10.0.0.1"), ip("10.0.0.2")}));
    EXPECT_EQ(collect(r, qlen, 8).size(), 5u);
    // Fewer answers counted than present: only those are read.
    EXPECT_EQ(collect(build_reply(1, 0x8180, question_of("ab.cd"), five, 3), qlen, 8).size(), 3u);
    bytes none = build_reply(1, 0x8180, question_of("ab.cd"), five, 0);
    EXPECT_TRUE(collect(none, qlen, 8).empty());
    EXPECT_EQ(first(none, qlen), 0u);
}

TEST(DnsReply, OwnerNameRules)
{
    // An uncompressed owner name is scanned to its zero byte by both walks.
    bytes plain = build_reply(1, 0x8180, question_of("ab.cd"),
                              {a_record("10.2.0.1", encode_name("ab.cd"))});
    EXPECT_EQ(collect(plain, qlen, 8), (std::vector<uint32_t>{ip("10.2.0.1")}));
    EXPECT_EQ(first(plain, qlen), ip("10.2.0.1"));
    // A pointer above 0xC0 ends the name for the collecting walk only; the
    // first-address walk skips to the next zero byte instead (here inside
    // the record's fields) and finds no A record where the other does.
    bytes high = build_reply(1, 0x8180, question_of("ab.cd"),
                             {a_record("10.2.0.2", {0xC1, 0x0C})});
    EXPECT_EQ(collect(high, qlen, 8), (std::vector<uint32_t>{ip("10.2.0.2")}));
    EXPECT_NE(first(high, qlen), ip("10.2.0.2"));
    // Non-A records are stepped over by their data length.
    bytes mixed = build_reply(1, 0x8180, question_of("ab.cd"),
                              {record{pointer_to(12), 16, 1, 0, {3, 'a', 'b', 'c'}},
                               a_record("10.2.0.3")});
    EXPECT_EQ(collect(mixed, qlen, 8), (std::vector<uint32_t>{ip("10.2.0.3")}));
    EXPECT_EQ(first(mixed, qlen), ip("10.2.0.3"));
}

TEST(DnsReply, ReplyCutShortKeepsTheAddressesBeforeTheCut)
{
    bytes r = build_reply(1, 0x8180, question_of("ab.cd"),
                          {a_record("10.3.0.1"), a_record("10.3.0.2"), a_record("10.3.0.3")});
    const size_t whole = r.size();
    const size_t rec = 16; // pointer 2 + fields 10 + address 4
    for (size_t cut = 0; cut <= whole; ++cut) {
        SCOPED_TRACE(cut);
        bytes part(r.begin(), r.begin() + static_cast<long>(cut));
        size_t complete = cut < 12 + qlen ? 0 : (cut - 12 - qlen) / rec;
        EXPECT_EQ(collect(part, qlen, 8).size(), std::min<size_t>(complete, 3));
        EXPECT_EQ(first(part, qlen), complete >= 1 ? ip("10.3.0.1") : 0u);
    }
    // An answer count far above the records present stops at the end.
    bytes lying = build_reply(1, 0x8180, question_of("ab.cd"), {a_record("10.3.0.4")}, 65535);
    EXPECT_EQ(collect(lying, qlen, 8), (std::vector<uint32_t>{ip("10.3.0.4")}));
    // A data length pointing far past the end stops there too.
    bytes huge = build_reply(1, 0x8180, question_of("ab.cd"),
                             {record{pointer_to(12), 5, 1, 0, {0, 0}}, a_record("10.3.0.5")});
    huge[12 + qlen + 10] = 0xFF;
    huge[12 + qlen + 11] = 0xFF;
    EXPECT_TRUE(collect(huge, qlen, 8).empty());
    // A question length reaching past the reply, or negative, reads nothing.
    EXPECT_TRUE(collect(r, 5000, 8).empty());
    EXPECT_TRUE(collect(r, -1, 8).empty());
    EXPECT_EQ(first(r, -20), 0u);
}

TEST(DnsReply, ExportedFunctionsStayInsideTheReceiveBuffer)
{
    // A receive buffer of garbage that claims 65535 answers, all owner
    // names without an end: the walks stop at DNS_PACKET_SIZE.
    bytes junk(DNS_PACKET_SIZE, 0x41);
    junk[6] = 0xFF;
    junk[7] = 0xFF;
    exact e(junk);
    uint32_t out[8];
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(e.p, 11, out, 8), 0);
    EXPECT_EQ(dns_query_ip(e.p, 11), 0u);
    // Records of type A with zero-length data to the very end.
    bytes tail(DNS_PACKET_SIZE, 0);
    tail[6] = 0xFF;
    tail[7] = 0xFF;
    for (size_t pos = 12 + 11; pos + 11 <= tail.size(); pos += 11)
        tail[pos + 2] = 1; // zero owner, type 0x0001, data length 0
    exact t(tail);
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(t.p, 11, out, 8), 8);
    // Data length 0 is not checked against 4: the bytes behind are taken.
    EXPECT_EQ(dns_query_ip(t.p, 11), out[0]);
}

} // namespace
