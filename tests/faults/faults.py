#!/usr/bin/env python3
"""Fault cases: transfers through the line-fault relay.

    faults.py [--build-dir DIR] --list
    faults.py [--build-dir DIR] CASE...      (or: all)

Each case prints what it measured and exits 1 when the transfer did not end as it must.

  zm_<pair>_<rate>_<paced|unpaced>  ZMODEM with bit flips in both directions at 1e-5 or 1e-4 per
                                    byte, KSZ->KSZ, KSZ->rz or sz->KSZ: every byte arrives; the
                                    retries and the share of the line kept are reported.
  line_<pair>_<rate>_<bps>           ZMODEM on a line that queues like a real one: the relay paces
                                    both ways at 115200 or 38400 bit/s holding about 1 KiB per
                                    direction, default socket sizes, KSZ unpaced; bit flips at
                                    1e-5 or 1e-4 per byte on the data direction; several seeds at
                                    once, every file byte for byte. --list-long adds the same on
                                    1 MiB with five seeds (line_long_...). With sz as the sender,
                                    sz -> rz runs beside on the same seeds: KSZ is intact wherever
                                    rz is and keeps at least half of rz's share over the seeds.
  line_q16k_<pair>_1e-4_115200       the same behind a 16 KiB queue per direction, KSZ sending.
  line_q64k_ksz_rz_1e-4_38400        behind a 64 KiB queue (17 s of line): KSZ keeps more of the
                                    line than sz -> rz does there (12%), every seed intact (128 KiB).
  zm_resume_sz_ksz                  a cut link mid-file, then sz --resume: KSZ continues the
                                    partial file, the second run moves only the rest.
  yg_error_<ksz|sb>_ksz             YMODEM-G with a damaged block after the first: both sides end
                                    with their error codes, the partial file is kept, exit 1.
  quiet_zm_<sz|ksz>_ksz             no faults, unpaced, 32 MiB: KSZ keeps up with the sender, so
                                    it sends back its headers alone, never an XOFF or XON.
  stall_<zm|yg>_<send|recv>         the peer goes silent mid-file for longer than every time-out:
                                    KSZ ends by its time-out (a sender: by the line counting
                                    as gone), with its texts and exit code, and never hangs.
  long_<sz8k|sz8|szL2048|zmodemjs|zmodem2>_ksz
                                    senders with subpackets over 1 KiB (lrzsz's long-block
                                    options, the npm libraries) into KSZ on a paced line: intact.
  pause_<sender|receiver>_<30|60>_<pair>
                                    one side goes quiet for 30 or 60 s mid-file, then goes on:
                                    the transfer survives on both sides, intact.
  giveup_<ksz_rz|sz_ksz>            KSZ gives up (its time-outs at 1e-3 bit errors with the answers
                                    cut off; its error budget): the peer ends within seconds.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import proof  # noqa: E402

LINE_BPS = 115200
IN_FLIGHT = 4096  # socket send buffers when paced: about 5 KiB in flight, as on a modem link
PACED_BYTES = 160 * 1024
UNPACED_BYTES = 4 << 20


class Fail(Exception):
    pass


class Skip(Exception):
    pass


SKIP_CODE = 77  # ctest shows the case as skipped


def expect(cond, what):
    if not cond:
        raise Fail(what)


def tail(text, n=6):
    """What a side said: KSZ's status lines from its final screen, else the last lines."""
    lines = [x.strip() for x in text.splitlines() if x.strip()]
    status = [x for x in lines
              if x.startswith(("Byte Count:", "Last Error:", "At Byte:", "Error Count:"))]
    return "\n      ".join(status or lines[-n:])


class Ctx:
    def __init__(self, tools, work):
        self.tools = tools
        self.work = work

    def dir(self, name):
        d = os.path.join(self.work, name)
        os.makedirs(d, exist_ok=True)
        return d


def show(o, label):
    return ("%s: exit %s%s, %.2f s, relay %s" %
            (label, o.codes, " (killed at time limit)" if o.timed_out else "", o.secs,
             " ".join("%s=%s" % kv for kv in sorted(o.relay.items())
                      if kv[0].endswith(("_in", "_flip", "_stall", "cut")))))


