#!/usr/bin/python3
"""A raw OpenIGTLink client built from `struct` and a socket only: it frames messages itself
(header, CRC-64) so that it can send what no library would, and tells on standard output what it
did. Used by the tests as a misbehaving but independent peer of the plug-in's connection server:

    /usr/bin/python3 igtl_raw_peer.py PORT BODIES_DIR

Commands, one per line on standard input; every command is answered by one line:
    connect                 new TCP connection (the previous one is closed)  -> "connected"
    case NAME CHECK         sends case NAME, then a valid 16x16 IMAGE of device "check-CHECK"
                                                                             -> "sent NAME"
    reject TYPE FILE CHECK  a body of BODIES_DIR/TYPE/FILE with a valid header and CRC, then the
                            valid IMAGE as above                              -> "sent FILE"
    broken NAME             a header that breaks the stream, then waits up to 10 s for the server
                            to close the connection                           -> "closed NAME" / "open NAME"
    stall                   an IMAGE header and half its body, then waits as "broken" does
    quit
Cases: crc, status, v2 (a valid header-version-2 TRANSFORM without metadata), v3 (header version
3), trickle-header (bytes every 150 ms), big-image (4 MiB in 64 KiB pieces every 50 ms).
"""
import os
import socket
import struct
import sys
import time

from igtl_wire import crc64, header as wire_header, image_head


def header(mtype, device, body, **kwargs):
    return wire_header(mtype, device, body, stamp=5 << 32, **kwargs)


def message(mtype, device, body, **kwargs):
    return header(mtype, device, body, **kwargs) + body


def image_body(width, height, pixels):
    return image_head(width, height) + pixels


def check_image(check):
    # The pattern the tests expect: pixel i = (i * 7 + check) % 256.
    pixels = bytes((i * 7 + check) % 256 for i in range(256))
    return message("IMAGE", "check-%d" % check, image_body(16, 16, pixels))


def big_image():
    width = height = 2048
    row = bytes(range(256)) * (width // 256)
    # pixel (x, y) = (x + y) % 256
    pixels = b"".join(row[y % 256:] + row[:y % 256] for y in range(height))
    return message("IMAGE", "big", image_body(width, height, pixels))


def transform_body():
    return struct.pack(">12f", 1, 0, 0, 0, 1, 0, 0, 0, 1, 4, 5, 6)


class Peer:
    def __init__(self, port, bodies):
        self.port = port
        self.bodies = bodies
        self.sock = None

    def connect(self):
        if self.sock:
            self.sock.close()
        deadline = time.time() + 10
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                return
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.02)

    def send(self, data):
        self.sock.sendall(data)

    def wait_closed(self, timeout=10.0):
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(4096):
                    return True
        except socket.timeout:
            return False
        except OSError:
            return True

    def case(self, name):
        if name == "crc":
            body = image_body(16, 16, bytes(256))
            self.send(message("IMAGE", "bad-crc", body, crc=crc64(body) ^ 1))
        elif name == "status":
            body = struct.pack(">HQ20s", 1, 0, b"") + b"OK\0"
            self.send(message("STATUS", "status-device", body))
        elif name == "v2":
            # extended header (12 bytes), the content, no meta data
            body = struct.pack(">HHII", 12, 0, 0, 1) + transform_body()
            self.send(message("TRANSFORM", "version-2", body, version=2))
        elif name == "v3":
            self.send(message("TRANSFORM", "version-3", transform_body(), version=3))
        elif name == "trickle-header":
            data = check_image(200)
            for i in range(58):
                self.send(data[i:i + 1])
                time.sleep(0.15)
            self.send(data[58:])
        elif name == "big-image":
            data = big_image()
            piece = 64 * 1024
            for start in range(0, len(data), piece):
                self.send(data[start:start + piece])
                time.sleep(0.05)
        else:
            raise ValueError("unknown case " + name)

    def broken(self, name):
        body = transform_body()
        if name == "version0":
            data = message("TRANSFORM", "broken", body, version=0)
        elif name == "size":
            data = header("TRANSFORM", "broken", body, size=1 << 63) + body
        elif name == "type":
            data = header("TRANSFORM", "broken", body, raw_type=b"\xff" * 12) + body
        else:
            raise ValueError("unknown broken case " + name)
        self.send(data)


def main():
    port = int(sys.argv[1])
    bodies = sys.argv[2]
    peer = Peer(port, bodies)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        if command == "connect":
            peer.connect()
            print("connected", flush=True)
        elif command == "case":
            peer.case(words[1])
            peer.send(check_image(int(words[2])))
            print("sent " + words[1], flush=True)
        elif command == "reject":
            body = open(os.path.join(bodies, words[1], words[2]), "rb").read()
            peer.send(message(words[1], "bad-body", body))
            peer.send(check_image(int(words[3])))
            print("sent " + words[2], flush=True)
        elif command == "broken":
            peer.broken(words[1])
            print(("closed " if peer.wait_closed() else "open ") + words[1], flush=True)
        elif command == "stall":
            data = check_image(1)
            peer.send(data[:58 + 100])
            print(("closed " if peer.wait_closed() else "open ") + "stall", flush=True)
        elif command == "quit":
            break
    if peer.sock:
        peer.sock.close()


if __name__ == "__main__":
    main()
