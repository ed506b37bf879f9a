#!/usr/bin/env python3
"""Transfers over telnet lines: KSZ with KSZ_TELNET=1 (or a telnet:HOST:PORT line) on one side of
tests/tools/telnet_hop.py, which speaks telnet to KSZ and plain 8-bit data to the other program
(rz, sz, sb, or a second KSZ on its stdin/stdout). Every case moves a file of 0xFF bytes, a random
file and a file of CR, NUL and 0xFF runs, compares each byte for byte, and checks what KSZ said:
its start-up requests once (BINARY both ways, SGA both ways, ECHO), again only for BINARY asked
anew after a refusal, and every other option refused once.

    telnet.py [--build-dir DIR] [--list] [CASE...]
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
HOP = os.path.join(SOURCE, "tests", "tools", "telnet_hop.py")
TIMEOUT = 120

# name: (KSZ mode, the plain side's command, hop mode, how KSZ reaches the hop)
CASES = {
    "zmodem_send_binary": ("SZ", "rz -q", "binary", "exec"),
    "zmodem_send_nvt": ("SZ", "rz -q", "nvt", "exec"),
    "zmodem_send_late": ("SZ", "rz -q", "late", "exec"),
    "zmodem_receive_binary": ("RZ", "sz -q FILES", "binary", "exec"),
    "zmodem_receive_nvt": ("RZ", "sz -q FILES", "nvt", "exec"),
    "zmodem_receive_late": ("RZ", "sz -q FILES", "late", "exec"),
    "ymodemg_send_binary": ("SG", "KSZ RG", "binary", "exec"),
    "ymodemg_send_nvt": ("SG", "KSZ RG", "nvt", "exec"),
    "ymodemg_receive_binary": ("RG", "sb -q FILES", "binary", "exec"),
    "ymodemg_receive_nvt": ("RG", "sb -q FILES", "nvt", "exec"),
    "zmodem_send_raw": ("SZ", "rz -q", "raw", "exec"),
    "zmodem_receive_raw": ("RZ", "sz -q FILES", "raw", "exec"),
    "ymodemg_send_raw": ("SG", "KSZ RG", "raw", "exec"),
    "ymodemg_receive_raw": ("RG", "sb -q FILES", "raw", "exec"),
    "tcp_zmodem_send": ("SZ", "rz -q", "binary", "tcp"),
    "tcp_zmodem_receive": ("RZ", "sz -q FILES", "binary", "tcp"),
}


def make_files(d, seed):
    rng = random.Random(seed)
    files = {
        "ff.bin": b"\xff" * 65536,
        "random.bin": bytes(rng.getrandbits(8) for _ in range(200000)),
        "crnul.bin": b"\r\x00\xff\r\r\x00\x00\xff\xff\r\n\r" * 3000,
    }
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    return sorted(files)


def quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def start_socat(command, work):
    """socat listening on a free port, running command for the one connection it takes."""
    script = os.path.join(work, "peer.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n" + command + "\n")
    os.chmod(script, 0o755)
    return start_listener("EXEC:" + script, work)


def start_listener(address, work):
    """socat listening on a free loopback port, joining the one connection it takes to address;
    returns the process and the port."""
    p = subprocess.Popen(["socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr", address],
                         stderr=subprocess.PIPE, cwd=work, text=True, start_new_session=True)
    deadline = time.time() + 10
    seen = ""
    while time.time() < deadline:
        line = p.stderr.readline()
        if not line:
            break
        seen += line
        m = re.search(r"listening on .*:(\d+)", line)
        if m:
            return p, int(m.group(1))
    p.kill()
    raise SystemExit("socat did not listen: " + seen)


def run_case(name, build):
    mode, plain, hop_mode, link = CASES[name]
    ksz = os.path.join(build, "driver", "ksz")
    work = tempfile.mkdtemp(prefix="telnet_")
    try:
        src, dst = os.path.join(work, "send"), os.path.join(work, "recv")
        os.mkdir(src)
        os.mkdir(dst)
        names = make_files(src, 15)
        sending = mode[0] == "S"
        ksz_dir, peer_dir = (src, dst) if sending else (dst, src)
        plain = plain.replace("FILES", " ".join(names))
        if plain.startswith("KSZ "):
            plain = "env -u KSZ_TELNET KSZ_COM1=fd:0,1 %s 1 115200 %s" % (quote(ksz), plain[4:])
        report = os.path.join(work, "hop.json")
        # Requests towards KSZ often while it sends (the far program says little), now and then
        # while it receives.
        every = 40 if sending else 700
        hop = "python3 %s --mode %s --every %d --seed 7 --report %s -- %s" % (
            quote(HOP), hop_mode, every, quote(report), plain)
        env = dict(os.environ)
        env.pop("KSZ_TELNET", None)
        socat = None
        if link == "tcp":
            socat, port = start_socat("cd %s && exec %s" % (quote(peer_dir), hop), work)
            env["KSZ_COM1"] = "telnet:127.0.0.1:%d" % port
        else:
            env["KSZ_TELNET"] = "1"
            env["KSZ_COM1"] = "exec:cd %s && exec %s" % (quote(peer_dir), hop)
        argv = [ksz, "1", "115200", mode] + (names if sending else [])
        problems = []
        try:
            r = subprocess.run(argv, cwd=ksz_dir, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=TIMEOUT, start_new_session=True)
            if r.returncode != 0:
                problems.append("ksz exit %d" % r.returncode)
        except subprocess.TimeoutExpired:
            problems.append("ksz timed out")
            r = None
        if socat is not None:
            try:
                socat.wait(timeout=20)
            except subprocess.TimeoutExpired:
                socat.kill()
                problems.append("socat did not end")
        problems += compare(src, dst, names)
        try:
            rep = json.load(open(report))
        except (OSError, ValueError):
            rep = None
            problems.append("no hop report")
        if rep:
            answers = rep["answers"]
            if rep["code"] != 0:
                problems.append("plain side exit %d" % rep["code"])
            if hop_mode != "raw" and rep["injected"] == 0:
                problems.append("no requests were injected")
            again = 2 if hop_mode == "late" else 1
            want = {"WILL 0": again, "DO 0": again, "WILL 1": 1, "WILL 3": 1, "DO 3": 1}
            positive = {k: v for k, v in answers.items() if k.split()[0] in ("WILL", "DO")}
            if positive != want:
                problems.append("requests and agreements %s, not %s" % (positive, want))
            refusals = {k: v for k, v in answers.items() if k not in positive}
            if any(v != 1 for v in refusals.values()):
                problems.append("refused more than once: %s" % refusals)
            if (hop_mode == "raw") != (not refusals):
                problems.append("refusals: %s" % refusals)
        if problems and r is not None:
            sys.stdout.write(r.stdout.decode("utf-8", "replace")[-3000:] + "\n")
        return problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def compare(src, dst, names):
    """The problems with the copies in dst of the files in src."""
    problems = []
    for n in names:
        a, b = os.path.join(src, n), os.path.join(dst, n)
        if not os.path.exists(b):
            problems.append(n + " missing")
        elif open(a, "rb").read() != open(b, "rb").read():
            problems.append(n + " differs")
    return problems


def cli(cases, run_case, unable=lambda: None):
    """The command line of a case script: runs the named cases (all by default) with run_case(name,
    build directory), which returns the problems seen. unable() gives a reason to skip them all."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--list", action="store_true")
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()
    if a.list:
        print("\n".join(cases))
        return 0
    why = unable()
    if why:
        print("skipped: " + why)
        return 77
    failed = 0
    for name in a.cases or cases:
        started = time.time()
        problems = run_case(name, os.path.abspath(a.build_dir))
        print("%-34s %s (%.1f s)" % (name, "ok" if not problems else "FAILED: " +
                                     "; ".join(problems), time.time() - started))
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(cli(list(CASES), run_case))
