#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# gqrx on the emulated receiver, headless: gqrx 2.15 with the device string
# "soapy=0,driver=virazodi,bitstream=BITSTREAM" (the module loads the FPGA, as
# a user's first start does) on a private Xvfb, its audio into a PulseAudio null
# sink, driven through its remote control on 127.0.0.1:7356. It shows the
# scene's carriers at their levels (its signal meter, "l STRENGTH") and none
# between them; a frequency outside the band retunes the receiver, and the
# emulator's exchange log shows that tuning command.
#
# Everything runs in a private network namespace (the remote control and
# PulseAudio listen there only). Needs root (unshare); exits 77 when it cannot
# run here, saying why.
#
#   gqrx_test.sh XSHOT BITSTREAM [SCREENSHOT.png]
#     XSHOT: the build's screenshot tool; BITSTREAM: the demo bitstream (a
#     build's demo/tebo_4c.bin); with SCREENSHOT, gqrx's window tuned
#     to the 9.905 MHz carrier is saved there (docs/gqrx.png is made so, by
#     hand: SOAPY_SDR_PLUGIN_PATH=build/soapy/emu RXEMU_CONFIGURED=1
#     tests/sdr/gqrx_test.sh build/xshot build/demo/tebo_4c.bin docs/gqrx.png).
set -uo pipefail
skip() { echo "SKIP: $*"; exit 77; }
xshot=${1:?usage: gqrx_test.sh XSHOT BITSTREAM [SCREENSHOT.png]}
bitstream=${2:?usage: gqrx_test.sh XSHOT BITSTREAM [SCREENSHOT.png]}
shot=${3:-}
[ -f "$bitstream" ] || { echo "FAIL: no bitstream $bitstream"; exit 1; }
bitstream=$(cd "$(dirname "$bitstream")" && pwd)/$(basename "$bitstream")

if [ "${VZ_GQRX_INSIDE:-}" != 1 ]; then
  for tool in gqrx Xvfb pulseaudio unshare ip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps installs gqrx-sdr, xvfb, pulseaudio, iproute2)"
  done
  [ "$(id -u)" -eq 0 ] || skip "needs root for a private network namespace (unshare -n)"
  unshare -n true 2>/dev/null || skip "unshare -n is not allowed here"
  VZ_GQRX_INSIDE=1 exec unshare -n bash "$0" "$@"
fi

# --- inside the private network namespace ---------------------------------------
work=$(mktemp -d /tmp/vz_gqrx.XXXXXX)
pids=()
show_logs() {
  echo "--- gqrx:"; tail -n 30 "$work/gqrx.log" 2>/dev/null
  echo "--- PulseAudio:"; tail -n 10 "$work/pulse.log" 2>/dev/null
  echo "--- tuning commands in the emulator's log:"; grep '"ev":"tune"' "$work/exchange.log" 2>/dev/null
}
# shellcheck source=finish.sh
source "$(dirname "$0")/finish.sh"
ip link set lo up || fail "cannot bring up loopback"

export HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_CONFIG_HOME/gqrx" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

pulseaudio -n --daemonize=no --exit-idle-time=-1 -L module-null-sink -L module-native-protocol-unix \
  >"$work/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && break; sleep 0.1; done

# The device, its FPGA loaded from the bitstream, 1 MS/s at 10 MHz, the
# remote control on; gqrx starts its DSP
# only when told ("U DSP 1").
cat >"$XDG_CONFIG_HOME/gqrx/virazodi.conf" <<CONF
[General]
configversion=2
crashed=false

[input]
device="soapy=0,driver=virazodi,bitstream=$bitstream"
frequency=10000000
sample_rate=1000000
bandwidth=0

[remote_control]
allowed_hosts=127.0.0.1
enabled=true
port=7356
CONF
RXEMU_LOG=$work/exchange.log gqrx -c virazodi.conf >"$work/gqrx.log" 2>&1 &
gqrx=$!
pids+=("$gqrx")

connected=0
for _ in $(seq 300); do
  if exec 3<>/dev/tcp/127.0.0.1/7356; then connected=1; break; fi 2>/dev/null
  kill -0 "$gqrx" 2>/dev/null || fail "gqrx ended before its remote control listened"
  sleep 0.2
done
[ "$connected" = 1 ] || fail "gqrx's remote control did not listen on 127.0.0.1:7356 within 60 s"

# ask CMD: one command to the remote control, its one-line answer in $reply.
ask() {
  echo "$1" >&3
  IFS= read -r -t 10 reply <&3 || fail "no answer from gqrx to \"$1\""
  reply=${reply%$'\r'}
}
expect_ok() { ask "$1"; [ "$reply" = "RPRT 0" ] || fail "\"$1\" answered \"$reply\""; }
# strength LOW HIGH WHAT: the signal meter settles between LOW and HIGH dBFS
# within 20 s (it averages; the DSP may still be starting).
strength() {
  for _ in $(seq 80); do
    ask "l STRENGTH"
    awk -v v="$reply" -v lo="$1" -v hi="$2" 'BEGIN { exit !(v + 0 >= lo && v + 0 <= hi && v != "") }' && {
      echo "$3: $reply dBFS"
      return 0
    }
    sleep 0.25
  done
  fail "$3: the signal meter shows $reply dBFS, expected $1 to $2"
}

expect_ok "U DSP 1"
expect_ok "M AM 10000"
ask f
[ "$reply" = 10000000 ] || fail "gqrx starts at $reply Hz, its configuration says 10000000"
# Channel 0's levels (CF32 dBFS): the 9.905 MHz carrier -19.3, the
# 14.200 MHz one -39.3; nothing else within 5 kHz of 9.950 MHz.
expect_ok "F 9905000"
ask f
[ "$reply" = 9905000 ] || fail "after F 9905000 gqrx is at $reply Hz"
strength -22.3 -16.3 "9.905 MHz carrier"
if [ -n "$shot" ]; then
  command -v xdotool >/dev/null && xdotool search --name '^Gqrx' windowmove 0 0 windowsize 1280 800 >/dev/null 2>&1
  sleep 12
  "$xshot" "$DISPLAY" "$shot" || fail "could not save the screenshot"
  /usr/bin/python3 "$(dirname "$0")/png_squeeze.py" "$shot" || fail "could not compress the screenshot"
fi
expect_ok "F 9950000"
strength -150 -60 "9.950 MHz, between the carriers"

# Outside the band around 10 MHz: gqrx retunes the receiver.
expect_ok "F 14200000"
strength -42.3 -36.3 "14.200 MHz carrier"
tuned=
for _ in $(seq 50); do
  tuned=$(sed -n 's/.*"ev":"tune".*"freq_hz":\([0-9.]*\).*/\1/p' "$work/exchange.log" 2>/dev/null | tail -n 1)
  [ -n "$tuned" ] && awk -v f="$tuned" 'BEGIN { exit !(f >= 13.7e6 && f <= 14.7e6) }' && break
  sleep 0.2
done
awk -v f="${tuned:-0}" 'BEGIN { exit !(f >= 13.7e6 && f <= 14.7e6) }' ||
  fail "the emulator was last tuned to ${tuned:-nothing} Hz, not within 500 kHz of 14.2 MHz"
echo "the receiver was tuned to $tuned Hz"
grep -q '"ev":"config".*"result":"accepted"' "$work/exchange.log" ||
  fail "the emulator's log shows no accepted configuration from bitstream=$bitstream"
echo PASS
