#!/usr/bin/env python3
"""telnet_hop: one end of a telnet connection in front of a program that speaks plain 8-bit data.

Its stdin/stdout (or --fd N) is the telnet side; COMMAND runs on a socket pair, the plain side.
Towards the telnet side it doubles every 0xFF, puts a NUL after CR while it does not send binary,
and mixes option negotiations, other commands and subnegotiations into the data at seeded random
places (several of them asked again and again). From the telnet side it undoes the doubling, takes
the commands out, drops the NUL after CR while the far end does not send binary, and counts the
far end's answers and requests.

    telnet_hop.py [--mode binary|nvt|late|raw] [--seed N] [--every BYTES] [--report FILE] -- COMMAND

  binary  asks DO BINARY and offers WILL BINARY before the first byte
  nvt     refuses BINARY when the far end asks for it: both directions stay network virtual
          terminal (CR NUL)
  late    starts as nvt and asks for binary both ways once 3000 bytes have passed
  raw     a hop already in binary both ways that negotiates nothing: 0xFF doubled one way and
          undone the other, no command sent, none answered

The report (JSON) holds the far end's negotiations as {"WILL 0": count, ...}, the commands
injected and the program's exit status.
"""

import argparse
import json
import os
import random
import select
import selectors
import signal
import socket
import subprocess
import sys
import time

IAC, DONT, DO, WONT, WILL, SB, SE, NOP, GA, AYT = 255, 254, 253, 252, 251, 250, 240, 241, 249, 246
BINARY, ECHO, SGA, TTYPE, NAWS = 0, 1, 3, 24, 31
VERB = {DONT: "DONT", DO: "DO", WONT: "WONT", WILL: "WILL"}
CR = 13

# Requests a telnet server makes of a client, and some it repeats later.
NOISE = [
    bytes([IAC, DO, ECHO]),
    bytes([IAC, WILL, SGA]),
    bytes([IAC, DO, TTYPE]),
    bytes([IAC, SB, TTYPE, 1, IAC, SE]),
    bytes([IAC, SB, NAWS, 0, 80, IAC, IAC, 25, IAC, SE]),
    bytes([IAC, NOP]),
    bytes([IAC, GA]),
    bytes([IAC, DO, NAWS]),
    bytes([IAC, WILL, ECHO]),
]


