#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)"
prog=build/bin/VexaMarrowProgrammer
if [ ! -x "$prog" ]; then
  echo "The program is not built yet: there is no main window to start." >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  # No screen: run under a virtual X server.
  exec xvfb-run -a "$prog" "$@"
fi
exec "$prog" "$@"
