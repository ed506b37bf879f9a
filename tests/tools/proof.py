"""Shared harness for the proof scripts: two programs joined by a line, optionally through the
fault relay, with bounded waits, exit codes, CPU, peak memory and byte-for-byte checks.

A side is either KSZ (it takes its line from KSZ_COM1) or an lrzsz program (its line is stdin and
stdout). Links: a socket pair or a pty, directly or through ksz_relay."""

import dataclasses
import hashlib
import os
import pty
import random
import re
import signal
import socket
import subprocess
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))


def find_build_dir():
    """The build directory: $KSZ_BUILD_DIR, else the newest build*/ with both programs."""
    env = os.environ.get("KSZ_BUILD_DIR")
    if env:
        return env
    best = None
    for name in os.listdir(SOURCE_DIR):
        d = os.path.join(SOURCE_DIR, name)
        k = os.path.join(d, "driver", "ksz")
        r = os.path.join(d, "tests", "tools", "ksz_relay")
        if name.startswith("build") and os.path.exists(k) and os.path.exists(r):
            t = os.path.getmtime(k)
            if best is None or t > best[0]:
                best = (t, d)
    if best is None:
        raise SystemExit("no build directory with driver/ksz and tests/tools/ksz_relay; "
                         "set KSZ_BUILD_DIR")
    return best[1]


class Tools:
    def __init__(self, build_dir=None):
        self.build = os.path.abspath(build_dir or find_build_dir())
        self.ksz = os.path.abspath(os.environ.get("KSZ_BIN") or
                                   os.path.join(self.build, "driver", "ksz"))
        self.relay = os.path.abspath(os.environ.get("KSZ_RELAY") or
                                     os.path.join(self.build, "tests", "tools", "ksz_relay"))
        self.measure = os.path.join(os.path.dirname(self.relay), "ksz_measure")
        for p in (self.ksz, self.relay, self.measure):
            if not os.access(p, os.X_OK):
                raise SystemExit("missing program: " + p)


@dataclasses.dataclass
class Side:
    name: str
    argv: list
    cwd: str
    takes: str = "stdio"  # "ksz": line in KSZ_COM1; "stdio": line on fds 0 and 1
    env: dict = None


def ksz_side(tools, mode, cwd, files=(), speed=115200, env=None, name="KSZ"):
    return Side(name, [tools.ksz, "1", str(speed), mode] + list(files), cwd, "ksz", env)


def peer_side(prog, cwd, opts=(), files=()):
    return Side(prog, [prog] + list(opts) + list(files), cwd, "stdio")


@dataclasses.dataclass
class Outcome:
    codes: list  # exit status per side; None when it had to be killed
    timed_out: bool
    secs: float
    cpu: list  # user + system seconds per side
    maxrss_kib: list
    texts: list  # what each side wrote on stdout and stderr
    relay: dict
    relay_cpu: float = 0.0
    ended: list = None  # seconds from the start when each side was seen to end; None if killed

    def ok(self):
        return not self.timed_out and self.codes == [0, 0]


def parse_report(text):
    m = re.search(r"relay: (.*)", text or "")
    out = {}
    if m:
        for kv in m.group(1).split():
            k, _, v = kv.partition("=")
            try:
                out[k] = float(v) if "." in v else int(v)
            except ValueError:
                out[k] = v
    return out


