#!/usr/bin/env bash
# Whole transfers between a KSZ built for another machine (run under qemu-user) and the native
# peers, native lrzsz and native KSZ: ZMODEM and YMODEM-G, each both ways. Every batch holds an
# empty file, a 1025-byte file, a file dated 2040 (past a 32-bit time_t), one dated at the last
# even second of the 32-bit count on the line (7 February 2106, past 2100's February) and 200 KB
# of random data; each received file must match its original byte for byte and keep its date.
#   .ci/transfers.sh FOREIGN-KSZ NATIVE-KSZ EMULATOR [ARG...]
set -euo pipefail
foreign=$(realpath "$1") native=$(realpath "$2")
shift 2
emu=("$@")
printf -v emu_q '%q ' "${emu[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir "$src"
: >"$src/empty.dat"
head -c 1025 /dev/urandom >"$src/b1025.bin"
printf 'Dated after 2038: a 32-bit time_t cannot hold it.\r\n' >"$src/future.txt"
touch -d '2040-06-01 12:34:56' "$src/future.txt"
printf 'The last moment the 32-bit count on the line holds, past 2100.\r\n' >"$src/last.txt"
touch -d '2106-02-07 06:28:14 UTC' "$src/last.txt"
head -c 200000 /dev/urandom >"$src/random.zip"
touch -d '2001-02-03 04:05:06' "$src/b1025.bin" "$src/random.zip" "$src/empty.dat"
files=(empty.dat b1025.bin future.txt last.txt random.zip)

# KSZ on COM1 whose line is a spawned program; the screen goes to a log.
ksz() { # LOG DIR COMMAND... (KSZ_COM1 set by the caller)
    local log=$1 dir=$2
    shift 2
    (cd "$dir" && timeout 120 "$@" >"$log" 2>&1)
}
# A spawned KSZ peer as the line: its line is descriptors 0 and 3, its screen a file.
peer_ksz() { # DIR LOG PROGRAM-WITH-EMULATOR MODE [FILES...]
    local dir=$1 log=$2 prog=$3 mode=$4
    shift 4
    printf 'cd %q && KSZ_COM1=fd:0,3 exec %s 1 115200 %s %s 3>&1 >%q 2>&1' "$dir" "$prog" \
        "$mode" "$*" "$log"
}

failed=0
# One case's line of the report; with a problem, the screens of both ends follow.
report() { # TITLE EXIT-CODE PROBLEM
    if [ "$2" = 0 ] && [ -z "$3" ]; then
        printf '  %-34s ok\n' "$1"
    else
        printf '  %-34s FAILED: exit %s%s\n' "$1" "$2" "$3"
        for l in "$work"/*.log; do echo "--- $l"; tail -c 2000 "$l"; done
        failed=1
    fi
    rm -f "$work"/*.log
}
# The batch moved by KSZ on LINE, run in DIR; every file must arrive in $dst with its date.
batch_case() { # TITLE LINE DIR COMMAND...
    local title=$1 line=$2 dir=$3 code=0 bad=""
    shift 3
    KSZ_COM1=$line ksz "$work/a.log" "$dir" "$@" || code=$?
    for f in "${files[@]}"; do
        if ! cmp -s "$src/$f" "$dst/$f"; then
            bad+=" $f(contents)"
        elif [ "$(stat -c %Y "$src/$f")" != "$(stat -c %Y "$dst/$f")" ]; then
            bad+=" $f(date $(date -u -d @"$(stat -c %Y "$dst/$f")" +%F))"
        fi
    done
    report "$title" "$code" "$bad"
}

n=0
case_dir() { n=$((n + 1)); dst=$work/recv$n; mkdir "$dst"; }
fq=$emu_q$(printf '%q' "$foreign")
nq=$(printf '%q' "$native")
sfiles=$(printf '%q ' "${files[@]}")

case_dir
batch_case "ZMODEM   foreign KSZ -> rz" "exec:cd $(printf %q "$dst") && exec rz -q" \
    "$src" "${emu[@]}" "$foreign" 1 115200 SZ "${files[@]}"

case_dir
batch_case "ZMODEM   sz -> foreign KSZ" "exec:cd $(printf %q "$src") && exec sz -q $sfiles" \
    "$dst" "${emu[@]}" "$foreign" 1 115200 RZ

case_dir
batch_case "ZMODEM   foreign KSZ -> KSZ" "exec:$(peer_ksz "$dst" "$work/b.log" "$nq" RZ)" \
    "$src" "${emu[@]}" "$foreign" 1 115200 SZ "${files[@]}"

case_dir
batch_case "ZMODEM   KSZ -> foreign KSZ" "exec:$(peer_ksz "$src" "$work/b.log" "$fq" SZ "$sfiles")" \
    "$dst" "$native" 1 115200 RZ

case_dir
batch_case "YMODEM-G foreign KSZ -> KSZ" "exec:$(peer_ksz "$dst" "$work/b.log" "$nq" RG)" \
    "$src" "${emu[@]}" "$foreign" 1 115200 SG "${files[@]}"

case_dir
batch_case "YMODEM-G KSZ -> foreign KSZ" "exec:$(peer_ksz "$src" "$work/b.log" "$fq" SG "$sfiles")" \
    "$dst" "$native" 1 115200 RG

case_dir
batch_case "YMODEM-G sb -> foreign KSZ" "exec:cd $(printf %q "$src") && exec sb -q $sfiles" \
    "$dst" "${emu[@]}" "$foreign" 1 115200 RG

# A file past 2 GiB (and its 32-bit size) both ways, resumed 1 MB short of its end, so that only
# that last piece moves: the file is sparse, its last megabyte random.
big=$work/big
mkdir "$big"
truncate -s 2999000000 "$big/big.bin"
head -c 1000000 /dev/urandom >>"$big/big.bin"
touch -d '2030-01-01 00:00:00' "$big/big.bin"
resume_case() { # TITLE then the transfer as a command
    local title=$1 code=0
    shift
    truncate -s 2999000000 "$dst/big.bin"
    touch -d '2030-01-01 00:00:00' "$dst/big.bin"
    "$@" || code=$?
    local bad=""
    cmp -s "$big/big.bin" "$dst/big.bin" || bad=", $(cmp "$big/big.bin" "$dst/big.bin" 2>&1)"
    report "$title" "$code" "$bad"
    rm -f "$dst/big.bin"
}
case_dir
KSZ_COM1="exec:cd $(printf %q "$big") && exec sz -q --resume big.bin" resume_case \
    "ZMODEM   3 GB sz -> foreign KSZ" ksz "$work/a.log" "$dst" "${emu[@]}" "$foreign" 1 115200 RZ
KSZ_COM1="exec:cd $(printf %q "$dst") && exec rz -q --resume" resume_case \
    "ZMODEM   3 GB foreign KSZ -> rz" ksz "$work/a.log" "$big" "${emu[@]}" "$foreign" 1 115200 SZ \
    big.bin

exit $failed
