#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SoapyRemote: SoapySDRServer serves the module (linked with the emulated
# receiver) on 127.0.0.1, and a client reads the four channels through
# "driver=remote,remote=127.0.0.1:PORT" over TCP and over UDP, checking the
# time stamps and each channel's carriers; the tuning reaches the emulator.
#
# SoapySDRServer 0.5.2 ends when it cannot reach avahi-daemon, so the whole
# test runs in a private network namespace with a private /run: a system
# D-Bus and avahi-daemon of its own, everything bound to loopback there,
# nothing on a real interface. Needs root (unshare); exits 77 when it cannot
# run here, saying why.
#
#   remote_test.sh   (SOAPY_SDR_PLUGIN_PATH names the module's folder; the
#                     server loads modules as SOAPY_SDR_ROOT says, the client
#                     the system's, for SoapyRemote's client module)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }

if [ "${VZ_REMOTE_INSIDE:-}" != 1 ]; then
  for tool in SoapySDRServer SoapySDRUtil dbus-daemon avahi-daemon unshare ip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps installs soapyremote-server, soapysdr-tools, dbus, avahi-daemon, iproute2)"
  done
  [ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is not installed"
  info=$(env -u SOAPY_SDR_ROOT SoapySDRUtil --info 2>&1)
  grep -q 'factories.* remote' <<<"$info" ||
    skip "SoapyRemote's client module is not installed (soapysdr0.8-module-remote)"
  [ "$(id -u)" -eq 0 ] || skip "needs root for a private network namespace (unshare -n -m)"
  unshare -n -m true 2>/dev/null || skip "unshare -n -m is not allowed here"
  VZ_REMOTE_INSIDE=1 exec unshare -n -m bash "$0" "$@"
fi

# --- inside the private namespaces --------------------------------------------
work=$(mktemp -d /tmp/vz_remote.XXXXXX)
pids=()
show_logs() {
  echo "--- SoapySDRServer:"; cat "$work/server.log" 2>/dev/null
  echo "--- avahi-daemon:"; tail -n 20 "$work/avahi.log" 2>/dev/null
}
# shellcheck source=finish.sh
source "$(dirname "$0")/finish.sh"

mount -t tmpfs -o mode=755 vz_run /run || fail "cannot mount a private /run"
mkdir -p /run/dbus /run/avahi-daemon
ip link set lo up || fail "cannot bring up loopback"
dbus-daemon --system --nofork --nopidfile >"$work/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
avahi-daemon --no-chroot --no-rlimits >"$work/avahi.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'Server startup complete' "$work/avahi.log" && break; sleep 0.1; done

port=55132
RXEMU_LOG=$work/exchange.log SoapySDRServer --bind="127.0.0.1:$port" >"$work/server.log" 2>&1 &
server=$!
pids+=("$server")
up=0
for _ in $(seq 150); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
  kill -0 "$server" 2>/dev/null || break
  sleep 0.2
done
[ "$up" = 1 ] || fail "SoapySDRServer did not listen on 127.0.0.1:$port"
# It listens on the one address it was given.
ss_out=$(ss -Htlnp 2>/dev/null | grep "pid=$server," || true)
echo "listening: $ss_out"
echo "$ss_out" | grep -q "127.0.0.1:$port" || fail "SoapySDRServer is not bound to 127.0.0.1:$port"

status=0
for prot in tcp udp; do
  echo "=== remote:prot=$prot"
  env -u SOAPY_SDR_PLUGIN_PATH -u SOAPY_SDR_ROOT /usr/bin/python3 "$here/soapy_read.py" \
    "driver=remote,remote=127.0.0.1:$port" "remote:prot=$prot" || status=1
done
[ "$status" = 0 ] || fail "a read through SoapyRemote failed"

# The server's process holds the emulated receiver: the clients' tuning
# reached it as the command for 10 MHz. SIGINT ends the server as Ctrl-C
# does, so that the emulator writes out its log.
kill -INT "$server"
wait "$server" 2>/dev/null
grep -q '"ev":"tune".*"freq_hz":10000000' "$work/exchange.log" ||
  fail "no tuning command for 10 MHz in the emulator's log: $(grep '"ev":"tune"' "$work/exchange.log" | head -3)"
echo PASS