class Hop:
    def __init__(self, mode, seed, every):
        self.mode = mode
        self.rng = random.Random(seed)
        self.every = every
        self.next_noise = self.rng.randrange(1, every)
        self.out_count = 0  # data bytes sent towards the telnet side
        self.in_count = 0  # bytes from the telnet side
        # Our data towards the telnet side is sent as binary; the far end's data is binary.
        self.we_binary = self.far_binary = mode in ("binary", "raw")
        self.asked = False
        self.refused = set()  # the far end's BINARY requests refused (nvt and late)
        self.replies = bytearray()  # our answers, for the telnet side
        self.state = "data"
        self.verb = 0
        self.answers = {}
        self.injected = 0

    def ask_binary(self):
        self.asked = True
        self.we_binary = True  # what follows our WILL BINARY is binary
        return bytes([IAC, DO, BINARY, IAC, WILL, BINARY])

    def start(self):
        return self.ask_binary() if self.mode == "binary" else b""

    def encode(self, data):
        """Plain bytes -> telnet side."""
        out = bytearray()
        if self.mode == "raw":
            return bytes(data).replace(b"\xff", b"\xff\xff")
        if self.rng.random() < 0.5:  # a far end that says little still hears requests
            out += self.rng.choice(NOISE)
            self.injected += 1
        for c in data:
            if self.mode == "late" and not self.asked and self.out_count + self.in_count >= 3000:
                out += self.ask_binary()
            if self.out_count == self.next_noise:
                out += self.rng.choice(NOISE)
                self.injected += 1
                self.next_noise += self.rng.randrange(1, self.every)
            self.out_count += 1
            out.append(c)
            if c == IAC:
                out.append(IAC)
            elif c == CR and not self.we_binary:
                out.append(0)
        return bytes(out)

    def decode(self, data):
        """Telnet side -> plain bytes."""
        out = bytearray()
        self.in_count += len(data)
        for c in data:
            s = self.state
            if s == "cr":
                self.state = "data"
                if c == 0:
                    continue
                s = "data"
            if s == "data":
                if c == IAC:
                    self.state = "iac"
                else:
                    out.append(c)
                    if c == CR and not self.far_binary:
                        self.state = "cr"
            elif s == "iac":
                self.state = "data"
                if c == IAC:
                    out.append(c)
                elif c in VERB:
                    self.verb = c
                    self.state = "opt"
                elif c == SB:
                    self.state = "sb"
            elif s == "opt":
                key = "%s %d" % (VERB[self.verb], c)
                self.answers[key] = self.answers.get(key, 0) + 1
                self.state = "data"
                if c != BINARY or self.mode == "raw":
                    continue
                if self.mode in ("nvt", "late") and not self.asked and key not in self.refused:
                    if self.verb in (WILL, DO):  # a text-only end says no, once
                        self.refused.add(key)
                        self.replies += bytes([IAC, DONT if self.verb == WILL else WONT, BINARY])
                    continue
                if self.verb in (WILL, WONT):
                    self.far_binary = self.verb == WILL
            elif s == "sb":
                if c == IAC:
                    self.state = "sbiac"
            elif s == "sbiac":
                self.state = "data" if c == SE else "sb"
        return bytes(out)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        try:
            n = os.write(fd, view)
        except BlockingIOError:
            select.select([], [fd], [], 1.0)
            continue
        view = view[n:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["binary", "nvt", "late", "raw"], default="binary")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--every", type=int, default=700, help="most data bytes between injections")
    ap.add_argument("--report")
    ap.add_argument("--fd", type=int, help="the telnet side as one descriptor (else stdin/stdout)")
    ap.add_argument("--trace", help="writes every read as 'seconds side count hex', one per line")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        ap.error("COMMAND needed")
    def report(code):
        if a.report:
            with open(a.report, "w") as f:
                json.dump({"answers": hop.answers, "injected": hop.injected, "code": code}, f)

    def ended_from_outside(*_):
        # A listener or line that ends us while the program still runs: say what was seen.
        report(child.poll() if child.poll() is not None else -signal.SIGTERM)
        os._exit(1)
    t_in, t_out = (a.fd, a.fd) if a.fd is not None else (0, 1)

    mine, theirs = socket.socketpair()
    child = subprocess.Popen(" ".join(cmd), shell=True, stdin=theirs, stdout=theirs,
                             start_new_session=True)
    theirs.close()
    p = mine.fileno()
    hop = Hop(a.mode, a.seed, a.every)
    signal.signal(signal.SIGTERM, ended_from_outside)
    write_all(t_out, hop.start())
    sel = selectors.DefaultSelector()
    sel.register(t_in, selectors.EVENT_READ, "telnet")
    sel.register(p, selectors.EVENT_READ, "plain")
    trace = open(a.trace, "w", buffering=1) if a.trace else None
    relay(sel, hop, mine, p, t_out, child, trace)
    mine.close()
    try:
        os.close(t_out)
    except OSError:
        pass
    try:
        code = child.wait(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        code = child.wait()
    report(code)
    sys.exit(code)


def relay(sel, hop, mine, p, t_out, child, trace):
    started = time.monotonic()
    telnet_open = True
    while True:
        for key, _ in sel.select(timeout=1.0):
            try:
                data = os.read(key.fd, 65536)
            except OSError:
                data = b""
            if trace:
                trace.write("%.3f %s %d %s\n" % (time.monotonic() - started, key.data, len(data),
                                                 data[-40:].hex()))
            if not data:
                if key.data == "plain":
                    return  # the program has finished: the connection ends with it
                sel.unregister(key.fd)
                telnet_open = False
                mine.shutdown(socket.SHUT_WR)
                continue
            try:
                if key.data == "telnet":
                    plain = hop.decode(data)
                    if hop.replies:
                        write_all(t_out, bytes(hop.replies))
                        hop.replies.clear()
                    write_all(p, plain)
                else:
                    write_all(t_out, hop.encode(data))
            except OSError:
                return
        if child.poll() is not None and not telnet_open:
            # Pass on what the program said last, then end.
            try:
                mine.setblocking(False)
                while True:
                    data = mine.recv(65536)
                    if not data:
                        break
                    write_all(t_out, hop.encode(data))
            except (BlockingIOError, OSError):
                pass
            return


if __name__ == "__main__":
    main()