def sides_for(ctx, pair, proto, src, dst, files, sender_opts=(), receiver_opts=()):
    t = ctx.tools
    send_mode, recv_mode = ("SZ", "RZ") if proto == "Z" else ("SG", "RG")
    if pair == "ksz_ksz":
        return proof.ksz_side(t, send_mode, src, files), proof.ksz_side(t, recv_mode, dst)
    if pair == "ksz_rz":
        return (proof.ksz_side(t, send_mode, src, files),
                proof.peer_side("rz", dst, ["-q"] + list(receiver_opts)))
    if pair == "sz_ksz":
        return (proof.peer_side("sz", src, ["-q"] + list(sender_opts), files),
                proof.ksz_side(t, recv_mode, dst))
    if pair == "sb_ksz":
        return (proof.peer_side("sb", src, ["-q"] + list(sender_opts), files),
                proof.ksz_side(t, recv_mode, dst))
    raise ValueError(pair)


# ---- bit errors ----

def case_errors(ctx, pair, rate, paced):
    size = PACED_BYTES if paced else UNPACED_BYTES
    src, dst = ctx.dir("src"), ctx.dir("dst")
    f = proof.make_file(os.path.join(src, "noisy.bin"), size, 42)
    a, b = sides_for(ctx, pair, "Z", src, dst, [f])
    relay = ["--seed", str(int(rate * 1e7) + len(pair)), "--both", "flip=%g" % rate]
    if paced:
        relay += ["--both", "rate=%d" % LINE_BPS]
    o = proof.run_link(ctx.tools, a, b, "socket", relay=relay, pace=paced,
                       sndbuf=IN_FLIGHT if paced else None, timeout=300 if paced else 120)
    print(show(o, "transfer"))
    wire = o.relay.get("ab_in", 0)
    line = "  %d bytes, %d flipped bits, %d bytes on the wire from the sender (%.1f%% of the file)" % (
        size, o.relay.get("ab_flip", 0) + o.relay.get("ba_flip", 0), wire,
        100.0 * wire / size)
    print(line)
    if paced:
        kept = size / (o.secs * LINE_BPS / 10)
        print("  line kept: %.1f%% of %d bit/s" % (100 * kept, LINE_BPS))
    else:
        print("  throughput: %.2f MB/s" % (size / o.secs / 1e6))
    if not o.ok():
        print("   sender said:\n      " + tail(o.texts[0]))
        print("   receiver said:\n      " + tail(o.texts[1]))
    expect(not o.timed_out, "the transfer did not end in time")
    expect(o.codes == [0, 0], "exit codes %s" % o.codes)
    expect(proof.same_file(f, os.path.join(dst, "noisy.bin")), "the file differs")
    expect(o.relay.get("ab_flip", 0) > 0, "the relay flipped nothing: the case proves nothing")
    if paced:
        # Loose floors that still catch a restart from the beginning after each error. A flipped
        # ZRPOS on the way back costs a whole read time-out (10 s of a 20 s run) when it happens,
        # as it does for any ZMODEM pair.
        floor = 0.60 if rate <= 1e-5 else 0.25
        expect(kept >= floor, "kept only %.1f%% of the line" % (100 * kept))


# ---- a buffered noisy line ----

# A line that queues like a real one: paced both ways, about 1 KiB per direction in the relay,
# the programs' sockets at their default sizes, KSZ unpaced as on a serial device or a TCP link
# whose real speed it does not know (it is told 115200 whatever the line runs at).
LINE_WINDOW = 1024
LARGE_QUEUE = 16384
HUGE_QUEUE = 65536
LINE_PAIRS = ("ksz_rz", "sz_ksz", "ksz_ksz")
LINE_SEEDS = (1, 2, 3)
LINE_LONG_SEEDS = (1, 2, 3, 4, 5)


