#!/usr/bin/env bash
# One ZMODEM direction of KSZ against lrzsz over the same link (the line-fault relay with no
# faults), unpaced and paced at 115200 bit/s (10 bits a byte):
#   send     KSZ's sender against sz, both sending the same files to rz
#   receive  KSZ's receiver (`ksz 1 115200 RZ`, status screen included) against rz, both from sz
#
#   bench/zmodem/run.sh send|receive [BUILD_DIR]     (default: build)
#
# Prints one row per file, link and program: MB/s of payload, that program's CPU seconds per MB,
# and on the paced link the efficiency, payload bytes per second / (115200 / 10).
# Sizes: UNPACED_MB (default 16) and PACED_KB (default 1024) in the environment; LINKS=paced or
# LINKS=unpaced runs one link only.
set -euo pipefail
direction=${1:?usage: bench/zmodem/run.sh send|receive [BUILD_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
build=${2:-$here/../../build}
build=$(cd "$build" && pwd)
relay=$build/tests/tools/ksz_relay
measure=$build/tests/tools/ksz_measure
case $direction in
send) ksz=$build/tests/zm_send_tool peers="sz ksz" ;;
receive) ksz=$build/driver/ksz peers="rz ksz" ;;
*) echo "usage: bench/zmodem/run.sh send|receive [BUILD_DIR]" >&2; exit 2 ;;
esac
for p in "$relay" "$measure" "$ksz"; do
    [[ -x $p ]] || { echo "missing $p (build the ksz_relay ksz_measure ksz zm_send_tool targets)" >&2; exit 2; }
done
command -v sz >/dev/null && command -v rz >/dev/null || { echo "lrzsz (sz, rz) is needed" >&2; exit 2; }

work=$(mktemp -d /tmp/zm-bench.XXXXXX)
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

# run PROGRAM FILE PACE -> "seconds cpu_seconds" of the measured program
run() {
    local who=$1 file=$2 pace=$3 dir=$work/in.$RANDOM
    mkdir -p "$dir"
    local a b pace_env=""
    # Paced, KSZ's UART model runs at the line speed too, as a real UART would.
    [[ $pace == paced ]] && pace_env="KSZ_PACE=1"
    case $direction/$who in
    send/sz) a="$measure $work/cost sz -q $file" b="cd $dir && exec rz -q" ;;
    send/ksz) a="env $pace_env KSZ_COM1=fd:0,1 $measure $work/cost $ksz -l $work/ksz.log $file"
        b="cd $dir && exec rz -q" ;;
    receive/rz) a="sz -q $file" b="cd $dir && exec $measure $work/cost rz -q" ;;
    # The receiving ksz runs in its own session (setsid -w, which also keeps the relay waiting for
    # it), so with no terminal it draws into its cells only.
    receive/ksz) a="sz -q $file"
        b="cd $dir && exec env $pace_env KSZ_COM1=fd:0,1 setsid -w $measure $work/cost $ksz 1 115200 RZ" ;;
    esac
    local faults=()
    [[ $pace == paced ]] && faults=(--both rate=115200)
    local t0 t1
    t0=$(date +%s.%N)
    "$relay" --quiet "${faults[@]}" -a "exec:$a" -b "exec:$b" </dev/null >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    cmp -s "$file" "$dir/$(basename "$file")" || echo "WARNING: $who $file arrived damaged" >&2
    rm -rf "$dir"
    read -r _status user sys _rss < "$work/cost"
    echo "$(echo "$t1 - $t0" | bc -l) $(echo "$user + $sys" | bc -l)"
}

printf "%-18s %-8s %-4s %10s %12s %11s\n" file link by "MB/s" "CPU s/MB" efficiency
for job in "random.bin unpaced" "text.txt unpaced" "paced_random.bin paced" "paced_text.txt paced"; do
    set -- $job
    [[ " ${LINKS:-unpaced paced} " == *" $2 "* ]] || continue
    file=$work/$1
    size=$(stat -c %s "$file")
    for who in $peers; do
        read -r secs cpu < <(run "$who" "$file" "$2")
        mb=$(echo "$size / 1048576" | bc -l)
        eff="-"
        [[ $2 == paced ]] && eff=$(printf "%.1f%%" "$(echo "100 * $size / $secs / 11520" | bc -l)")
        printf "%-18s %-8s %-4s %10.2f %12.4f %11s\n" "$1" "$2" "$who" \
            "$(echo "$mb / $secs" | bc -l)" "$(echo "$cpu / $mb" | bc -l)" "$eff"
    done
done
