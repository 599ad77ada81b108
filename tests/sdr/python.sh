#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a test script with Debian's Python, the one GNU Radio, SoapySDR's
# bindings and numpy are installed for (a python3 earlier on PATH may not see
# them).
[ -x /usr/bin/python3 ] || { echo "SKIP: /usr/bin/python3 (Debian's python3) is not installed"; exit 77; }
exec /usr/bin/python3 "$@"