def line_run(tools, work, pair, rate, bps, seed, size, slack=1.0, window=LINE_WINDOW):
    """One transfer of `size` random bytes over the buffered line; (intact, share of the line,
    outcome). The same seed flips the same input offsets for every pair. `slack` stretches the
    time limit; `window` is what the relay queues per direction."""
    src = os.path.join(work, "src%d_%s" % (seed, pair))
    dst = os.path.join(work, "dst%d_%s" % (seed, pair))
    os.makedirs(src, exist_ok=True)
    os.makedirs(dst, exist_ok=True)
    f = proof.make_file(os.path.join(src, "line.bin"), size, 100 + seed)
    if pair == "sz_rz":
        a = proof.peer_side("sz", src, ["-q"], [f])
        b = proof.peer_side("rz", dst, ["-q"])
    else:
        a, b = sides_for(Ctx(tools, work), pair, "Z", src, dst, [f])
    relay = ["--seed", str(seed), "--window", str(window), "--both", "rate=%d" % bps,
             "--ab", "flip=%g" % rate]
    # Far longer than a sound transfer takes; a hung one is a failed one.
    limit = (60 + 6 * size / (bps / 10)) * slack
    o = proof.run_link(tools, a, b, "socket", relay=relay, timeout=limit)
    intact = o.ok() and proof.same_file(f, os.path.join(dst, "line.bin"))
    share = size / (o.secs * bps / 10) if intact else 0.0
    return intact, share, o


