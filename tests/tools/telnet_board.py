#!/usr/bin/env python3
"""telnet_board: a telnet board's front end for one caller, as a door sees it. Its stdin and
stdout are the caller's socket (socat hands it over); it negotiates as a board does at connect,
then runs COMMAND (the door) on the same socket and writes the door's exit status to STATUS.

    telnet_board.py --behaviour quiet|echo_sga|binary|at_once --status STATUS -- COMMAND...

  quiet     negotiates nothing
  echo_sga  asks WILL ECHO, WILL SGA, DO SGA and reads until the caller has answered them
  binary    asks the same and WILL BINARY, DO BINARY, and reads until they are answered
  at_once   asks as binary does and starts the door at once, the answers still on their way

The answers are read a byte at a time, so no data after them is taken from the door.
"""

import argparse
import os
import select
import subprocess
import sys
import time

IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251
BINARY, ECHO, SGA = 0, 1, 3
ANSWER = {WILL: (DO, DONT), DO: (WILL, WONT)}
ASKS = {
    "quiet": [],
    "echo_sga": [(WILL, ECHO), (WILL, SGA), (DO, SGA)],
    "binary": [(WILL, ECHO), (WILL, SGA), (DO, SGA), (WILL, BINARY), (DO, BINARY)],
}
ASKS["at_once"] = ASKS["binary"]


def read_answers(asked, seconds):
    """Reads from the caller until every request has its answer, or for at most seconds."""
    due = {(answer, option): i for i, (verb, option) in enumerate(asked) for answer in ANSWER[verb]}
    answered = set()
    tail = b""
    deadline = time.monotonic() + seconds
    while len(answered) < len(asked) and time.monotonic() < deadline:
        if not select.select([0], [], [], 0.1)[0]:
            continue
        b = os.read(0, 1)
        if not b:
            return
        tail = (tail + b)[-3:]
        if len(tail) == 3 and tail[0] == IAC and (tail[1], tail[2]) in due:
            answered.add(due[(tail[1], tail[2])])
            tail = b""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--behaviour", choices=sorted(ASKS), required=True)
    ap.add_argument("--status", required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    asked = ASKS[a.behaviour]
    os.write(1, b"".join(bytes([IAC, v, o]) for v, o in asked))
    if asked and a.behaviour != "at_once":
        read_answers(asked, 5)
    code = subprocess.call(cmd)
    with open(a.status, "w") as f:
        f.write("%d\n" % code)


if __name__ == "__main__":
    sys.exit(main())
