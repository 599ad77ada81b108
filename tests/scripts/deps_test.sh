#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/deps on a machine where every package is there already, as dpkg
# says (a dpkg-query of the test's own on PATH; apt-get and sudo there fail
# the test if called): nothing is installed, and a soapyremote-server
# service that was enabled before is said once, with the command that
# disables it; one that is not enabled is not mentioned.
#
#   deps_test.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/units/multi-user.target.wants"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
echo "install ok installed"
STUB
for tool in apt-get sudo; do
  printf '#!/bin/sh\necho "deps_test: %s was called" >&2\nexit 99\n' "$tool" >"$work/bin/$tool"
done
chmod 755 "$work/bin/"*

fail=0
run() {  # run NAME: scripts/deps with the stubs; its status and stderr in $status, $err
  err=$(PATH="$work/bin:$PATH" DEPS_SYSTEMD_UNITS="$work/units" bash "$src/scripts/deps" 2>&1 >/dev/null </dev/null)
  status=$?
  [ "$status" -eq 0 ] || { echo "deps_test: $1: status $status: $err" >&2; fail=1; }
}

run "not enabled"
[ -z "$err" ] || { echo "deps_test: not enabled, yet it said: $err" >&2; fail=1; }

ln -s /lib/systemd/system/soapyremote-server.service "$work/units/multi-user.target.wants/"
run "enabled from before"
want="scripts/deps: soapyremote-server.service is enabled (it was before this script): from the next boot it serves every SDR on every interface without authentication; to disable it: sudo systemctl disable --now soapyremote-server.service"
[ "$err" = "$want" ] || { printf 'deps_test: enabled from before: said\n%s\nnot\n%s\n' "$err" "$want" >&2; fail=1; }

# A script's own call for packages of its own does not say it again.
err=$(PATH="$work/bin:$PATH" DEPS_SYSTEMD_UNITS="$work/units" bash "$src/scripts/deps" jq 2>&1 >/dev/null </dev/null)
[ -z "$err" ] || { echo "deps_test: a call with packages of its own said: $err" >&2; fail=1; }

[ "$fail" -eq 0 ] && echo "deps_test: passed"
exit "$fail"
