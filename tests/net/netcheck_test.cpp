// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Address, mask, interface-setting and domain-name checks, by tables of
// cases at the edges of each rule.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <string>

#include "netcheck.h"
#include "support/netns.h"

namespace {

using testsupport::ipv4;

// Feeds tables of dotted addresses, masks and names to the network checks and compares each return
// value exactly. Text goes through ipv4() and computed values through htonl(), so the checks
// receive addresses in network byte order. The checks build on each other: class and validity by
// first octet, then masks, then an address with its mask, then a whole interface setting. Domain
// names are tested separately, with name_of() generating long ones at the length limits. The tests
// share no changing state and can run in any order.
struct addr_case {
    const char *addr;
    int class_letter;
    int valid;
    int multicast;
};

// First octets at every class edge, and addresses whose last octet would
// land in another class, so that a byte-order slip shows.
const addr_case addr_cases[] = {
    {"0.0.0.0", 'A', 0, 0},
    {"0.1.2.3", 'A', 0, 0},
    {"0.0.0.224", 'A', 0, 0},
    {"1.0.0.0", 'A', 1, 0},
    {"10.0.0.1", 'A', 1, 0},
    {"10.0.0.240", 'A', 1, 0},
    {"126.255.255.255", 'A', 1, 0},
    {"127.0.0.1", 'A', 0, 0},
    {"127.255.255.255", 'A', 0, 0},
    {"128.0.0.0", 'B', 1, 0},
    {"128.0.0.1", 'B', 1, 0},
    {"172.16.0.1", 'B', 1, 0},
    {"191.255.255.255", 'B', 1, 0},
    {"192.0.0.0", 'C', 1, 0},
    {"192.168.1.1", 'C', 1, 0},
    {"223.255.255.255", 'C', 1, 0},
    {"224.0.0.0", 'D', 1, 1},
    {"224.0.0.1", 'D', 1, 1},
    {"224.0.0.10", 'D', 1, 1},
    {"239.255.255.250", 'D', 1, 1},
    {"239.255.255.255", 'D', 1, 1},
    {"240.0.0.0", 'E', 0, 0},
    {"240.0.0.1", 'E', 0, 0},
    {"250.0.0.1", 'E', 0, 0},
    {"255.255.255.255", 'E', 0, 0},
};

TEST(AddressChecks, ClassValidityAndMulticastByFirstOctet)
{
    for (const auto &c : addr_cases) {
        SCOPED_TRACE(c.addr);
        uint32_t a = ipv4(c.addr);
        EXPECT_EQ(ip_network_id(a), c.class_letter);
        EXPECT_EQ(valid_ip_addr(a), c.valid);
        EXPECT_EQ(is_multi_ip(a), c.multicast);
    }
}

TEST(AddressChecks, EveryFirstOctetFallsInExactlyOneClass)
{
    for (unsigned o = 0; o < 256; ++o) {
        SCOPED_TRACE(o);
        // Builds o.1.2.3 in host order and then swaps it. The fixed low octets are all class A
        // values, so reading the wrong end gives the wrong class once o reaches 128.
        uint32_t a = htonl(o << 24 | 0x00010203u);
        // Each bound is the first octet of the next class: 127 is still A, 128 is B, 223 is C, 224
        // is D and 240 is E.
        int want = o < 128 ? 'A' : o < 192 ? 'B' : o < 224 ? 'C' : o < 240 ? 'D' : 'E';
        EXPECT_EQ(ip_network_id(a), want);
        // Multicast counts as valid here: 224 to 239 pass. Rejecting them as host addresses is
        // left to the pair check.
        EXPECT_EQ(valid_ip_addr(a), (o != 0 && o != 127 && o < 240) ? 1 : 0);
        EXPECT_EQ(is_multi_ip(a), want == 'D' ? 1 : 0);
    }
}

struct mask_case {
    const char *mask;
    int valid;
};

const mask_case mask_cases[] = {
    {"0.0.0.0", 0},
    {"128.0.0.0", 1},
    {"255.0.0.0", 1},
    {"255.255.254.0", 1},
    {"255.255.255.0", 1},
    {"255.255.255.254", 1},
    {"255.255.255.255", 1},
    {"255.0.255.0", 0},
    {"255.255.0.255", 0},
    {"255.255.255.253", 0},
    {"127.255.255.255", 0}, // ones, but not from the top
    {"0.0.0.255", 0},       // 255.0.0.0 read in the wrong byte order
    {"0.255.255.255", 0},
    {"0.0.0.1", 0},
};

TEST(MaskChecks, ContiguousOnesFromTheTop)
{
    for (const auto &c : mask_cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(valid_mask(ipv4(c.mask)), c.valid);
    }
}

TEST(MaskChecks, EveryPrefixLengthButZeroIsValid)
{
    // Prefix length zero stands apart because the loop's shift would be by 32, which is undefined
    // for a 32-bit value.
    EXPECT_EQ(valid_mask(0), 0);
    for (int p = 1; p <= 32; ++p) {
        SCOPED_TRACE(p);
        // For p = 24 the shift is 8, giving 0xFFFFFF00.
        uint32_t m = 0xFFFFFFFFu << (32 - p);
        EXPECT_EQ(valid_mask(htonl(m)), 1);
        // A hole below the top bit, with ones under it, breaks it.
        if (p >= 3) {
            // Clearing the second bit from the top turns the /3 mask 0xE0000000 into 0xA0000000,
            // which has a hole. With p = 2 it would leave 0x80000000, a valid /1 mask, and with p
            // = 1 the bit is not set at all, hence the guard.
            EXPECT_EQ(valid_mask(htonl(m & ~0x40000000u)), 0);
        }
    }
}

struct pair_case {
    const char *addr;
    const char *mask;
    int valid;
};

const pair_case pair_cases[] = {
    {"192.168.1.10", "255.255.255.0", 1},
    {"192.168.1.1", "255.255.255.0", 1},
    {"192.168.1.254", "255.255.255.0", 1},
    {"192.168.1.0", "255.255.255.0", 0},   // network address
    {"192.168.1.255", "255.255.255.0", 0}, // broadcast address
    {"10.0.0.1", "255.0.0.0", 1},
    {"10.0.0.0", "255.0.0.0", 0},
    {"10.255.255.255", "255.0.0.0", 0},
    {"172.16.0.1", "255.255.0.0", 1},
    {"172.16.255.255", "255.255.0.0", 0},
    {"192.168.1.1", "255.255.255.252", 1},
    {"192.168.1.3", "255.255.255.252", 0},
    {"192.168.1.1", "255.255.255.254", 0}, // /31: only network and broadcast
    {"192.168.1.10", "255.255.255.255", 0},
    {"192.168.1.10", "0.0.0.0", 0},
    {"10.0.0.1", "0.0.0.0", 0},
    {"10.0.0.1", "128.0.0.0", 0},  // network part all zeros
    {"128.0.0.1", "128.0.0.0", 0}, // network part all ones
    {"200.1.1.1", "192.0.0.0", 0}, // network part all ones
    {"200.1.1.1", "224.0.0.0", 1},
    {"224.0.0.1", "255.255.255.0", 0},
    {"224.0.0.1", "255.0.0.0", 0},
    {"239.1.2.3", "255.255.0.0", 0},
    {"0.1.2.3", "255.255.255.0", 0},
    {"127.0.0.1", "255.0.0.0", 0},
    {"240.0.0.1", "255.255.255.0", 0},
    // Contiguity is not this check's business; the class network must lie
    // below the mask, though.
    {"10.1.2.3", "255.0.255.0", 1},
    {"10.1.2.3", "0.255.255.255", 0},
};

TEST(PairChecks, HostAddressOnItsSubnet)
{
    for (const auto &c : pair_cases) {
        SCOPED_TRACE(std::string(c.addr) + "/" + c.mask);
        EXPECT_EQ(valid_ip_mask_pair(ipv4(c.addr), ipv4(c.mask)), c.valid);
    }
}

struct param_case {
    const char *what;
    // Unsigned, so the UINT_MAX row checks that a huge value is not taken for a negative, small
    // one.
    unsigned mtu;
    const char *addr;
    const char *mask;
    const char *gateway;
    int result;
};

const param_case param_cases[] = {
    {"typical", 1500, "192.168.1.10", "255.255.255.0", "192.168.1.1", NETCHECK_PARAM_OK},
    {"mtu 575", 575, "192.168.1.10", "255.255.255.0", "0.0.0.0", NETCHECK_PARAM_BAD},
    {"mtu 576", 576, "192.168.1.10", "255.255.255.0", "0.0.0.0", NETCHECK_PARAM_OK},
    {"mtu 1500", 1500, "192.168.1.10", "255.255.255.0", "0.0.0.0", NETCHECK_PARAM_OK},
    {"mtu 1501", 1501, "192.168.1.10", "255.255.255.0", "0.0.0.0", NETCHECK_PARAM_BAD},
    {"mtu 0", 0, "192.168.1.10", "255.255.255.0", "0.0.0.0", NETCHECK_PARAM_BAD},
    {"mtu max", UINT_MAX, "192.168.1.10", "255.255.255.0", "0.0.0.0", NETCHECK_PARAM_BAD},
    {"no gateway", 1500, "192.168.1.10", "255.255.255.0", "0.0.0.0", NETCHECK_PARAM_OK},
    {"gateway elsewhere", 1500, "192.168.1.10", "255.255.255.0", "10.0.0.1", NETCHECK_PARAM_OK},
    {"loopback gateway", 1500, "192.168.1.10", "255.255.255.0", "127.0.0.1", NETCHECK_PARAM_BAD},
    {"multicast gateway", 1500, "192.168.1.10", "255.255.255.0", "224.0.0.1",
     NETCHECK_PARAM_BAD},
    {"class E gateway", 1500, "192.168.1.10", "255.255.255.0", "240.0.0.1", NETCHECK_PARAM_BAD},
    {"broadcast gateway", 1500, "192.168.1.10", "255.255.255.0", "255.255.255.255",
     NETCHECK_PARAM_BAD},
    {"gateway 0.x", 1500, "192.168.1.10", "255.255.255.0", "0.0.0.1", NETCHECK_PARAM_BAD},
    {"address 0.x", 1500, "0.1.2.3", "255.255.255.0", "0.0.0.0", NETCHECK_PARAM_BAD},
    {"loopback address", 1500, "127.0.0.2", "255.0.0.0", "0.0.0.0", NETCHECK_PARAM_BAD},
    {"multicast address", 1500, "224.0.0.1", "255.255.255.0", "0.0.0.0", NETCHECK_PARAM_BAD},
    {"holey mask", 1500, "10.1.2.3", "255.0.255.0", "0.0.0.0", NETCHECK_PARAM_BAD},
    {"zero mask", 1500, "10.1.2.3", "0.0.0.0", "0.0.0.0", NETCHECK_PARAM_BAD},
    {"network address", 1500, "192.168.1.0", "255.255.255.0", "0.0.0.0", NETCHECK_PARAM_BAD},
    {"broadcast address", 1500, "192.168.1.255", "255.255.255.0", "0.0.0.0",
     NETCHECK_PARAM_BAD},
    {"class A", 1500, "10.20.30.40", "255.0.0.0", "10.0.0.1", NETCHECK_PARAM_OK},
    {"wider than class", 1500, "192.168.1.10", "255.255.0.0", "192.168.0.1", NETCHECK_PARAM_OK},
};

TEST(ParamChecks, MtuAddressMaskAndGateway)
{
    for (const auto &c : param_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_valid_param(c.mtu, ipv4(c.addr), ipv4(c.mask), ipv4(c.gateway)), c.result);
    }
}

