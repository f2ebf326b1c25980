#!/usr/bin/python3
"""An independent OpenIGTLink server that sends poses, built from `struct` and a socket only.

    /usr/bin/python3 igtl_transform_server.py DEVICE RATE

listens on 127.0.0.1 at a port the system chooses and prints "READY <port>"; then accepts one
client, prints "connected" and sends it a TRANSFORM message of the device name DEVICE RATE times
a second (a pose moving along x), until the client leaves or standard input ends; then prints
"sent <count>" and exits.
"""
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "igtl"))
from igtl_wire import message, timestamp_field  # noqa: E402


def transform_body(x):
    # Rows 0 to 2, column by column: the three axes, then the translation.
    return struct.pack(">12f", 1, 0, 0, 0, 1, 0, 0, 0, 1, x, 0.0, 0.0)


def main(device, rate):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("READY %d" % listener.getsockname()[1], flush=True)
    client, _ = listener.accept()
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    print("connected", flush=True)
    interval = 1.0 / rate
    due = time.monotonic()
    sent = 0
    try:
        while True:
            now = time.time()
            client.sendall(message("TRANSFORM", device, transform_body(float(sent % 100)), stamp=timestamp_field(now)))
            sent += 1
            due += interval
            # Waits for the next send; ends when standard input ends or the client leaves.
            wait = max(0.0, due - time.monotonic())
            ready, _, _ = select.select([sys.stdin, client], [], [], wait)
            if sys.stdin in ready and not sys.stdin.readline():
                break
            if client in ready and not client.recv(65536):
                break
    except OSError:
        pass
    client.close()
    listener.close()
    print("sent %d" % sent, flush=True)


if __name__ == "__main__":
    main(sys.argv[1], float(sys.argv[2]))
