#!/usr/bin/python3
"""An independent OpenIGTLink image peer built from `struct` and a socket only.

    /usr/bin/python3 igtl_image_peer.py send PORT
        connects to 127.0.0.1:PORT, prints "connected", then reads commands from standard input:
        image NAME WIDTH HEIGHT SECONDS SEED   one 8-bit IMAGE, pixel i = (SEED + i) % 256, spacing
                                               (1, 1, 5), time stamp SECONDS  -> "sent"
        volume NAME W H D BITS COUNT RATE      COUNT volumes of W x H x D pixels, 8 or 16 bits
                                               unsigned, spacing (1, 1, 1), RATE volumes per
                                               second, time stamps 1, 2, ... seconds: a bright
                                               box in the middle of a dark volume; volume k adds
                                               k to every pixel  -> "sent COUNT"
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
import time

from igtl_wire import IMAGE_HEAD_FORMAT, IMAGE_HEAD_SIZE, image_head, message, receive_messages, \
    timestamp_field, timestamp_seconds


def image_message(name, width, height, seconds, seed):
    body = image_head(width, height, 5) + bytes((seed + i) % 256 for i in range(width * height))
    return message("IMAGE", name, body, stamp=timestamp_field(seconds))


def volume_message(name, width, height, depth, bits, k):
    """A dark volume with a bright box in its middle third along every axis."""
    top = 255 if bits == 8 else 65535
    values = []
    for z in range(depth):
        for y in range(height):
            for x in range(width):
                inside = (width // 3 <= x < width - width // 3 and height // 3 <= y < height - height // 3
                          and depth // 4 <= z < depth - depth // 4)
                values.append(min(top, (top * 9 // 10 if inside else top // 20) + k))
    pixels = bytes(values) if bits == 8 else struct.pack(">%dH" % len(values), *values)
    # version 1, one channel, 8- or 16-bit unsigned (scalar type 3 or 5), big endian, RAS; identity
    # axes with spacing 1, origin 0; the whole volume as the sub-volume
    head = struct.pack(IMAGE_HEAD_FORMAT, 1, 1, 3 if bits == 8 else 5, 1, 1, width, height, depth,
                       1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, width, height, depth)
    body = head + pixels
    return message("IMAGE", name, body, stamp=timestamp_field(float(k + 1)))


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
        elif words[0] == "volume":
            name, width, height, depth, bits, count, rate = words[1], int(words[2]), int(words[3]), \
                int(words[4]), int(words[5]), int(words[6]), float(words[7])
            for k in range(count):
                sock.sendall(volume_message(name, width, height, depth, bits, k))
                time.sleep(1.0 / rate)
            print("sent %d" % count, flush=True)
        elif words[0] == "quit":
            break
    sock.close()


def print_message(mtype, name, stamp, body, crc_ok):
    line = "%s name=%s ts=%.6f" % (mtype, name, timestamp_seconds(stamp))
    if mtype == "IMAGE":
        fields = struct.unpack(IMAGE_HEAD_FORMAT, body[:IMAGE_HEAD_SIZE])
        line += " dims=%d,%d,%d scalar=%d components=%d matrix=%s" % (
            fields[5], fields[6], fields[7], fields[2], fields[1], ",".join("%g" % v for v in fields[8:20]))
    line += " crc=" + ("ok" if crc_ok else "bad")
    print(line, flush=True)


def receive_mode():
    receive_messages(print_message)


if __name__ == "__main__":
    if sys.argv[1] == "send":
        send_mode(int(sys.argv[2]))
    else:
        receive_mode()
