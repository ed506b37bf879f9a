#!/usr/bin/env bash
# KSZ's sender against lrzsz sz, each sending the same files to lrzsz rz over the same link: the
# line-fault relay with no faults, unpaced and paced at 115200 bit/s (10 bits a byte).
#
#   bench/zmodem_send/run.sh [BUILD_DIR]     (default: build)
#
# Prints one table row per file, link and sender: MB/s of payload, the sender's CPU seconds per
# MB, and on the paced link the efficiency, payload bytes per second / (115200 / 10).
# Sizes: UNPACED_MB (default 16) and PACED_KB (default 1024) in the environment; LINKS=paced or
# LINKS=unpaced runs one link only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
build=$(cd "$build" && pwd)
relay=$build/tests/tools/ksz_relay
measure=$build/tests/tools/ksz_measure
tool=$build/tests/zm_send_tool
for p in "$relay" "$measure" "$tool"; do
    [[ -x $p ]] || { echo "missing $p (build the ksz_relay ksz_measure zm_send_tool targets)" >&2; exit 2; }
done
command -v sz >/dev/null && command -v rz >/dev/null || { echo "lrzsz (sz, rz) is needed" >&2; exit 2; }

work=$(mktemp -d /tmp/zmsend-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
unpaced_mb=${UNPACED_MB:-16}
paced_kb=${PACED_KB:-1024}

python3 - "$work" "$unpaced_mb" "$paced_kb" <<'PY'
import os, random, sys
work, mb, kb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
def text(n):
    words = [b"the", b"sender", b"streams", b"subpackets", b"while", b"the", b"line", b"is", b"quiet"]
    out = bytearray()
    while len(out) < n:
        out += b" ".join(rng.choice(words) for _ in range(12)) + b"\r\n"
    return bytes(out[:n])
for name, size, kind in (("random.bin", mb << 20, "r"), ("text.txt", mb << 20, "t"),
                         ("paced_random.bin", kb << 10, "r"), ("paced_text.txt", kb << 10, "t")):
    with open(os.path.join(work, name), "wb") as f:
        f.write(rng.randbytes(size) if kind == "r" else text(size))
PY

# run SENDER FILE PACE -> "seconds cpu_seconds"
run() {
    local sender=$1 file=$2 pace=$3 dir=$work/in.$RANDOM
    mkdir -p "$dir"
    local cmd pace_env=""
    # On the paced link KSZ's UART model runs at the line speed too, as a real UART would:
    # unpaced, its host line would take up to 256 KiB ahead of the relay, more than the ten
    # seconds the sender waits for the answer to its ZEOF.
    [[ $pace == paced ]] && pace_env="KSZ_PACE=1"
    if [[ $sender == sz ]]; then
        cmd="$measure $work/cost sz -q $file"
    else
        cmd="env $pace_env KSZ_COM1=fd:0,1 $measure $work/cost $tool -l $work/ksz.log $file"
    fi
    local faults=()
    [[ $pace == paced ]] && faults=(--both rate=115200)
    local t0 t1
    t0=$(date +%s.%N)
    "$relay" --quiet "${faults[@]}" -a "exec:$cmd" -b "exec:cd $dir && exec rz -q" \
        </dev/null >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    cmp -s "$file" "$dir/$(basename "$file")" || echo "WARNING: $sender $file arrived damaged" >&2
    rm -rf "$dir"
    read -r _status user sys _rss < "$work/cost"
    echo "$(echo "$t1 - $t0" | bc -l) $(echo "$user + $sys" | bc -l)"
}

printf "%-18s %-8s %-4s %10s %12s %11s\n" file link by "MB/s" "CPU s/MB" efficiency
for spec in "random.bin unpaced" "text.txt unpaced" "paced_random.bin paced" "paced_text.txt paced"; do
    set -- $spec
    [[ " ${LINKS:-unpaced paced} " == *" $2 "* ]] || continue
    file=$work/$1
    size=$(stat -c %s "$file")
    for sender in sz ksz; do
        read -r secs cpu < <(run "$sender" "$file" "$2")
        mb=$(echo "$size / 1048576" | bc -l)
        eff="-"
        [[ $2 == paced ]] && eff=$(printf "%.1f%%" "$(echo "100 * $size / $secs / 11520" | bc -l)")
        printf "%-18s %-8s %-4s %10.2f %12.4f %11s\n" "$1" "$2" "$sender" \
            "$(echo "$mb / $secs" | bc -l)" "$(echo "$cpu / $mb" | bc -l)" "$eff"
    done
done
