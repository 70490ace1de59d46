#!/usr/bin/env python3
"""Draws the application icons and writes them into icons/.

The artwork is a violet spinner ring on a dark rounded square, matching the splash page. Every
file is rendered from the same signed-distance description, so the sizes stay consistent and the
output is byte-for-byte reproducible. Run from anywhere: python3 tools/gen/make_icons.py

  make_icons.py [OUT]                  the bundle's icon files (default: the icons/ folder)
  make_icons.py --hicolor OUT ID       OUT/hicolor/<N>x<N>/apps/ID.png at every size desktops ask
                                       for (the build runs this for the bundle and the packages)
"""

import math
import struct
import sys
import zlib
from pathlib import Path

BACKGROUND = (0x0F, 0x0F, 0x1A)
TRACK = (0x2A, 0x2A, 0x3A)
ACCENT = (0x8A, 0x7C, 0xFF)

# Proportions of the icon's edge length.
CORNER_RADIUS = 0.22
RING_RADIUS = 0.29
RING_WIDTH = 0.085
# The accent arc covers three quarters of the ring; the last quarter shows the dim track, so the
# icon reads as the same spinner the splash page shows.
ARC_START = -math.pi / 2
ARC_SPAN = 1.5 * math.pi


def coverage(distance):
    """Anti-aliased coverage of a pixel whose centre lies `distance` pixels outside a shape."""
    return min(1.0, max(0.0, 0.5 - distance))


def rounded_square_distance(x, y, size):
    half = size / 2
    radius = CORNER_RADIUS * size
    qx = abs(x - half) - (half - radius)
    qy = abs(y - half) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def in_arc(x, y, size):
    angle = math.atan2(y - size / 2, x - size / 2)
    return (angle - ARC_START) % (2 * math.pi) <= ARC_SPAN


def render(size):
    rows = []
    centre = size / 2
    for j in range(size):
        row = bytearray([0])  # filter type None
        y = j + 0.5
        for i in range(size):
            x = i + 0.5
            alpha = coverage(rounded_square_distance(x, y, size))
            ring = coverage(abs(math.hypot(x - centre, y - centre) - RING_RADIUS * size)
                            - RING_WIDTH * size / 2)
            colour = ACCENT if in_arc(x, y, size) else TRACK
            pixel = [round(b + (c - b) * ring) for b, c in zip(BACKGROUND, colour)]
            row += bytes(pixel) + bytes([round(255 * alpha)])
        rows.append(bytes(row))
    return b"".join(rows)


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def encode_png(size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(render(size), 9)) + png_chunk(b"IEND", b""))


def encode_icns(entries):
    """An icns container whose elements hold PNG data (types ic07, ic08, ic09)."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


HICOLOR_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def write_hicolor(out, identifier):
    for size in HICOLOR_SIZES:
        path = out / "hicolor" / f"{size}x{size}" / "apps" / f"{identifier}.png"
        path.parent.mkdir(parents=True, exist_ok=True)
        data = encode_png(size)
        if not path.exists() or path.read_bytes() != data:
            path.write_bytes(data)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--hicolor":
        write_hicolor(Path(sys.argv[2]), sys.argv[3])
        return
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "icons"
    out.mkdir(parents=True, exist_ok=True)
    pngs = {size: encode_png(size) for size in (32, 128, 256, 512)}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.png": pngs[512],
        "icon.icns": encode_icns([(b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]),
    }
    for name, data in files.items():
        (out / name).write_bytes(data)
        print(f"{out / name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
