#!/bin/sh
# Installs the pinned published client and runs it against the fake backend program ($1).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
work="${TMPDIR:-/tmp}/agent-convex-client-$$"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cp "$here/package.json" "$here/package-lock.json" "$here/conformance.js" "$work/"
(cd "$work" && npm ci --silent --no-audit --no-fund >/dev/null)
fifo="$work/stdin"
mkfifo "$fifo"
"$1" < "$fifo" > "$work/url" &
fake=$!
exec 3>"$fifo"
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
node "$work/conformance.js" "$(head -n1 "$work/url")"
status=$?
exec 3>&-
wait "$fake"
exit $status
