#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SoapySDRUtil, Debian's own tool, over the module linked with the receiver
# emulator:
#
#   util_test.sh SOAPYSDRUTIL MODULE_DIR info|find|probe|check|rate|stdout [emulated]
#
# SOAPYSDRUTIL is the tool for the module's processor (a cross build's own).
# `emulated`: the processor is emulated (qemu), too slow to keep up with the
# receiver; the rate test then checks that the stream runs, not its losses.
# Exit status 0 passes, 77 skips (SoapySDRUtil missing), anything else fails.
set -euo pipefail
tool=$1
module_dir=$2
mode=$3
emulated=${4:-}
command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is missing (package soapysdr-tools)"; exit 77; }
util() { "$tool" "$@"; }
export SOAPY_SDR_PLUGIN_PATH=$module_dir RXEMU_CONFIGURED=1
out=$(mktemp "${TMPDIR:-/tmp}/vz-soapyutil.XXXXXX")
trap 'rm -f "$out" "$out.py" "$out.err"' EXIT

fail() {
  cat "$out"
  echo "FAIL: $*" >&2
  exit 1
}
expect() {
  grep -Eq -- "$1" "$out" || fail "no line matching '$1'"
}

case "$mode" in
info)
  util --info >"$out" 2>&1 || fail "SoapySDRUtil --info failed"
  expect "^Module found: $module_dir/libvirazodiSupport.so +\\([0-9.]+-emulator\\)$"
  expect '^Available factories\.\.\. .*\bvirazodi\b'
  ;;
find)
  util --find="driver=virazodi" >"$out" 2>&1 || fail "SoapySDRUtil --find failed"
  expect '^ +driver = virazodi$'
  expect '^ +serial = RX000001$'
  # By what stays from plug to plug: the serial, not the bus address.
  expect '^ +label = virazodi receiver RX000001$'
  [ "$(grep -c '^Found device' "$out")" = 1 ] || fail "not exactly one device found"
  # A serial that no bridge has: nothing.
  util --find="driver=virazodi,serial=NOPE" >"$out" 2>&1 || true
  expect '^No devices found'
  ;;
probe)
  util --probe="driver=virazodi" >"$out" 2>&1 || fail "SoapySDRUtil --probe failed"
  expect '^ +Channels: 4 Rx, 0 Tx$'
  expect '^ +Timestamps: YES$'
  expect '^ +Native format: CS16 \[full-scale=32768\]$'
  expect '^ +Stream formats: CS16, CF32, CS8, CF64$'
  # The stream's arguments and the settings, typed with their ranges and
  # the defaults in force; the device arguments are not settings.
  expect '^ +\[key=transfers, default=64, type=int, range=\[1, 1024\]\]$'
  expect '^ +\[key=size, units=bytes, default=16384, type=int, range=\[512, 65536\]\]$'
  expect '^ +\[key=ring, units=frames, default=1024, type=int, range=\[16, 16384\]\]$'
  expect '^ +\[key=ppm, units=ppm, default=0, type=float, range=\[-1000, 1000\]\]$'
  expect '^ +Time sources: internal$'
  ! grep -Eq 'key=(serial|bitstream|rate|channel),' "$out" || fail "a device argument is offered as a setting"
  [ "$(grep -c 'key=transfers,' "$out")" = 4 ] || fail "not the stream arguments on every channel"
  expect '^ +Full freq range: \[0, 32\] MHz$'
  expect '^ +Antennas: RX$'
  expect '^ +Sample rates: 1 MSps$'
  expect 'Sensors: frames_lost, frames_short, frame_counter, header0, header1, header2'
  [ "$(grep -c '^-- RX Channel' "$out")" = 4 ] || fail "not four RX channels"
  util --probe="driver=virazodi,channel=2,transfers=8" >"$out" 2>&1 ||
    fail "SoapySDRUtil --probe channel=2 failed"
  expect '^ +Channels: 1 Rx, 0 Tx$'
  expect '^ +\[key=transfers, default=8, type=int, range=\[1, 1024\]\]$'
  ;;
check)
  util --check=virazodi >"$out" 2>&1 || fail "SoapySDRUtil --check=virazodi failed"
  expect "^Checking driver 'virazodi'\\.\\.\\. PRESENT$"
  ;;
rate)
  # Streams for some seconds at the default rate, all four channels; the
  # tool prints its rate about once a second and the overflows when there
  # are any. An overflow must be frames the receiver lost because the host
  # did not take them in time (a busy machine; the emulator's log says so),
  # never one the module made up: nothing is lost on a host that keeps up.
  status=0
  RXEMU_LOG=$out.log timeout -s INT 7 "$tool" --args="driver=virazodi" --rate=1e6 --direction=RX \
    --channels="0,1,2,3" >"$out" 2>&1 </dev/null || status=$?
  [ "$status" = 0 ] || [ "$status" = 124 ] || fail "SoapySDRUtil --rate ended with status $status"
  expect '^Num channels: 4$'
  expect '^Stream format: CS16$'
  expect '[0-9.]+ Msps'
  ! grep -q 'Timeouts\|Underflows\|error' "$out" || fail "the stream reported errors"
  if grep -q 'Overflows' "$out"; then
    # Frames lost once the stream ran: the receiver's drops but the first
    # run near the start (the bridge's backlog from before the stream was
    # activated, which the module leaves out).
    lost=$(sed -n 's/.*"ev":"drop","first":\([0-9]*\),"last":[0-9]*,"count":\([0-9]*\).*/\1 \2/p' "$out.log" |
      awk 'NR == 1 && $1 < 400 { next } { n += $2 } END { print n + 0 }')
    rm -f "$out.log"
    if [ "$emulated" != emulated ]; then
      [ "$lost" -gt 0 ] || fail "overflows that the receiver's losses do not explain"
    fi
    echo "the host did not keep up: the receiver lost $lost frames (an emulated or busy processor)"
  fi
  rm -f "$out.log"
  ;;
