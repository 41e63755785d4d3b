#!/usr/bin/env bash
# The main job's road under Wine: the Windows build of the host program and the plugin DLL, with
# every connection inside CorvaneTunnel.exe, registered with Wine's Service Control Manager by its
# own --install from the folder `cmake --install` lays out, next to the real core under Wine (our
# xray.exe front over v2ray.exe built from Debian's Go packages) and the stand-in tun2socks.exe and
# wintun.dll. The local server, the HTTP server, curl and the job's driver run on Linux: Wine's
# sockets are the host's, so the Windows core reaches the same 127.0.0.1.
#
# Wine lists the host's network interfaces as its adapters, and our stand-in tun2socks cannot
# create one there, so the adapter "Corvane" that TUN mode waits for is a Linux tun device this
# script creates for the run (root, or sudo, needed) and removes afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"

cmake --preset windows >/dev/null
cmake --build --preset windows --target CorvaneTunnel corvanectl corvane-flutter-host \
  corvane_vless_windows_plugin corvane_stand_ins corvane_stand_in_wintun >/dev/null
cmake --preset linux-debug >/dev/null
cmake --build --preset linux-debug --target corvane-main-job >/dev/null

# A prefix of the job's own: the tests' prefix registers services of its own.
export CORVANE_WINEPREFIX="${CORVANE_WINEPREFIX:-$root/build/wine-main-job}"
source "$root/scripts/wine-env.sh"
"$root/scripts/wine-prefix.sh"

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

work=$(mktemp -d /tmp/corvane-main-job-windows.XXXXXX)
installed="$work/Corvane"
adapter_created=0
service_installed=0
finish() {
  if ((service_installed)); then
    wine "$installed/CorvaneTunnel.exe" --uninstall >/dev/null 2>&1 || true
  fi
  wineserver -k >/dev/null 2>&1 || true
  if ((adapter_created)); then "${sudo_cmd[@]}" ip tuntap del Corvane mode tun || true; fi
  rm -rf "$work"
}
trap finish EXIT

# The shipped layout, with the core, tun2socks and wintun.dll in its xray folder.
cmake --install "$root/build/windows" --prefix "$installed" >/dev/null
mkdir -p "$installed/xray"
cp "$root/build/windows/bin/stand_ins/"* "$installed/xray/"
# Writable by its owner only: the installation refuses a folder ordinary users may change.
chmod -R go-w "$work"
mkdir -p "$work/job"

if ip link show Corvane >/dev/null 2>&1; then
  echo "run-windows: a network interface named Corvane already exists; remove it first" >&2
  exit 1
fi
if ! "${sudo_cmd[@]}" ip tuntap add Corvane mode tun; then
  echo "run-windows: cannot create the tun device Corvane (needs root)" >&2
  exit 1
fi
adapter_created=1

wineserver -p >/dev/null 2>&1 || true  # one server for the whole run
# The prefix is the job's own: a registration an interrupted run left behind goes first.
wine "$installed/CorvaneTunnel.exe" --uninstall >/dev/null 2>&1 || true
wine "$installed/CorvaneTunnel.exe" --install
service_installed=1

bin="$root/build/linux-debug/bin"
"$bin/corvane-main-job" --wine --ctl "$installed/corvanectl.exe" \
  --host "$root/build/windows/bin/corvane-flutter-host.exe" \
  --plugin "$installed/corvane_vless_windows_plugin.dll" --core-dir "$installed" \
  --work "$work/job" "$@"
