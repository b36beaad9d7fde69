#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# dkms's post-build step (POST_BUILD in dkms.conf), run in dkms's build
# folder once kquib.ko for RELEASE and ARCH is built and saved: keeps the
# build's Module.symvers beside the saved module, as
#   <dkms tree>/kquib/<version>/RELEASE/ARCH/Module.symvers
# (/var/lib/dkms/... on a machine), for modules that call kquib's exports
# (KBUILD_EXTRA_SYMBOLS). dkms removes that folder, and the file with it,
# when it removes the build.
set -eu
if [ $# -ne 2 ] || [ -z "$1" ] || [ -z "$2" ]; then
  echo "usage: dkms-post-build.sh RELEASE ARCH" >&2
  exit 2
fi
dest=../$1/$2
if [ ! -d "$dest" ]; then
  echo "dkms-post-build.sh: no saved build at $dest" >&2
  exit 1
fi
exec make --no-print-directory OUT=out SYMVERS_TO="$dest/Module.symvers" installed-symvers
