# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Stages "musl" and "gcc11" of scripts/test.sh: the small C library and the
# oldest cross compiler a firmware team may have.
#
# musl: libsysutil, libkquib, kquibctl, the examples and the lean test
# programs (tests/lean) built warning-free against Debian's musl for
# x86_64 and for mipsel (cmake/toolchain-musl-*.cmake); the two libraries
# must need nothing but musl's libc (readelf -d) and every program musl's
# loader. The lean programs then run natively here (the lookups against
# dnsmasq in a network namespace of their own) and in the MIPS system
# guests with the kquib module, where they also set the clock and the RTC:
# on the device's Linux 3.10.14 and on Debian's kernel
# (KQUIB_LEAN_KERNELS; a kernel that cannot be had is reported skipped).
# The whole GoogleTest suite against musl is stage "muslsuite" (below),
# with a C++ runtime for musl that Debian does not ship: libstdc++ built
# from Debian's gcc source by cmake/musl/build-cxx-runtime.sh (about a
# minute per architecture on two cores, then kept in /var/cache/sysutil-musl).
#
# gcc11: the same parts cross-built for mipsel against glibc and against
# musl with gcc 11 (the oldest Debian has for mipsel; the other stages use
# 12), and the module with the test modules with gcc 11 for each MIPS
# kernel, all warning-free; the gcc-11 lean programs (glibc) then run in
# each MIPS guest with that kernel's gcc-11 modules.

# lean_configure STAGE DIR TOOLCHAIN [cmake args...]: a build of the
# libraries, the tool, the examples and the lean programs, without the
# GoogleTest suite; its warnings fail the stage (configure_build stops on
# errors: SYSUTIL_WERROR).
lean_configure() {
  local stage=$1 dir=$2 toolchain=$3 start=$SECONDS
  shift 3
  configure_build "$stage" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/$toolchain" -DSYSUTIL_TESTS=OFF -DSYSUTIL_LEAN_TESTS=ON \
    -DSYSUTIL_DNS_FALLBACK_SERVERS=127.0.0.153,127.0.0.154 "$@" || return 1
  if grep -E '(warning|error):' "$work/$stage.build.log"; then
    record "$stage-build-warnings" fail
  else
    record "$stage-build" pass
  fi
  echo "$stage: built in $((SECONDS - start)) s"
}

# lean_needed STAGE DIR READELF "LIBS" LOADER: the libraries need the
# first of LIBS (the C library) and nothing but LIBS; the programs also
# have LOADER as their interpreter and need nothing else but the two
# libraries.
lean_needed() {
  local stage=$1 dir=$2 readelf=$3 libs=$4 loader=$5 f needed interp lib ok=pass
  local libc=${4%% *}
  for f in "$dir/libsysutil/libsysutil.so.1" "$dir/kquib/user/libkquib.so.1" \
      "$dir/kquib/user/kquibctl" "$dir/examples/sample_daemon" "$dir/examples/bus_daemon/bus_daemon" \
      "$dir/lean/bin/sysutil_lean_test" "$dir/lean/bin/kquib_lean_test"; do
    needed=$("$readelf" -dW "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | paste -sd' ')
    interp=$("$readelf" -lW "$f" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
    echo "$stage: ${f#"$dir"/}: NEEDED ${needed:-nothing}${interp:+, interpreter $interp}"
    [[ " $needed " == *" $libc "* ]] || { echo "$stage: ${f##*/} does not need $libc"; ok=fail; }
    for lib in $needed; do
      case " $libs libsysutil.so.1 libkquib.so.1 " in
        *" $lib "*) ;;
        *) echo "$stage: ${f##*/} needs $lib"; ok=fail ;;
      esac
    done
    case $f in
      *.so.1) [[ " $needed " != *" libsysutil.so.1 "* && " $needed " != *" libkquib.so.1 "* ]] ||
        { echo "$stage: ${f##*/} needs the other library"; ok=fail; } ;;
      *) [ "$interp" = "$loader" ] || { echo "$stage: ${f##*/} does not start through $loader"; ok=fail; } ;;
    esac
  done
  record "$stage-needed" "$ok"
}

