#!/usr/bin/env bash
# Fresh machine to test results: installs packages, builds from scratch if needed, runs every test,
# then builds the emulated AVX-512 class (build-emulated/) and runs the suites of every kernel with
# an AVX-512 form there. `tests` runs the tests alone, on the build that is there; `emulated`
# builds the emulated class and runs its suites.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
step="${1:-all}"
if [ "$step" = all ]; then
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build.sh"
fi
# Tests run side by side with more OpenMP threads than cores: idle workers sleep rather than spin,
# or they starve the other test processes.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"
run_suites() {
  (cd "$1" && ctest --output-on-failure -j "${VELMORA_TEST_JOBS:-$(nproc)}" --timeout 600)
}
if [ "$step" != emulated ]; then
  run_suites "${VELMORA_BUILD_DIR:-$root/build}"
fi
if [ "$step" != tests ]; then
  bash "$root/scripts/build.sh" emulated
  run_suites "${VELMORA_EMULATED_BUILD_DIR:-$root/build-emulated}"
fi
