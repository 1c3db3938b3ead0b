#!/usr/bin/env bash
# Installs the library into a temporary prefix, then builds the installed examples out of the
# tree against that copy only: with CMake's find_package (CMAKE_PREFIX_PATH) and with
# pkg-config (PKG_CONFIG_PATH + cc), and runs them on the simulated devices.
#
#   tests/install/install_test.sh [BUILD_DIR]     default: build/install-test
#
# One "ok: ..." or "FAIL: ..." line per check, then "N passed, N failed". Exit status is non-zero
# when a check failed.
set -u -o pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath -m "${1:-$source_dir/build/install-test}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
. "$source_dir/tests/install/checks.sh"
major=${version%%.*}

# -- build and install ---------------------------------------------------------------------
configure() {
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVAXTO_BUILD_TESTS=OFF -DVAXTO_BUILD_BENCH=OFF -DVAXTO_BUILD_TOOLS=ON &&
    cmake --build "$build" && cmake --install "$build" --prefix "$prefix"
}
check "configure, build and install into a fresh prefix" configure || finish

# -- layout --------------------------------------------------------------------------------
lib=$prefix/lib
check "include/vaxto.h is the public header" cmp "$source_dir/api/vaxto.h" "$prefix/include/vaxto.h"
check "lib/libvaxto.so -> libvaxto.so.$major -> libvaxto.so.$version" \
  test "$(readlink "$lib/libvaxto.so")" = "libvaxto.so.$major" -a \
  "$(readlink "$lib/libvaxto.so.$major")" = "libvaxto.so.$version" -a -f "$lib/libvaxto.so.$version"
soname() { readelf -d "$lib/libvaxto.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
check "SONAME is libvaxto.so.$major" test "$(soname)" = "libvaxto.so.$major"
check "the installed library carries no build-tree run path" \
  bash -c "! readelf -d '$lib/libvaxto.so.$version' | grep -E 'RPATH|RUNPATH'"
for f in vaxtoConfig.cmake vaxtoConfigVersion.cmake vaxtoTargets.cmake; do
  check "lib/cmake/vaxto/$f" test -f "$lib/cmake/vaxto/$f"
done
check "lib/pkgconfig/vaxto.pc" test -f "$lib/pkgconfig/vaxto.pc"
check "installed package files name no build or source path" \
  bash -c "! grep -rlE '$source_dir|$build' '$lib/cmake' '$lib/pkgconfig'"
examples=$prefix/share/doc/vaxto/examples
check "examples installed with their CMake project" \
  test -f "$examples/CMakeLists.txt" -a -f "$examples/c/timer_capture.c" -a \
  -f "$examples/cpp/capture.cpp" -a -f "$examples/python/capture_sine.py"

# The tree must work wherever it ends up: move it, and use only the moved copy from here on.
mv "$prefix" "$work/moved"
prefix=$work/moved
lib=$prefix/lib
examples=$prefix/share/doc/vaxto/examples

# Runs an example against the installed library; passes when it exits 0 and prints PATTERN.
run_example() {
  local pattern=$1
  shift
  LD_LIBRARY_PATH=$lib "$@" >"$work/out" 2>&1 || {
    cat "$work/out"
    return 1
  }
  grep -v '^BULK read Length:' "$work/out"
  grep -qE "$pattern" "$work/out"
}
# The executable resolves libvaxto.so.N inside the prefix.
uses_installed_library() {
  LD_LIBRARY_PATH=$lib ldd "$1" | grep -F "libvaxto.so.$major => $lib/libvaxto.so.$major"
}

check "the installed tool runs from the moved tree without LD_LIBRARY_PATH" \
  bash -c "env -u LD_LIBRARY_PATH '$prefix/bin/vaxto' info | grep -F 'VAXTO simulated ADC'"

# -- find_package --------------------------------------------------------------------------
with_cmake() {
  cmake -S "$examples" -B "$work/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" && cmake --build "$work/cmake-build"
}
check "examples build with find_package(vaxto) from the moved prefix" with_cmake
out=$work/cmake-build
check "find_package example links the installed library" uses_installed_library "$out/timer_capture"
check "C timer capture: counter whole" \
  run_example '^timer capture: [0-9]+ samples, 0 out of sequence$' "$out/timer_capture"
check "C polled capture: counter whole" \
  run_example '^polled capture: [0-9]+ samples, 0 out of sequence$' "$out/polled_capture" 1
check "C digital I/O: every reading as expected" \
  run_example '^digital io: 16 patterns, 0 unexpected readings$' "$out/digital_io" 2
check "C++ timer capture of the sine" \
  run_example '^timer capture: [0-9]+ samples, min [0-9]+, max [0-9]+, mean 3[0-9]{4}, period 256' \
  "$out/capture" timer
check "C++ polled capture of the sine" \
  run_example '^polled capture: [0-9]+ samples, min [0-9]+, max [0-9]+, mean 3[0-9]{4}, period 256' \
  "$out/capture" polled 3
check "C++ digital I/O" \
  run_example '^digital io: 5 patterns, 0 unexpected readings$' "$out/digital_io_cpp"

too_new() {
  mkdir -p "$work/too-new"
  cat >"$work/too-new/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.16)
project(too_new LANGUAGES C)
find_package(vaxto $((major + 1)).0 REQUIRED)
EOT
  ! cmake -S "$work/too-new" -B "$work/too-new/build" -DCMAKE_PREFIX_PATH="$prefix"
}
check "find_package refuses a request for the next major version" too_new

# -- pkg-config ----------------------------------------------------------------------------
export PKG_CONFIG_PATH=$lib/pkgconfig
check "pkg-config reports version $version" test "$(pkg-config --modversion vaxto)" = "$version"
pc_dirs_in_prefix() {
  local include libdir
  include=$(pkg-config --cflags-only-I vaxto | sed 's/^ *-I//; s/ *$//')
  libdir=$(pkg-config --libs-only-L vaxto | sed 's/^ *-L//; s/ *$//')
  [ "$(realpath "$include")" = "$prefix/include" ] && [ "$(realpath "$libdir")" = "$lib" ]
}
check "pkg-config paths point into the moved prefix" pc_dirs_in_prefix
with_pkg_config() {
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags vaxto) "$examples/c/digital_io.c" \
    -o "$work/digital_io_pc" $(pkg-config --libs vaxto) &&
    # shellcheck disable=SC2046
    c++ -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags vaxto) \
      "$examples/cpp/capture.cpp" -o "$work/capture_pc" $(pkg-config --libs vaxto)
}
check "examples build with cc and c++ from pkg-config's flags" with_pkg_config
check "pkg-config example links the installed library" uses_installed_library "$work/digital_io_pc"
check "pkg-config C digital I/O" \
  run_example '^digital io: 16 patterns, 0 unexpected readings$' "$work/digital_io_pc"
check "pkg-config C++ polled capture" \
  run_example '^polled capture: [0-9]+ samples' "$work/capture_pc" polled

# -- the Python package on the installed runtime name --------------------------------------
python_on_installed() {
  # A copy outside the source tree, so only the system loader can find the library.
  mkdir -p "$work/py" && cp -r "$source_dir/python/vaxto" "$work/py/" &&
    env -u VAXTO_LIBRARY LD_LIBRARY_PATH="$lib" PYTHONPATH="$work/py" /usr/bin/python3 -c '
import vaxto
assert vaxto.library_path() == "libvaxto.so.0", vaxto.library_path()
with vaxto.Device(0) as dev:
    print(dev.info())
'
}
check "Python package loads the installed libvaxto.so.$major through the system loader" \
  python_on_installed

finish
