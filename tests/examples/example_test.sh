#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The example front end, built outside the tree and run against the emulator.
#
#   example_test.sh installed    SOURCE BUILD CXX   (find_package of an installed copy)
#   example_test.sh subdirectory SOURCE BUILD CXX   (add_subdirectory of the tree)
set -euo pipefail
mode=$1 source=$2 build=$3 cxx=$4
tmp=$(mktemp -d "${TMPDIR:-/tmp}/virazodi-example.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "example_test: $*" >&2
  exit 1
}
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4

case "$mode" in
installed)
  cmake --install "$build" --component dev --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; fail "cmake --install --component dev failed"; }
  [ -f "$tmp/prefix/lib/cmake/virazodi/virazodi-config-version.cmake" ] || fail "no versioned package"
  [ -f "$tmp/prefix/include/virazodi/session/session.h" ] || fail "no session header under include/virazodi/"
  [ ! -e "$tmp/prefix/include/virazodi/dsp/frame_path.h" ] || fail "the display program's frame path is installed"
  # The package refuses a version it is not compatible with.
  mkdir -p "$tmp/too-new"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(p CXX)\nfind_package(virazodi 9.0 CONFIG REQUIRED)\n' \
    >"$tmp/too-new/CMakeLists.txt"
  ! cmake -S "$tmp/too-new" -B "$tmp/too-new/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/too-new.log" 2>&1 || fail "find_package(virazodi 9.0) was satisfied"
  # The pure signal library links alone: a program that calls fft_f and
  # nothing of the USB layer, the session or the display.
  mkdir -p "$tmp/dsp-alone"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(p CXX)' 'set(CMAKE_CXX_STANDARD 20)' \
    'find_package(virazodi 0.1 CONFIG REQUIRED)' 'add_executable(fft_only fft_only.cpp)' \
    'target_link_libraries(fft_only PRIVATE virazodi::dsp)' >"$tmp/dsp-alone/CMakeLists.txt"
  printf '%s\n' '#include <cstdio>' '#include "dsp/dsp.h"' 'int main() {' '  float re[512] = {1}, im[512] = {};' \
    '  fftmojprip_f(512, wr, wi, bi);' '  fft_f(512, re, im, wr, wi, bi);' \
    '  printf("%g %g", double(re[0]), double(re[511]));' '}' >"$tmp/dsp-alone/fft_only.cpp"
  cmake -S "$tmp/dsp-alone" -B "$tmp/dsp-alone/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/dsp-alone.log" 2>&1 &&
    cmake --build "$tmp/dsp-alone/build" >>"$tmp/dsp-alone.log" 2>&1 ||
    { cat "$tmp/dsp-alone.log"; fail "a program of virazodi::dsp alone does not build"; }
  [ "$("$tmp/dsp-alone/build/fft_only")" = "1 1" ] || fail "fft_f of an impulse through virazodi::dsp alone"
  ! nm "$tmp/dsp-alone/build/fft_only" | grep -qE ' U (libusb_|X[A-Z])' || fail "virazodi::dsp alone needs libusb or Xlib"
  cmake -S "$source/examples" -B "$tmp/example" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DFRAME_RATE_EMULATED=ON \
    -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; fail "configure failed"; }
  program=$tmp/example/frame_rate
  ;;
subdirectory)
  mkdir -p "$tmp/outside"
  cat >"$tmp/outside/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(outside LANGUAGES C CXX)
add_subdirectory("$source" virazodi)
add_executable(frame_rate "$source/examples/frame_rate.cpp")
target_link_libraries(frame_rate PRIVATE virazodi::session virazodi::dsp)
set_target_properties(frame_rate PROPERTIES VZ_LIBUSB virazodi::rxemu)
CMAKE
  cmake -S "$tmp/outside" -B "$tmp/example" -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log"; fail "configure failed"; }
  grep -q 'VIRAZODI_TESTS:BOOL=OFF' "$tmp/example/CMakeCache.txt" || fail "the tests are built inside another project"
  program=$tmp/example/frame_rate
  ;;
*)
  fail "unknown mode '$mode'"
  ;;
esac

cmake --build "$tmp/example" --target frame_rate -j "$jobs" >"$tmp/build.log" 2>&1 ||
  { tail -40 "$tmp/build.log"; fail "the example does not build"; }

# Its own command line over the library's parser.
"$program" --help | grep -q '^  -t, --time SECONDS' || fail "frame_rate --help lacks its -t row"
"$program" --help | grep -q '^  -p, --transfers N' || fail "frame_rate --help lacks the library's -p row"
! "$program" -p 0 2>"$tmp/refused" || fail "frame_rate -p 0 was taken"
grep -qx "frame_rate: -p needs a number of transfers from 1 to 1024, not '0'; see 'frame_rate --help'" \
  "$tmp/refused" || { cat "$tmp/refused"; fail "frame_rate -p 0: not the library's refusal"; }
! "$program" -t 0 2>"$tmp/refused" || fail "frame_rate -t 0 was taken"
grep -qx "frame_rate: -t needs a number of seconds above 0, not '0'; see 'frame_rate --help'" "$tmp/refused" ||
  { cat "$tmp/refused"; fail "frame_rate -t 0: not its refusal"; }

# Configured from the emulator's own image, then two seconds of stream, unpaced:
# the emulated receiver sends as fast as the example takes, so no frame is
# lost on a busy machine either.
cp "$build/demo/tebo_4c.bin" "$tmp/"
(cd "$tmp" && RXEMU_UNPACED=1 "$program" -t 2 -b tebo_4c.bin >"$tmp/out" 2>"$tmp/err") || { cat "$tmp/err"; fail "frame_rate failed"; }
cat "$tmp/out"
grep -qx 'Submitting transfers\.\.\.' "$tmp/err" || { cat "$tmp/err"; fail "the stages' lines are not on stderr"; }
# stdout holds the result alone; the emulated receiver loses nothing.
[ "$(wc -l <"$tmp/out")" = 1 ] || fail "stdout holds more than the result"
read -r frames _ <"$tmp/out"
grep -qE '^[0-9]+ frames in [0-9.]+ s: [0-9.]+ frames/s, 0 lost$' "$tmp/out" || fail "unexpected result line"
[ "$frames" -gt 0 ] || fail "no frame came"
echo "example_test: $mode: the example built and streamed"
