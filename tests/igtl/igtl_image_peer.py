#!/usr/bin/python3
"""An independent OpenIGTLink image peer built from `struct` and a socket only.

    /usr/bin/python3 igtl_image_peer.py send PORT
        connects to 127.0.0.1:PORT, prints "connected", then reads commands from standard input:
        image NAME WIDTH HEIGHT SECONDS SEED   one 8-bit IMAGE, pixel i = (SEED + i) % 256, spacing
                                               (1, 1, 5), time stamp SECONDS  -> "sent"
        quit
    /usr/bin/python3 igtl_image_peer.py receive
        listens on 127.0.0.1 (a free port), prints "port N", accepts one client and prints one line
        per received message until the client closes:
        "IMAGE name=NAME ts=SECONDS dims=W,H,D scalar=S components=C matrix=M0,...,M11 crc=ok|bad"
        (the matrix as the body holds it: the three scaled axes, then the origin).
"""
import socket
import struct
import sys

from igtl_raw_peer import crc64


def timestamp_field(seconds):
    whole = int(seconds)
    fraction = int((seconds - whole) * (1 << 32))
    return (whole << 32) | fraction


def image_message(name, width, height, seconds, seed):
    head = struct.pack(">HBBBB3H12f3H3H", 1, 1, 3, 1, 1, width, height, 1,
                       1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, width, height, 1)
    body = head + bytes((seed + i) % 256 for i in range(width * height))
    header = struct.pack(">H12s20sQQQ", 1, b"IMAGE", name.encode(), timestamp_field(seconds), len(body), crc64(body))
    return header + body


def receive_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def send_mode(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    print("connected", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "image":
            sock.sendall(image_message(words[1], int(words[2]), int(words[3]), float(words[4]), int(words[5])))
            print("sent", flush=True)
        elif words[0] == "quit":
            break
    sock.close()


def receive_mode():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(30)
    print("port %d" % server.getsockname()[1], flush=True)
    sock, _ = server.accept()
    sock.settimeout(30)
    while True:
        header = receive_exactly(sock, 58)
        if header is None:
            break
        _, mtype, name, stamp, size, crc = struct.unpack(">H12s20sQQQ", header)
        body = receive_exactly(sock, size)
        if body is None:
            break
        mtype = mtype.rstrip(b"\0").decode()
        name = name.rstrip(b"\0").decode()
        seconds = (stamp >> 32) + (stamp & 0xFFFFFFFF) / float(1 << 32)
        line = "%s name=%s ts=%.6f" % (mtype, name, seconds)
        if mtype == "IMAGE":
            fields = struct.unpack(">HBBBB3H12f3H3H", body[:72])
            line += " dims=%d,%d,%d scalar=%d components=%d matrix=%s" % (
                fields[5], fields[6], fields[7], fields[2], fields[1], ",".join("%g" % v for v in fields[8:20]))
        line += " crc=" + ("ok" if crc64(body) == crc else "bad")
        print(line, flush=True)
    sock.close()


if __name__ == "__main__":
    if sys.argv[1] == "send":
        send_mode(int(sys.argv[2]))
    else:
        receive_mode()
