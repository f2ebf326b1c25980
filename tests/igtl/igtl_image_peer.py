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

from igtl_wire import IMAGE_HEAD_FORMAT, IMAGE_HEAD_SIZE, image_head, message, receive_messages, \
    timestamp_field, timestamp_seconds


def image_message(name, width, height, seconds, seed):
    body = image_head(width, height, 5) + bytes((seed + i) % 256 for i in range(width * height))
    return message("IMAGE", name, body, stamp=timestamp_field(seconds))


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
