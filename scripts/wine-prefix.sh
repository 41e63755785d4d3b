#!/usr/bin/env bash
# Creates the headless Wine prefix once (about 10 s); later runs reuse it.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
if [[ ! -f "$WINEPREFIX/.corvane-ready" ]]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  # Wine's null graphics driver: windows and window messages without a display.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wineserver -k || true
  wineserver -w || true
  touch "$WINEPREFIX/.corvane-ready"
fi
