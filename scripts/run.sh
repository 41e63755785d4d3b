#!/usr/bin/env bash
# The main job: a real TUN-mode connection on loopback, driven exactly as the plugin drives it.
# The tunnel service runs in console mode with the real core (Debian's v2ray behind our xray
# front) and the stand-in tun2socks; corvanectl starts a session over the service's socket, waits
# until the tunnel is ready, sends HTTP traffic through the core's SOCKS inbound, shows the
# traffic totals the session reads from the core, and stops. On Linux the Windows network
# commands (route, netsh, taskkill) are recorded, never run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
cmake --preset linux-debug >/dev/null
cmake --build --preset linux-debug --target CorvaneTunnel corvanectl corvane_stand_ins >/dev/null

bin="$root/build/linux-debug/bin"
work=$(mktemp -d /tmp/corvane-main-job.XXXXXX)
export CORVANE_IPC_ENDPOINT="$work/CorvaneTunnel.sock"
export CORVANE_ADAPTER_REGISTRY="$work/adapters"
socks_port=$((20000 + RANDOM % 20000))
http_port=$((socks_port + 1))

cleanup() {
  "$bin/corvanectl" ipc stop >/dev/null 2>&1 || true
  exec 4>&- 2>/dev/null || true  # the end of its input stops the service
  [[ -n "${service_pid:-}" ]] && { wait "$service_pid" 2>/dev/null || kill "$service_pid" 2>/dev/null || true; }
  [[ -n "${http_pid:-}" ]] && kill "$http_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/config.json" <<JSON
{
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": $socks_port, "protocol": "socks",
                "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
}
JSON
head -c 200000 /dev/urandom >"$work/payload.bin"
(cd "$work" && exec python3 -m http.server "$http_port" --bind 127.0.0.1 >/dev/null 2>&1) &
http_pid=$!

# The service finds xray and tun2socks in its working directory. Its console input is a FIFO
# this script holds open; closing it is pressing Enter.
mkfifo "$work/console"
(cd "$bin/stand_ins" && exec "$bin/CorvaneTunnel" --console <"$work/console" >"$work/service.out" 2>"$work/service.err") &
service_pid=$!
exec 4>"$work/console"

ctl() { "$bin/corvanectl" "$@"; }
ctl ipc ping
ctl ipc start "$work/config.json"
for _ in $(seq 1 60); do
  if ctl ipc status 2>/dev/null | grep -q 'tunnel=1'; then break; fi
  sleep 0.5
done
ctl ipc status | head -n 1
curl --silent --show-error --fail --socks5 "127.0.0.1:$socks_port" -o "$work/fetched.bin" \
  "http://127.0.0.1:$http_port/payload.bin"
cmp "$work/payload.bin" "$work/fetched.bin"
echo "fetched 200000 bytes through the tunnel's SOCKS inbound"
sleep 2
ctl ipc status
ctl ipc stop
echo "stopped; recorded network commands and session lines:"
grep -E 'VPN Service: (Adding|Cleaning)|Corvane' "$work/service.err" | head -n 20
