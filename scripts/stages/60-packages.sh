# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Stage "packages" of scripts/test.sh: the Debian packages (debian/).
#  - dpkg-buildpackage -b builds every package natively and -a mipsel -B
#    cross-builds the architecture-specific ones, both with the nocheck
#    profile (the host stage runs the suite; the package build's own run of
#    it is for people building the packages themselves);
#  - lintian: no error and no warning that an override does not explain;
#  - the mipsel packages hold MIPS objects only (dpkg -c, file, readelf);
#  - the native packages installed with dpkg in a fresh Debian root
#    (tests/packages/debroot.sh): the sample daemon built there against
#    libsysutil-dev with pkg-config and run, kquib-dkms built by dkms
#    against Debian's kernel headers, a module that calls kquib's exports
#    built against kquib-dkms's kquib.h and the Module.symvers dkms kept
#    (KBUILD_EXTRA_SYMBOLS, no load), the tree's own installs refused in
#    the package's folder, then kquib-dkms purged.
# The fresh root is made from a minbase debootstrap cached in
# /var/cache/sysutil-debroot (SYSUTIL_DEBROOT_CACHE). The stage makes it
# when it is missing or stale, which needs the Debian mirror: for a run
# inside a network namespace, make it outside first with
#   tests/packages/debroot.sh fetch
# Every mount of the root lives in a mount namespace of its own; the stage
# checks that none is left and that the machine's dkms state is unchanged.
stage_packages() {
  local d="$work/packages" src cache=${SYSUTIL_DEBROOT_CACHE:-/var/cache/sysutil-debroot}
  local opts="nocheck parallel=$jobs" deb f bad
  src=$d/src
  rm -rf "$d"
  mkdir -p "$src" "$d/inputs/debs"
  # A copy of the tree: dpkg-buildpackage writes its results next to the
  # source folder and its build folders into it.
  if [ "$(git -C "$here" rev-parse --show-toplevel 2>/dev/null)" = "$here" ]; then
    (cd "$here" && git ls-files -z -co --exclude-standard | xargs -0 cp --parents -t "$src")
  else
    (cd "$here" && tar -c --exclude='./build*' --exclude=./debian/.debhelper . | tar -x -C "$src")
  fi

  if (cd "$src" && DEB_BUILD_OPTIONS="$opts" dpkg-buildpackage -us -uc -b -Pnocheck) \
    >"$d/native.log" 2>&1; then
    record packages-native pass
  else
    tail -40 "$d/native.log"
    record packages-native fail
  fi
  if (cd "$src" && DEB_BUILD_OPTIONS="$opts" dpkg-buildpackage -a mipsel -us -uc -B -Pnocheck) \
    >"$d/mipsel.log" 2>&1; then
    record packages-mipsel pass
  else
    tail -40 "$d/mipsel.log"
    record packages-mipsel fail
  fi

  for f in "$d"/*.changes; do
    [ -e "$f" ] || continue
    if lintian --fail-on error,warning "$f" >"$f.lintian" 2>&1; then
      record "packages-lintian-$(basename "$f" .changes)" pass
    else
      record "packages-lintian-$(basename "$f" .changes)" fail
    fi
    grep -v -e '^N: ' -e '^running with root privileges' "$f.lintian" | sed "s|^|$(basename "$f"): |" || true
  done

  if ls "$d"/*_mipsel.deb >/dev/null 2>&1; then
    if bad=$(packages_not_mips "$d"/*_mipsel.deb); then
      record packages-mipsel-objects pass
    else
      echo "$bad"
      record packages-mipsel-objects fail
    fi
  fi

  for deb in "$d"/*_amd64.deb "$d"/*_all.deb; do
    case $deb in *-dbgsym_*|*'*'*) continue ;; esac
    cp "$deb" "$d/inputs/debs/"
  done
  cp -r "$here/examples" "$d/inputs/examples"
  cp -r "$here/tests/kquib/guest/extmod" "$d/inputs/extmod"
  cp "$here/tests/packages/in-root.sh" "$here/scripts/lib/debian.sh" "$d/inputs/"
  dkms_machine_state >"$d/machine.before"
  # Made once (it needs the mirror), then only checked for being current.
  if ! "$here/tests/packages/debroot.sh" fetch "$cache" >"$d/fetch.log" 2>&1; then
    cat "$d/fetch.log"
    echo "packages: no fresh Debian root; inside a network namespace, run" \
      "'tests/packages/debroot.sh fetch $cache' outside it first"
    record packages-fresh-root fail
  elif ! "$here/tests/packages/debroot.sh" run "$cache" "$d/root" "$d/inputs" /bin/sh /mnt/in-root.sh \
    >"$d/root.log" 2>&1; then
    cat "$d/root.log"
    record packages-fresh-root fail
  else
    if grep -q '^FAIL ' "$d/root.log" || ! grep -q '^PASS ' "$d/root.log"; then
      cat "$d/root.log"
      record packages-fresh-root fail
    else
      grep '^PASS ' "$d/root.log" | sed 's/^/packages: /'
      record packages-fresh-root pass
    fi
  fi
  if [ -z "$("$here/tests/packages/debroot.sh" mounts "$d")" ] &&
    dkms_machine_state | cmp -s - "$d/machine.before"; then
    record packages-machine-unchanged pass
  else
    echo "packages: mounts left under $d, or the machine's dkms state changed:"
    "$here/tests/packages/debroot.sh" mounts "$d"
    dkms_machine_state | diff "$d/machine.before" -
    record packages-machine-unchanged fail
  fi
  rm -rf "$d/root" "$src"
}

# packages_not_mips DEB...: prints every ELF object in the packages that
# is not 32-bit little-endian MIPS, and fails if there is one (or none at
# all in a package that holds files other than documentation).
packages_not_mips() {
  local deb x f bad=0 n
  for deb in "$@"; do
    x=$(mktemp -d)
    dpkg-deb -x "$deb" "$x"
    n=0
    while read -r f; do
      [ -f "$x/$f" ] || continue
      if file -b "$x/$f" | grep -q '^ELF'; then
        n=$((n + 1))
        if ! mipsel-linux-gnu-readelf -h "$x/$f" 2>/dev/null | grep -q 'Machine:[[:space:]]*MIPS R3000' ||
          ! file -b "$x/$f" | grep -q '^ELF 32-bit LSB .*MIPS'; then
          echo "$(basename "$deb"): $f: $(file -b "$x/$f")"
          bad=1
        fi
      fi
    done < <(dpkg -c "$deb" | awk '{ print $6 }' | sed 's|^\./||')
    case $(basename "$deb") in
      lib*-dev_*) ;;  # headers, links and package files
      *) [ "$n" -gt 0 ] || { echo "$(basename "$deb"): no ELF object at all"; bad=1; } ;;
    esac
    rm -rf "$x"
  done
  return $bad
}

# dkms_machine_state (what a dkms or module installation on this machine
# would change) comes from 45-dkms.sh.
extra_stages+=(packages)