def case_line(ctx, pair, rate, bps, seeds, size, window=LINE_WINDOW, floor=None):
    import threading
    results = {}

    def one(seed):
        results[seed] = line_run(ctx.tools, ctx.work, pair, rate, bps, seed, size, window=window)

    threads = [threading.Thread(target=one, args=(s,)) for s in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    flips = 0
    for seed in seeds:
        intact, share, o = results[seed]
        flips += o.relay.get("ab_flip", 0)
        wire = o.relay.get("ab_in", 0)
        print("  seed %d: %s, exit %s, %.1f s, %d flips, %d bytes on the wire (%.2f x the file), "
              "line kept %.1f%%" % (seed, "intact" if intact else "NOT INTACT", o.codes, o.secs,
                                    o.relay.get("ab_flip", 0), wire, wire / size, 100 * share))
        if not intact:
            print("   sender said:\n      " + tail(o.texts[0]))
            print("   receiver said:\n      " + tail(o.texts[1]))
    bad = [s for s in seeds if not results[s][0]]
    expect(not bad, "not intact with seeds %s" % bad)
    expect(flips > 0, "the relay flipped nothing: the case proves nothing")
    # Loose floors that still catch a queue that outgrew the line many times over or a restart
    # from the beginning; the bench's noise section holds the figures beside lrzsz's. Behind a
    # large queue every resend costs that queue's time on the line as well.
    if floor is None:
        floor = (0.45 if rate <= 1e-5 else 0.10) * (0.5 if window > LINE_WINDOW else 1.0)
    low = [s for s in seeds if results[s][1] < floor]
    expect(not low, "kept less than %.0f%% of the line with seeds %s" % (100 * floor, low))


def case_line_beside_rz(ctx, rate, bps, seeds, size):
    """sz into KSZ beside sz into rz on the same seeds: sz queues about 100 KB in its socket before
    a write blocks, so every error costs that much whoever receives, and at 1e-4 sz to rz itself
    may not finish in time. KSZ is held to rz's result: intact wherever rz is, keeping a good
    part of the share rz kept. KSZ gets half as long again, since sz's timing varies from run
    to run."""
    import threading
    results = {}

    def one(pair, seed):
        slack = 1.5 if pair == "sz_ksz" else 1.0
        results[pair, seed] = line_run(ctx.tools, ctx.work, pair, rate, bps, seed, size, slack)

    threads = [threading.Thread(target=one, args=(p, s))
               for p in ("sz_rz", "sz_ksz") for s in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lost = []
    for seed in seeds:
        rz, ksz = results["sz_rz", seed], results["sz_ksz", seed]
        for label, (intact, share, o) in (("sz -> rz ", rz), ("sz -> KSZ", ksz)):
            print("  seed %d %s: %s, exit %s%s, %.1f s, %d flips, line kept %.1f%%" %
                  (seed, label, "intact" if intact else "NOT INTACT", o.codes,
                   " (killed at time limit)" if o.timed_out else "", o.secs,
                   o.relay.get("ab_flip", 0), 100 * share))
        if rz[0] and not ksz[0]:
            print("   KSZ said:\n      " + tail(ksz[2].texts[1]))
            lost.append(seed)
        # Where rz ended by itself (done or given up), so does KSZ.
        expect(not ksz[2].timed_out or rz[2].timed_out,
               "KSZ had to be killed with seed %d where rz ended" % seed)
    expect(not lost, "KSZ lost what rz finished with seeds %s" % lost)
    # At 1e-4 one run of sz takes from 100 to 170 s on the same seed, whoever receives (its
    # queue decides), so the shares are held to each other loosely, over the seeds: this
    # catches a receiver that restarts far more often or waits out time-outs, and the bench's
    # noise section holds the figures side by side.
    rz_share = proof.median([results["sz_rz", s][1] for s in seeds])
    ksz_share = proof.median([results["sz_ksz", s][1] for s in seeds])
    expect(ksz_share >= 0.5 * rz_share,
           "KSZ kept %.1f%% of the line where rz kept %.1f%% (median over the seeds)" %
           (100 * ksz_share, 100 * rz_share))


def line_cases(long=False):
    cases = {}
    for pair in LINE_PAIRS:
        for rate in (1e-5, 1e-4):
            for bps in (115200, 38400):
                if long:
                    size, seeds, prefix = 1 << 20, LINE_LONG_SEEDS, "line_long"
                else:
                    # About 25 s of line each, the seeds at once.
                    size, seeds, prefix = (256 if bps == 115200 else 96) << 10, LINE_SEEDS, "line"
                name = "%s_%s_%s_%d" % (prefix, pair, "1e-5" if rate == 1e-5 else "1e-4", bps)
                if pair == "sz_ksz":
                    cases[name] = (lambda c, r=rate, b=bps, s=seeds, n=size:
                                   case_line_beside_rz(c, r, b, s, n))
                else:
                    cases[name] = (lambda c, p=pair, r=rate, b=bps, s=seeds, n=size:
                                   case_line(c, p, r, b, s, n))
    if not long:
        # A large queue beyond KSZ (16 KiB in the relay, about 1.4 s of line): what KSZ lets go
        # beyond the UART must not add to it for every resend.
        for pair in ("ksz_rz", "ksz_ksz"):
            cases["line_q16k_%s_1e-4_115200" % pair] = (
                lambda c, p=pair: case_line(c, p, 1e-4, 115200, LINE_SEEDS, 128 << 10,
                                            window=LARGE_QUEUE))
        # A queue far beyond what the host tells KSZ of: the sender's own window on what is
        # unacknowledged keeps each resend from costing the whole queue.
        cases["line_q64k_ksz_rz_1e-4_38400"] = (
            lambda c: case_line(c, "ksz_rz", 1e-4, 38400, LINE_SEEDS, 128 << 10,
                                window=HUGE_QUEUE, floor=0.2))
    return cases

# ---- a clean fast line ----

def case_quiet(ctx, pair):
    size = 32 << 20
    src, dst = ctx.dir("src"), ctx.dir("dst")
    f = proof.make_file(os.path.join(src, "fast.bin"), size, 43)
    a, b = sides_for(ctx, pair, "Z", src, dst, [f])
    o = proof.run_link(ctx.tools, a, b, "socket", relay=[], timeout=120)
    print(show(o, "transfer"))
    back = o.relay.get("ba_in", 0)
    print("  %d bytes from the receiver for %d sent (%.2f MB/s)" % (back, size, size / o.secs / 1e6))
    expect(o.codes == [0, 0], "exit codes %s" % o.codes)
    expect(proof.same_file(f, os.path.join(dst, "fast.bin")), "the file differs")
    # The headers of one file's exchange are a few hundred bytes; flow-control chatter at this
    # speed ran to hundreds of kilobytes.
    expect(back < 2048, "the receiver sent %d bytes back: flow control at speed" % back)


# ---- cut and resume ----

def case_resume(ctx):
    size = 3 << 20
    src, dst = ctx.dir("src"), ctx.dir("dst")
    f = proof.make_file(os.path.join(src, "resume.bin"), size, 7)
    got = os.path.join(dst, "resume.bin")
    cut = size // 3
    a, b = sides_for(ctx, "sz_ksz", "Z", src, dst, [f])
    o1 = proof.run_link(ctx.tools, a, b, "socket", relay=["--ab", "cut=%d" % cut], timeout=120)
    print(show(o1, "first run, cut after %d bytes" % cut))
    expect(not o1.timed_out, "the cut run did not end in time")
    expect(os.path.exists(got), "no partial file was kept after the cut")
    part = os.path.getsize(got)
    print("  partial file: %d of %d bytes" % (part, size))
    expect(0 < part < size, "the partial file holds %d bytes" % part)
    with open(f, "rb") as x, open(got, "rb") as y:
        expect(x.read(part) == y.read(), "the partial file is not the start of the file")

    # The caller comes back for the same file. The receiver takes an existing file only when it
    # is older than the offer, so the partial file is stamped an hour before the sender's copy;
    # the resume request must then continue it.
    older = os.path.getmtime(f) - 3600
    os.utime(got, (older, older))
    a, b = sides_for(ctx, "sz_ksz", "Z", src, dst, [f], sender_opts=["--resume"])
    o2 = proof.run_link(ctx.tools, a, b, "socket", relay=[], timeout=120)
    print(show(o2, "second run, sz --resume"))
    moved = o2.relay.get("ab_in", 0)
    rest = size - part
    print("  second run moved %d bytes on the wire for the %d bytes left" % (moved, rest))
    if not o2.ok():
        print("   receiver said:\n      " + tail(o2.texts[1]))
    expect(o2.codes == [0, 0], "second run exit codes %s" % o2.codes)
    expect(proof.same_file(f, got), "the resumed file differs")
    expect(moved < rest * 1.05 + 8192, "the second run moved more than the rest")


# ---- YMODEM-G with an error ----

def case_yg_error(ctx, sender):
    size = 200 * 1024
    src, dst = ctx.dir("src"), ctx.dir("dst")
    f = proof.make_file(os.path.join(src, "stream.bin"), size, 9)
    pair = "ksz_ksz" if sender == "ksz" else "sb_ksz"
    a, b = sides_for(ctx, pair, "G", src, dst, [f])
    # Block 0 (133 bytes with its start, numbers and CRC) and block 1 (1029) pass; a byte in the
    # data of block 2 is damaged.
    o = proof.run_link(ctx.tools, a, b, "socket", relay=["--ab", "at=%d" % (133 + 1029 + 600)],
                       timeout=120)
    print(show(o, "transfer"))
    sender_text, receiver_text = o.texts
    print("   sender said:\n      " + tail(sender_text))
    print("   receiver said:\n      " + tail(receiver_text))
    expect(not o.timed_out, "the sides did not end in time")
    expect(o.relay.get("ab_flip") == 1, "the damage did not happen")
    expect(o.codes[1] == 1, "KSZ receiver exit code %s, not 1" % o.codes[1])
    expect("Too many errors" in receiver_text, "the receiver did not tell 'Too many errors'")
    if sender == "ksz":
        expect(o.codes[0] == 1, "KSZ sender exit code %s, not 1" % o.codes[0])
        expect("Cancelled by remote" in sender_text, "the sender did not tell the cancel")
    else:
        expect(o.codes[0] not in (0, None), "sb reported success")
    got = os.path.join(dst, "stream.bin")
    expect(os.path.exists(got), "the partial file was not kept")
    part = os.path.getsize(got)
    print("  partial file kept: %d bytes" % part)
    expect(1024 <= part < size, "the partial file holds %d bytes" % part)
    with open(f, "rb") as x, open(got, "rb") as y:
        expect(x.read(part) == y.read(), "the partial file is not the start of the file")


# ---- stalled peer ----

def case_stall(ctx, proto, ksz_role):
    size = 2 << 20
    src, dst = ctx.dir("src"), ctx.dir("dst")
    f = proof.make_file(os.path.join(src, "stall.bin"), size, 11)
    if proto == "Z":
        pair = "ksz_rz" if ksz_role == "send" else "sz_ksz"
    else:
        pair = "ksz_ksz" if ksz_role == "send" else "sb_ksz"
    a, b = sides_for(ctx, pair, proto, src, dst, [f])
    # Mid-file the line freezes both ways for an hour: no byte moves and no carrier drops.
    relay = ["--ab", "freeze=%d:3600" % (size // 2)]
    limit = 400
    o = proof.run_link(ctx.tools, a, b, "socket", relay=relay, timeout=limit,
                       until=(0 if ksz_role == "send" else 1,))
    ksz = 0 if ksz_role == "send" else 1
    text = o.texts[ksz]
    print(show(o, "transfer"))
    print("   KSZ said:\n      " + tail(text))
    expect(o.relay.get("ab_stall") == 1, "the line never froze")
    expect(o.codes[ksz] is not None, "KSZ hung: killed after %d s" % limit)
    print("  KSZ gave up after %.1f s with exit code %s" % (o.secs, o.codes[ksz]))
    if ksz_role == "send":
        # The line has taken nothing for longer than every time-out: the peer counts as gone.
        expect("Lost carrier" in text, "KSZ did not tell why it gave up")
    else:
        # A stall inside a YMODEM-G block is a short block, and a streaming receiver gives up
        # on its first error; ZMODEM waits out its time-outs first.
        expect("Time" in text or "Too many errors" in text, "KSZ did not tell why it gave up")
    # A file that did not get through is a failure of the run, whatever the protocol.
    expect(o.codes[ksz] not in (0, None), "KSZ reported success for a transfer it gave up")


# ---- long subpackets ----

NODE_PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "node")


def node_sender(lib, src, files):
    """The npm library `lib` as a sender on fds 0 and 1. Without node or the installed packages
    the case is skipped here; CI installs both (.ci/run), so there it must run."""
    node = shutil.which("node") or shutil.which("nodejs")
    modules = os.path.join(NODE_PEERS, "node_modules")
    missing = not node or not os.path.isdir(os.path.join(modules, "zmodem.js")) or \
        not os.path.isdir(os.path.join(modules, "zmodem2"))
    if missing:
        if os.environ.get("CI"):
            raise Fail("node or the npm peers are missing (npm ci --prefix tests/peers/node)")
        raise Skip("node or the npm peers are not installed (npm ci --prefix tests/peers/node)")
    name = {"zmodemjs": "zmodem.js", "zmodem2": "zmodem2"}[lib]
    return proof.Side(name, [node, os.path.join(NODE_PEERS, "send.js"), lib] + list(files), src,
                      "stdio")


def case_long(ctx, sender):
    size = 300 * 1000 + 7
    src, dst = ctx.dir("src"), ctx.dir("dst")
    f = proof.make_file(os.path.join(src, "long.bin"), size, 13)
    opts = {"sz8k": ["--start-8k"], "sz8": ["-8"], "szL2048": ["-L", "2048"]}
    if sender in opts:
        a = proof.peer_side("sz", src, ["-q"] + opts[sender], [f])
    else:
        a = node_sender(sender, src, [f])
    b = proof.ksz_side(ctx.tools, "RZ", dst)
    o = proof.run_link(ctx.tools, a, b, "socket", relay=["--both", "rate=%d" % LINE_BPS],
                       sndbuf=IN_FLIGHT, timeout=200)
    print(show(o, "transfer"))
    got = os.path.join(dst, "long.bin")
    print("  received: %s bytes of %d" % (os.path.getsize(got) if os.path.exists(got) else "no",
                                          size))
    if not o.ok():
        print("   sender said:\n      " + tail(o.texts[0]))
        print("   receiver said:\n      " + tail(o.texts[1]))
    expect(not o.timed_out, "the transfer did not end in time")
    expect(o.codes == [0, 0], "exit codes %s" % o.codes)
    expect(proof.same_file(f, got), "the file differs")


# ---- pauses ----

def case_pause(ctx, who, secs, pair):
    """`who` goes quiet mid-file for `secs` seconds. The sender's pause stops its data while the
    receiver's requests still reach it; the receiver's pause stops the line both ways, as a
    receiver that neither reads nor answers does."""
    size = 256 * 1024
    src, dst = ctx.dir("src"), ctx.dir("dst")
    f = proof.make_file(os.path.join(src, "pause.bin"), size, 17)
    a, b = sides_for(ctx, pair, "Z", src, dst, [f])
    if who == "sender":
        relay = ["--ab", "stall=%d:%d" % (size // 2, secs)]
    else:
        relay = ["--ab", "freeze=%d:%d" % (size // 2, secs)]
    relay += ["--both", "rate=%d" % LINE_BPS]
    o = proof.run_link(ctx.tools, a, b, "socket", relay=relay, sndbuf=IN_FLIGHT,
                       timeout=secs + 200)
    print(show(o, "transfer"))
    if not o.ok():
        print("   sender said:\n      " + tail(o.texts[0]))
        print("   receiver said:\n      " + tail(o.texts[1]))
    expect(o.relay.get("ab_stall") == 1, "the line never paused")
    expect(not o.timed_out, "the transfer did not end in time")
    expect(o.codes == [0, 0], "exit codes %s" % o.codes)
    expect(proof.same_file(f, os.path.join(dst, "pause.bin")), "the file differs")
    expect(o.secs >= secs, "the transfer took less than the pause")


# ---- giving up ----

PEER_ENDS_WITHIN = 5  # seconds from KSZ's end; a peer left to its own time-outs takes longer


def case_giveup(ctx, pair):
    """KSZ gives up by its own decision, and the peer must end within seconds: it was told by the
    cancel sequence instead of being left to wait out its own time-outs. KSZ as sender: bit errors
    at 1e-3, and after the first requests the receiver's answers no longer arrive, so KSZ's
    time-outs end it. KSZ as receiver: damage on every subpacket uses up its error budget.

    As receiver KSZ reaches its decision by one of two paths, and either is valid. Where the flips
    land depends on how far sz has streamed when each resend request reaches it, which is a
    matter of timing: when only subpackets are hit, data errors use up the budget within seconds;
    when a resent header is hit too, KSZ passes over the stale data until its time-out and asks
    again, so the same budget takes a minute or two. Both are a give-up by KSZ's own decision, and
    what the case checks holds on both: KSZ ends within its bound, the peer ends within seconds
    after it (told by the cancel sequence, not by its own time-outs), and neither reports
    success."""
    size = 1 << 20
    src, dst = ctx.dir("src"), ctx.dir("dst")
    f = proof.make_file(os.path.join(src, "giveup.bin"), size, 19)
    a, b = sides_for(ctx, pair, "Z", src, dst, [f])
    relay = ["--seed", "3", "--both", "rate=%d" % LINE_BPS]
    if pair == "ksz_rz":
        relay += ["--ab", "flip=1e-3", "--ba", "stall=120:3600"]
        ksz, peer = 0, 1
    else:
        relay += ["--ab", "flip=5e-2", "--ab", "start=2000"]
        ksz, peer = 1, 0
    o = proof.run_link(ctx.tools, a, b, "socket", relay=relay, sndbuf=IN_FLIGHT, timeout=300,
                       until=(ksz,), linger=10)
    print(show(o, "transfer"))
    print("   KSZ said:\n      " + tail(o.texts[ksz]))
    expect(o.codes[ksz] is not None, "KSZ did not end in time")
    expect(not proof.same_file(f, os.path.join(dst, "giveup.bin")),
           "the file got through: nothing was given up, the case proves nothing")
    expect(o.codes[peer] is not None, "the peer was still waiting 10 s after KSZ gave up")
    print("  KSZ ended after %.1f s, the peer %.1f s after it" %
          (o.ended[ksz], o.ended[peer] - o.ended[ksz]))
    expect(o.ended[peer] >= o.ended[ksz] - 0.5,
           "the peer ended on its own before KSZ gave up: the case proves nothing")
    expect(o.ended[peer] - o.ended[ksz] <= PEER_ENDS_WITHIN,
           "the peer took %.1f s to end after KSZ gave up" % (o.ended[peer] - o.ended[ksz]))
    expect(o.codes[ksz] not in (0, None), "KSZ reported success for a transfer it gave up")
    expect(o.codes[peer] != 0, "the peer reported success for a file it did not get")


def all_cases():
    cases = {}
    for pair in ("ksz_ksz", "ksz_rz", "sz_ksz"):
        for rate in (1e-5, 1e-4):
            for paced in (True, False):
                name = "zm_%s_%s_%s" % (pair, "1e-5" if rate == 1e-5 else "1e-4",
                                        "paced" if paced else "unpaced")
                cases[name] = (lambda c, p=pair, r=rate, q=paced: case_errors(c, p, r, q))
    cases.update(line_cases())
    cases["zm_resume_sz_ksz"] = case_resume
    for pair in ("sz_ksz", "ksz_ksz"):
        cases["quiet_zm_%s" % pair] = (lambda c, p=pair: case_quiet(c, p))
    cases["yg_error_ksz_ksz"] = lambda c: case_yg_error(c, "ksz")
    cases["yg_error_sb_ksz"] = lambda c: case_yg_error(c, "sb")
    for proto, p in (("Z", "zm"), ("G", "yg")):
        for role in ("send", "recv"):
            cases["stall_%s_%s" % (p, role)] = (lambda c, x=proto, y=role: case_stall(c, x, y))
    for sender in ("sz8k", "sz8", "szL2048", "zmodemjs", "zmodem2"):
        cases["long_%s_ksz" % sender] = lambda c, x=sender: case_long(c, x)
    for who, pairs in (("sender", ("sz_ksz", "ksz_ksz", "ksz_rz")),
                       ("receiver", ("ksz_rz", "ksz_ksz", "sz_ksz"))):
        for secs in (30, 60):
            for pair in pairs:
                cases["pause_%s_%d_%s" % (who, secs, pair)] = (
                    lambda c, w=who, t=secs, p=pair: case_pause(c, w, t, p))
    for pair in ("ksz_rz", "sz_ksz"):
        cases["giveup_%s" % pair] = lambda c, p=pair: case_giveup(c, p)
    return cases


def main():
    ap = argparse.ArgumentParser(description="fault cases through the line-fault relay")
    ap.add_argument("--build-dir")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--list-long", action="store_true",
                    help="also the long cases, which ctest does not run")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args()
    cases = all_cases()
    long_cases = line_cases(long=True)
    if args.list or args.list_long:
        print("\n".join(list(cases) + (list(long_cases) if args.list_long else [])))
        return 0
    short = list(cases)
    cases.update(long_cases)
    names = short if args.cases == ["all"] else args.cases
    unknown = [n for n in names if n not in cases]
    if not names or unknown:
        ap.error("name cases (or all); unknown: %s" % " ".join(unknown))
    tools = proof.Tools(args.build_dir)
    failed = []
    skipped = []
    for name in names:
        work = tempfile.mkdtemp(prefix="ksz_fault_")
        print("== %s" % name, flush=True)
        try:
            cases[name](Ctx(tools, work))
            print("   passed")
        except Fail as e:
            print("   FAILED: %s" % e)
            failed.append(name)
        except Skip as e:
            print("   SKIPPED: %s" % e)
            skipped.append(name)
        finally:
            if args.keep:
                print("   work directory:", work)
            else:
                shutil.rmtree(work, ignore_errors=True)
        sys.stdout.flush()
    print("faults: %d passed, %d failed, %d skipped" %
          (len(names) - len(failed) - len(skipped), len(failed), len(skipped)))
    if failed:
        return 1
    return SKIP_CODE if skipped and len(skipped) == len(names) else 0


if __name__ == "__main__":
    sys.exit(main())
