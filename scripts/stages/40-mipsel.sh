# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Stage "mipsel" of scripts/test.sh: the cross build for the device's
# processor (32-bit little-endian MIPS, o32) with Debian's mipsel-linux-gnu
# toolchain, warning-free with the host build's flags, and the whole test
# suite run through qemu-user (ctest starts each test program through the
# emulator named by the toolchain file). Sanitizers, benchmarks and the
# libFuzzer programs stay host-only; the fuzz corpora are replayed here.
#
# CI runs the suite on a real MIPS kernel instead (stage "mipsguest", which
# reuses this cross build); this stage is the quick local run:
# STAGES=mipsel scripts/test.sh, or scripts/cross-test.sh.

# mipsel_build: configures and builds $work/mipsel, with the tests (a
# cross build leaves them out unless asked for), once per run of test.sh, fails on any compiler or linker warning, and prints the
# stripped size of libsysutil.so for the target so that growth shows in
# every CI log. Non-zero when the build is not usable.
mipsel_build() {
  local dir="$work/mipsel" start=$SECONDS lib size
  local cross=mipsel-linux-gnu
  if [ -n "${mipsel_built:-}" ]; then
    [ "$mipsel_built" = ok ]
    return
  fi
  mipsel_built=failed
  configure_build mipsel "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mipsel.cmake" -DSYSUTIL_TESTS=ON || return 1
  # glibc's linker note on static programs that call getaddrinfo (the
  # guest programs, through GoogleTest) is no warning about this code.
  if grep -E '(warning|error):' "$work/mipsel.build.log" |
      grep -v 'in statically linked applications requires at runtime the shared libraries'; then
    record mipsel-build-warnings fail
  fi
  echo "mipsel: built in $((SECONDS - start)) s"

  lib=$(readlink -f "$dir/libsysutil/libsysutil.so")
  if "$cross-strip" -o "$dir/libsysutil.stripped.so" "$lib"; then
    size=$(stat -c %s "$dir/libsysutil.stripped.so")
    echo "libsysutil.so (mipsel, stripped): $size bytes"
    "$cross-size" "$dir/libsysutil.stripped.so"
    echo "$size" >"$dir/libsysutil.stripped.size"
    # Where the bytes are: code and data of each subsystem's objects.
    local obj=$dir/libsysutil/CMakeFiles/sysutil_obj.dir sub line=""
    for sub in "$obj"/*/; do
      sub=${sub%/}
      line="$line ${sub##*/} $("$cross-size" "$sub"/*.o | awk 'NR > 1 { s += $1 + $2 } END { print s }')"
    done
    echo "by subsystem (text+data bytes):$line"
  else
    record mipsel-strip fail
  fi
  mipsel_built=ok
}

stage_mipsel() {
  local start=$SECONDS
  if ! command -v mipsel-linux-gnu-g++ >/dev/null || ! command -v qemu-mipsel-static >/dev/null; then
    echo "mipsel: skipped, mipsel-linux-gnu-g++ or qemu-mipsel-static is missing (g++-mipsel-linux-gnu, qemu-user-static)"
    total_skip=$((total_skip + 1))
    return
  fi
  mipsel_build || return
  run_ctest mipsel "$work/mipsel"
  echo "mipsel: stage took $((SECONDS - start)) s"
}
