"""The many-files section of bench/table: batches of small files, and small files received into a
directory that already holds many entries, KSZ beside sz -> rz with the runs taking turns.

Each KSZ sender run takes at most MAX_BATCH files (what its command line accepts), so a bigger
set is sent as several runs one after another, each to a fresh receiver when the receiver is KSZ;
the times and CPU of those runs are added up. lrzsz sends the whole set in one run."""

import os
import shutil
import tempfile

import proof

MAX_BATCH = 200

# Names of few letters, and names of many as boards' uploads have: a big directory is looked
# through differently for each.
SHORT = "m%05d.dat"
LONG = "Upload%05d.zip"

# title, files, bytes each, entries already in the receive directory, names
WORKLOADS = [
    ("200 x 100 B", 200, 100, 0, SHORT),
    ("2000 x 100 B", 2000, 100, 0, SHORT),
    ("500 x 4 KiB", 500, 4096, 0, SHORT),
    ("200 x 100 B into 10,000", 200, 100, 10000, SHORT),
    ("200 x 100 B into 100,000", 200, 100, 100000, SHORT),
    ("200 long names", 200, 100, 0, LONG),
    ("long names into 100,000", 200, 100, 100000, LONG),
]
# The pairs of workloads whose time per file the directory's size should not change by a fifth.
GROWTH = [("200 x 100 B", "200 x 100 B into 100,000", "short names"),
          ("200 long names", "long names into 100,000", "long names")]

# title, sender is KSZ, receiver is KSZ
PAIRS = [("sz -> rz", False, False), ("KSZ SZ -> rz", True, False), ("sz -> KSZ RZ", False, True),
         ("KSZ -> KSZ", True, True)]


def make_set(work, n, size, names):
    src = os.path.join(work, "many_%d_%d_%s" % (n, size, names[0]))
    os.makedirs(src, exist_ok=True)
    return [proof.make_file(os.path.join(src, names % i), size, 7000 + i) for i in range(n)]


def fresh_names(files, names, serial):
    """The set again under names no earlier run used: a received name the file system has looked
    up before is answered from its cache of names that are not there, and a board's uploads are
    new names. Hard links, so nothing is copied."""
    src = os.path.join(os.path.dirname(os.path.dirname(files[0])), "fresh_%d" % serial)
    os.makedirs(src)
    out = []
    for i, f in enumerate(files):
        q = os.path.join(src, names % (serial * len(files) + i))
        os.link(f, q)
        out.append(q)
    return out


def fill_directory(path, entries):
    """A receive directory holding `entries` small files of names no transfer uses."""
    os.makedirs(path, exist_ok=True)
    for i in range(entries):
        with open(os.path.join(path, "Old%06d.txt" % i), "wb") as f:
            f.write(b"x")


def one_pair_run(t, pair, files, dst):
    """Seconds, sender CPU, receiver CPU for the set, or None when a run failed."""
    _, ksz_sends, ksz_receives = pair
    src = os.path.dirname(files[0])
    batches = ([files[i:i + MAX_BATCH] for i in range(0, len(files), MAX_BATCH)]
               if ksz_sends else [files])
    secs = cpu_s = cpu_r = 0.0
    for batch in batches:
        names = [os.path.basename(f) for f in batch]
        a = (proof.ksz_side(t, "SZ", src, names) if ksz_sends
             else proof.peer_side("sz", src, ["-q"], names))
        b = proof.ksz_side(t, "RZ", dst) if ksz_receives else proof.peer_side("rz", dst, ["-q"])
        o = proof.run_link(t, a, b, link="socket", timeout=300)
        if not o.ok():
            return None
        secs += o.secs
        cpu_s += o.cpu[0]
        cpu_r += o.cpu[1]
    bad = proof.check_received(files, dst)
    for f in files:
        try:
            os.unlink(os.path.join(dst, os.path.basename(f)))
        except OSError:
            pass
    return None if bad else (secs, cpu_s, cpu_r)


def section(t, work, runs):
    """Prints the table; returns the failures and the goals missed."""
    print("\nMany files over a socket pair, median of %d runs taking turns: files per second, "
          "time over sz -> rz's, CPU ms per file at each end" % runs)
    head = "%-26s %-14s %14s %7s %14s %14s"
    print(head % ("workload", "pair", "files/s", "ratio", "send ms/file", "recv ms/file"))
    failures, notes = [], []
    per_file = {}
    for title, n, size, entries, names in WORKLOADS:
        files = make_set(work, n, size, names)
        dst = tempfile.mkdtemp(prefix="many_dst_", dir=work)
        fill_directory(dst, entries)
        results = {p[0]: [] for p in PAIRS}
        failed = {p[0]: 0 for p in PAIRS}
        for run in range(runs):
            for k, pair in enumerate(PAIRS):
                fresh = fresh_names(files, names, 1 + run * len(PAIRS) + k)
                r = one_pair_run(t, pair, fresh, dst)
                shutil.rmtree(os.path.dirname(fresh[0]), ignore_errors=True)
                if r is None:
                    failed[pair[0]] += 1
                else:
                    results[pair[0]].append(r)
        shutil.rmtree(dst, ignore_errors=True)
        ref = results["sz -> rz"]
        ref_secs = proof.median([r[0] for r in ref]) if ref else None
        for pair in PAIRS:
            name = pair[0]
            rs = results[name]
            if failed[name]:
                failures.append("many files %s / %s: %d of %d runs failed" %
                                (title, name, failed[name], runs))
            if not rs:
                print(head % (title, name, "failed", "", "", ""))
                continue
            secs = proof.median([r[0] for r in rs])
            ratio = secs / ref_secs if ref_secs else float("nan")
            per_file[(title, name)] = secs / n
            send_ms = proof.median([1000 * r[1] / n for r in rs])
            recv_ms = proof.median([1000 * r[2] / n for r in rs])
            rate = "%.0f ±%.0f%%" % (n / secs, 100 * proof.spread([r[0] for r in rs]))
            print(head % (title, name, rate, "%.2f" % ratio, "%.3f" % send_ms, "%.3f" % recv_ms),
                  flush=True)
            if pair[1] or pair[2]:
                if ratio > 1.0:
                    notes.append("%s / %s: %.2f times sz -> rz's time" % (title, name, ratio))
    # The directory's size should not change KSZ's time per file by as much as a fifth.
    for name, ksz_s, ksz_r in PAIRS[1:]:
        for small, big, which in GROWTH:
            empty = per_file.get((small, name))
            full = per_file.get((big, name))
            if empty and full:
                change = full / empty - 1
                print("  %-14s time per file, %s, 100,000 entries against none: %+.0f%%%s" % (
                    name, which, 100 * change,
                    "" if change < 0.2 else "  (goal under 20%: MISSED)"))
    for n in notes:
        print("  above the reference: " + n)
    return failures