# lean_count STAGE RESULTS [RC]: adds the PASS/FAIL/SKIP lines of a lean
# run to the totals; a run that gave no line, or whose status its lines
# do not explain, fails.
lean_count() {
  local stage=$1 results=$2 rc=${3:-0} status name rest n=0
  if [ "$rc" -eq 77 ]; then
    echo "$stage: skipped (see above)"
    total_skip=$((total_skip + 1))
    return
  fi
  while read -r status name rest; do
    case $status in
      PASS) record "$stage:$name" pass; n=$((n + 1)) ;;
      FAIL) record "$stage:${name%:}" fail; n=$((n + 1)) ;;
      SKIP) total_skip=$((total_skip + 1)) ;;
    esac
  done < <(grep -E '^(PASS|FAIL|SKIP) ' "$results" 2>/dev/null)
  echo "$stage: $n checks"
  if [ "$n" -eq 0 ] || { [ "$rc" -ne 0 ] && ! grep -q '^FAIL' "$results"; }; then
    record "$stage-run" fail
  fi
}

# lean_kernel STAGE KERNEL: the MIPS guest's kernel (as guest.sh names it:
# debian, 3.10.14) and its tree are here; a kernel that cannot be had is
# reported skipped.
lean_kernel() {
  local stage=$1 kernel=$2
  if ! command -v qemu-system-mipsel >/dev/null; then
    echo "$stage: skipped, qemu-system-mipsel is missing (qemu-system-mips)"
    total_skip=$((total_skip + 1))
    return 1
  fi
  # shellcheck source=../../tests/support/guest/guest.sh
  . "$here/tests/support/guest/guest.sh"
  if ! guest_kernel mipsel "$kernel" || ! guest_kbuild mipsel; then
    echo "$stage: skipped, $guest_why"
    total_skip=$((total_skip + 1))
    return 1
  fi
  if [ "${guest_kname:-debian}" != "$kernel" ]; then
    echo "$stage: skipped, the guest harness knows no kernel $kernel"
    total_skip=$((total_skip + 1))
    return 1
  fi
}

# lean_kmod STAGE OUT [make args...]: after lean_kernel, kquib.ko and the
# test modules for that kernel, warning-free at W=1 (what the 3.10 tree's
# own headers warn about aside); OUT/lean-modules then holds the two the
# lean runner loads.
lean_kmod() {
  local stage=$1 out=$2 log="$work/$1.kbuild.log" kmake
  shift 2
  if declare -p guest_kmake >/dev/null 2>&1; then
    kmake=("${guest_kmake[@]}")
  else
    kmake=(KVER="$guest_kver" KDIR="$guest_kdir" CROSS_COMPILE="$guest_cross")
  fi
  if ! make -C "$here/kquib" "${kmake[@]}" OUT="$out" W=1 KQUIB_TESTS=y "$@" >"$log" 2>&1; then
    tail -30 "$log"
    record "$stage-kbuild" fail
    return 1
  fi
  if declare -F guest_kbuild_warnings >/dev/null; then
    if guest_kbuild_warnings "$log"; then
      record "$stage-kbuild-warnings" fail
    else
      record "$stage-kbuild" pass
    fi
  elif grep -E '(warning|error):' "$log"; then
    record "$stage-kbuild-warnings" fail
  else
    record "$stage-kbuild" pass
  fi
  rm -rf "$out/lean-modules" && mkdir -p "$out/lean-modules" &&
    cp "$out/kquib.ko" "$out/kquib_test.ko" "$out/lean-modules/"
}

# lean_guest STAGE KERNEL FOLDER MODULES: the lean runner of FOLDER in the
# MIPS guest with that kernel and the modules of MODULES.
lean_guest() {
  local stage=$1 kernel=$2 folder=$3 modules=$4 rc
  "$here/tests/lean/run-guest.sh" --arch mipsel --kernel "$kernel" --folder "$folder" --runner run-lean.sh \
    --modules "$modules" --out "$work/$stage" -- --guest --modules /modules --dnsmasq /usr/sbin/dnsmasq \
    2>&1 | tee "$work/$stage.log"
  rc=${PIPESTATUS[0]}
  grep -E '_lean_test: |^lean: ' "$work/$stage/console.log" 2>/dev/null
  lean_count "$stage" "$work/$stage/results.txt" "$rc"
}

