#!/usr/bin/env bash
# The installed unit file: systemd-analyze verify says nothing about it (an
# unknown key only warns), and its exposure stays at or below THRESHOLD
# (systemd-analyze security's 0 to 100 scale, ten times the shown level).
#   unit_test.sh BUILD_DIR WORK_DIR THRESHOLD
set -euo pipefail
build=$1 work=$2 threshold=$3
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
unit=$work/prefix/lib/systemd/system/plc-host.service
grep -qx "ExecStart=$work/prefix/bin/plc-host serve --state-dir /var/lib/plc-host --rt-priority 50" "$unit" ||
  { echo "unit_test: ExecStart does not name the installed plc-host" >&2; exit 1; }
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || true
if [[ -n $out ]]; then
  echo "unit_test: systemd-analyze verify: $out" >&2
  exit 1
fi
if ! systemd-analyze security --offline=true --threshold="$threshold" "$unit" > "$work/security.txt" 2>&1; then
  tail -n 3 "$work/security.txt" >&2
  echo "unit_test: exposure above $threshold" >&2
  exit 1
fi
tail -n 1 "$work/security.txt"
