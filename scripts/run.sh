#!/usr/bin/env bash
# Fresh machine to a running job server: installs packages, builds, then starts velmora-server
# on 127.0.0.1:8188. The first argument, when it is not an option, is the data folder (else the
# server's own default: $VELMORA_SERVER_DATA, else $XDG_DATA_HOME/velmora-server, else
# ~/.local/share/velmora-server); the rest go to velmora-server. VELMORA_SERVER_TOKEN, when set,
# is the access token.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" >&2
bash "$root/scripts/build.sh" >&2
build="${VELMORA_BUILD_DIR:-$root/build}"
data=()
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  data=(--data "$1")
  shift
fi
exec "$build/velmora-server" --host 127.0.0.1 "${data[@]}" --velmora "$build/velmora" "$@"
