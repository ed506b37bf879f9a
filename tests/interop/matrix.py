#!/usr/bin/env python3
"""Interop matrix: each protocol and direction of KSZ against each peer (KSZ itself, lrzsz's sz,
rz and sb), over a socket pair and over a pty, with CRC-32, with CRC-16 forced on the peer and with
escape-all on the peer (for KSZ's own receiver, which has no option for either, the relay rewrites
its ZRINIT). In the pty column each KSZ has a pty of its own and an lrzsz peer is on a
socket, both through the relay. Every cell moves one batch holding files of 0, 1, 1023, 1024 and
1025 bytes and 64 MiB, a name with spaces, a 200-character name and a mixed-case name, and checks
each one byte for byte under the name it was sent with. Prints the table; exits 1 unless every cell
passed.

    matrix.py [--build-dir DIR] [--big-mib N] [--only TEXT] [--links socket,pty] [--timeout S]
              [--keep]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import proof  # noqa: E402

LINKS = ["socket", "pty"]
VARIANTS = ["crc32", "crc16", "esc"]


def file_set(big_mib):
    long_name = ("long" * 50)[:196] + ".dat"
    assert len(long_name) == 200
    return [
        ("empty.bin", 0, False),
        ("one.bin", 1, False),
        ("b1023.bin", 1023, False),
        ("b1024.bin", 1024, False),
        ("b1025.bin", 1025, False),
        ("big.bin", big_mib << 20, False),
        ("name with spaces.txt", 40000, True),
        (long_name, 5000, False),
        ("MixedCase.Dat", 3000, True),
    ]


class Row:
    """One protocol and direction against one peer. `make` builds the two sides for a variant,
    or returns None where the variant has no meaning for that peer. `leave_out` names files the
    peer itself cannot carry, with the reason printed under the table."""

    def __init__(self, title, make, leave_out=None):
        self.title = title
        self.make = make
        self.leave_out = leave_out


def rows(tools):
    def ksz(mode, cwd, files=()):
        return proof.ksz_side(tools, mode, cwd, files)

    # KSZ's receiver has no option for CRC-16 or escape-all: the relay rewrites its ZRINIT.
    zrinit_rewrite = {"crc32": None, "crc16": ["--ba", "zrinit16=1"], "esc": ["--ba", "zrinitesc=1"]}

    def z_ksz_ksz(v, src, dst, files):
        return ksz("SZ", src, files), ksz("RZ", dst), zrinit_rewrite[v]

    def z_ksz_rz(v, src, dst, files):
        opts = ["-q"] + (["-e"] if v == "esc" else [])
        relay = zrinit_rewrite[v] if v == "crc16" else None
        return ksz("SZ", src, files), proof.peer_side("rz", dst, opts), relay

    def z_sz_ksz(v, src, dst, files):
        opts = ["-q"] + {"crc32": [], "crc16": ["-o"], "esc": ["-e"]}[v]
        return proof.peer_side("sz", src, opts, files), ksz("RZ", dst), None

    def g_ksz_ksz(v, src, dst, files):
        if v != "crc32":
            return None
        return ksz("SG", src, files), ksz("RG", dst), None

    def g_sb_ksz(v, src, dst, files):
        if v != "crc32":  # YMODEM-G is CRC-16 by its nature and has nothing to escape
            return None
        return proof.peer_side("sb", src, ["-q"], files), ksz("RG", dst), None

    return [
        Row("ZMODEM  KSZ -> KSZ", z_ksz_ksz),
        Row("ZMODEM  KSZ -> rz", z_ksz_rz),
        Row("ZMODEM  sz  -> KSZ", z_sz_ksz),
        Row("YMODEMG KSZ -> KSZ", g_ksz_ksz),
        Row("YMODEMG sb  -> KSZ", g_sb_ksz,
            (lambda name: len(name) > 120,
             "sb puts every name in a 128-byte block 0 and cuts a longer one; the 200-character "
             "name is left out of its row")),
    ]


def run_cell(tools, row, link, variant, src, files, work, timeout):
    dst = tempfile.mkdtemp(prefix="recv_", dir=work)
    if row.leave_out:
        files = [f for f in files if not row.leave_out[0](os.path.basename(f))]
    try:
        made = row.make(variant, src, dst, files)
        if made is None:
            return None
        a, b, relay = made
        if link == "pty":
            # KSZ on a pty of its own, through the relay; an lrzsz peer on a socket, since sb
            # flushes its terminal as it exits and on a pty that throws away its last block.
            link, relay = "ksz-pty", relay or []
        o = proof.run_link(tools, a, b, link=link, relay=relay, timeout=timeout)
        bad = proof.check_received(files, dst)
        extra = sorted(set(os.listdir(dst)) - {os.path.basename(p) for p in files})
        problems = []
        if o.timed_out:
            problems.append("timed out")
        if o.codes != [0, 0]:
            problems.append("exit %s" % o.codes)
        if bad:
            problems.append("differs: " + ", ".join(x[:24] for x in bad))
        if extra:
            problems.append("unexpected: " + ", ".join(x[:24] for x in extra))
        if relay and "zrinit16=1" in relay and not o.relay.get("ba_zrinit16"):
            problems.append("CRC-16 was not forced")
        if relay and "zrinitesc=1" in relay and not o.relay.get("ba_zrinitesc"):
            problems.append("escape-all was not asked for")
        return {"ok": not problems, "secs": o.secs, "problems": problems, "texts": o.texts}
    finally:
        shutil.rmtree(dst, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir")
    ap.add_argument("--big-mib", type=int, default=64)
    ap.add_argument("--only", help="run the rows whose title contains this text")
    ap.add_argument("--timeout", type=float, default=180, help="seconds per cell")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--links", default=",".join(LINKS),
                    help="comma-separated links to run (default: %(default)s)")
    args = ap.parse_args()

    tools = proof.Tools(args.build_dir)
    work = tempfile.mkdtemp(prefix="ksz_interop_")
    src = os.path.join(work, "src")
    os.mkdir(src)
    files = []
    for i, (name, size, text) in enumerate(file_set(args.big_mib)):
        files.append(proof.make_file(os.path.join(src, name), size, 1000 + i, text))

    links = [x for x in args.links.split(",") if x]
    if not links or any(x not in LINKS for x in links):
        ap.error("links are: " + ", ".join(LINKS))
    cols = [(link, v) for link in links for v in VARIANTS]
    width = 20
    print("%-20s" % "" + "".join("%-*s" % (width, "%s/%s" % c) for c in cols))
    failed = []
    ran = 0
    t_all = time.monotonic()
    try:
        for row in rows(tools):
            if args.only and args.only not in row.title:
                continue
            line = "%-20s" % row.title
            for link, v in cols:
                r = run_cell(tools, row, link, v, src, files, work, args.timeout)
                if r is None:
                    cell = "-"
                elif r["ok"]:
                    cell = "ok %.1fs" % r["secs"]
                else:
                    cell = "FAIL"
                    failed.append((row.title, link, v, r))
                ran += r is not None
                line += "%-*s" % (width, cell)
                if sys.stdout.isatty():
                    print(line + "\r", end="", flush=True)
            print(line)
        print("total %.1f s; files per cell: %d, largest %d MiB" %
              (time.monotonic() - t_all, len(files), args.big_mib))
        for row in rows(tools):
            if row.leave_out and (not args.only or args.only in row.title):
                print("note, %s: %s" % (row.title.split()[1], row.leave_out[1]))
        for title, link, v, r in failed:
            print("\nFAILED %s %s/%s: %s" % (title, link, v, "; ".join(r["problems"])))
            for who, text in zip(("first", "second"), r["texts"]):
                tail = text.strip().splitlines()[-12:]
                if tail:
                    print("  %s side said:\n    %s" % (who, "\n    ".join(tail)))
        print("matrix: %d passed, %d failed" % (ran - len(failed), len(failed)))
    finally:
        if args.keep:
            print("work directory:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
