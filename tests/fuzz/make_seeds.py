#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/seed-*): well-formed exchanges
that the fuzzer then bends. Run again after changing it; the files are committed."""

import binascii
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ZDLE, ZPAD = 0x18, 0x2A


def crc16(data):
    return binascii.crc_hqx(bytes(data), 0)


def esc(data, all_controls=False):
    out = bytearray()
    for b in data:
        if b in (0x18, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93) or (all_controls and (b & 0x60) == 0):
            out += bytes([ZDLE, b ^ 0x40])
        else:
            out.append(b)
    return bytes(out)


def hex_header(t, p=(0, 0, 0, 0)):
    body = bytes([t]) + bytes(p)
    c = crc16(body)
    return b"**\x18B" + (body + struct.pack(">H", c)).hex().encode() + b"\r\n\x11"


def bin_header(t, p=(0, 0, 0, 0), crc32=True):
    body = bytes([t]) + bytes(p)
    if crc32:
        c = struct.pack("<I", binascii.crc32(body) & 0xFFFFFFFF)
        return b"*\x18C" + esc(body + c)
    return b"*\x18A" + esc(body + struct.pack(">H", crc16(body)))


def subpacket(data, end, crc32=True):
    if crc32:
        c = struct.pack("<I", binascii.crc32(bytes(data) + bytes([end])) & 0xFFFFFFFF)
    else:
        c = struct.pack(">H", crc16(bytes(data) + bytes([end])))
    return esc(data) + bytes([ZDLE, end]) + esc(c)


def pos(n):
    return tuple(struct.pack("<I", n))


def zmodem_send(name=b"seed.txt", data=b"hello, world\r\n" * 40, crc32=True):
    info = name + b"\0" + b"%d 14000000000 0 0 1 %d" % (len(data), len(data)) + b"\0"
    out = b"rz\r" + hex_header(0)
    out += bin_header(4, (0, 0, 0, 0), crc32) + subpacket(info, 0x6B, crc32)
    out += bin_header(10, pos(0), crc32)
    for i in range(0, len(data), 256):
        piece = data[i:i + 256]
        out += subpacket(piece, 0x69 if i + 256 < len(data) else 0x68, crc32)
    out += hex_header(11, pos(len(data))) + hex_header(8) + b"OO"
    return out


# Names of the entries the receive targets plant in their receive directory (links, a second name
# of an outside file, a FIFO, a directory), as a sender would offer them.
TRAP_NAMES = [b"f.txt", b"g.txt", b"LINK4.TXT", b"d.txt", b"h.txt", b"p.txt", b"sub.txt"]


def zmodem_offers(names):
    """Offers of the names without data (each is expected to be skipped), then a file that is taken."""
    out = b"rz\r" + hex_header(0)
    for name in names:
        info = name + b"\0" + b"20 14000000000 0 0 1 20" + b"\0"
        out += bin_header(4) + subpacket(info, 0x6B)
    return out + zmodem_send(name=b"next.txt")


def zmodem_sparse_beyond():
    """A sparse offer of 100 bytes whose data are sent far beyond it, then from the start."""
    info = b"sparse.bin\0" + b"100 14000000000 0 0 1 100" + b"\0"
    out = b"rz\r" + hex_header(0) + bin_header(4, (0x40, 0, 0, 0)) + subpacket(info, 0x6B)
    out += bin_header(10, pos(0xFFFFFF00)) + subpacket(b"X" * 256, 0x68)
    out += bin_header(10, pos(0)) + subpacket(b"s" * 100, 0x68)
    return out + hex_header(11, pos(100)) + hex_header(8) + b"OO"


def ym_block(num, data, size, crc=True, start=None):
    data = bytes(data).ljust(size, b"\x1a" if num else b"\0")
    s = start if start is not None else (0x01 if size == 128 else 0x02)
    head = bytes([s, num & 0xFF, 0xFF - (num & 0xFF)]) + data
    if crc:
        return head + struct.pack(">H", crc16(data))
    return head + bytes([sum(data) & 0xFF])


def ymodem_stream(crc=True, k=True, header=True, name=b"seed.bin"):
    body = (b"0123456789abcdef" * 100)[:1500]
    out = b""
    if header:
        out += ym_block(0, name + b"\0%d 14000000000 0" % len(body), 128, crc)
    size = 1024 if k else 128
    n = 1
    for i in range(0, len(body), size):
        out += ym_block(n, body[i:i + size], size, crc)
        n += 1
    out += b"\x04\x04"
    if header:
        out += ym_block(0, b"", 128, crc)
    return out


# The telnet target's script: one operation a byte (low three bits), its argument above them.
def tn_data(data):
    out = b""
    for i in range(0, len(data), 31):
        piece = data[i:i + 31]
        out += bytes([len(piece) << 3]) + piece
    return out


def tn_ask(verb, option):  # verb: 0 WILL, 1 WONT, 2 DO, 3 DONT
    return bytes([verb << 3 | 3, option])


def tn_sub(option, payload):
    return bytes([len(payload) << 3 | 4, option]) + payload


def tn_command(k):
    return bytes([k << 3 | 5])


def tn_cut(back):
    return bytes([back << 3 | 6])


def tn_answers(room):
    return bytes([room << 3 | 7])


def telnet_seeds():
    WILL, WONT, DO, DONT = range(4)
    mixed = b"\r\x00\xff\xff\r\n\r\r\x00\x00\xffdata\r"
    board = tn_ask(DO, 0) + tn_ask(WILL, 0) + tn_ask(DO, 3) + tn_ask(WILL, 3) + tn_ask(DO, 1)
    yield "board", (board + tn_answers(2) + board + tn_data(mixed * 4) + tn_cut(5) +
                    tn_data(mixed) + tn_answers(31))
    yield "server", (tn_ask(DO, 24) + tn_ask(DO, 32) + tn_ask(DO, 35) + tn_ask(DO, 39) +
                     tn_ask(WILL, 1) + tn_ask(DO, 34) + tn_cut(2) + tn_sub(24, b"\x01") +
                     tn_command(1) + tn_data(mixed * 2) + tn_cut(1) + tn_command(8) +
                     tn_sub(31, b"\x00\x50\xff\x19") + tn_data(mixed))
    yield "text", (tn_ask(WONT, 0) + tn_ask(DONT, 0) + tn_data(mixed * 3) + tn_cut(1) +
                   tn_ask(DO, 0) + tn_answers(1) + tn_ask(WILL, 0) + tn_data(mixed) +
                   tn_ask(WONT, 0) + tn_data(mixed) + tn_answers(4))
    flips = b"".join(tn_ask(DONT, o) + tn_ask(DO, o) + tn_ask(WILL, o) + tn_ask(WONT, o)
                     for o in (0, 1, 3, 5, 24))
    yield "flood", flips * 6 + tn_answers(0) + flips + tn_data(mixed) + tn_answers(3) + flips


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def main():
    z32, z16 = zmodem_send(), zmodem_send(crc32=False)
    write("zm_receive", "crc32", z32)
    write("zm_receive", "crc16", z16)
    write("zm_receive", "dirname", zmodem_send(name=b"../up/../x.txt"))
    write("zm_receive", "cancel", z32[:200] + b"\x18" * 8)
    write("zm_receive", "traps", zmodem_offers(TRAP_NAMES))
    write("zm_receive", "sparse-beyond", zmodem_sparse_beyond())
    write("zm_frame", "crc32", bytes([0x02]) + z32)
    write("zm_frame", "crc16-escall", bytes([0x03]) + esc(z16, True))
    write("zm_frame", "short-limit", bytes([0x80 | (4 << 2)]) + z32)
    write("zm_frame", "hex-only", bytes([0]) + hex_header(1, (0, 4, 0, 0x23)) + hex_header(9))
    write("ym_receive", "ymodem-g", bytes([6]) + ymodem_stream())
    write("ym_receive", "ymodem", bytes([4]) + ymodem_stream())
    write("ym_receive", "xmodem-sum", bytes([0]) + ymodem_stream(crc=False, k=False, header=False))
    write("ym_receive", "numbered", bytes([7]) + ymodem_stream())
    write("ym_receive", "cancel", bytes([6]) + ymodem_stream()[:300] + b"\x18\x18")
    for label, name in [("link", b"f.txt"), ("case-link", b"LINK4.TXT"), ("hard-link", b"h.txt")]:
        write("ym_receive", "trap-" + label, bytes([6]) + ymodem_stream(name=name))
    write("file_info", "full", b"readme.txt\x001234 4636152310 0 0 3 50000\x00")
    write("file_info", "path", b"dir/sub/Name With Space.Dat\x0099 0\x00")
    write("file_info", "nameonly", b"x\x00")
    write("file_info", "huge", b"big.bin\x0099999999999 77777777777 0 0\x00")
    write("batch_list", "args",
          b"A.BIN\n@LIST.TXT\n/N\nb.bin\n-x\nsub/d.bin\nMixed Name.Txt\n*.bin" +
          b"\0\0" + b"A.BIN\r\nsub/d.bin\n\nb.bin\n" + b"\0\0" + b"12JOHN SMITH;555-1234\r\n")
    write("batch_list", "ctrlz", b"@LIST.TXT\n/n" + b"\0\0" + b"\x1aA.BIN\n" + b"\0\0" +
          b"1 NAME")
    for name, script in telnet_seeds():
        write("telnet", name, script)


if __name__ == "__main__":
    main()
