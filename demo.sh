#!/usr/bin/env bash
# Builds ksz and runs one real job: ksz sends a small sample batch by ZMODEM on COM1, whose line is
# a spawned receiver (lrzsz's rz when it is installed, otherwise a second ksz in receive mode),
# then every received file is compared with its original byte for byte.
# The line is paced at 115200 bit/s (KSZ_PACE=1), so the status screen is seen at work for a few
# seconds; ./demo.sh --unpaced moves the batch as fast as the host allows.
# KSZ_DEMO_PEER=ksz uses the second ksz even where rz is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pace=1
case ${1:-} in
    "") ;;
    --unpaced) pace=0 ;;
    *) echo "usage: $0 [--unpaced]" >&2; exit 2 ;;
esac
build=$here/build-demo

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$here" -B "$build" "${generator[@]}" -DKSZ_TESTS=OFF >/dev/null
cmake --build "$build" --target ksz -j"${KSZ_BUILD_JOBS:-$(nproc)}"
ksz=$build/driver/ksz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/sample" "$work/received"
printf 'Welcome to the board.\r\nThis file came over a real ZMODEM line.\r\n' >"$work/sample/Readme.txt"
head -c 60000 /dev/urandom >"$work/sample/archive.zip"
: >"$work/sample/empty.dat"

if [ "${KSZ_DEMO_PEER:-}" != ksz ] && command -v rz >/dev/null; then
    receiver="rz"
    peer="exec:cd '$work/received' && exec rz -q"
else
    receiver="a second ksz"
    # The receiving ksz has its line on descriptors 0 and 3; its own screen goes to a file.
    peer="exec:cd '$work/received' && KSZ_COM1=fd:0,3 exec '$ksz' 1 115200 RZ 3>&1 >'$work/rz-screen.txt' 2>&1"
fi
if [ "$pace" = 1 ]; then how="paced at 115200 bit/s"; else how="unpaced"; fi
echo "demo.sh: sending the sample batch to $receiver, $how"

status=0
KSZ_PACE=$pace KSZ_COM1=$peer "$ksz" 1 115200 SZ "$work/sample/Readme.txt" "$work/sample/archive.zip" \
    "$work/sample/empty.dat" || status=$?
echo
echo "ksz exit code: $status"
bad=0
for f in Readme.txt archive.zip empty.dat; do
    if cmp -s "$work/sample/$f" "$work/received/$f"; then
        echo "  $f received intact ($(stat -c %s "$work/received/$f") bytes)"
    else
        echo "  $f did not arrive intact" >&2
        bad=1
    fi
done
[ "$bad" = 0 ] && [ "$status" = 0 ]
