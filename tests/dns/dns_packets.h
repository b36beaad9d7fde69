/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Building DNS queries and replies for tests, byte by byte.
#ifndef SYSUTIL_TESTS_DNS_PACKETS_H
#define SYSUTIL_TESTS_DNS_PACKETS_H

#include <arpa/inet.h>
#include <cstdint>
#include <string>
#include <vector>

namespace dnstest {

using bytes = std::vector<uint8_t>;

// Writes each label behind its length and ends with a zero byte: "ab.cd" becomes 2 a b 2 c d 0. An
// empty name gives the zero byte alone. Label lengths are not checked, so callers keep labels
// within 63 characters.
inline bytes encode_name(const std::string &name)
{
    bytes out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start),
                   name.begin() + static_cast<long>(dot));
        // Steps over the dot. Behind the last label this is size + 1, which ends the loop.
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// A two-byte compression pointer to `offset`.
inline bytes pointer_to(uint16_t offset)
{
    // The two top bits mark a pointer and 14 bits are left for the offset, so it must stay below
    // 0x4000. Offset 12 gives C0 0C.
    return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)};
}

// The result is in network byte order, as in in_addr. The text must be a valid IPv4 address,
// because the conversion result is not checked.
inline uint32_t ip(const char *dotted)
{
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

inline std::string ip_text(uint32_t addr)
{
    char buf[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// The defaults describe an A record of class IN whose owner points to offset 12, where the
// question name starts right behind the header.
struct record {
    bytes owner = pointer_to(12);
    uint16_t type = 1;
    uint16_t cls = 1;
    uint32_t ttl = 60;
    bytes data;
};

inline record a_record(const char *dotted, bytes owner = pointer_to(12))
{
    uint32_t a = ip(dotted);
    const auto *p = reinterpret_cast<const uint8_t *>(&a);
    return record{std::move(owner), 1, 1, 60, bytes(p, p + 4)};
}

inline record cname_record(const std::string &target, bytes owner = pointer_to(12))
{
    return record{std::move(owner), 5, 1, 60, encode_name(target)};
}

inline void put16(bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A reply with the given identifier, flags and question section (name,
// type, class), and the records as its answer section. answer_count < 0
// writes the number of records.
inline bytes build_reply(uint16_t id, uint16_t flags, const bytes &question,
                         const std::vector<record> &answers, int answer_count = -1)
{
    bytes b;
    put16(b, id);
    put16(b, flags);
    put16(b, 1);
    // The count is independent of the records written, so a test can claim 65535 answers and
    // supply one.
    put16(b, static_cast<uint16_t>(answer_count < 0 ? answers.size() : answer_count));
    put16(b, 0);
    put16(b, 0);
    b.insert(b.end(), question.begin(), question.end());
    for (const auto &r : answers) {
        b.insert(b.end(), r.owner.begin(), r.owner.end());
        put16(b, r.type);
        put16(b, r.cls);
        put16(b, static_cast<uint16_t>(r.ttl >> 16));
        put16(b, static_cast<uint16_t>(r.ttl));
        // The length is taken from the data; a test that needs a false one patches the finished
        // bytes.
        put16(b, static_cast<uint16_t>(r.data.size()));
        b.insert(b.end(), r.data.begin(), r.data.end());
    }
    return b;
}

inline bytes question_of(const std::string &name)
{
    bytes q = encode_name(name);
    put16(q, 1);
    put16(q, 1);
    return q;
}

// The question section of a query datagram (everything behind the header).
inline bytes question_from_query(const bytes &query)
{
    return query.size() > 12 ? bytes(query.begin() + 12, query.end()) : bytes();
}

inline uint16_t id_of(const bytes &packet)
{
    return packet.size() >= 2 ? static_cast<uint16_t>(packet[0] << 8 | packet[1]) : 0;
}

// A standard answer to `query` with A records for the addresses.
inline bytes answer(const bytes &query, const std::vector<const char *> &addrs,
                    uint16_t flags = 0x8180)
{
    // Echoes the query's identifier and question. The owner pointers to offset 12 therefore name
    // the host that was asked for.
    std::vector<record> rs;
    for (const char *a : addrs)
        rs.push_back(a_record(a));
    return build_reply(id_of(query), flags, question_from_query(query), rs);
}

} // namespace dnstest

#endif
