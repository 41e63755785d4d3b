# Sourced: the Wine environment of this checkout's Windows test runs. The prefix lives in the
# build tree, so every checkout (and every CI run) has its own.
corvane_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="${CORVANE_WINEPREFIX:-$corvane_root/build/wine-prefix}"
export WINEDEBUG=-all
# No Mono or Gecko installation prompts.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
