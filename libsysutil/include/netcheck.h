/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Checks of network settings before they are used: the class of an IPv4
 * address, host and multicast addresses, subnet masks, address and mask
 * pairs, a whole interface configuration, and domain-name text.
 *
 * Addresses and masks are 32-bit values in network byte order, as
 * struct in_addr holds them and inet_pton produces them: the first octet
 * is the leftmost number of the dotted form. Yes/no checks give 1 or 0.
 *
 * Threads: All functions may be called from any thread; they keep no
 * state, take no lock and allocate nothing.
 */
#ifndef SYSUTIL_NETCHECK_H
#define SYSUTIL_NETCHECK_H

#include <stdint.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

/* Results of check_valid_param. */
#define NETCHECK_PARAM_OK 0
#define NETCHECK_PARAM_BAD (-1)

/* MTU range that check_valid_param accepts, bytes, inclusive. */
#define NETCHECK_MTU_MIN 576u
#define NETCHECK_MTU_MAX 1500u

/* Longest domain name text and longest label that valid_domain accepts,
 * in characters (white space after the name not counted). */
#define NETCHECK_DOMAIN_MAX 254
#define NETCHECK_LABEL_MAX 63

/* Class letter of the address by its first octet: 'A' for 0-127, 'B' for
 * 128-191, 'C' for 192-223, 'D' for 224-239, 'E' for 240-255. */
SYSUTIL_API int ip_network_id(uint32_t addr);

/* 0 when the first octet is 0, 127, or 240 and above; else 1. Multicast
 * addresses count as valid here. */
SYSUTIL_API int valid_ip_addr(uint32_t addr);

/* 1 when the first octet is 224 to 239 (multicast), else 0. */
SYSUTIL_API int is_multi_ip(uint32_t addr);

/* 1 when the mask is not 0 and is one bits from the top followed only by
 * zero bits (255.255.255.255 included); else 0. */
SYSUTIL_API int valid_mask(uint32_t mask);

/* 1 when addr can be a host on the subnet given by mask: a valid unicast
 * address whose network part is neither all zeros nor all ones, which is
 * neither the network nor the broadcast address, and whose class network
 * lies below the mask; else 0. The mask is not checked for contiguity
 * (check_valid_param does that first). */
SYSUTIL_API int valid_ip_mask_pair(uint32_t addr, uint32_t mask);

/* NETCHECK_PARAM_OK when the MTU lies in NETCHECK_MTU_MIN..NETCHECK_MTU_MAX,
 * addr is a valid unicast address, mask is valid and fits addr, and the
 * gateway is 0 (none) or a valid unicast address (not necessarily on the
 * subnet); else NETCHECK_PARAM_BAD. */
SYSUTIL_API int check_valid_param(unsigned int mtu, uint32_t addr, uint32_t mask,
                                  uint32_t gateway);

/* 1 when `name` is a domain name of 1 to NETCHECK_DOMAIN_MAX characters
 * from A-Z, a-z, 0-9, '_', '.' and '-', made of dot-separated labels of 1
 * to NETCHECK_LABEL_MAX characters (no leading, trailing or doubled dot),
 * optionally followed by white space only; else 0 (null included). Texts
 * of 256 characters or more are refused without reading them further. */
SYSUTIL_API int valid_domain(const char *name);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_NETCHECK_H */
