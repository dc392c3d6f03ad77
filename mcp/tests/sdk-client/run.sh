#!/usr/bin/env bash
# Installs the pinned MCP SDK from the lock file and runs its stdio client against the bridge.
# usage: run.sh <trevik-mcp> <trevik-fake-editor> <fallback bundle identifier>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
npm ci --silent --no-audit --no-fund >/dev/null
node client.mjs "$@"
