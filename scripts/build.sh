#!/usr/bin/env bash
# Configures and builds everything into build/ (Release, ccache, Ninja). `configure` or `build`
# runs that step alone (CI times them apart). `bench` builds the benchmarks as well (build/ keeps
# them from then on). `emulated` configures and builds the emulated AVX-512 test build (the
# kernels and their suites, AVX-512 code run as AVX2) into build-emulated/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
step="${1:-all}"
options=()
if [ "$step" = emulated ]; then
  # A sibling of build/: ccache then takes the two builds' identical commands for the same.
  build="${VELMORA_EMULATED_BUILD_DIR:-$root/build-emulated}"
  options=(-DVELMORA_EMULATE_AVX512=ON)
elif [ "$step" = bench ]; then
  options=(-DVELMORA_BUILD_BENCH=ON)
fi
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ "$step" != build ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" "${launcher[@]}" "${options[@]}"
fi
if [ "$step" != configure ]; then
  jobs="${VELMORA_BUILD_JOBS:-$(nproc)}"
  cmake --build "$build" -j "$jobs"
fi