// A name of `total` characters made of labels of at most `label` characters.
std::string name_of(size_t total, size_t label = NETCHECK_LABEL_MAX)
{
    std::string s;
    // Dots count towards total. name_of(130) appends 63 characters, a dot, 63 more, a dot and a
    // last label of 2: 63 + 1 + 63 + 1 + 2 = 130.
    while (s.size() < total) {
        if (!s.empty())
            s += '.';
        // When the dot just added already reaches total, n is 0 and the name ends in a dot. This
        // happens when total is a multiple of label + 1.
        size_t n = std::min(label, total - s.size());
        // The letter depends on where the label starts, so neighbouring labels differ: 'a' at 0,
        // then 'm' at 64, since 64 % 26 is 12.
        s.append(n, static_cast<char>('a' + s.size() % 26));
    }
    return s;
}

struct domain_case {
    std::string text;
    int valid;
};

TEST(DomainChecks, NamesLabelsAndDots)
{
    const std::string l63(63, 'x'), l64(64, 'x');
    // The 63-character label limit is tried in a lone, first, last and middle label, so a count
    // that is not restarted at a dot would show. The name limit is separate: 254 characters pass
    // when split into labels, but a single label of 254 fails.
    const domain_case cases[] = {
        {"localhost", 1},
        {"my-host.example", 1},
        {"a_b.c", 1},
        {"1.2.3.4", 1},
        {"a", 1},
        {"-a-.b-", 1},
        {"A.Z.a.z.0.9._.-", 1},
        {"", 0},
        {".", 0},
        {"..", 0},
        {".example", 0},
        {"example.", 0},
        {"my..host", 0},
        {"a...b", 0},
        {"my host", 0},
        {" localhost", 0},
        {"host/x", 0},
        {"host:80", 0},
        {"h*st", 0},
        {"caf\xc3\xa9", 0},
        {"a\x01", 0},
        {"a\x7f", 0},
        {l63, 1},
        {l64, 0},
        {l63 + ".com", 1},
        {l64 + ".com", 0},
        {"com." + l63, 1},
        {"com." + l64, 0},
        {"a." + l63 + ".b", 1},
        {"a." + l64 + ".b", 0},
        {name_of(253), 1},
        {name_of(254), 1},
        {name_of(255), 0},
        {std::string(254, 'a'), 0}, // one label of 254
        {std::string(300, 'a'), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" (" + std::to_string(c.text.size()) + " chars)");
        EXPECT_EQ(valid_domain(c.text.c_str()), c.valid);
    }
    // Kept out of the table because a std::string cannot be built from a null pointer.
    EXPECT_EQ(valid_domain(nullptr), 0);
}

