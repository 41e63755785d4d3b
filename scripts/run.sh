#!/usr/bin/env bash
# The main job. Until a connection can be brought up, it builds the Linux tools and runs the
# engine's probes on this machine: the default gateway, a loopback resolution, a log record.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
cmake --preset linux-debug >/dev/null
cmake --build --preset linux-debug --target corvanectl >/dev/null
ctl="$root/build/linux-debug/bin/corvanectl"
echo "default gateway: $("$ctl" gateway || true)"
echo "localhost resolves to: $("$ctl" resolve localhost)"
"$ctl" log "corvanectl: main job ran"
echo "tunnel log: /var/tmp/corvane/logs/tunnel.log"
tail -n 1 /var/tmp/corvane/logs/tunnel.log
