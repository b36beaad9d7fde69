/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * _dl_find_object for C++ programs linked against musl: Debian's gcc
 * unwinder (libgcc_eh.a) was built against glibc 2.35 or later and finds
 * a function's unwind tables only through this call, which musl does not
 * have. The same answer from dl_iterate_phdr: the object whose loaded
 * segments hold the address, and its PT_GNU_EH_FRAME (programs are linked
 * with --eh-frame-hdr). The record is glibc's, as the unwinder reads it.
 */
#define _GNU_SOURCE
#include <link.h>
#include <stdint.h>
#include <string.h>

struct dl_find_object {
    unsigned long long dlfo_flags;
    void *dlfo_map_start;
    void *dlfo_map_end;
    void *dlfo_link_map;
    void *dlfo_eh_frame;
    unsigned long long dlfo_reserved[7];
};

struct lookup {
    uintptr_t address;
    struct dl_find_object *result;
    int found;
};

static int look_at(struct dl_phdr_info *info, size_t size, void *data)
{
    struct lookup *l = data;
    const ElfW(Phdr) *eh = NULL;
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    int holds = 0;
    (void)size;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *p = &info->dlpi_phdr[i];
        if (p->p_type == PT_LOAD) {
            uintptr_t start = info->dlpi_addr + p->p_vaddr, end = start + p->p_memsz;
            if (l->address >= start && l->address < end)
                holds = 1;
            if (start < lo)
                lo = start;
            if (end > hi)
                hi = end;
        } else if (p->p_type == PT_GNU_EH_FRAME) {
            eh = p;
        }
    }
    if (!holds)
        return 0;
    memset(l->result, 0, sizeof *l->result);
    l->result->dlfo_map_start = (void *)lo;
    l->result->dlfo_map_end = (void *)hi;
    l->result->dlfo_eh_frame = eh ? (void *)(info->dlpi_addr + eh->p_vaddr) : NULL;
    l->found = 1;
    return 1;
}

int _dl_find_object(void *address, struct dl_find_object *result);

int _dl_find_object(void *address, struct dl_find_object *result)
{
    struct lookup l = {(uintptr_t)address, result, 0};
    dl_iterate_phdr(look_at, &l);
    return l.found ? 0 : -1;
}
