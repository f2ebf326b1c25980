#!/usr/bin/python3
"""Writes the received-body cases of the OpenIGTLink body checks.

Every folder holds the raw bodies (no 58-byte header) of one message type: "reject-*.bin" must
be refused before the library unpacks them, "accept-*.bin" are their valid neighbours. The files
are kept in the repository (they seed the fuzzers); run this script again only to change them:

    /usr/bin/python3 tests/igtl/bodies/generate.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(kind, name, data):
    os.makedirs(os.path.join(HERE, kind), exist_ok=True)
    with open(os.path.join(HERE, kind, name + ".bin"), "wb") as f:
        f.write(data)


def matrix12(tx=0.0):
    # rows 0 to 2 of an identity pose, column by column, with translation x = tx
    return struct.pack(">12f", 1, 0, 0, 0, 1, 0, 0, 0, 1, tx, 0, 0)


# SENSOR: LARRAY (1), status (1), unit (8), then LARRAY float64 values.
write("SENSOR", "accept-no-values", struct.pack(">BBQ", 0, 0, 0))
write("SENSOR", "accept-two-values", struct.pack(">BBQ2d", 2, 0, 0, 1.5, -2.5))
write("SENSOR", "reject-larray-255-in-10-bytes", struct.pack(">BBQ", 255, 0, 0))
write("SENSOR", "reject-shorter-than-header", struct.pack(">BBQ", 0, 0, 0)[:9])


def image(scalar=3, dims=(2, 2, 1), components=1, endian=2, offset=(0, 0, 0), sub=None, pixels=None, version=1):
    sub = dims if sub is None else sub
    header = struct.pack(">HBBBB3H12f3H3H", version, components, scalar, endian, 1, *dims,
                         1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, *offset, *sub)
    assert len(header) == 72
    size = {2: 1, 3: 1, 4: 2, 5: 2, 6: 4, 7: 4, 10: 4, 11: 8}.get(scalar, 1)
    if pixels is None:
        pixels = bytes(range(dims[0] * dims[1] * dims[2] * components * size))
    return header + pixels


write("IMAGE", "accept-uint8-2x2", image())
write("IMAGE", "accept-uint16-3x2-big-endian", image(scalar=5, dims=(3, 2, 1), endian=1))
write("IMAGE", "reject-71-bytes", image()[:71])
write("IMAGE", "reject-dimensions-beyond-body", image(dims=(3, 2, 1), pixels=bytes(4)))
for scalar in (0, 8, 12, 255):
    write("IMAGE", "reject-scalar-type-%d" % scalar, image(scalar=scalar, pixels=bytes(4)))
write("IMAGE", "reject-sub-volume-offset", image(offset=(1, 0, 0)))
write("IMAGE", "reject-no-components", image(components=0, pixels=b""))

write("TRANSFORM", "accept-48-bytes", matrix12(10.0))
write("TRANSFORM", "reject-47-bytes", matrix12(10.0)[:47])

write("TRACKING_QLM", "accept-52-bytes", matrix12(10.0) + struct.pack("<f", 0.5))
write("TRACKING_QLM", "reject-20-bytes", matrix12()[:20])


def tdata_element(name, tx):
    return struct.pack(">20sBB", name.encode(), 2, 0) + matrix12(tx)


write("TDATA", "accept-one-element", tdata_element("tool", 1.0))
write("TDATA", "accept-two-elements", tdata_element("tool", 1.0) + tdata_element("probe", 2.0))
write("TDATA", "reject-71-bytes", tdata_element("tool", 1.0) + b"\0")


def cells(runs):
    words = []
    for run in runs:
        words.append(len(run))
        words.extend(run)
    return struct.pack(">%dI" % len(words), *words)


def polydata(points, polygons, attributes, npoints=None, polygon_count=None, polygon_bytes=None, names=None, tail=b""):
    """attributes: (type, ncomponents, n, name, floats)"""
    polygon_data = cells(polygons)
    header = struct.pack(">10I",
                         len(points) if npoints is None else npoints,
                         0, 0, 0, 0,
                         len(polygons) if polygon_count is None else polygon_count,
                         len(polygon_data) if polygon_bytes is None else polygon_bytes,
                         0, 0, len(attributes))
    body = header
    for p in points:
        body += struct.pack(">3f", *p)
    body += polygon_data
    for (t, c, n, _, _) in attributes:
        body += struct.pack(">BBI", t, c, n)
    if names is None:
        names = b"".join(a[3].encode() + b"\0" for a in attributes)
        if len(names) % 2:
            names += b"\0"
    body += names
    for a in attributes:
        body += struct.pack(">%df" % len(a[4]), *a[4])
    return body + tail


triangle = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
normals = (2, 3, 3, "normals", [0, 0, 1] * 3)
colors = (4, 4, 3, "vertex colors", [1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1])
mesh = polydata(triangle, [(0, 1, 2)], [normals, colors])

write("POLYDATA", "accept-triangle-normals-colors", mesh)
write("POLYDATA", "accept-odd-names-padded",
      polydata(triangle, [(0, 1, 2)], [(0, 1, 3, "abc", [1, 2, 3]), (2, 3, 0, "de", [])]))
write("POLYDATA", "accept-points-only", polydata(triangle, [], []))
write("POLYDATA", "reject-npoints-4294967295", polydata(triangle, [(0, 1, 2)], [normals, colors], npoints=0xFFFFFFFF))
# The polygon array holds one cell of 16 bytes, but the cell says N = 5 (two words too many).
polygon_offset = 40 + 3 * 12
write("POLYDATA", "reject-cell-runs-past-array", mesh[:polygon_offset] + struct.pack(">I", 5) + mesh[polygon_offset + 4:])
write("POLYDATA", "reject-attribute-n-too-large",
      polydata(triangle, [(0, 1, 2)], [(2, 3, 1000000, "normals", [0, 0, 1] * 3), colors]))
write("POLYDATA", "reject-unterminated-name",
      polydata(triangle, [(0, 1, 2)], [(0, 1, 0, "x", [])], names=b"tag"))
write("POLYDATA", "reject-one-byte-short", mesh[:-1])
write("POLYDATA", "reject-one-byte-long", mesh + b"\0")
write("POLYDATA", "reject-unknown-attribute-type", polydata(triangle, [(0, 1, 2)], [(5, 3, 3, "normals", [0, 0, 1] * 3)]))
