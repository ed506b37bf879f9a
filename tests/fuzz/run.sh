#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan on) and runs each for a
# bounded time over a scratch copy of its committed seed corpus. A crash, a sanitizer report, a
# leak or an input that runs past the per-input limit (a hang) fails the run; the input that did it
# is kept under the build directory's fuzz-artifacts/ and printed.
#
#   tests/fuzz/run.sh [SECONDS_PER_TARGET [BUILD_DIR [TARGET...]]]
#
# Once the fault is fixed, copy that input into tests/fuzz/corpus/<target>/ as a regression case:
# the normal test run replays every file there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-60}
build=${2:-$root/build-fuzz}
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(zm_frame zm_receive ym_receive file_info batch_list telnet)
case $build in /*) ;; *) build=$root/$build ;; esac

cxx=${KSZ_FUZZ_CXX:-clang++-14}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (install clang-14 and libclang-rt-14-dev)"; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DKSZ_FUZZ=ON -DKSZ_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" --target fuzz_all -j4

artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
failed=0
passed=0
for t in "${targets[@]}"; do
    work=$(mktemp -d)
    cp "$here/corpus/$t/"* "$work/"
    log=$artifacts/$t.log
    echo "fuzz: $t for ${secs}s"
    if (cd "$work" && "$build/tests/fuzz_$t" -max_total_time="$secs" -timeout=30 \
            -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
            -artifact_prefix="$artifacts/$t-" "$work" >"$log" 2>&1); then
        grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$log" | tr '\n' ' '
        echo
        passed=$((passed + 1))
    else
        echo "fuzz: $t FAILED; the log ends:"
        tail -n 40 "$log"
        ls -1 "$artifacts/$t-"* 2>/dev/null | sed 's/^/fuzz: input kept: /'
        failed=$((failed + 1))
    fi
    rm -rf "$work"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
