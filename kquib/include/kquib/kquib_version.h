/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * The version of kquib: of libkquib and kquibctl as a program is built
 * against them, and of the module (MODULE_VERSION, shown by modinfo). The
 * build and dkms.conf carry the same version; this file is where it is
 * written first.
 *
 *     #if KQUIB_VERSION_NUMBER >= 10100
 *         ... a call that came with 1.1.0 ...
 *     #endif
 *
 * A program built against 1.x runs with every later 1.x library
 * (libkquib.so.1). The wire format has a version of its own
 * (BUS_FRAME_VERSION, kquib_wire.h).
 */
#ifndef KQUIB_VERSION_H
#define KQUIB_VERSION_H

#define KQUIB_VERSION_MAJOR 1
#define KQUIB_VERSION_MINOR 0
#define KQUIB_VERSION_PATCH 0
#define KQUIB_VERSION_STRING "1.0.0"
/* major * 10000 + minor * 100 + patch: 10000 for 1.0.0. */
#define KQUIB_VERSION_NUMBER \
	(KQUIB_VERSION_MAJOR * 10000 + KQUIB_VERSION_MINOR * 100 + KQUIB_VERSION_PATCH)

#endif /* KQUIB_VERSION_H */
