#!/usr/bin/env bash
# Fresh machine to test results: installs packages, builds from scratch if needed, runs every test.
# `tests` runs the tests alone, on the build that is there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-all}" != tests ]; then
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build.sh"
fi
build="${VELMORA_BUILD_DIR:-$root/build}"
cd "$build"
# Tests run side by side with more OpenMP threads than cores: idle workers sleep rather than spin,
# or they starve the other test processes.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"
ctest --output-on-failure -j "${VELMORA_TEST_JOBS:-$(nproc)}" --timeout 600
