#!/bin/sh
# Installs a build into a scratch prefix, runs the installed program and reads its manual page
# as man shows it: every section there, no formatter warnings, every KSZ_ variable the sources
# read described.
#   install_check.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
    echo "install_check: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/ksz" ] || fail "no bin/ksz under the prefix"
page=$prefix/share/man/man1/ksz.1
[ -f "$page" ] || fail "no share/man/man1/ksz.1 under the prefix"
banner=$("$prefix/bin/ksz" </dev/null 2>&1 || true)
case $banner in *"KSZ 1.0, Kestrune Zmodem Module."*) ;; *) fail "the installed program did not start: $banner" ;; esac

warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
if command -v man >/dev/null; then
    text=$(MANWIDTH=80 man -l "$page" 2>&1)
else
    text=$(groff -man -Tutf8 -P-cbou "$page")
fi
for section in NAME SYNOPSIS DESCRIPTION MODES RECEIVING "FILES AND LIST FILES" "CALLER NAME" \
    LINES "POOR LINES" ENVIRONMENT "EXIT STATUS" EXAMPLES FILES "SEE ALSO"; do
    printf '%s\n' "$text" | grep -qx "$section" || fail "section missing: $section"
done
vars=$(grep -rhoE 'getenv\("KS[A-Z0-9_]+"' "$source/driver" "$source/platform" "$source/serial" \
    "$source/kernel" "$source/zmodem" "$source/ymodem" | sed 's/.*("//; s/"//' | sort -u)
for v in $vars KSZ_COM1; do
    printf '%s\n' "$text" | grep -q "$v" || fail "$v is read but not described"
done
echo "install_check: bin/ksz and ksz(1) installed; sections and variables present"
