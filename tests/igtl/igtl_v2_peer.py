#!/usr/bin/python3
"""An OpenIGTLink peer that sends header version 2 as the public protocol description lays it out
(extended header, content, metadata header, metadata), built from `struct` and a socket only
(igtl_wire.py). The same messages can be sent in version 1, to compare what arrives.

    /usr/bin/python3 igtl_v2_peer.py connect PORT   a client of 127.0.0.1:PORT
    /usr/bin/python3 igtl_v2_peer.py serve          a server on 127.0.0.1 (a free port): prints
                                                    "port N" and takes one client

prints "connected" once linked, then reads commands from standard input, each answered by "sent":
    image VERSION NAME SECONDS SEED         a 6 x 4 image of big-endian 16-bit pixels, pixel i =
                                            (SEED + 300 i) % 65536, spacing (0.5, 0.25, 5)
    transform VERSION NAME SECONDS X Y Z    identity rotation, translation (X, Y, Z)
    tdata VERSION NAME SECONDS ELEMENT...   each ELEMENT "name,x,y,z": a 6D element with the
                                            identity rotation and that translation
    bad CASE CHECK                          a version-2 TRANSFORM of device "bad-CASE" broken as
                                            CASE (see BAD_CASES), then a valid version-2 TRANSFORM
                                            of device "check-CHECK" with translation (CHECK, 0, 0)
    quit
VERSION 1 sends the content as the body. VERSION 2 wraps it: the 12-byte extended header (message
ids counted from 1 by this peer), the content, and metadata of two entries: "Modality" = "US"
(US-ASCII) and "Operator" = "Zoë" (UTF-8).
"""
import socket
import struct
import sys

from igtl_wire import (ENCODING_US_ASCII, ENCODING_UTF_8, EXT_HEADER_FORMAT, IMAGE_HEAD_FORMAT, META_INDEX_FORMAT, crc64,
                       message, timestamp_field, version2_body)

METADATA = [(b"Modality", ENCODING_US_ASCII, b"US"), (b"Operator", ENCODING_UTF_8, "Zoë".encode("utf-8"))]


def transform_content(x, y, z):
    # Rows 0 to 2, column by column: the three axes, then the translation.
    return struct.pack(">12f", 1, 0, 0, 0, 1, 0, 0, 0, 1, x, y, z)


def image_content(seed):
    width, height = 6, 4
    # version 1, one component, scalar type 5 (uint16), big-endian, RAS; the axes scaled by the
    # spacing, origin (10, 20, 30); the sub-volume is the whole image.
    head = struct.pack(IMAGE_HEAD_FORMAT, 1, 1, 5, 1, 1, width, height, 1,
                       0.5, 0, 0, 0, 0.25, 0, 0, 0, 5, 10, 20, 30, 0, 0, 0, width, height, 1)
    return head + b"".join(struct.pack(">H", (seed + 300 * i) % 65536) for i in range(width * height))


def tdata_content(elements):
    content = b""
    for element in elements:
        parts = element.split(",")
        content += struct.pack(">20sBB", parts[0].encode(), 2, 0)
        content += transform_content(float(parts[1]), float(parts[2]), float(parts[3]))
    return content


def metadata_parts(metadata=METADATA):
    index = struct.pack(">H", len(metadata))
    data = b""
    for key, encoding, value in metadata:
        index += struct.pack(META_INDEX_FORMAT, len(key), encoding, len(value))
        data += key + value
    return index, data


def bad_body(case, message_id):
    """A version-2 TRANSFORM body broken as `case`; the header around it is valid (CRC included)
    unless the case says otherwise."""
    content = transform_content(1, 2, 3)
    index, data = metadata_parts()
    extended = (12, len(index), len(data), message_id)

    def body(ext=extended, content=content, index=index, data=data):
        return struct.pack(EXT_HEADER_FORMAT, *ext) + content + index + data

    whole = len(body())
    if case == "short-body":
        return struct.pack(">HHI", 12, 0, 0)
    if case == "ext-small":
        return body(ext=(8,) + extended[1:])
    if case == "ext-past-body":
        return body(ext=(whole + 1,) + extended[1:])
    if case == "metadata-past-body":
        # one byte more than the body holds after the extended header and the metadata header
        return body(ext=(12, len(index), whole - 12 - len(index) + 1, message_id))
    if case == "metadata-size-huge":
        return body(ext=(12, len(index), 0xFFFFFFFF, message_id))
    if case == "metadata-header-past-body":
        return body(ext=(12, 0xFFFF, len(data), message_id))
    if case == "count-beyond-header":
        return body(index=struct.pack(">H", 3) + index[2:])
    if case == "count-short-of-header":
        return body(index=struct.pack(">H", 1) + index[2:])
    if case == "header-one-byte":
        return body(ext=(12, 1, 0, message_id), index=b"\0", data=b"")
    if case == "no-header":
        return body(ext=(12, 0, len(data), message_id), index=b"")
    if case == "key-past-metadata":
        return body(index=index[:2] + struct.pack(META_INDEX_FORMAT, 200, ENCODING_US_ASCII, 2) + index[10:])
    if case == "value-past-metadata":
        return body(index=index[:10] + struct.pack(META_INDEX_FORMAT, 8, ENCODING_UTF_8, 13))
    if case == "metadata-unclaimed":
        return body(index=index[:10] + struct.pack(META_INDEX_FORMAT, 8, ENCODING_UTF_8, 2))
    if case == "content-short":
        return body(content=content[:47])
    if case == "crc":
        return body()
    raise ValueError("unknown bad case " + case)


class Peer:
    def __init__(self, sock):
        self.sock = sock
        self.message_id = 0

    def send(self, version, mtype, name, seconds, content):
        if version == 2:
            self.message_id += 1
            body = version2_body(content, METADATA, self.message_id)
        else:
            body = content
        self.sock.sendall(message(mtype, name, body, version=version, stamp=timestamp_field(seconds)))

    def bad(self, case, check):
        self.message_id += 1
        body = bad_body(case, self.message_id)
        crc = crc64(body) ^ 1 if case == "crc" else None
        self.sock.sendall(message("TRANSFORM", "bad-" + case, body, version=2, crc=crc, stamp=timestamp_field(1)))
        self.send(2, "TRANSFORM", "check-%d" % check, 1, transform_content(check, 0, 0))


def link(argv):
    if argv[1] == "connect":
        return socket.create_connection(("127.0.0.1", int(argv[2])), timeout=10)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(30)
    print("port %d" % server.getsockname()[1], flush=True)
    sock, _ = server.accept()
    server.close()
    sock.settimeout(30)
    return sock


def main(argv):
    sock = link(argv)
    print("connected", flush=True)
    peer = Peer(sock)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        if command == "quit":
            break
        if command == "image":
            peer.send(int(words[1]), "IMAGE", words[2], float(words[3]), image_content(int(words[4])))
        elif command == "transform":
            peer.send(int(words[1]), "TRANSFORM", words[2], float(words[3]), transform_content(*map(float, words[4:7])))
        elif command == "tdata":
            peer.send(int(words[1]), "TDATA", words[2], float(words[3]), tdata_content(words[4:]))
        elif command == "bad":
            peer.bad(words[1], int(words[2]))
        else:
            raise ValueError("unknown command " + command)
        print("sent", flush=True)
    sock.close()


if __name__ == "__main__":
    main(sys.argv)