# The MIPS kernels the lean programs run on: the device's 3.10.14 and
# Debian's, as guest.sh names them (KQUIB_LEAN_KERNELS picks others).
lean_kernels() {
  echo "${KQUIB_LEAN_KERNELS:-3.10.14 debian}"
}

# lean_label KERNEL: the name a kernel's checks are counted under.
lean_label() {
  case $1 in
    debian) echo mipsdebian ;;
    3.10.14) echo mips310 ;;
    *) echo "mips-$1" ;;
  esac
}

# lean_suite STAGE ARCH: the whole GoogleTest suite built against musl for
# ARCH with the C++ runtime that cmake/musl/build-cxx-runtime.sh builds
# (once, then from its cache), run by ctest: natively for x86_64, through
# qemu-user for mipsel (as stage "mipsel" runs the glibc build).
lean_suite() {
  local stage=$1 arch=$2 runtime rc start=$SECONDS
  runtime=$(JOBS=$jobs "$here/cmake/musl/build-cxx-runtime.sh" "$arch" 2>"$work/$stage.runtime.log" | tail -1)
  rc=${PIPESTATUS[0]}
  cat "$work/$stage.runtime.log"
  if [ "$rc" -eq 77 ]; then
    echo "$stage: skipped (see above)"
    total_skip=$((total_skip + 1))
    return
  elif [ "$rc" -ne 0 ] || [ ! -d "$runtime" ]; then
    record "$stage-runtime" fail
    return
  fi
  configure_build "$stage" "$work/$stage" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-musl-$arch.cmake" \
    -DSYSUTIL_MUSL_CXX_RUNTIME="$runtime" -DSYSUTIL_TESTS=ON || return
  echo "$stage: built in $((SECONDS - start)) s"
  run_ctest "$stage" "$work/$stage"
}

stage_musl() {
  local start=$SECONDS x86="$work/musl-x86_64" mips="$work/musl-mipsel" rc k label
  if [ ! -e /usr/lib/x86_64-linux-musl/musl-gcc.specs ] || [ ! -e /usr/lib/mipsel-linux-musl/musl-gcc.specs ]; then
    echo "musl: skipped, musl-dev and musl-dev:mipsel are not installed"
    total_skip=$((total_skip + 1))
    return
  fi
  if lean_configure musl-x86_64 "$x86" toolchain-musl-x86_64.cmake; then
    lean_needed musl-x86_64 "$x86" readelf libc.so /lib/ld-musl-x86_64.so.1
    # As root the lookups run in a namespace the program makes itself.
    sh "$x86/lean/run-lean.sh" --dnsmasq "$(command -v dnsmasq || echo /usr/sbin/dnsmasq)" \
      >"$work/musl-x86_64.lean.log" 2>&1
    rc=$?
    grep -Ev '^PASS ' "$work/musl-x86_64.lean.log"
    lean_count musl-x86_64 "$work/musl-x86_64.lean.log" "$rc"
  fi
  if lean_configure musl-mipsel "$mips" toolchain-musl-mipsel.cmake; then
    lean_needed musl-mipsel "$mips" mipsel-linux-gnu-readelf libc.so /lib/ld-musl-mipsel.so.1
    for k in $(lean_kernels); do
      label=musl-$(lean_label "$k")
      lean_kernel "$label" "$k" && lean_kmod "$label" "$work/$label-kmod" &&
        lean_guest "$label" "$k" "$mips/lean" "$work/$label-kmod/lean-modules"
    done
  fi
  echo "musl: stage took $((SECONDS - start)) s"
}