TEST(DomainChecks, WhiteSpaceAfterTheNameIsIgnored)
{
    // Two lengths matter: the name without its trailing blanks, up to 254, and the whole text, up
    // to 255. Blanks are dropped before the other rules apply, so "example. " still ends in a dot
    // and " " becomes an empty name. A blank with more text behind it is not trailing and fails.
    const domain_case cases[] = {
        {"localhost ", 1},
        {"localhost\n", 1},
        {"localhost\r\n", 1},
        {"localhost \t\v\f ", 1},
        {"my-host.example   ", 1},
        {std::string(63, 'x') + " ", 1}, // the blank is not part of the label
        {name_of(254) + " ", 1},         // 255 characters in all
        {name_of(250) + "      ", 0},    // 256 characters in all: too long a text
        {"example. ", 0},                // still a trailing dot
        {"example.\n", 0},
        {"a b ", 0},
        {"localhost x", 0},
        {" ", 0},
        {"\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" (" + std::to_string(c.text.size()) + " chars)");
        EXPECT_EQ(valid_domain(c.text.c_str()), c.valid);
    }
}

TEST(DomainChecks, NameLengthEdgesWithShortLabels)
{
    // The limit is on the name, whatever its labels look like.
    for (size_t label : {1u, 2u, 62u, 63u}) {
        for (size_t total : {252u, 253u, 254u, 255u}) {
            std::string n = name_of(total, label);
            // Drops combinations that name_of() cannot finish with a label, since the trailing dot
            // would fail for another reason than length: 252 and 254 with labels of 1, 252 and 255
            // with labels of 2, and 252 with labels of 62. Both sides of the limit are still
            // reached for 1, 62 and 63.
            if (n.back() == '.')
                continue;
            SCOPED_TRACE(std::to_string(total) + " chars, labels of " + std::to_string(label));
            EXPECT_EQ(valid_domain(n.c_str()), total <= NETCHECK_DOMAIN_MAX ? 1 : 0);
        }
    }
}

} // namespace
