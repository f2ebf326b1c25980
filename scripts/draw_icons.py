#!/usr/bin/python3
"""Draws the playback and IO icons of the resources as 32x32 RGBA PNGs (no image library needed)."""
import math, struct, sys, zlib, os

S = 32

def png(path, pixels):
    raw = b''.join(b'\x00' + bytes(sum(([r, g, b, a] for (r, g, b, a) in row), [])) for row in pixels)
    def chunk(t, d):
        c = struct.pack('>I', len(d)) + t + d
        return c + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', S, S, 8, 6, 0, 0, 0)) \
        + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(data)

def draw(inside, colour):
    """Pixels covered by `inside(x, y)` (4x4 supersampled) in `colour`."""
    rows = []
    for y in range(S):
        row = []
        for x in range(S):
            hits = sum(1 for i in range(4) for j in range(4) if inside(x + (i + .5) / 4, y + (j + .5) / 4))
            row.append((colour[0], colour[1], colour[2], round(255 * hits / 16)))
        rows.append(row)
    return rows

def triangle(x, y):
    return 9 <= x and abs(y - 16) <= (25 - x) * 0.62 and x <= 25

def pause(x, y):
    return 7 <= y <= 25 and (8 <= x <= 13 or 19 <= x <= 24)

def stop(x, y):
    return 8 <= x <= 24 and 8 <= y <= 24

def io(x, y):
    # two opposite arrows: right-pointing above, left-pointing below
    up = 7 <= y <= 14 and ((4 <= x <= 20 and 9.5 <= y <= 11.5) or (20 <= x <= 27 and abs(y - 10.5) <= (27 - x) * 0.55))
    down = 17 <= y <= 25 and ((12 <= x <= 28 and 20.5 <= y <= 22.5) or (5 <= x <= 12 and abs(y - 21.5) <= (x - 5) * 0.55))
    return up or down

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'resources')
png(os.path.join(out, 'PlaybackPlay.png'), draw(triangle, (40, 150, 60)))
png(os.path.join(out, 'PlaybackPause.png'), draw(pause, (40, 90, 170)))
png(os.path.join(out, 'PlaybackStop.png'), draw(stop, (60, 60, 60)))
png(os.path.join(out, 'IO.png'), draw(io, (50, 50, 140)))
