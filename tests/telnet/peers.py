#!/usr/bin/env python3
"""Transfers through the distribution's own telnet software, as boards and callers run it:

  telnetd_*  inetutils telnetd on a loopback port (socat hands it the connection), its login
             program replaced by a script that runs rz, sz or a second KSZ on telnetd's pty;
             KSZ dials it on a telnet:HOST:PORT line.
  door_*     the caller's telnet client (inetutils telnet, "-8 -E" or "-E" alone) on a pty, with
             rz or sz behind it, calls a board-side listener (tests/tools/telnet_board.py) that
             negotiates as a board does and then runs KSZ as a door on fd:0,1 with KSZ_TELNET=1;
             rz or sz starts once the door has begun, as a caller's terminal starts it.

Every case moves a random file, a file of 0xFF bytes, a file dense in CR NUL, CR LF and
0xFF 0xFF, and an empty file, compares each byte for byte, and wants exit 0 from every program.

    peers.py [--build-dir DIR] [--list] [CASE...]

When a program is missing the cases are skipped (exit 77) with the reason.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BOARD = os.path.join(SOURCE, "tests", "tools", "telnet_board.py")
sys.path.insert(0, HERE)
from telnet import cli, compare, quote, start_listener  # noqa: E402

TIMEOUT = 60
NAMES = ["random.bin", "ff.bin", "dense.bin", "empty.bin"]

# name: (KSZ's mode on the telnet: line, the program telnetd runs for the login)
TELNETD_CASES = {
    "telnetd_zmodem_send": ("SZ", "rz -q"),
    "telnetd_zmodem_receive": ("RZ", "sz -q FILES"),
    "telnetd_ymodemg_send": ("SG", "KSZ RG"),
    "telnetd_ymodemg_receive": ("RG", "KSZ SG FILES"),
}
# The door cases: how the board negotiated before it started KSZ, which way the files go, the
# caller's client.
BEHAVIOURS = ["quiet", "echo_sga", "binary", "at_once"]
DIRECTIONS = {"download": ("SZ FILES", "rz -q"), "upload": ("RZ", "sz -q FILES")}
CLIENTS = {"8bit": "-8 -E", "text": "-E"}
DOOR_CASES = {"door_%s_%s_%s" % (b, d, c): (b, d, c)
              for b in BEHAVIOURS for d in DIRECTIONS for c in CLIENTS}


def programs():
    """Where the programs the cases run are (None for one not installed)."""
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    found = {name: shutil.which(name, path=path) for name in ("socat", "telnetd", "rz", "sz")}
    found["telnet"] = shutil.which("inetutils-telnet") or shutil.which("telnet")
    return found


def missing():
    names = [name for name, where in programs().items() if where is None]
    return "not installed: " + ", ".join(names) if names else None


def make_files(d):
    rng = random.Random(23)
    files = {
        "random.bin": bytes(rng.getrandbits(8) for _ in range(150000)),
        "ff.bin": b"\xff" * 65536,
        "dense.bin": b"\r\x00\r\n\xff\xff\r\x00\x00\xff\r\r\n\xff\xff\xff" * 4096,
        "empty.bin": b"",
    }
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def write_script(work, name, body):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def status_script(work, name, directory, command):
    """A script that runs command in directory and writes its exit status to name.status. A
    telnet server hangs its session up once the connection ends, which must not cut the status
    short."""
    status = os.path.join(work, name + ".status")
    write_script(work, name + ".sh", "trap '' HUP\nexport PATH=%s\ncd %s || exit 1\n%s\n"
                 "echo $? > %s" % (quote(os.environ.get("PATH", "/usr/bin:/bin")),
                                   quote(directory), command, quote(status)))
    return os.path.join(work, name + ".sh"), status


# The caller starts rz or sz as a caller's terminal does: once the door has begun to speak
# ZMODEM, not while the client is still connecting on a terminal in line mode, which would echo
# its first bytes back to it. Reads a byte at a time, so what follows is the program's.
AWAIT_DOOR = """import os, select, time
seen, end = b"", time.time() + 10
while b"\\x18B" not in seen and time.time() < end:
    if select.select([0], [], [], 0.1)[0]:
        b = os.read(0, 1)
        if not b:
            break
        seen = seen[-1:] + b