class _Proc:
    """A started process; when `measured`, it runs under ksz_measure, whose report holds the
    program's own CPU time and peak memory."""

    def __init__(self, popen, logs, measured=None):
        self.p = popen
        self.logs = logs
        self.measured = measured
        self.status = None
        self.rusage = None
        self.cpu = 0.0
        self.maxrss = 0

    def poll(self):
        if self.status is not None:
            return True
        pid, st, ru = os.wait4(self.p.pid, os.WNOHANG)
        if pid == 0:
            return False
        self.status = os.waitstatus_to_exitcode(st)
        self.rusage = ru
        self.p.returncode = self.status
        self.cpu = ru.ru_utime + ru.ru_stime
        self.maxrss = ru.ru_maxrss
        if self.measured:
            try:
                with open(self.measured) as f:
                    code, user, system, rss = f.read().split()
                self.status = int(code)
                self.cpu = float(user) + float(system)
                self.maxrss = int(rss)
            except (OSError, ValueError):
                pass
        return True

    def kill(self):
        if self.rusage is None:
            try:
                os.killpg(self.p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            _, st, ru = os.wait4(self.p.pid, 0)
            self.rusage = ru
            self.p.returncode = os.waitstatus_to_exitcode(st)
            self.status = None

    def text(self):
        out = []
        for path in self.logs:
            try:
                with open(path, "rb") as f:
                    out.append(f.read().decode("utf-8", "replace"))
            except OSError:
                out.append("")
        return "".join(out)


def _spawn(tools, side, line_fd=None, line_path=None, logdir=".", tag="a", pace=False):
    env = dict(os.environ)
    env.pop("KSZ_COM1", None)
    if side.env:
        env.update(side.env)
    if pace:
        env["KSZ_PACE"] = "1"
    out_log = os.path.join(logdir, tag + ".out")
    err_log = os.path.join(logdir, tag + ".err")
    out_f = open(out_log, "wb")
    err_f = open(err_log, "wb")
    pass_fds = ()
    if side.takes == "ksz":
        if line_path is not None:
            env["KSZ_COM1"] = line_path
        else:
            env["KSZ_COM1"] = "fd:%d" % line_fd
            pass_fds = (line_fd,)
        stdin, stdout = subprocess.DEVNULL, out_f
    else:
        if line_path is not None:
            line_fd = os.open(line_path, os.O_RDWR | os.O_NOCTTY)
        stdin = stdout = line_fd
    measured = os.path.join(logdir, tag + ".cost")
    argv = [tools.measure, measured] + side.argv
    p = subprocess.Popen(argv, cwd=side.cwd, env=env, stdin=stdin, stdout=stdout,
                         stderr=err_f, pass_fds=pass_fds, start_new_session=True)
    if side.takes != "ksz" and line_path is not None:
        os.close(line_fd)
    out_f.close()
    err_f.close()
    return _Proc(p, [out_log, err_log], measured)


def run_link(tools, a, b, link="socket", relay=None, timeout=120, pace=False, sndbuf=None,
             logdir=None, until=(0, 1), linger=2):
    """Runs side a and side b joined by `link` ("socket" or "pty"; with the relay also "ksz-pty");
    with `relay` (a list of relay options, possibly empty) the line goes through ksz_relay. Waits at most `timeout` seconds for
    the sides listed in `until` (a side not listed is killed `linger` seconds after those have
    ended),
    then kills what is left. Returns an Outcome; a killed side's code is None."""
    own_logdir = logdir is None
    if own_logdir:
        logdir = tempfile.mkdtemp(prefix="ksz_link_")
    procs = []
    relay_proc = None
    closers = []
    keep_open = []
    t0 = time.monotonic()
    try:
        if relay is None and link == "socket":
            sa, sb = socket.socketpair()
            if sndbuf:
                for s in (sa, sb):
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
            closers += [sa, sb]
            procs.append(_spawn(tools, a, line_fd=sa.fileno(), logdir=logdir, tag="a", pace=pace))
            procs.append(_spawn(tools, b, line_fd=sb.fileno(), logdir=logdir, tag="b", pace=pace))
            sa.close()
            sb.close()
        elif relay is None and link == "pty":
            master, slave = pty.openpty()
            tty.setraw(slave)
            path = os.ttyname(slave)
            procs.append(_spawn(tools, a, line_path=path, logdir=logdir, tag="a", pace=pace))
            procs.append(_spawn(tools, b, line_fd=master, logdir=logdir, tag="b", pace=pace))
            os.close(master)
            keep_open.append(slave)  # until a has gone, so b never reads a hang-up too early
        else:
            # Through the relay. "ksz-pty" puts each KSZ side on a pty of its own and the other
            # program on a socket: a peer that flushes its terminal when it exits (sb does) can
            # then throw nothing away.
            ends = []
            pass_fds = []
            for tag, side in (("a", a), ("b", b)):
                on_pty = link == "pty" or (link == "ksz-pty" and side.takes == "ksz")
                if on_pty:
                    path = os.path.join(logdir, "pty_" + tag)
                    ends.append(("pty", path, "pty:" + path))
                else:
                    mine, theirs = socket.socketpair()
                    if sndbuf:
                        for x in (mine, theirs):
                            x.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
                    closers += [mine, theirs]
                    pass_fds.append(theirs.fileno())
                    ends.append(("socket", mine, "fd:%d" % theirs.fileno()))
            args = [tools.relay, "--quiet", "--report", os.path.join(logdir, "relay.rep"),
                    "-a", ends[0][2], "-b", ends[1][2]] + list(relay)
            relay_proc = _Proc(subprocess.Popen(args, pass_fds=tuple(pass_fds),
                                                stdin=subprocess.DEVNULL,
                                                stderr=open(os.path.join(logdir, "relay.err"),
                                                            "wb"),
                                                start_new_session=True), [])
            for x in closers:
                if x.fileno() in pass_fds:
                    x.close()
            deadline = time.monotonic() + 10
            while not all(os.path.lexists(e[1]) for e in ends if e[0] == "pty"):
                if time.monotonic() > deadline or relay_proc.poll():
                    raise RuntimeError("relay did not make its ptys")
                time.sleep(0.005)
            for (kind, where, _), side, tag in zip(ends, (a, b), ("a", "b")):
                if kind == "pty":
                    procs.append(_spawn(tools, side, line_path=os.path.realpath(where),
                                        logdir=logdir, tag=tag, pace=pace))
                else:
                    procs.append(_spawn(tools, side, line_fd=where.fileno(), logdir=logdir,
                                        tag=tag, pace=pace))
                    where.close()

        timed_out = False
        linger_s, linger = linger, None
        ended = [None] * len(procs)
        deadline = t0 + timeout
        while True:
            done = [p.poll() for p in procs]
            for i, d in enumerate(done):
                if d and ended[i] is None:
                    ended[i] = time.monotonic() - t0
            if done[0] and keep_open:
                for fd in keep_open:
                    os.close(fd)
                keep_open = []
            if all(done):
                break
            if all(done[i] for i in until):
                if linger is None:
                    linger = time.monotonic() + linger_s
                elif time.monotonic() > linger:
                    break
            if time.monotonic() > deadline:
                timed_out = True
                break
            time.sleep(0.003)
        secs = time.monotonic() - t0
        for p in procs:
            p.kill()
        report = {}
        relay_cpu = 0.0
        if relay_proc is not None:
            # Through sockets the relay ends when both programs have gone; ptys need telling.
            end = time.monotonic() + 5
            nudge = time.monotonic() + (0 if link != "socket" or timed_out else 1)
            while not relay_proc.poll() and time.monotonic() < end:
                if time.monotonic() >= nudge:
                    os.killpg(relay_proc.p.pid, signal.SIGTERM)
                    nudge = end
                time.sleep(0.01)
            relay_proc.kill()
            if relay_proc.rusage:
                relay_cpu = relay_proc.rusage.ru_utime + relay_proc.rusage.ru_stime
            try:
                with open(os.path.join(logdir, "relay.rep")) as f:
                    report = parse_report(f.read())
            except OSError:
                pass
        return Outcome(
            codes=[p.status for p in procs],
            timed_out=timed_out,
            secs=secs,
            cpu=[p.cpu for p in procs],
            maxrss_kib=[p.maxrss for p in procs],
            texts=[p.text() for p in procs],
            relay=report,
            relay_cpu=relay_cpu,
            ended=ended,
        )
    finally:
        for p in procs:
            p.kill()
        if relay_proc is not None:
            relay_proc.kill()
        for fd in keep_open:
            os.close(fd)
        for s in closers:
            s.close()
        if own_logdir:
            subprocess.run(["rm", "-rf", logdir])


# ---- files ----

def make_file(path, size, seed, text=False):
    """Deterministic content: random bytes, or printable lines when `text`."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            if text:
                words = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"foxtrot", b"\r\n"]
                chunk = b" ".join(rng.choice(words) for _ in range(n // 4 + 1))[:n]
            else:
                chunk = rng.randbytes(n)
            f.write(chunk)
            left -= n
    return path


def same_file(p, q):
    try:
        if os.path.getsize(p) != os.path.getsize(q):
            return False
    except OSError:
        return False
    with open(p, "rb") as f, open(q, "rb") as g:
        while True:
            x = f.read(1 << 20)
            y = g.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def check_received(sent_paths, recv_dir, expect_name=os.path.basename):
    """Names of sent files that did not arrive byte for byte (empty when all did)."""
    bad = []
    for p in sent_paths:
        q = os.path.join(recv_dir, expect_name(p))
        if not same_file(p, q):
            bad.append(os.path.basename(p))
    return bad


def median(xs):
    s = sorted(xs)
    n = len(s)
    if n == 0:
        return float("nan")
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def spread(xs):
    """Half the range around the median, as a fraction of the median."""
    m = median(xs)
    if not xs or m == 0:
        return 0.0
    return (max(xs) - min(xs)) / 2 / m
