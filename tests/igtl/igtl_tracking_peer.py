#!/usr/bin/python3
"""An independent OpenIGTLink tracking sender built from `struct` and a socket only.

    /usr/bin/python3 igtl_tracking_peer.py PORT

connects to 127.0.0.1:PORT, prints "connected", then reads commands from standard input, each
answered by "sent":
    tdata NAME SECONDS ELEMENT...     one TDATA message; each ELEMENT is "name,x,y,z" (a 6D element
                                      with the identity rotation and that translation)
    qlm NAME SECONDS QUALITY X Y Z    one TRACKING_QLM message (a TRANSFORM body plus the quality as
                                      a little-endian float; QUALITY may be "nan")
    quit
"""
import socket
import struct
import sys

from igtl_wire import message, timestamp_field


def frame(mtype, name, seconds, body):
    return message(mtype, name, body, stamp=timestamp_field(seconds))


def transform_body(x, y, z):
    # Rows 0 to 2, column by column: the three axes, then the translation.
    return struct.pack(">12f", 1, 0, 0, 0, 1, 0, 0, 0, 1, x, y, z)


def tdata_message(name, seconds, elements):
    body = b""
    for element in elements:
        parts = element.split(",")
        body += struct.pack(">20sBB", parts[0].encode(), 2, 0)
        body += transform_body(float(parts[1]), float(parts[2]), float(parts[3]))
    return frame("TDATA", name, seconds, body)


def qlm_message(name, seconds, quality, x, y, z):
    body = transform_body(x, y, z) + struct.pack("<f", quality)
    return frame("TRACKING_QLM", name, seconds, body)


def main(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    print("connected", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "tdata":
            sock.sendall(tdata_message(words[1], float(words[2]), words[3:]))
        elif words[0] == "qlm":
            sock.sendall(qlm_message(words[1], float(words[2]), float(words[3]), float(words[4]), float(words[5]), float(words[6])))
        elif words[0] == "quit":
            break
        else:
            continue
        print("sent", flush=True)
    sock.close()


if __name__ == "__main__":
    main(int(sys.argv[1]))
