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
# At a terminal --progress keeps the run to one updated line, failures and the summary. Piped (a
# CI log), every result is a line; ctest pads each name with dots to the longest and its fields
# with spaces, which only widens the log, so the padding goes.
run_tests=(ctest --test-dir "$build" --output-on-failure --progress -j"${KSZ_TEST_JOBS:-16}"
    --timeout 300)
if [ -t 1 ]; then
    "${run_tests[@]}"
else
    "${run_tests[@]}" | sed -u -E 's/ Test +#/ #/; s/ \.{3,} +/  /; s/(Passed|Failed|Not Run) +/\1 /'
fi
