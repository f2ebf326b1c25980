#!/usr/bin/python3
"""Writes the seed inputs of the serialization fuzz target into fuzz/corpus/serialization/.

A serialized data list is a header of six little-endian 64-bit integers (reserved, major, minor
and patch version of the writer, item count, payload length) and a native data-file payload.
The payloads are taken from fuzz/corpus/quellmar_file/. Names start with "accept_" for buffers the
reader must take and "reject_" for those it must refuse; the test of the serialization reads
every file and checks that. Run from anywhere: scripts/make-serialization-fuzz-seeds.py
"""
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAYLOADS = os.path.join(ROOT, "fuzz", "corpus", "quellmar_file")
OUT = os.path.join(ROOT, "fuzz", "corpus", "serialization")

# The framework version the library reports (Framework::version()).
MAJOR, MINOR, PATCH = 4, 4, 6


def payload(name):
    with open(os.path.join(PAYLOADS, name + ".qlm"), "rb") as f:
        return f.read()


def items_in(data):
    return struct.unpack_from("<I", data, 12)[0]


def header(count, length, major=MAJOR, minor=MINOR, patch=PATCH, reserved=0):
    return struct.pack("<qqqqqQ", reserved, major, minor, patch, count, length)


def framed(data, count=None, **kw):
    return header(items_in(data) if count is None else count, len(data), **kw) + data


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        os.remove(os.path.join(OUT, old))
    image = payload("image_set")
    seeds = {
        "accept_image_set": framed(image),
        "accept_mesh": framed(payload("mesh")),
        "accept_point_cloud": framed(payload("point_cloud")),
        "accept_tracked_set": framed(payload("tracked_set")),
        "accept_all_kinds": framed(payload("all")),
        "accept_empty_list": framed(payload("empty_list")),
        "accept_reserved_field_set": framed(image, reserved=-1),
        "accept_other_patch": framed(image, patch=PATCH + 7),
        "accept_other_minor": framed(image, minor=MINOR + 1),
        "reject_0_bytes": b"",
        "reject_47_bytes": framed(image)[:47],
        "reject_48_bytes": header(0, 0),
        "reject_one_byte_more": framed(image) + b"\0",
        "reject_one_byte_less": framed(image)[:-1],
        "reject_length_says_one_less": header(1, len(image) - 1) + image,
        "reject_length_max": header(1, 2**64 - 1) + image,
        "reject_length_near_2_64": header(1, 2**64 - 16) + image,
        "reject_length_wraps_to_zero": header(1, 2**64 - 48) + image,
        "reject_payload_truncated": framed(payload("truncated"), count=1),
        "reject_payload_wrong_version": framed(payload("wrong_version"), count=0),
        "reject_payload_garbage": header(1, 64) + bytes(range(64)),
        "reject_count_more": framed(image, count=2),
        "reject_count_less": framed(payload("all"), count=4),
        "reject_count_negative": framed(image, count=-1),
        "reject_count_wraps_32_bits": framed(image, count=2**32 + 1),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
