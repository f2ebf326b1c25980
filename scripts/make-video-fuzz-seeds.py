#!/usr/bin/python3
"""Writes the seed inputs of the video_decoder fuzz target into fuzz/corpus/video_decoder/.

Each seed is a short coded sequence (or a damaged one) that the ffmpeg program encodes from its
test source at a tiny size, split into packets by ffprobe, each packet wrapped in the 28-byte video
packet header and framed for the target (2-byte little-endian length, then the message).
Run from anywhere: scripts/make-video-fuzz-seeds.py (needs ffmpeg and ffprobe).
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus", "video_decoder")

# name: (codec value in the header, raw format, encoder arguments)
STREAMS = {
    "mpeg4": (6, "m4v", ["-c:v", "mpeg4", "-flags", "+qscale", "-qmin", "29", "-g", "200"]),
    "h264": (2, "h264", ["-c:v", "libx264", "-bf", "0", "-preset", "ultrafast", "-x264-params", "log-level=error"]),
    "hevc": (0, "hevc", ["-c:v", "libx265", "-bf", "0", "-preset", "ultrafast",
                         "-x265-params", "info=0:log-level=error:bframes=0"]),
    "av1": (5, "ivf", ["-c:v", "libaom-av1", "-usage", "realtime", "-cpu-used", "8", "-crf", "38"]),
}


def packets(codec_args, fmt, size, frames):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "stream." + fmt)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc=size={size}:rate=10", "-frames:v", str(frames), "-pix_fmt", "yuv420p",
                        *codec_args, "-f", fmt, path], check=True)
        probe = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_packets", "-show_data", path],
                               check=True, capture_output=True, text=True)
        result = []
        for p in json.loads(probe.stdout)["packets"]:
            data = bytearray()
            for line in p["data"].splitlines():
                if not line.strip():
                    continue
                # "00000000: 0000 01b0 0100 0001 b589 1300 0001 0000  ................"
                hexpart = line.split(":", 1)[1][:41]
                data += bytes.fromhex(hexpart.replace(" ", ""))
            if len(data) != int(p["size"]):
                raise RuntimeError(f"packet of {p['size']} bytes read as {len(data)}")
            result.append(bytes(data))
        return result


def message(codec, frame_id, width, height, payload, payload_size=None):
    size = len(payload) if payload_size is None else payload_size
    return struct.pack("<iiqiii", codec, frame_id, 1700000000000 + 33 * frame_id, width, height, size) + payload


def framed(messages):
    out = bytearray()
    for m in messages:
        m = m[:0xFFFF]
        out += struct.pack("<H", len(m)) + m
    return bytes(out)


def write(name, messages):
    data = framed(messages)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    print(f"{name}: {len(messages)} messages, {len(data)} bytes")


def main():
    os.makedirs(OUT, exist_ok=True)
    seqs = {}
    for name, (codec, fmt, args) in STREAMS.items():
        pk = packets(args, fmt, "32x32", 4)
        seqs[name] = (codec, pk)
        write(f"valid-{name}-32x32", [message(codec, i, 32, 32, p) for i, p in enumerate(pk)])

    codec, pk = seqs["mpeg4"]
    pk2 = packets(STREAMS["mpeg4"][2], "m4v", "48x16", 3)
    write("valid-mpeg4-size-change-and-restart",
          [message(codec, i, 32, 32, p) for i, p in enumerate(pk)] +
          [message(codec, i, 48, 16, p) for i, p in enumerate(pk2)])
    hcodec, hpk = seqs["h264"]
    write("valid-codec-switch-mpeg4-h264",
          [message(codec, i, 32, 32, p) for i, p in enumerate(pk[:2])] +
          [message(hcodec, i, 32, 32, p) for i, p in enumerate(hpk)])
    write("reject-header-lies",
          [message(codec, 0, 32, 32, pk[0], payload_size=len(pk[0]) + 5),   # payload beyond the end
           message(codec, 0, 32, 32, pk[0], payload_size=-1),
           message(codec, 0, 0, 32, pk[0]),
           message(codec, 0, 32, 16385, pk[0]),
           message(codec, 0, 32, 32, b""),
           pk[0][:20]])
    write("reject-size-differs-from-stream", [message(codec, i, 64, 64, p) for i, p in enumerate(pk)])
    write("unknown-codec-99", [message(99, i, 32, 32, p) for i, p in enumerate(pk)])
    flipped = [bytearray(p) for p in pk]
    for p in flipped:
        for k in range(8, len(p), 17):
            p[k] ^= 0x20
    write("damaged-mpeg4-bit-flips", [message(codec, i, 32, 32, bytes(p)) for i, p in enumerate(flipped)])
    write("damaged-h264-truncated", [message(hcodec, i, 32, 32, p[: len(p) // 2]) for i, p in enumerate(hpk)])


if __name__ == "__main__":
    sys.exit(main())
