#!/usr/bin/python3
"""Writes the header-version-2 seed inputs of the igtl_receive fuzz target into
fuzz/corpus/igtl_receive/ (files named version2-* and version3-*; the other seeds there are kept).

An input is one options byte (bit 0: test the CRC; bits 1 to 7: the size of the pieces the bytes
arrive in, 0 for all at once) and the bytes of a link. The frames come from the test peers'
wire helpers (tests/igtl/igtl_wire.py, tests/igtl/igtl_v2_peer.py): valid version-2 messages of
every registered type with two metadata entries, every malformed case of the peer, each followed
by a valid neighbour, and frames that are skipped. Run from anywhere:
scripts/make-igtl-v2-fuzz-seeds.py
"""
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "igtl"))

from igtl_v2_peer import METADATA, bad_body, image_content, tdata_content, transform_content  # noqa: E402
from igtl_wire import crc64, message, version2_body  # noqa: E402

OUT = os.path.join(ROOT, "fuzz", "corpus", "igtl_receive")
BODIES = os.path.join(ROOT, "tests", "igtl", "bodies")

CRC = 0x01


def pieces(size):
    return size << 1


def v2(mtype, device, content, message_id=1, metadata=METADATA, **kwargs):
    return message(mtype, device, version2_body(content, metadata, message_id), version=2, **kwargs)


def neighbour():
    return v2("TRANSFORM", "check", transform_content(7, 8, 9), message_id=99)


def body_file(mtype, name):
    with open(os.path.join(BODIES, mtype, name + ".bin"), "rb") as f:
        return f.read()


def seeds():
    yield "version2-image-uint16-metadata", CRC, v2("IMAGE", "probe", image_content(7)) + neighbour()
    yield "version2-transform-metadata-pieces-of-5", CRC | pieces(5), v2("TRANSFORM", "Tracker", transform_content(1, 2, 3)) + neighbour()
    yield "version2-tdata-metadata", 0, v2("TDATA", "TrackerA", tdata_content(["Probe,1,2,3", "Pointer,4,5,6"])) + neighbour()
    yield "version2-tracking_qlm", 0, v2("TRACKING_QLM", "Q", body_file("TRACKING_QLM", "accept-52-bytes")) + neighbour()
    yield "version2-sensor", 0, v2("SENSOR", "S", body_file("SENSOR", "accept-two-values")) + neighbour()
    yield "version2-polydata", 0, v2("POLYDATA", "mesh", body_file("POLYDATA", "accept-triangle-normals-colors")) + neighbour()
    yield "version2-image-reject-sub-volume", 0, v2("IMAGE", "bad", body_file("IMAGE", "reject-sub-volume-offset")) + neighbour()
    yield "version2-no-entries", 0, v2("TRANSFORM", "T", transform_content(1, 0, 0), metadata=[]) + neighbour()
    # An extended header of 16 bytes: the 4 it does not know are skipped.
    content = transform_content(1, 0, 0)
    long_extended = struct.pack(">HHII", 16, 0, 0, 5) + b"\0\0\0\0" + content
    yield "version2-extended-header-16", CRC, message("TRANSFORM", "T", long_extended, version=2) + neighbour()
    yield "version2-unknown-type-skipped", 0, v2("STATUS", "status", struct.pack(">HQ20s", 1, 0, b"") + b"OK\0") + neighbour()
    yield "version2-crc-mismatch", CRC, message("TRANSFORM", "bad", version2_body(content, METADATA, 1), version=2,
                                                 crc=crc64(version2_body(content, METADATA, 1)) ^ 1) + neighbour()
    # 1 GiB announced, 100 bytes sent.
    yield "version2-lying-size-1gib", 0, message("IMAGE", "liar", b"", version=2, size=1 << 30) + version2_body(content, METADATA, 1)
    yield "version3-skipped", 0, message("TRANSFORM", "v3", content, version=3) + neighbour()
    for case in ["short-body", "ext-small", "ext-past-body", "metadata-past-body", "metadata-size-huge", "metadata-header-past-body",
                 "count-beyond-header", "count-short-of-header", "header-one-byte", "no-header", "key-past-metadata",
                 "value-past-metadata", "metadata-unclaimed", "content-short"]:
        yield "version2-reject-" + case, 0, message("TRANSFORM", "bad-" + case, bad_body(case, 1), version=2) + neighbour()


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        if old.startswith("version2-") or old.startswith("version3-"):
            os.remove(os.path.join(OUT, old))
    count = 0
    for name, options, data in seeds():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([options]) + data)
        count += 1
    print("wrote %d seeds into %s" % (count, OUT))


if __name__ == "__main__":
    main()
