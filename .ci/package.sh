#!/usr/bin/env bash
# The Debian package from each given build directory (the native build/ and cross builds from
# .ci/cross.sh): cpack -G DEB, then lintian (an error fails; warnings are printed), then the
# package is unpacked into a scratch root, where the installed program must start (under
# qemu-user for another machine) and `man -l` must show its page.
#   .ci/package.sh BUILD-DIR...
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in "$@"; do
    b=$(realpath "$dir")
    triple=$(sed -n 's/^KSZ_CROSS:[A-Z]*=//p' "$b/CMakeCache.txt")
    cmake "$b" >/dev/null # the package settings as this checkout has them
    rm -f "$b"/ksz_*.deb
    emu=()
    extra=()
    if [ -n "$triple" ]; then
        arch=$(dpkg-architecture -t "$triple" -qDEB_HOST_ARCH 2>/dev/null)
        # Debian's cross libraries are named for the foreign machine (libc6:armhf) or as cross
        # packages (libgcc-s1-armhf-cross); on that machine both are the plain package.
        scratch=$(mktemp -d)
        mkdir "$scratch/debian" && : >"$scratch/debian/control"
        deps=$(cd "$scratch" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O --ignore-missing-info \
            -l/usr/"$triple"/lib "$b/driver/ksz" 2>/dev/null | sed -e 's/^shlibs:Depends=//' \
            -e "s/:$arch\\b//g" -e "s/-$arch-cross\\b//g")
        rm -rf "$scratch"
        extra=(-D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF -D "CPACK_DEBIAN_PACKAGE_DEPENDS=$deps")
        loader=$(compgen -G "/usr/$triple/lib/ld-linux*.so.*" || compgen -G "/usr/$triple/lib/ld64.so.*")
        emu=("qemu-${triple%%-*}-static" "$loader" --library-path /usr/"$triple"/lib)
    else
        arch=$(dpkg --print-architecture)
    fi
    (cd "$b" && cpack -G DEB "${extra[@]}" >/dev/null 2>&1) || (cd "$b" && cpack -G DEB "${extra[@]}")
    deb=$b/ksz_1.0_$arch.deb
    [ -f "$deb" ] || { echo "package.sh: no $deb" >&2; exit 1; }
    echo "package.sh: $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
    lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges' |
        sed 's/^/  lintian: /' || true
    lintian --tag-display-limit 0 "$deb" >/dev/null 2>&1 ||
        { echo "package.sh: lintian reports errors in $deb" >&2; exit 1; }
    target=$(mktemp -d)
    dpkg-deb -x "$deb" "$target"
    for f in usr/bin/ksz usr/share/man/man1/ksz.1.gz usr/share/doc/ksz/README.md \
        usr/share/doc/ksz/copyright usr/share/doc/ksz/changelog.gz; do
        [ -f "$target/$f" ] || { echo "package.sh: $f missing from $deb" >&2; exit 1; }
    done
    banner=$("${emu[@]}" "$target/usr/bin/ksz" </dev/null 2>&1 || true)
    case $banner in
    *"KSZ 1.0, Kestrune Zmodem Module."*) ;;
    *) echo "package.sh: the unpacked program did not start: $banner" >&2; exit 1 ;;
    esac
    page=$(MANWIDTH=80 man -l "$target/usr/share/man/man1/ksz.1.gz" 2>&1)
    case $page in
    *NAME*ksz*SYNOPSIS*) ;;
    *) echo "package.sh: man -l does not show the page: $page" >&2; exit 1 ;;
    esac
    rm -rf "$target"
    echo "package.sh: $(basename "$deb") unpacked: the program starts, man -l shows its page"
done
