#!/usr/bin/env bash
# Builds KSZ with its tests and runs them all.
#   ./test.sh                          normal build in build/
#   ./test.sh build-asan -DKSZ_SANITIZE=ON   AddressSanitizer and UBSan build in build-asan/
# The build takes every core (KSZ_BUILD_JOBS overrides). Most of the test time is real time that
# the fault cases spend waiting (pauses, stalls, paced lines), so ctest runs more tests at once
# than there are cores: KSZ_TEST_JOBS, by default 16, a figure at which the timing-sensitive cases
# still pass on two cores.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
[ $# -gt 0 ] && shift
case $build in /*) ;; *) build=$here/$build ;; esac

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$here" -B "$build" "${generator[@]}" "$@"
cmake --build "$build" -j"${KSZ_BUILD_JOBS:-$(nproc)}"
# At a terminal --progress keeps the run to one updated line, failures and the summary.
ctest --test-dir "$build" --output-on-failure --progress -j"${KSZ_TEST_JOBS:-16}" --timeout 300
