#!/usr/bin/env bash
# Builds ksz and runs one real job: ksz receives a file by ZMODEM on COM1, whose line is a
# spawned sz (lrzsz), then the received file is compared with the original byte for byte.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/build-demo

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$here" -B "$build" "${generator[@]}" -DKSZ_TESTS=OFF >/dev/null
cmake --build "$build" --target ksz -j4
command -v sz >/dev/null || { echo "demo.sh: sz not found (apt-get install lrzsz)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/received"
head -c 200000 /dev/urandom >"$work/demo.bin"

status=0
(cd "$work/received" && KSZ_COM1="exec:sz -q $work/demo.bin" "$build/driver/ksz" 1 115200 RZ) || status=$?
echo
echo "ksz exit code: $status"
if cmp -s "$work/demo.bin" "$work/received/demo.bin"; then
    echo "demo.bin received intact ($(stat -c %s "$work/received/demo.bin") bytes)"
    exit "$status"
fi
echo "demo.bin did not arrive intact" >&2
exit 1
