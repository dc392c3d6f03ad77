#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each on its seed corpus.
# FUZZ_SECONDS sets the time per target (default 20); FUZZ_BUDGET instead sets the time for all
# of them together, shared evenly (the ctest entry: a fixed budget, every target and corpus).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELMORA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=(JSONValueFuzz PromptFuzz MultipartFuzz SafetensorsFuzz PlannerFuzz
  AgentSyncFuzz AgentValuesFuzz WorkerLineFuzz SafetensorsHeaderFuzz JsonRpcLineFuzz)
if [ -n "${FUZZ_BUDGET:-}" ]; then
  seconds=$(( FUZZ_BUDGET / ${#targets[@]} ))
  [ "$seconds" -ge 1 ] || seconds=1
else
  seconds="${FUZZ_SECONDS:-20}"
fi
cxx="$(command -v clang++ || command -v clang++-14)"
cc="$(command -v clang || command -v clang-14)"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.ccache}"
export CCACHE_BASEDIR="$root"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# -O1 with line tables: the sanitizers' reports keep their file and line, for half the compile
# time of -O2 with full debug information.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" "${launcher[@]}" \
  -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="-O1 -gline-tables-only" \
  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" -j "${VELMORA_BUILD_JOBS:-2}" --target "${targets[@]}"
run() {
  local target="$1" seeds="$2" tree="${3:-server}" work
  work="$(mktemp -d)"
  cp "$root/$tree/fuzz/corpus/$seeds"/* "$work/"
  echo "== $target ($seconds s)"
  local status=0
  "$build/$tree/fuzz/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "$work" >"$work.log" 2>&1 || status=$?
  tail -n 12 "$work.log"
  rm -f "$work.log"
  rm -rf "$work"
  return "$status"
}
run JSONValueFuzz json
run PromptFuzz prompt
run MultipartFuzz multipart
run SafetensorsFuzz safetensors
run PlannerFuzz planner
run AgentSyncFuzz sync agent
run AgentValuesFuzz values agent
run WorkerLineFuzz worker .
run SafetensorsHeaderFuzz safetensors-header .
run JsonRpcLineFuzz jsonrpc mcp
