#!/bin/sh
# Installs the shared library into a private prefix and checks what a host gets from it.
#
#   packaging_test.sh install  SOURCE WORK CMAKE   configure + build (kept between runs) + install
#   packaging_test.sh symbols  WORK                dynamic symbols and needed libraries
#   packaging_test.sh examples SOURCE WORK CMAKE [TOOL]
#                                                  builds both examples against the prefix only and
#                                                  runs them against `TOOL simulate`; without TOOL
#                                                  the run is skipped (exit 77)
set -eu

mode=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
jobs=$(nproc 2>/dev/null || echo 4)

find_library() {
  for lib in "$1"/prefix/lib*/libquor_inverter_driver.so; do
    [ -f "$lib" ] && { echo "$lib"; return 0; }
  done
  fail "no libquor_inverter_driver.so below $1/prefix"
}

case $mode in
install)
  src=$2 work=$3 cmake=$4
  # Benchmarks and the simulator are configured (not built), so that the check below sees that
  # they install nothing. The tool may be installed as a program and the tests need the tool, so
  # both are left out.
  "$cmake" -S "$src" -B "$work/build" -DBUILD_SHARED_LIBS=ON -DQUOR_INSTALL=ON \
    -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCHMARKS=ON -DQUOR_BUILD_TOOLS=OFF \
    -DQUOR_BUILD_FUZZERS=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$work/prefix" \
    >"$work.configure.log" 2>&1 || { cat "$work.configure.log"; fail "configure"; }
  "$cmake" --build "$work/build" --target quor_inverter_driver -j"$jobs" || fail "build"
  rm -rf "$work/prefix"
  "$cmake" --install "$work/build" >/dev/null || fail "install"
  for f in include/quor_inverter_driver/driver_core.h include/quor_inverter_driver/records.h \
    include/quor_inverter_driver/export.h include/quor_inverter_driver/driver_c.h; do
    [ -f "$work/prefix/$f" ] || fail "not installed: $f"
  done
  lib=$(find_library "$work")
  libdir=$(dirname "$lib")
  for f in cmake/quor_inverter_driver/quor_inverter_driverConfig.cmake \
    cmake/quor_inverter_driver/quor_inverter_driverConfigVersion.cmake \
    pkgconfig/quor_inverter_driver.pc; do
    [ -f "$libdir/$f" ] || fail "not installed: $f"
  done
  # Only the library and its package files; no tests, simulator, engine headers or static archive.
  extra=$(cd "$work/prefix" && find . -type f | grep -v -e '^./include/quor_inverter_driver/' \
    -e '/libquor_inverter_driver\.so' -e '/cmake/quor_inverter_driver/' \
    -e '/pkgconfig/quor_inverter_driver\.pc$' || true)
  [ -z "$extra" ] || fail "unexpected files installed: $extra"
  ;;

symbols)
  work=$2
  lib=$(find_library "$work")
  symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}')
  [ -n "$symbols" ] || fail "no dynamic symbols"
  for name in quor_driver_create quor_driver_download_data quor_table_list_free \
    _ZN20quor_inverter_driver11driver_core12downloadDataEv; do
    echo "$symbols" | grep -qx "$name" || fail "not exported: $name"
  done
  # Everything else is the C interface or a member of driver_core.
  stray=$(echo "$symbols" | grep -v -e '^quor_[a-z_]*$' -e '^_ZN20quor_inverter_driver11driver_core' \
    -e '^_ZNK20quor_inverter_driver11driver_core' || true)
  [ -z "$stray" ] || fail "exported beyond the public interface: $(echo "$stray" | c++filt)"
  engine=$(echo "$symbols" | c++filt | grep -e DoDownload -e WR_INFO -e 'Connection::' \
    -e HttpDownloadGroup -e quor_sim -e TreiberFehler || true)
  [ -z "$engine" ] || fail "engine symbols exported: $engine"
  # Nothing but the C and C++ runtime.
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for n in $needed; do
    case $n in
    libstdc++.so.* | libm.so.* | libgcc_s.so.* | libc.so.* | ld-linux*) ;;
    *) fail "needs $n" ;;
    esac
  done
  readelf -d "$lib" | grep -q 'SONAME.*\[libquor_inverter_driver\.so\.0\.9\]' || fail "SONAME"
  ;;

examples)
  src=$2 work=$3 cmake=$4 tool=${5:-}
  prefix=$work/prefix
  lib=$(find_library "$work")
  libdir=$(dirname "$lib")
  # The C++ host: find_package on the prefix alone.
  rm -rf "$work/cpp_host" "$work/c_host"
  "$cmake" -S "$src/examples/cpp_host" -B "$work/cpp_host" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    >"$work.cpp_host.log" 2>&1 || { cat "$work.cpp_host.log"; fail "configure cpp_host"; }
  grep -qx "quor_inverter_driver_DIR:PATH=$libdir/cmake/quor_inverter_driver" \
    "$work/cpp_host/CMakeCache.txt" || fail "cpp_host found the package outside the prefix"
  "$cmake" --build "$work/cpp_host" -j"$jobs" || fail "build cpp_host"
  if grep -rq -e "$src/include" -e "$src/src" "$work/cpp_host/CMakeFiles"; then
    fail "cpp_host compiled against the source tree"
  fi
  # The C host: pkg-config on the prefix alone.
  mkdir -p "$work/c_host"
  PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$libdir/pkgconfig" \
    make -s -C "$src/examples/c_host" OUT="$work/c_host" \
    CFLAGS="-O2 -Wall -Wextra -Wpedantic -Werror" || fail "build c_host"

  if [ -z "$tool" ] || [ ! -x "$tool" ]; then
    echo "quor-inverter is not built; the run against the simulator is skipped"
    exit 77
  fi
  ports=$work/inventory.txt
  rm -f "$ports"
  QUOR_SIM_PASSWORD="pack-$$"
  export QUOR_SIM_PASSWORD
  "$tool" simulate --inverters 2 --ports-file "$ports" >"$work.simulate.log" 2>&1 &
  sim=$!
  trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
  tries=0
  while [ "$(grep -c '^[^#]' "$ports" 2>/dev/null || true)" != 2 ]; do
    kill -0 "$sim" 2>/dev/null || { cat "$work.simulate.log"; fail "simulator ended early"; }
    tries=$((tries + 1))
    [ $tries -le 100 ] || fail "simulator wrote no inventory within 10 s"
    sleep 0.1
  done
  "$work/cpp_host/cpp_host" "$ports" || fail "cpp_host run"
  LD_LIBRARY_PATH="$libdir" "$work/c_host/c_host" "$ports" || fail "c_host run"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
