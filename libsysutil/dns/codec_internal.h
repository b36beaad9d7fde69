/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// The codec's bounded core, shared by the exported functions and the
// resolver: the resolver passes the received length, the exported
// functions the size of the receive buffer. Not exported.
#ifndef SYSUTIL_DNS_CODEC_INTERNAL_H
#define SYSUTIL_DNS_CODEC_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace sysutil::dns {

constexpr std::size_t header_size = 12;
constexpr std::size_t name_area = 260;
constexpr uint16_t type_a = 1;
constexpr uint16_t class_in = 1;
constexpr uint32_t id_modulus = 60000;

// Encodes the question of `name` (labels, zero, type, class) into `out`,
// which holds name_area + 4 bytes. Returns its length n + 6, or -1 when the
// name cannot be encoded.
int encode_question(const char *name, uint8_t *out) noexcept;

// Sends a query on `fd` and gives the identifier it carried.
int send_query(const char *name, uint32_t server, int fd, uint16_t *id) noexcept;
// Opens a non-blocking UDP socket and sends the query on it.
int open_query(const char *name, uint32_t server, int *fd, uint16_t *id) noexcept;

// Reads at most `len` bytes of `reply`.
int collect_addrs(const uint8_t *reply, std::size_t len, int question_len, uint32_t *addrs,
                  int max) noexcept;
uint32_t first_addr(const uint8_t *reply, std::size_t len, int question_len) noexcept;

// The identifier counter (the last identifier sent); tests set it to reach
// the wrap. Returns the previous value.
uint16_t set_query_id(uint16_t value) noexcept;

} // namespace sysutil::dns

#endif
