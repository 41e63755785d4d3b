#!/usr/bin/env bash
# Builds the v2ray core (v2ray.exe, v2ctl.exe) for Windows from Debian's Go packages, for the
# Windows tests under Wine. Usage: build-windows-core.sh OUTPUT_DIR
# Built once per output folder and again only when its inputs change (the Go toolchain, Debian's
# Go source packages, our stand-in for golang.org/x/sys/windows). Nothing is downloaded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-windows-core.sh OUTPUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

stand_in="$root/tests/windows_core/x_sys_windows"
# Everything the result depends on: the compiler, every Debian Go source package, our package.
inputs=$( {
  go version
  dpkg-query -W -f='${Package} ${Version}\n' 'golang-*' 2>/dev/null | sort
  sha256sum "$stand_in"/*.go | sed "s#  .*/#  #"
} | sha256sum | cut -d' ' -f1)
if [[ -f "$out/v2ray.exe" && -f "$out/v2ctl.exe" && "$(cat "$out/.inputs" 2>/dev/null)" == "$inputs" ]]; then
  exit 0
fi

gopath="$out/gopath"
rm -rf "$gopath"
mkdir -p "$gopath/src/golang.org/x/sys/windows"
cp "$stand_in"/*.go "$gopath/src/golang.org/x/sys/windows/"

export GOPATH="$gopath:/usr/share/gocode" GO111MODULE=off GOOS=windows GOARCH=amd64 CGO_ENABLED=0
# Go's build cache is keyed by content and, with -trimpath, not by where the sources lie: the
# user's cache lets another checkout's build reuse this work. The output folder's own otherwise.
GOCACHE=${GOCACHE:-$(go env GOCACHE 2>/dev/null || true)}
if [[ -z "$GOCACHE" || "$GOCACHE" == off ]]; then GOCACHE="$out/go-cache"; fi
export GOCACHE
started=$(date +%s.%N)
go build -trimpath -ldflags "-s -w" -o "$out/v2ray.exe.new" v2ray.com/core/main
go build -trimpath -ldflags "-s -w" -o "$out/v2ctl.exe.new" v2ray.com/core/infra/control/main
mv "$out/v2ray.exe.new" "$out/v2ray.exe"
mv "$out/v2ctl.exe.new" "$out/v2ctl.exe"
echo "$inputs" >"$out/.inputs"
printf 'Windows core built in %.1f s\n' "$(echo "$(date +%s.%N) - $started" | bc)"