"""


def read_status(path, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                return int(text)
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    return None


def end(p, seconds):
    """Waits for a process that this script started; ends its session if it does not end."""
    try:
        p.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        return False


def ksz_command(build, mode):
    ksz = quote(os.path.join(build, "driver", "ksz"))
    return "%s 1 115200 %s" % (ksz, mode.replace("FILES", " ".join(NAMES)))


def run_telnetd(name, build, found, work, src, dst):
    mode, far = TELNETD_CASES[name]
    sending = mode[0] == "S"
    ksz_dir, far_dir = (src, dst) if sending else (dst, src)
    if far.startswith("KSZ "):
        far = "env -u KSZ_TELNET KSZ_COM1=fd:0,1 " + ksz_command(build, far[4:])
    # Its messages stay off the line: on telnetd's pty, standard error is the line too.
    far = far.replace("FILES", " ".join(NAMES)) + " 2>" + quote(os.path.join(work, "far.log"))
    login, status = status_script(work, "login", far_dir, far)
    server = write_script(work, "telnetd.sh", "exec %s -h -E %s" % (quote(found["telnetd"]),
                                                                   quote(login)))
    listener, port = start_listener("EXEC:%s,nofork" % server, work)
    env = dict(os.environ, KSZ_COM1="telnet:127.0.0.1:%d" % port)
    env.pop("KSZ_TELNET", None)
    argv = [os.path.join(build, "driver", "ksz"), "1", "115200", mode] + (NAMES if sending else [])
    problems = []
    try:
        r = subprocess.run(argv, cwd=ksz_dir, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT,
                           start_new_session=True)
        if r.returncode != 0:
            problems.append("ksz exit %d" % r.returncode)
        shown = r.stdout
    except subprocess.TimeoutExpired as e:
        problems.append("ksz timed out")
        shown = e.stdout or b""
    if not end(listener, 20):
        problems.append("telnetd did not end")
    code = read_status(status, 10)
    if code != 0:
        problems.append("%s exit %s" % (far.split()[0], code))
    return problems, shown


def run_door(name, build, found, work, src, dst):
    behaviour, direction, client = DOOR_CASES[name]
    mode, caller = DIRECTIONS[direction]
    sending = mode[0] == "S"
    ksz_dir, caller_dir = (src, dst) if sending else (dst, src)
    door_status = os.path.join(work, "door.status")
    door = write_script(work, "door.sh", "cd %s && KSZ_COM1=fd:0,1 KSZ_TELNET=1 exec %s 2>%s" % (
        quote(ksz_dir), ksz_command(build, mode), quote(os.path.join(work, "door.log"))))
    board = write_script(work, "board.sh", "exec %s %s --behaviour %s --status %s -- %s" % (
        quote(sys.executable), quote(BOARD), behaviour, quote(door_status), quote(door)))
    listener, port = start_listener("EXEC:%s,nofork" % board, work)
    wait = write_script(work, "await.py", AWAIT_DOOR)
    calling, status = status_script(work, "caller", caller_dir, "%s %s && %s" % (
        quote(sys.executable), quote(wait), caller.replace("FILES", " ".join(NAMES))))
    telnet = "%s %s 127.0.0.1 %d" % (found["telnet"], CLIENTS[client], port)
    problems = []
    p = subprocess.Popen([found["socat"], "EXEC:%s,pty,setsid,ctty,raw,echo=0" % telnet,
                          "EXEC:" + calling], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, cwd=work, start_new_session=True)
    if not end(p, TIMEOUT):
        problems.append("the caller's telnet did not end")
    if not end(listener, 20):
        problems.append("the board did not end")
    for who, path in (("ksz", door_status), (caller.split()[0], status)):
        code = read_status(path, 10)
        if code != 0:
            problems.append("%s exit %s" % (who, code))
    try:
        with open(os.path.join(work, "door.log"), "rb") as f:
            shown = f.read()
    except OSError:
        shown = b""
    return problems, shown


def run_case(name, build):
    found = programs()
    work = tempfile.mkdtemp(prefix="telnet_peers_")
    try:
        src, dst = os.path.join(work, "send"), os.path.join(work, "recv")
        os.mkdir(src)
        os.mkdir(dst)
        make_files(src)
        run = run_telnetd if name in TELNETD_CASES else run_door
        problems, shown = run(name, build, found, work, src, dst)
        problems += compare(src, dst, NAMES)
        if problems:
            sys.stdout.write(shown.decode("utf-8", "replace")[-3000:] + "\n")
        return problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(cli(list(TELNETD_CASES) + list(DOOR_CASES), run_case, missing))
