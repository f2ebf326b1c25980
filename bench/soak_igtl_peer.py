"""OpenIGTLink client of the soak run, in its own process: connects to the soak's tracking server,
reads every message (58-byte header, body) and counts them, independent of the plug-in's code.

Usage: soak_igtl_peer.py PORT
Prints "connected" once linked. Each line "count" on standard input is answered with
"rx MESSAGES ELEMENTS BAD" (TDATA messages, their tracking elements, and messages that were not
well-formed TDATA: another type or a body that is no whole number of 70-byte elements).
"quit" (or the end of standard input) ends it; so does the server closing the link, after which
the counts are still answered."""
import select
import socket
import struct
import sys

HEADER_FORMAT = ">H12s20sQQQ"
HEADER_SIZE = 58
ELEMENT_SIZE = 70


def main(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setblocking(False)
    print("connected", flush=True)
    messages = elements = bad = 0
    buffer = bytearray()
    linked = True
    stdin = sys.stdin.buffer
    pending_input = b""
    while True:
        watched = [stdin] + ([sock] if linked else [])
        readable, _, _ = select.select(watched, [], [], 1.0)
        if sock in readable:
            try:
                chunk = sock.recv(1 << 20)
            except (ConnectionResetError, BlockingIOError):
                chunk = b"" if linked else None
            if chunk is None:
                pass
            elif not chunk:
                linked = False
                sock.close()
            else:
                buffer += chunk
                offset = 0
                while len(buffer) - offset >= HEADER_SIZE:
                    _, mtype, _, _, size, _ = struct.unpack_from(HEADER_FORMAT, buffer, offset)
                    if len(buffer) - offset - HEADER_SIZE < size:
                        break
                    if mtype.rstrip(b"\0") == b"TDATA" and size % ELEMENT_SIZE == 0:
                        messages += 1
                        elements += size // ELEMENT_SIZE
                    else:
                        bad += 1
                    offset += HEADER_SIZE + size
                del buffer[:offset]
        if stdin in readable:
            data = stdin.read1(4096) if hasattr(stdin, "read1") else stdin.readline()
            if not data:
                break
            pending_input += data
            quit_requested = False
            while b"\n" in pending_input:
                line, pending_input = pending_input.split(b"\n", 1)
                command = line.strip()
                if command == b"count":
                    print("rx %d %d %d" % (messages, elements, bad), flush=True)
                elif command == b"quit":
                    quit_requested = True
            if quit_requested:
                break
    if linked:
        sock.close()


if __name__ == "__main__":
    main(int(sys.argv[1]))
