#!/usr/bin/python3
"""Decodes one packed OpenIGTLink message (58-byte header and body) with nothing but `struct`,
following the protocol's published layout, and prints its fields as "key=value" lines.

Used by the tests as an independent reader of the plug-in's packed messages:
    /usr/bin/python3 decode_igtl.py MESSAGE_FILE
"""
import struct
import sys

from igtl_wire import crc64


def floats(values):
    return ",".join("%.9g" % v for v in values)


def text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def main(path):
    data = open(path, "rb").read()
    version, mtype, device, stamp, size, crc = struct.unpack(">H12s20sQQQ", data[:58])
    body = data[58:]
    print("version=%d" % version)
    print("type=%s" % text(mtype))
    print("type_bytes=%d" % len(mtype.rstrip(b"\0")))
    print("device=%s" % text(device))
    print("timestamp=%.6f" % ((stamp >> 32) + (stamp & 0xFFFFFFFF) / 2.0 ** 32))
    print("body_size=%d" % size)
    print("body_bytes=%d" % len(body))
    print("crc=%s" % ("ok" if crc64(body) == crc else "bad"))
    kind = text(mtype)
    if kind == "TRACKING_QLM":
        print("matrix=%s" % floats(struct.unpack(">12f", body[:48])))
        print("quality=%s" % floats(struct.unpack("<f", body[48:52])))
    elif kind == "IMAGE":
        fields = struct.unpack(">HBBBB3H12f3H3H", body[:72])
        print("image_version=%d" % fields[0])
        print("components=%d" % fields[1])
        print("scalar=%d" % fields[2])
        print("endian=%d" % fields[3])
        print("coordinate=%d" % fields[4])
        print("size=%d,%d,%d" % fields[5:8])
        print("image_matrix=%s" % floats(fields[8:20]))
        print("subvolume_offset=%d,%d,%d" % fields[20:23])
        print("subvolume_size=%d,%d,%d" % fields[23:26])
        codes = {2: "b", 3: "B", 4: "h", 5: "H", 6: "i", 7: "I", 10: "f", 11: "d"}
        order = "<" if fields[3] == 2 else ">"
        code = codes[fields[2]]
        count = (len(body) - 72) // struct.calcsize(code)
        values = struct.unpack(order + "%d%s" % (count, code), body[72:])
        print("pixels=%s" % ",".join(str(v) for v in values))
    elif kind == "TDATA":
        for i in range(len(body) // 70):
            element = body[70 * i:70 * (i + 1)]
            name, ttype, _ = struct.unpack(">20sBB", element[:22])
            print("element%d=%s;%d;%s" % (i, text(name), ttype, floats(struct.unpack(">12f", element[22:]))))
    elif kind == "POLYDATA":
        header = struct.unpack(">10I", body[:40])
        print("counts=%s" % ",".join(str(v) for v in header))
        at = 40
        points = struct.unpack(">%df" % (3 * header[0]), body[at:at + 12 * header[0]])
        at += 12 * header[0]
        print("points=%s" % floats(points))
        for label, count, nbytes in (("vertices", header[1], header[2]), ("lines", header[3], header[4]),
                                     ("polygons", header[5], header[6]), ("strips", header[7], header[8])):
            words = struct.unpack(">%dI" % (nbytes // 4), body[at:at + nbytes])
            at += nbytes
            cells, k = [], 0
            for _ in range(count):
                n = words[k]
                cells.append(" ".join(str(w) for w in words[k + 1:k + 1 + n]))
                k += 1 + n
            print("%s=%s" % (label, ";".join(cells)))
        attributes = []
        for _ in range(header[9]):
            attributes.append(struct.unpack(">BBI", body[at:at + 6]))
            at += 6
        names = []
        name_bytes = 0
        for _ in range(header[9]):
            end = body.index(b"\0", at)
            names.append(body[at:end].decode("latin-1"))
            name_bytes += end - at + 1
            at = end + 1
        at += name_bytes % 2
        per_type = {0: None, 1: 3, 2: 3, 3: 9, 4: 4}
        for (atype, ncomp, n), name in zip(attributes, names):
            components = per_type[atype & 0x0F] or ncomp
            values = struct.unpack(">%df" % (n * components), body[at:at + 4 * n * components])
            at += 4 * n * components
            print("attribute=%s;%d;%d;%d;%s" % (name, atype, ncomp, n, floats(values)))
        print("consumed=%d" % at)


if __name__ == "__main__":
    main(sys.argv[1])
