"""The OpenIGTLink wire format as the test peers write and read it, from `struct` only: the
58-byte header, its CRC-64 and time stamp, and the IMAGE body head. Shared by the peer scripts
in this folder; independent of the plug-in's own code."""
import socket
import struct

HEADER_FORMAT = ">H12s20sQQQ"
HEADER_SIZE = 58
IMAGE_HEAD_FORMAT = ">HBBBB3H12f3H3H"
IMAGE_HEAD_SIZE = 72

POLY = 0x42F0E1EBA9EA3693
MASK = 0xFFFFFFFFFFFFFFFF


def make_table():
    # CRC-64 of the protocol: ECMA-182 polynomial, initial value 0, not reflected, no final xor.
    table = []
    for byte in range(256):
        crc = byte << 56
        for _ in range(8):
            crc = ((crc << 1) ^ POLY) if crc & (1 << 63) else (crc << 1)
            crc &= MASK
        table.append(crc)
    return table


TABLE = make_table()


def crc64(data):
    crc = 0
    table = TABLE
    for byte in data:
        crc = table[((crc >> 56) ^ byte) & 0xFF] ^ ((crc << 8) & MASK)
    return crc


def timestamp_field(seconds):
    whole = int(seconds)
    fraction = int((seconds - whole) * (1 << 32))
    return (whole << 32) | fraction


def timestamp_seconds(field):
    return (field >> 32) + (field & 0xFFFFFFFF) / float(1 << 32)


def header(mtype, device, body, version=1, crc=None, size=None, raw_type=None, stamp=0):
    """A header for `body`; `crc`, `size` and `raw_type` override what a valid header holds."""
    type_field = raw_type if raw_type is not None else mtype.encode()
    return struct.pack(HEADER_FORMAT, version, type_field, device.encode(), stamp,
                       len(body) if size is None else size, crc64(body) if crc is None else crc)


def message(mtype, device, body, **kwargs):
    return header(mtype, device, body, **kwargs) + body


def image_head(width, height, spacing_z=1.0):
    """The IMAGE body head of a one-slice 8-bit image, identity axes, spacing (1, 1, spacing_z)."""
    return struct.pack(IMAGE_HEAD_FORMAT, 1, 1, 3, 1, 1, width, height, 1,
                       1, 0, 0, 0, 1, 0, 0, 0, spacing_z, 0, 0, 0, 0, 0, 0, width, height, 1)


def receive_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def receive_messages(on_message):
    """Listens on 127.0.0.1 (a free port), prints "port N", accepts one client and calls
    on_message(type, device, stamp_field, body, crc_ok) per message until the client closes."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(30)
    print("port %d" % server.getsockname()[1], flush=True)
    sock, _ = server.accept()
    sock.settimeout(30)
    while True:
        head = receive_exactly(sock, HEADER_SIZE)
        if head is None:
            break
        _, mtype, name, stamp, size, crc = struct.unpack(HEADER_FORMAT, head)
        body = receive_exactly(sock, size)
        if body is None:
            break
        on_message(mtype.rstrip(b"\0").decode(), name.rstrip(b"\0").decode(), stamp, body, crc64(body) == crc)
    sock.close()
    server.close()
