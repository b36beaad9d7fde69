# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Stage "recipe" of scripts/test.sh: the cross build as a firmware build
# system (Buildroot, Yocto, OpenWrt) makes it, with nothing of this
# project's cross set-up:
#   - a sysroot made from the cross toolchain's libc (Debian's
#     mipsel-linux-gnu, laid out as a board's root: usr/lib, usr/include)
#     and a toolchain file of the plain kind a recipe writes
#     (CMAKE_SYSROOT, the root path modes ONLY), the one in the README;
#   - the build with the default options (the tests are off by themselves
#     when cross-compiling), installed with DESTDIR into the sysroot
#     (staging) and, stripped, into a root file system;
#   - the installed .pc and CMake files hold no path of the build machine,
#     and the .pc files the plain prefix=/usr;
#   - the example daemons built against the staging root alone: with
#     find_package, with pkg-config in CMake and on a compiler line, both
#     under PKG_CONFIG_SYSROOT_DIR; the stripped kquibctl runs (qemu-user);
#   - the tests follow BUILD_TESTING where SYSUTIL_TESTS is not given, and
#     SYSUTIL_EXAMPLES=OFF SYSUTIL_KQUIBCTL=OFF leave out the example
#     daemons and the tool (configure only).
stage_recipe() {
  local start=$SECONDS d="$work/recipe" cross=mipsel-linux-gnu f bad
  local sysroot="$work/recipe/sysroot" rootfs="$work/recipe/rootfs" log="$work/recipe.log"
  if ! command -v $cross-g++ >/dev/null || [ ! -d /usr/$cross/lib ]; then
    echo "recipe: skipped, $cross-g++ or its libc is missing (g++-$cross)"
    total_skip=$((total_skip + 1))
    return
  fi
  rm -rf "$d"
  mkdir -p "$sysroot/usr" "$rootfs"
  : >"$log"

  # The cross libc as a board's root. Its linker scripts name the
  # toolchain's folder; in a sysroot they name /usr/lib, which the linker
  # looks up under the sysroot.
  if ! { cp -a "/usr/$cross/lib" "$sysroot/usr/lib" && cp -a "/usr/$cross/include" "$sysroot/usr/include" &&
         ln -s usr/lib "$sysroot/lib"; }; then
    record recipe-sysroot fail
    return
  fi
  for f in "$sysroot"/usr/lib/*.so; do
    if [ -f "$f" ] && [ ! -L "$f" ] && grep -q 'GNU ld script' "$f"; then
      sed -i "s|/usr/$cross/lib/|/usr/lib/|g" "$f"
    fi
  done

  cat >"$d/board.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_SYSROOT $sysroot)
set(CMAKE_C_COMPILER $(command -v $cross-gcc))
set(CMAKE_CXX_COMPILER $(command -v $cross-g++))
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

  # The build with the default options, as a recipe runs it.
  if cmake -S "$here" -B "$d/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$d/board.cmake" \
       -DCMAKE_INSTALL_PREFIX=/usr >>"$log" 2>&1 &&
     cmake --build "$d/build" -j"$jobs" >>"$log" 2>&1 &&
     DESTDIR="$sysroot" cmake --install "$d/build" >>"$log" 2>&1 &&
     DESTDIR="$rootfs" cmake --install "$d/build" --strip >>"$log" 2>&1; then
    record recipe-build-install pass
  else
    tail -40 "$log"
    record recipe-build-install fail
    return
  fi
  if grep -q 'tests OFF' "$log" && [ ! -e "$d/build/tests" ]; then
    record recipe-tests-off-by-default pass
  else
    echo "recipe: the cross build with the default options configured the tests"
    record recipe-tests-off-by-default fail
  fi

  # What the board gets: MIPS objects, stripped.
  bad=""
  for f in usr/lib/libsysutil.so.1 usr/lib/libkquib.so.1 usr/bin/kquibctl; do
    if ! file -L "$rootfs/$f" | grep 'ELF 32-bit LSB.*MIPS.*, stripped' >/dev/null; then
      bad="$bad $f"
    fi
  done
  if [ -z "$bad" ]; then
    record recipe-rootfs-stripped pass
  else
    echo "recipe: not a stripped MIPS object in the root file system:$bad"
    record recipe-rootfs-stripped fail
  fi

  # The package files a recipe reads: no path of the build machine, and
  # the plain prefix.
  bad=$(grep -l -e "$here" -e "$work" -e "/usr/$cross" \
          "$sysroot"/usr/lib/pkgconfig/*.pc "$sysroot"/usr/lib/cmake/*/*.cmake 2>&1)
  if [ -z "$bad" ] && [ "$(cat "$sysroot"/usr/lib/pkgconfig/{sysutil,kquib}.pc | grep -c '^prefix=/usr$')" = 2 ]; then
    record recipe-package-files-clean pass
  else
    echo "recipe: build-machine paths or another prefix in: $bad"
    grep -H -e '^prefix=' -e "$here" -e "$work" "$sysroot"/usr/lib/pkgconfig/*.pc \
      "$sysroot"/usr/lib/cmake/*/*.cmake
    record recipe-package-files-clean fail
  fi

  # Consumers that know only the staging root.
  local pc_env=(PKG_CONFIG_SYSROOT_DIR="$sysroot" PKG_CONFIG_LIBDIR="$sysroot/usr/lib/pkgconfig"
                PKG_CONFIG_PATH=)
  recipe_consume find-package "$here/examples" || true
  recipe_consume pkg-config "$here/examples" -DSAMPLE_USE_PKG_CONFIG=ON || true
  recipe_consume busd-find-package "$here/examples/bus_daemon" || true
  recipe_consume busd-pkg-config "$here/examples/bus_daemon" -DBUSD_USE_PKG_CONFIG=ON || true
  # shellcheck disable=SC2046
  if env "${pc_env[@]}" sh -c "$cross-gcc --sysroot='$sysroot' -std=c99 -Wall -Wextra -Werror \
        \$(pkg-config --cflags sysutil kquib) '$here/examples/bus_daemon/bus_daemon.c' \
        -o '$d/busd-cc' \$(pkg-config --libs sysutil kquib)" >>"$log" 2>&1 &&
     "$cross-readelf" -d "$d/busd-cc" | grep 'NEEDED.*libkquib\.so\.1' >/dev/null; then
    record recipe-consume-compiler-line pass
  else
    tail -20 "$log"
    record recipe-consume-compiler-line fail
  fi
  if command -v qemu-mipsel-static >/dev/null; then
    if [ "$(LD_LIBRARY_PATH="$rootfs/usr/lib" qemu-mipsel-static -L "$sysroot" \
              "$rootfs/usr/bin/kquibctl" --version 2>&1)" = "kquibctl $(recipe_version kquib)" ]; then
      record recipe-stripped-tool-runs pass
    else
      record recipe-stripped-tool-runs fail
    fi
  fi

  # BUILD_TESTING decides where SYSUTIL_TESTS is not given, and the
  # examples and the tool can be left out (configure only).
  cmake -S "$here" -B "$d/cfg-native" -G Ninja -DBUILD_TESTING=OFF -DSYSUTIL_EXAMPLES=OFF \
    -DSYSUTIL_KQUIBCTL=OFF >"$d/cfg-native.log" 2>&1
  cmake -S "$here" -B "$d/cfg-cross" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$d/board.cmake" \
    -DBUILD_TESTING=ON >"$d/cfg-cross.log" 2>&1
  if grep -q 'tests OFF' "$d/cfg-native.log" && grep -q 'tests ON' "$d/cfg-cross.log"; then
    record recipe-build-testing pass
  else
    record recipe-build-testing fail
  fi
  if ninja -C "$d/cfg-native" -t targets all >"$d/cfg-native.targets" 2>&1 &&
     grep -q '^libsysutil/libsysutil.so' "$d/cfg-native.targets" &&
     ! grep -E '(^|/)(sample_daemon|bus_daemon|kquibctl):' "$d/cfg-native.targets"; then
    record recipe-without-examples-and-tool pass
  else
    record recipe-without-examples-and-tool fail
  fi
  echo "recipe: stage took $((SECONDS - start)) s"
}

