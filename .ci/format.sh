#!/usr/bin/env bash
# Every C++ source and header is as clang-format-14 leaves it with the repository's .clang-format;
# a file that differs is named with the first place it differs, and the check fails. Build
# directories (build*/) and the npm peers' packages are not ours and are left out.
#   .ci/format.sh       (clang-format-14 -i FILE... puts a file right)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format-14 >/dev/null || { echo "format.sh: clang-format-14 not found" >&2; exit 1; }
mapfile -d '' files < <(find . \( -path './build*' -o -path ./.git -o -name node_modules \) -prune \
    -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
[ ${#files[@]} -gt 0 ] || { echo "format.sh: no C++ files found" >&2; exit 1; }
clang-format-14 --dry-run -Werror "${files[@]}"
echo "format.sh: ${#files[@]} C++ files as clang-format-14 leaves them"
