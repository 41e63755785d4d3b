#!/usr/bin/env bash
# The main job: the application's road through the plugin, end to end. corvane-main-job starts a
# local VLESS server (Debian's v2ray) standing for the user's VPN server and a local HTTP server,
# then drives the plugin in corvane-flutter-host as the application does: status listener, core
# version, server delay, a TUN-mode connection and a proxy-mode one with a few MB fetched through
# the tunnel's SOCKS inbound and verified, a live status line each second, and a summary. On Linux
# the Windows network commands and the system proxy setting are recorded, never run.
#
# Connections go through the tunnel service (CorvaneTunnel in console mode, started by the plugin
# itself: the Linux development route); `--in-process` runs them in the plugin's own process.
# `--windows` takes the same road under Wine (scripts/run-windows.sh).
# Other options are passed on to corvane-main-job (e.g. --payload-mb 16, --refusing-server uuid).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [[ "${1:-}" == "--windows" ]]; then
  shift
  exec "$root/scripts/run-windows.sh" "$@"
fi
"$root/scripts/install-deps.sh"
cmake --preset linux-debug >/dev/null
cmake --build --preset linux-debug --target corvane-main-job corvane-flutter-host \
  corvane_vless_windows_plugin corvane_stand_ins CorvaneTunnel >/dev/null

bin="$root/build/linux-debug/bin"
route=(--service "$bin/CorvaneTunnel")
if [[ "${1:-}" == "--in-process" ]]; then
  route=()
  shift
fi
# The job's configurations, payload, fetched copies and journal of recorded network commands.
# The job picks its own free ports and ends what it starts, also when it fails or is interrupted.
work=$(mktemp -d /tmp/corvane-main-job.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$bin/corvane-main-job" --host "$bin/corvane-flutter-host" \
  --plugin "$bin/corvane_vless_windows_plugin.so" --core-dir "$bin/stand_ins" --work "$work" \
  "${route[@]}" "$@"
