#!/usr/bin/env bash
# Installs, by Debian package name, whatever the builds and tests need and the machine lacks.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine wine64
  iproute2 procps curl python3
  v2ray
  # TLS for the delay measurement, and the openssl tool that makes the tests' certificates.
  libssl-dev openssl
  # The v2ray core's Go sources and Go itself: the Windows build of the core for the Wine tests.
  # The last two are dependencies that golang-v2ray-core-dev does not pull in.
  golang-go golang-v2ray-core-dev golang-github-seiflotfy-cuckoofilter-dev golang-starlark-dev
  bc
  # A compiler cache: repeated builds of the same sources (see test.sh).
  ccache
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
