#!/usr/bin/env bash
# Cross builds for other machines with Debian's cross compilers, tested under qemu-user:
#   .ci/cross.sh [armhf|arm64|s390x]...      (default: all three)
# armhf is 32-bit little-endian, arm64 64-bit little-endian, s390x 64-bit big-endian. Each is
# built once in build-cross-ARCH/ (GoogleTest first, from Debian's googletest sources, built by
# the same cross compiler) and then, under emulation:
#   - the unit-test binaries, leaving out the suites that start KSZ or its test tools as child
#     programs (KszRun, SendToRz, SzInteropTest, KszToKszTest): without binfmt a foreign child
#     cannot be started, and those suites' work is done by the transfers below;
#   - .ci/transfers.sh: the foreign KSZ against native lrzsz and native KSZ, ZMODEM and YMODEM-G
#     both ways, with an empty file, a 1025-byte file and files dated 2040 and 2106, and a 3 GB
#     file resumed 1 MB short of its end both ways.
# The whole-process fault cases, the interop matrix and the telnet cases run natively only: under
# emulation they take many times CI's budget and test nothing that differs between machines.
# Needs the native build in build/ (the transfers' native KSZ).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KSZ_JOBS:-$(nproc)}
native=$root/build/driver/ksz
[ -x "$native" ] || { echo "cross.sh: no native $native (run ./test.sh build first)" >&2; exit 1; }

triple_of() {
    case $1 in
    armhf) echo arm-linux-gnueabihf ;;
    arm64) echo aarch64-linux-gnu ;;
    s390x) echo s390x-linux-gnu ;;
    *) echo "cross.sh: unknown architecture $1" >&2; return 1 ;;
    esac
}
qemu_of() {
    case $1 in armhf) echo qemu-arm-static ;; arm64) echo qemu-aarch64-static ;; s390x) echo qemu-s390x-static ;; esac
}

skip_suites='KszRun.*:SendToRz.*:SzInteropTest.*:*KszToKszTest.*'

for arch in "${@:-armhf arm64 s390x}"; do
    for a in $arch; do
        t0=$(date +%s)
        triple=$(triple_of "$a")
        command -v "$triple-g++" >/dev/null || { echo "cross.sh: $triple-g++ missing" >&2; exit 1; }
        qemu=$(command -v "$(qemu_of "$a")") || { echo "cross.sh: $(qemu_of "$a") missing" >&2; exit 1; }
        b=$root/build-cross-$a
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/cross.cmake" -DKSZ_CROSS="$triple")
        if [ ! -f "$b/gtest/lib/libgtest.a" ]; then
            cmake -S /usr/src/googletest -B "$b/gtest-build" -G Ninja "${toolchain[@]}" \
                -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$b/gtest" >/dev/null
            cmake --build "$b/gtest-build" -j"$jobs" >/dev/null
            cmake --install "$b/gtest-build" >/dev/null
        fi
        cmake -S "$root" -B "$b/ksz" -G Ninja "${toolchain[@]}" -DKSZ_CROSS_PREFIX="$b/gtest" \
            >/dev/null
        cmake --build "$b/ksz" -j"$jobs"
        t1=$(date +%s)
        loader=$(compgen -G "/usr/$triple/lib/ld-linux*.so.*" || compgen -G "/usr/$triple/lib/ld64.so.*")
        emu=("$qemu" "$loader" --library-path /usr/"$triple"/lib)
        echo "cross.sh: $a: unit tests under $(basename "$qemu")"
        bad=0
        for test in "$b"/ksz/tests/test_*; do
            case $test in *.cmake) continue ;; esac
            [ "$(basename "$test")" = test_process ] && continue # every case starts ksz
            [ "$(basename "$test")" = test_relay ] && continue   # every case starts the relay
            log=$b/$(basename "$test").log
            if timeout 600 "${emu[@]}" "$test" --gtest_filter="-$skip_suites" >"$log" 2>&1; then
                printf '  %-24s %s\n' "$(basename "$test")" \
                    "$(grep -E '^\[  (PASSED|SKIPPED) +\] [0-9]' "$log" | tr '\n' ' ')"
                grep -A1 ': Skipped$' "$log" | grep -v -e '^--' -e ': Skipped$' |
                    sed 's/^/    skipped: /' || true
            else
                echo "  $(basename "$test") FAILED:"
                grep -E 'Failure|FAILED' -A6 "$log" | head -80
                bad=1
            fi
        done
        echo "cross.sh: $a: whole transfers"
        .ci/transfers.sh "$b/ksz/driver/ksz" "$native" "${emu[@]}" || bad=1
        t2=$(date +%s)
        echo "cross.sh: $a: build $((t1 - t0)) s, tests $((t2 - t1)) s"
        [ "$bad" = 0 ] || { echo "cross.sh: $a failed" >&2; exit 1; }
    done
done
