# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Stage "dkms" of scripts/test.sh: the ways the module is installed, on
# Debian's linux-headers-amd64. "make -C kquib modules_install" and
# "make -C kquib install" write into staging roots, checked file by file;
# Debian's dkms builds kquib.ko from the sources "make -C kquib
# install-dkms" lays out (whose include/ must be what "make install"
# writes) and keeps that build's Module.symvers in its tree, the same file
# "make install" writes for that kernel. dkms works in a throwaway tree of
# its own (--dkmstree, --sourcetree, a throwaway signing key), never the
# machine's: /var/lib/dkms, /usr/src/kquib-* and /lib/modules/*/updates
# are compared before and after. A machine without dkms or the headers
# skips it.
stage_dkms() {
  local d="$work/dkms" kver ver proj files ko magic syms
  local kmake=(make -C "$here/kquib" OUT="$d/build")

  if ! deb_installed linux-headers-amd64; then
    echo "dkms: skipped, linux-headers-amd64 is not installed"
    total_skip=$((total_skip + 1))
    return
  fi
  if ! command -v dkms >/dev/null; then
    echo "dkms: skipped, dkms is not installed"
    total_skip=$((total_skip + 1))
    return
  fi
  kver=$(deb_headers_release)
  ver=$(sed -n 's/^PACKAGE_VERSION="\(.*\)"$/\1/p' "$here/kquib/dkms.conf")
  proj=$(sed -n 's/^#define KQUIB_VERSION_STRING "\(.*\)"$/\1/p' "$here/kquib/include/kquib/kquib_version.h")
  if [ -n "$ver" ] && [ "$ver" = "$proj" ]; then
    record dkms-version pass
  else
    echo "dkms: dkms.conf says version '$ver', kquib_version.h '$proj'"
    record dkms-version fail
  fi

  rm -rf "$d"
  if ! mkdir -p "$d/tree"; then
    record dkms-setup fail
    return
  fi
  dkms_machine_state >"$d/machine.before"

  # modules_install: kquib.ko alone (no test module) under INSTALL_MOD_PATH.
  if "${kmake[@]}" modules_install INSTALL_MOD_PATH="$d/modroot" >"$d/modules_install.log" 2>&1; then
    files=$(cd "$d/modroot" && find . -name '*.ko' | sort | tr '\n' ' ')
    if [ "$files" = "./lib/modules/$kver/extra/kquib.ko " ]; then
      record dkms-modules-install pass
    else
      echo "dkms: modules_install put '$files' under INSTALL_MOD_PATH"
      record dkms-modules-install fail
    fi
  else
    tail -30 "$d/modules_install.log"
    record dkms-modules-install fail
  fi

  # install: kquib.h (and any header it includes) and Module.symvers with
  # kquib's ten exports, all under /usr/src/kquib-<version>.
  if "${kmake[@]}" install DESTDIR="$d/dev" >"$d/install.log" 2>&1; then
    files=$(cd "$d/dev" && find . -type f | sort | tr '\n' ' ')
    if [ -f "$d/dev/usr/src/kquib-$ver/include/kquib.h" ] &&
      [ -z "$(cd "$d/dev" && find . -type f | grep -v -e "^\./usr/src/kquib-$ver/include/" \
                -e "^\./usr/src/kquib-$ver/$kver/Module\.symvers\$")" ] &&
      [ "$(awk -F'\t' '$3 == "kquib"' "$d/dev/usr/src/kquib-$ver/$kver/Module.symvers" | wc -l)" -eq 10 ]; then
      record dkms-make-install pass
    else
      echo "dkms: make install put '$files' under DESTDIR"
      cat "$d/dev/usr/src/kquib-$ver/$kver/Module.symvers" 2>/dev/null
      record dkms-make-install fail
    fi
  else
    tail -30 "$d/install.log"
    record dkms-make-install fail
  fi

  # dkms add + build from the laid-out sources.
  if make -C "$here/kquib" install-dkms DESTDIR="$d/srcroot" >"$d/install-dkms.log" 2>&1 &&
    mok_signing_key="$d/mok.key" mok_certificate="$d/mok.pub" \
      dkms add -m kquib -v "$ver" --sourcetree "$d/srcroot/usr/src" --dkmstree "$d/tree" \
      >"$d/dkms.log" 2>&1 &&
    mok_signing_key="$d/mok.key" mok_certificate="$d/mok.pub" \
      dkms build -m kquib -v "$ver" -k "$kver" -j "$jobs" \
      --kernelsourcedir "/usr/src/linux-headers-$kver" \
      --sourcetree "$d/srcroot/usr/src" --dkmstree "$d/tree" >>"$d/dkms.log" 2>&1; then
    ko=$(find "$d/tree/kquib/$ver/$kver" -path '*/module/kquib.ko' | head -1)
    magic=$([ -n "$ko" ] && strings "$ko" | sed -n 's/^vermagic=\([^ ]*\).*/\1/p')
    if [ "$magic" = "$kver" ] && [ "$(modinfo -F version "$ko")" = "$ver" ]; then
      record dkms-build pass
    else
      echo "dkms: no kquib.ko for $kver and version $ver in the dkms tree (vermagic '$magic'," \
        "version '$([ -n "$ko" ] && modinfo -F version "$ko")')"
      record dkms-build fail
    fi
    # The post-build step's Module.symvers, beside the saved module.
    syms="$d/tree/kquib/$ver/$kver/$(uname -m)/Module.symvers"
    if [ -f "$syms" ] && cmp -s "$syms" "$d/dev/usr/src/kquib-$ver/$kver/Module.symvers"; then
      record dkms-build-symvers pass
    else
      echo "dkms: the dkms build kept no Module.symvers at $syms, or not the one make install writes:"
      find "$d/tree/kquib/$ver" -name Module.symvers
      diff "$d/dev/usr/src/kquib-$ver/$kver/Module.symvers" "$syms"
      record dkms-build-symvers fail
    fi
  else
    cat "$d/install-dkms.log" "$d/dkms.log"
    find "$d/tree" -name make.log -exec tail -30 {} \;
    record dkms-build fail
  fi
  # One recipe for a module of one's own: the headers under include/ are
  # the same files in the dkms sources as in a make install.
  if [ -d "$d/dev/usr/src/kquib-$ver/include" ] && [ -f "$d/srcroot/usr/src/kquib-$ver/include/kquib.h" ] &&
    diff -r "$d/dev/usr/src/kquib-$ver/include" "$d/srcroot/usr/src/kquib-$ver/include"; then
    record dkms-headers-layout pass
  else
    echo "dkms: install-dkms and make install lay out include/ differently"
    record dkms-headers-layout fail
  fi

  if dkms_machine_state | cmp -s - "$d/machine.before"; then
    record dkms-machine-unchanged pass
  else
    echo "dkms: the machine's dkms or module state changed:"
    dkms_machine_state | diff "$d/machine.before" -
    record dkms-machine-unchanged fail
  fi
  rm -rf "$d/tree" "$d/srcroot" "$d/build" "$d/mok.key" "$d/mok.pub"
}

# What a dkms or module installation on this machine would change.
dkms_machine_state() {
  find /var/lib/dkms 2>/dev/null | sort
  find /usr/src -maxdepth 1 -name 'kquib-*' 2>/dev/null | sort
  find /lib/modules -mindepth 2 -maxdepth 2 -name updates 2>/dev/null | sort
  find /lib/modules -name 'kquib*.ko*' 2>/dev/null | sort
}
extra_stages+=(dkms)
