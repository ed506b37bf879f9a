#!/usr/bin/env bash
# The raw byte stream through two port services (two processes, one socket pair) against a plain
# copy through the same kind of socket pair: MB/s and CPU seconds of each end.
#
#   bench/serial_stream/run.sh [BUILD_DIR] [MIB] [RUNS]     (default: build, 64, 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
tool=$build/bench/ksz_serial_stream
[[ -x $tool ]] || { echo "missing $tool (build the ksz_serial_stream target)" >&2; exit 2; }
exec "$tool" "${2:-64}" "${3:-3}"
