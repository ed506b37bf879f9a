#!/usr/bin/env bash
# What the telnet layer costs: ZMODEM from KSZ to KSZ over a pipe pair, both ends plain and both
# ends with KSZ_TELNET=1, for a random file and a file of 0xFF bytes (every one doubled on the
# wire), in one run.
#
#   bench/telnet/run.sh [BUILD_DIR]     (default: build; MB in the environment, default 32)
#
# Prints one row per file and line: seconds, MB/s of payload, and whether the file arrived whole.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
build=$(cd "$build" && pwd)
ksz=$build/driver/ksz
[[ -x $ksz ]] || { echo "missing $ksz" >&2; exit 2; }
mb=${MB:-32}
work=$(mktemp -d /tmp/telnet-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/send" "$work/recv"
head -c $((mb << 20)) /dev/urandom > "$work/send/random.bin"
head -c $((mb << 20)) /dev/zero | tr '\0' '\377' > "$work/send/ff.bin"

printf '%-11s %-7s %8s %8s %s\n' file line seconds MB/s whole
for file in random.bin ff.bin; do
    for telnet in 0 1; do
        rm -f "$work/recv/$file"
        start=$(date +%s.%N)
        (cd "$work/send" && KSZ_TELNET=$telnet \
            KSZ_COM1="exec:cd ../recv && exec env KSZ_TELNET=$telnet KSZ_COM1=fd:0,1 $ksz 1 115200 RZ" \
            "$ksz" 1 115200 SZ "$file" >/dev/null 2>&1) || true
        end=$(date +%s.%N)
        whole=no
        cmp -s "$work/send/$file" "$work/recv/$file" && whole=yes
        line=plain
        [[ $telnet == 1 ]] && line=telnet
        awk -v f="$file" -v l="$line" -v s="$start" -v e="$end" -v mb="$mb" -v w="$whole" \
            'BEGIN { printf "%-11s %-7s %8.2f %8.1f %s\n", f, l, e - s, mb * 1.048576 / (e - s), w }'
    done
done