stage_gcc11() {
  local start=$SECONDS dir="$work/gcc11-mipsel" cc=mipsel-linux-gnu-gcc-11 kflags=() k label compilers
  if ! command -v "$cc" >/dev/null || ! command -v mipsel-linux-gnu-g++-11 >/dev/null; then
    echo "gcc11: skipped, $cc or mipsel-linux-gnu-g++-11 is missing (g++-11-mipsel-linux-gnu)"
    total_skip=$((total_skip + 1))
    return
  fi
  lean_configure gcc11-mipsel "$dir" toolchain-mipsel.cmake \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER=mipsel-linux-gnu-g++-11 || return
  grep -q 'C compiler identification is GNU 11\.' "$work/gcc11-mipsel.configure.log" ||
    { echo "gcc11: the build did not use gcc 11"; record gcc11-compiler fail; }
  # glibc's thread-local storage calls are in its loader.
  lean_needed gcc11-mipsel "$dir" mipsel-linux-gnu-readelf "libc.so.6 ld.so.1" /lib/ld.so.1
  if [ -e /usr/lib/mipsel-linux-musl/musl-gcc.specs ]; then
    lean_configure gcc11-musl-mipsel "$work/gcc11-musl-mipsel" toolchain-musl-mipsel.cmake \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER=mipsel-linux-gnu-g++-11 &&
      lean_needed gcc11-musl-mipsel "$work/gcc11-musl-mipsel" mipsel-linux-gnu-readelf libc.so \
        /lib/ld-musl-mipsel.so.1
  fi
  # Debian built its 6.1 kernel with gcc 12 and a configuration that zeroes
  # every stack variable (-ftrivial-auto-var-init=zero, which gcc 11 does
  # not have): for gcc 11 the module is built without that one hardening
  # flag, as a kernel configured with gcc 11 would have it.
  if ! "$cc" -ftrivial-auto-var-init=zero -E -x c /dev/null >/dev/null 2>&1; then
    kflags+=(CONFIG_INIT_STACK_ALL_ZERO=)
  fi
  for k in $(lean_kernels); do
    label=gcc11-$(lean_label "$k")
    lean_kernel "$label" "$k" && lean_kmod "$label" "$work/$label-kmod" CC="$cc" "${kflags[@]}" || continue
    compilers=$(strings -a "$work/$label-kmod/kquib.ko" | grep '^GCC: ' | sort -u)
    if [ -n "$compilers" ] && ! echo "$compilers" | grep -qv '^GCC: .* 11\.[0-9.]*$'; then
      record "$label-kmod-gcc11" pass
    else
      echo "$label: kquib.ko was not compiled by gcc 11 alone: ${compilers:-no compiler named}"
      record "$label-kmod-gcc11" fail
    fi
    lean_guest "$label" "$k" "$dir/lean" "$work/$label-kmod/lean-modules"
  done
  echo "gcc11: stage took $((SECONDS - start)) s"
}
# Stage "muslsuite": the whole GoogleTest suite against musl, natively for
# x86_64 in every run, and through qemu-user for mipsel when asked for
# (MUSL_SUITE_ARCHES="x86_64 mipsel"): each costs the musl build of the
# suite, about 4 minutes on two cores for x86_64 and 7 for mipsel, and the
# mipsel glibc suite already runs natively on both MIPS kernels.
stage_muslsuite() {
  local arch
  local start=$SECONDS
  if [ ! -e /usr/lib/x86_64-linux-musl/musl-gcc.specs ] || [ ! -e /usr/lib/mipsel-linux-musl/musl-gcc.specs ]; then
    echo "muslsuite: skipped, musl-dev and musl-dev:mipsel are not installed"
    total_skip=$((total_skip + 1))
    return
  fi
  for arch in ${MUSL_SUITE_ARCHES:-x86_64}; do
    case $arch in
      x86_64) lean_suite musl-x86_64-suite x86_64 ;;
      mipsel)
        if command -v qemu-mipsel-static >/dev/null; then
          lean_suite musl-mipsel-suite mipsel
        else
          echo "musl-mipsel-suite: skipped, qemu-mipsel-static is missing (qemu-user-static)"
          total_skip=$((total_skip + 1))
        fi ;;
      *) echo "muslsuite: no such architecture '$arch' (x86_64, mipsel)"; record muslsuite-arch fail ;;
    esac
  done
  echo "muslsuite: stage took $((SECONDS - start)) s"
}
extra_stages+=(musl gcc11 muslsuite)
