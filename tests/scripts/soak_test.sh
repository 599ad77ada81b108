#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/soak for a few seconds on a stream slow enough that no frame is
# lost: it must end with status 0 and print its whole summary.
#
#   soak_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
for t in virazodi-emu bench/vz_e2e demo/tebo_4c.bin; do
  [ -e "$build/$t" ] || { echo "soak_test: $build/$t is not built" >&2; exit 1; }
done

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# 50 kS/s: the pool holds 160 ms of stream, far more than a busy test machine
# can keep the program from it.
SOAK_SECONDS=2 SOAK_BUILD=0 RXEMU_SAMPLE_RATE=50000 bash "$src/scripts/soak" "$build" >"$out" 2>&1 </dev/null
status=$?
cat "$out"

fail=0
check() {
  if ! grep -qE "$1" "$out"; then
    echo "soak_test: no line matching: $1" >&2
    fail=1
  fi
}
[ "$status" -eq 0 ] || { echo "soak_test: scripts/soak ended with status $status" >&2; fail=1; }
check '^scripts/soak: exit status 0 after 2 s$'
check '^scripts/soak: frames made by the receiver [0-9]+, delivered to the program [0-9]+, lost whole in the receiver 0$'
check '^scripts/soak: the program reported 0 lost frames in 0 lines; transfer errors 0$'
check '^scripts/soak: VmRSS at the start [0-9]+ kB, at the end [0-9]+ kB; CPU time [0-9.]+ s$'
check '^scripts/soak: logs in '
exit "$fail"
