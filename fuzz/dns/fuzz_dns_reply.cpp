// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Both reply walks on arbitrary bytes. Input: one byte of question length,
// one byte of wanted count (1 to 8), then the reply. The bounded walks get
// the reply's exact length; the exported ones a receive buffer of
// DNS_PACKET_SIZE bytes holding it, as the resolver gives them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dns.h"
#include "dns/codec_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int question_len = data[0];
    int max = 1 + data[1] % DNS_MAX_ADDRS;
    const uint8_t *reply = data + 2;
    size_t len = size - 2;

    // An exact copy, so that any read past the reply is caught.
    auto *exact = static_cast<uint8_t *>(std::malloc(len ? len : 1));
    if (len)
        std::memcpy(exact, reply, len);
    uint32_t out[DNS_MAX_ADDRS + 1];
    out[max] = 0xA5A5A5A5;
    int n = sysutil::dns::collect_addrs(exact, len, question_len, out, max);
    if (n < 0 || n > max || out[max] != 0xA5A5A5A5)
        std::abort();
    uint32_t first = sysutil::dns::first_addr(exact, len, question_len);
    std::free(exact);

    if (len <= DNS_PACKET_SIZE) {
        auto *buf = static_cast<uint8_t *>(std::calloc(1, DNS_PACKET_SIZE));
        std::memcpy(buf, reply, len);
        int m = get_muti_ip_addr_from_response_pkt(buf, question_len, out, max);
        // The bytes behind the reply are zero, so a walk that stopped at
        // the reply's end may only find more, never fewer.
        if (m < n)
            std::abort();
        uint32_t f = dns_query_ip(buf, question_len);
        if (first != 0 && f != first)
            std::abort();
        std::free(buf);
    }
    return 0;
}
