#!/usr/bin/env bash
# YMODEM-G from KSZ to KSZ, against ZMODEM from KSZ to KSZ and against lrzsz's sb sending to KSZ,
# over the line-fault relay with no faults: unpaced, and paced at 115200 bit/s (10 bits a byte).
#
#   bench/ymodem/run.sh [BUILD_DIR]     (default: build)
#
# Prints one row per file, link and pair: MB/s of payload, the receiver's and the sender's CPU
# seconds per MB, and on the paced link the efficiency, payload bytes per second / 11520.
# Sizes: UNPACED_MB (default 16) and PACED_KB (default 512) in the environment; LINKS=paced or
# LINKS=unpaced runs one link only; PAIRS (default "ymodem-g zmodem sb") chooses the pairs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
build=$(cd "$build" && pwd)
relay=$build/tests/tools/ksz_relay
measure=$build/tests/tools/ksz_measure
ksz=$build/driver/ksz
for p in "$relay" "$measure" "$ksz"; do
    [[ -x $p ]] || { echo "missing $p (build the ksz ksz_relay ksz_measure targets)" >&2; exit 2; }
done
command -v sb >/dev/null || { echo "lrzsz (sb) is needed" >&2; exit 2; }

work=$(mktemp -d /tmp/ym-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
unpaced_mb=${UNPACED_MB:-16}
paced_kb=${PACED_KB:-512}
head -c $((unpaced_mb << 20)) /dev/urandom > "$work/random.bin"
head -c $((paced_kb << 10)) /dev/urandom > "$work/paced.bin"

# run PAIR FILE LINK -> "seconds receiver_cpu sender_cpu"
run() {
    local pair=$1 file=$2 link=$3 dir=$work/in.$RANDOM
    mkdir -p "$dir"
    local pace_env="" faults=()
    # Paced, KSZ's UART model runs at the line speed too, as a real UART would.
    if [[ $link == paced ]]; then pace_env="KSZ_PACE=1"; faults=(--both rate=115200); fi
    local k="env $pace_env KSZ_COM1=fd:0,3 $measure"
    local send recv
    case $pair in
        ymodem-g) send="$k $work/scost $ksz 1 115200 SG $file 3>&1 >/dev/null"
                  recv="cd $dir && $k $work/rcost $ksz 1 115200 RG 3>&1 >/dev/null" ;;
        zmodem)   send="$k $work/scost $ksz 1 115200 SZ $file 3>&1 >/dev/null"
                  recv="cd $dir && $k $work/rcost $ksz 1 115200 RZ 3>&1 >/dev/null" ;;
        sb)       send="$measure $work/scost sb -q $file"
                  recv="cd $dir && $k $work/rcost $ksz 1 115200 RG 3>&1 >/dev/null" ;;
    esac
    # The receiver starts a moment after the sender (a port being installed drops a byte already
    # waiting, which would cost the receiver's 10-second retry) and is timed itself.
    recv="sleep 0.3; date +%s.%N >$work/t0; $recv; date +%s.%N >$work/t1"
    "$relay" --quiet "${faults[@]}" -a "exec:$send" -b "exec:$recv" </dev/null >/dev/null 2>&1 || true
    local t0 t1
    t0=$(cat "$work/t0")
    t1=$(cat "$work/t1")
    cmp -s "$file" "$dir/$(basename "$file")" || echo "WARNING: $pair $file arrived damaged" >&2
    rm -rf "$dir"
    local rc sc
    read -r _ ru rs _ < "$work/rcost"; rc=$(echo "$ru + $rs" | bc -l)
    read -r _ su ss _ < "$work/scost"; sc=$(echo "$su + $ss" | bc -l)
    echo "$(echo "$t1 - $t0" | bc -l) $rc $sc"
}

printf "%-11s %-8s %-9s %9s %12s %12s %11s\n" file link pair "MB/s" "recv CPU/MB" "send CPU/MB" \
    efficiency
for run_case in "random.bin unpaced" "paced.bin paced"; do
    set -- $run_case
    [[ " ${LINKS:-unpaced paced} " == *" $2 "* ]] || continue
    file=$work/$1
    size=$(stat -c %s "$file")
    mb=$(echo "$size / 1048576" | bc -l)
    for pair in ${PAIRS:-ymodem-g zmodem sb}; do
        read -r secs rc sc < <(run "$pair" "$file" "$2")
        eff="-"
        [[ $2 == paced ]] && eff=$(printf "%.1f%%" "$(echo "100 * $size / $secs / 11520" | bc -l)")
        printf "%-11s %-8s %-9s %9.2f %12.4f %12.4f %11s\n" "$1" "$2" "$pair" \
            "$(echo "$mb / $secs" | bc -l)" "$(echo "$rc / $mb" | bc -l)" \
            "$(echo "$sc / $mb" | bc -l)" "$eff"
    done
done
