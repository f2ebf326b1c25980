#!/usr/bin/python3
"""An independent OpenIGTLink POLYDATA peer built from `struct` and a socket only.

    /usr/bin/python3 igtl_polydata_peer.py send PORT
        connects to 127.0.0.1:PORT, prints "connected", then reads commands, each answered by "sent":
        mesh NAME POINTS TRIANGLES   POINTS points (x = index) and TRIANGLES triangles (i, i+1, i+2
                                     modulo POINTS)
        cloud NAME POINTS            points only
        lines NAME POINTS            points and one line cell through all of them
        empty NAME                   neither points nor cells
        quit
    /usr/bin/python3 igtl_polydata_peer.py receive
        listens on 127.0.0.1 (a free port), prints "port N", accepts one client and prints one line
        per received message until the client closes:
        "TYPE name=NAME points=P polygons=C first=X,Y,Z crc=ok|bad"
"""
import socket
import struct
import sys

from igtl_wire import message, receive_messages


def cells(lists):
    data = b""
    for cell in lists:
        data += struct.pack(">I", len(cell)) + struct.pack(">%dI" % len(cell), *cell)
    return data


def polydata(name, points, lines=(), polygons=()):
    line_data = cells(lines)
    polygon_data = cells(polygons)
    head = struct.pack(">10I", len(points), 0, 0, len(lines), len(line_data), len(polygons), len(polygon_data), 0, 0, 0)
    body = head
    for point in points:
        body += struct.pack(">3f", *point)
    body += line_data + polygon_data
    return message("POLYDATA", name, body)


def send_mode(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    print("connected", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        name = words[1]
        count = int(words[2]) if len(words) > 2 else 0
        points = [(float(i), float(i % 7), float(i % 3)) for i in range(count)]
        if words[0] == "mesh":
            triangles = [(i % count, (i + 1) % count, (i + 2) % count) for i in range(int(words[3]))]
            sock.sendall(polydata(name, points, polygons=triangles))
        elif words[0] == "cloud":
            sock.sendall(polydata(name, points))
        elif words[0] == "lines":
            sock.sendall(polydata(name, points, lines=[tuple(range(count))]))
        elif words[0] == "empty":
            sock.sendall(polydata(name, []))
        else:
            continue
        print("sent", flush=True)
    sock.close()


def print_message(mtype, name, stamp, body, crc_ok):
    line = "%s name=%s" % (mtype, name)
    if mtype == "POLYDATA":
        fields = struct.unpack(">10I", body[:40])
        line += " points=%d polygons=%d" % (fields[0], fields[5])
        if fields[0] > 0:
            line += " first=%g,%g,%g" % struct.unpack(">3f", body[40:52])
    line += " crc=" + ("ok" if crc_ok else "bad")
    print(line, flush=True)


def receive_mode():
    receive_messages(print_message)


if __name__ == "__main__":
    if sys.argv[1] == "send":
        send_mode(int(sys.argv[2]))
    else:
        receive_mode()
