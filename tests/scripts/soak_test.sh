#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/soak for a few seconds on a slow stream: it must end with status 0,
# print its whole summary, and its figures must be what happened: the frames
# the program reports lost are the runs the receiver lost (the emulator's
# log, which soak keeps), however many a busy host made it lose.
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
# 50 kS/s: the pool holds 160 ms of stream, more than a busy test machine
# usually keeps the program from it.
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
check '^scripts/soak: frames made by the receiver [0-9]+, delivered to the program [0-9]+, lost whole in the receiver [0-9]+$'
check '^scripts/soak: the program reported [0-9]+ lost frames in [0-9]+ lines; transfer errors 0$'
# The runs of frames the receiver lost whole, in the log (a run cut at a stats
# line is one run), each as the "N lost packets!" line its next frame's 12-bit
# counter gives; the program's lines are those, but for the last run, which
# no frame may have followed before the end.
logged=$(grep '"ev":"drop"' "$build/soak/exchange.log" |
  sed -E 's/.*"first":([0-9]+),"last":([0-9]+).*/\1 \2/' |
  awk 'function end_run() {
         if (first < 0) return
         d = (last + 1 - (first == 0 ? 0 : first - 1)) % 4096
         if (d > 1) print d - 1
         first = -1
       }
       BEGIN { first = -1 }
       first >= 0 && $1 == last + 1 { last = $2; next }
       { end_run(); first = $1; last = $2 }
       END { end_run() }')
reported=$(grep -E '^[0-9]+ lost packets!$' "$build/soak/stdout.log" | sed 's/ .*//')
if [ "$reported" != "$logged" ] && [ "$reported" != "$(printf '%s\n' "$logged" | sed '$d')" ]; then
  echo "soak_test: the program reported lost runs [$(tr '\n' ' ' <<<"$reported")]," \
    "the receiver lost [$(tr '\n' ' ' <<<"$logged")]" >&2
  fail=1
fi
check '^scripts/soak: VmRSS at the start [0-9]+ kB, at the end [0-9]+ kB; CPU time [0-9.]+ s$'
check '^scripts/soak: logs in '
exit "$fail"
