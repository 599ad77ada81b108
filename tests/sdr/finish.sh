# SPDX-License-Identifier: MIT
# Sourced by the SDR tests that run inside a private namespace, once `work`
# (the run's folder) and `pids` (the processes started in the background) are
# set and `show_logs` (what to print when the test fails) is defined: at the
# exit, the processes are stopped, the logs shown on a failure, and the
# folder removed, keeping the exit status.
finish() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [ "$status" -ne 0 ]; then show_logs; fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
fail() { echo "FAIL: $*"; exit 1; }
