#!/usr/bin/env bash
# Builds KSZ with its tests and runs them all.
#   ./test.sh                          normal build in build/
#   ./test.sh build-asan -DKSZ_SANITIZE=ON   AddressSanitizer and UBSan build in build-asan/
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
[ $# -gt 0 ] && shift
case $build in /*) ;; *) build=$here/$build ;; esac

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$here" -B "$build" "${generator[@]}" "$@"
cmake --build "$build" -j4
ctest --test-dir "$build" --output-on-failure -j4 --timeout 300
