#!/usr/bin/env bash
# Fresh machine to a running system: installs packages, builds, then runs `velmora` with the
# arguments given (no arguments prints its usage).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" >&2
bash "$root/scripts/build.sh" >&2
exec "${VELMORA_BUILD_DIR:-$root/build}/velmora" "$@"