stdout)
  # The module writes nothing to its host's standard output: the samples a
  # host writes there (rtl_433 -w -, a file sink on /dev/stdout) stay
  # aligned. SoapySDRUtil --rate's standard output holds only the tool's own
  # lines; a Python read loop's (making, streaming, retuning, closing, with
  # and without loading the FPGA, and makes that fail) holds nothing. What
  # the module says goes through SoapySDR's logger, which writes standard
  # error, each line with its level.
  RXEMU_CONFIGURED=1 timeout -s INT 4 "$tool" --args="driver=virazodi" --rate=1e6 --direction=RX \
    --channels="0,1,2,3" >"$out" 2>"$out.err" </dev/null || [ $? = 124 ] || fail "SoapySDRUtil --rate failed"
  grep -q '^Starting stream loop' "$out" || fail "the rate test did not start"
  others=$(sed 's/\x08[|/\\-]//g' "$out" | grep -Ev '^(#+|##.*##|Stream format: .*|Num channels: [0-9]+|Element size: .*|Begin RX rate test at .*|Starting stream loop, press Ctrl\+C to exit\.\.\.|[0-9.e+-]+ Msps.[0-9.e+-]+ MBps.*|.(Overflows|Underflows|Timeouts) [0-9]+|)$' || true)
  [ -z "$others" ] || fail "lines of the module on SoapySDRUtil's standard output: $others"
  [ "$emulated" != emulated ] || { echo "SoapySDRUtil stdout: as expected (no Python for the target)"; exit 0; }
  py=/usr/bin/python3
  "$py" -c 'import SoapySDR, numpy' 2>/dev/null || { echo "SKIP: $py lacks SoapySDR or numpy"; exit 77; }
  cat >"$out.py" <<'PY'
import sys
import numpy as np
import SoapySDR
from SoapySDR import SOAPY_SDR_RX, SOAPY_SDR_CS16, SOAPY_SDR_TIMEOUT
args, should_make = sys.argv[1], sys.argv[2] == "1"
try:
    d = SoapySDR.Device(args)
except RuntimeError:
    sys.exit(0 if not should_make else 3)
if not should_make:
    sys.exit(4)
s = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, [0, 1, 2, 3])
bufs = [np.zeros(2 * 512, np.int16) for _ in range(4)]
if d.readStream(s, bufs, 512, timeoutUs=100000).ret != SOAPY_SDR_TIMEOUT:
    sys.exit(5)
d.activateStream(s)
got = 0
for i in range(400):
    r = d.readStream(s, bufs, 512, timeoutUs=1000000)
    got += max(r.ret, 0)
    if i == 100:
        d.setFrequency(SOAPY_SDR_RX, 0, 7.1e6)
d.deactivateStream(s)
d.closeStream(s)
del d
sys.exit(0 if got > 0 else 6)
PY
  bitstream=$(cd "$module_dir/../.." && pwd)/demo/tebo_4c.bin
  run_loop() {  # SETTINGS ARGS MADE
    env $1 "$py" "$out.py" "$2" "$3" >"$out" 2>"$out.err" </dev/null || fail "the read loop ($1 $2) ended with status $?"
    [ ! -s "$out" ] || fail "$(wc -c <"$out") bytes on the read loop's standard output ($1 $2): $(head -c 300 "$out")"
    # SoapySDR's default logger: the level in brackets, in colour on a terminal.
    logged='^(\x1b\[[0-9;]*m)*\[[A-Z]+\] '
    ! grep -Pv "$logged" "$out.err" | grep -q . ||
      fail "lines on standard error past SoapySDR's logger ($1 $2): $(grep -Pv "$logged" "$out.err")"
  }
  run_loop RXEMU_CONFIGURED=1 driver=virazodi 1
  run_loop RXEMU_CONFIGURED=0 "driver=virazodi,bitstream=$bitstream" 1
  run_loop RXEMU_FAULTS=claimbusy=0 driver=virazodi 0
  run_loop RXEMU_FAULTS=nobridge driver=virazodi 0
  run_loop RXEMU_CONFIGURED=0 "driver=virazodi,bitstream=/nonexistent/tebo_4c.bin" 0
  rm -f "$out.py" "$out.err"
  ;;
*)
  fail "unknown mode '$mode'"
  ;;
esac
echo "SoapySDRUtil $mode: as expected"
