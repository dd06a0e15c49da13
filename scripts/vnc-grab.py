#!/usr/bin/env python3
"""Saves the screen of a program running on Qt's VNC platform as a PNG file.

usage: vnc-grab.py PORT OUT.png [X Y W H]

Speaks just enough of the RFB protocol (3.3 or 3.8, no authentication, raw encoding) to read one full
frame; the optional rectangle crops it. Waits up to 30 seconds for the server and for a frame
that is not all one colour (the window has been drawn).
"""
import socket
import struct
import sys
import time
import zlib


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("the VNC server closed the connection")
        data += chunk
    return data


def connect(port, deadline):
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.2)


def handshake(s):
    server = recv_exact(s, 12)
    if server >= b"RFB 003.007\n":
        s.sendall(b"RFB 003.008\n")
        count = recv_exact(s, 1)[0]
        if count == 0:
            raise RuntimeError("the VNC server refused the connection")
        if 1 not in recv_exact(s, count):
            raise RuntimeError("the VNC server wants authentication")
        s.sendall(b"\x01")
        if struct.unpack(">I", recv_exact(s, 4))[0] != 0:
            raise RuntimeError("the VNC server refused the connection")
    else:  # 3.3: the server names the security type
        s.sendall(b"RFB 003.003\n")
        if struct.unpack(">I", recv_exact(s, 4))[0] != 1:
            raise RuntimeError("the VNC server wants authentication")
    s.sendall(b"\x01")  # shared
    width, height = struct.unpack(">HH", recv_exact(s, 4))
    recv_exact(s, 16)
    recv_exact(s, struct.unpack(">I", recv_exact(s, 4))[0])
    # 32 bits per pixel, little-endian, blue in the lowest byte.
    s.sendall(struct.pack(">B3xBBBBHHHBBB3x", 0, 32, 24, 0, 1, 255, 255, 255, 16, 8, 0))
    s.sendall(struct.pack(">BxHi", 2, 1, 0))  # raw encoding only
    return width, height


def frame(s, width, height):
    s.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height))
    pixels = bytearray(width * height * 4)
    while True:
        kind = recv_exact(s, 1)[0]
        if kind == 0:
            break
        if kind == 2:  # bell
            continue
        if kind == 3:  # cut text
            recv_exact(s, 3)
            recv_exact(s, struct.unpack(">I", recv_exact(s, 4))[0])
            continue
        raise RuntimeError("unexpected VNC message %d" % kind)
    recv_exact(s, 1)
    for _ in range(struct.unpack(">H", recv_exact(s, 2))[0]):
        x, y, w, h, enc = struct.unpack(">HHHHi", recv_exact(s, 12))
        if enc != 0:
            raise RuntimeError("unexpected VNC encoding %d" % enc)
        data = recv_exact(s, w * h * 4)
        for row in range(h):
            start = ((y + row) * width + x) * 4
            pixels[start:start + w * 4] = data[row * w * 4:(row + 1) * w * 4]
    return pixels


def write_png(path, pixels, width, x, y, w, h):
    raw = bytearray()
    for row in range(y, y + h):
        raw.append(0)
        line = pixels[(row * width + x) * 4:(row * width + x + w) * 4]
        for i in range(0, len(line), 4):
            raw += bytes((line[i + 2], line[i + 1], line[i]))

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


def main():
    port, out = int(sys.argv[1]), sys.argv[2]
    deadline = time.time() + 30
    s = connect(port, deadline)
    width, height = handshake(s)
    x, y, w, h = [int(v) for v in sys.argv[3:7]] if len(sys.argv) >= 7 else (0, 0, width, height)
    while True:
        pixels = frame(s, width, height)
        first = pixels[(y * width + x) * 4:(y * width + x) * 4 + 4]
        region = (pixels[(row * width + x) * 4:(row * width + x + w) * 4] for row in range(y, y + h))
        if any(line != first * w for line in region):
            time.sleep(1)  # drawn once: let it settle, then take the frame
            pixels = frame(s, width, height)
            break
        if time.time() > deadline:
            raise RuntimeError("nothing was drawn in 30 seconds")
        time.sleep(0.3)
    write_png(out, pixels, width, x, y, w, h)


if __name__ == "__main__":
    main()