# recipe_consume NAME SOURCE [cmake args...]: builds an example project
# against the staging root with the board's toolchain file; the program
# must be a MIPS one linking the staged library, the package found in the
# sysroot.
recipe_consume() {
  local name=$1 src=$2 dir prog
  shift 2
  dir="$d/consume-$name"
  if env "${pc_env[@]}" cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$d/board.cmake" \
       -DCMAKE_C_FLAGS=-Werror "$@" >>"$log" 2>&1 &&
     env "${pc_env[@]}" cmake --build "$dir" >>"$log" 2>&1; then
    prog=$(find "$dir" -maxdepth 1 -type f -perm -u+x | head -1)
    if [ -n "$prog" ] && "$cross-readelf" -d "$prog" | grep 'NEEDED.*libsysutil\.so\.1' >/dev/null &&
       ! grep -h '_DIR:PATH=' "$dir/CMakeCache.txt" | grep -E '(sysutil|kquib)_DIR' | grep -v "=$sysroot/"; then
      record "recipe-consume-$name" pass
      return 0
    fi
  fi
  tail -20 "$log"
  record "recipe-consume-$name" fail
  return 1
}

# recipe_version sysutil|kquib: the version the installed .pc file states.
recipe_version() {
  sed -n 's/^Version: //p' "$sysroot/usr/lib/pkgconfig/$1.pc"
}
extra_stages+=(recipe)
