#!/usr/bin/python3
"""Draws the eight tray images: the product's mark (a blue rounded square
with a white photo glyph) and a round status badge in its lower right
corner. 32 x 32 pixels, 8-bit RGBA samples marked sRGB (a decoder takes
unmarked 16-bit samples for linear light and shows them paler), 8 x 8
samples per pixel for smooth edges. Needs only the standard library.

    draw_tray_icons.py [OUTPUT_FOLDER]   (default: this script's folder)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 32
SUB = 8  # samples per pixel along each axis

MARK_TOP = (0x0D, 0x5E, 0xAF)
MARK_BOTTOM = (0x20, 0x50, 0xB8)
WHITE = (0xFF, 0xFF, 0xFF)

BADGE = {
    "starting": (0x6B, 0x72, 0x80),
    "unpaired": (0x6B, 0x72, 0x80),
    "ready": (0x1E, 0x9E, 0x4A),
    "receiving": (0x1A, 0x8C, 0xFF),
    "warning": (0xE0, 0x9B, 0x00),
    "error": (0xD9, 0x30, 0x25),
}

BADGE_X, BADGE_Y, BADGE_R = 24.0, 24.0, 7.5
BADGE_GAP = 1.5  # transparent ring between the mark and the badge


def in_rounded_square(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def near_segment(x, y, a, b, half_width):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half_width * half_width


def mark(x, y):
    """The mark's colour at (x, y), or None outside it."""
    if not in_rounded_square(x, y, 1.0, 1.0, 27.0, 27.0, 6.0):
        return None
    # The photo glyph: a sun over a hill, clear of the badge's corner.
    if in_circle(x, y, 17.5, 8.0, 3.0):
        return WHITE
    if in_triangle(x, y, (3.5, 21.5), (9.0, 11.0), (14.5, 21.5)):
        return WHITE
    t = (y - 1.0) / 26.0
    return tuple(round(MARK_TOP[i] + (MARK_BOTTOM[i] - MARK_TOP[i]) * t) for i in range(3))


def glyph(kind, frame, x, y):
    """Whether the badge's white glyph covers (x, y), relative to its centre."""
    if kind == "starting":
        return in_circle(x, y, 0, 0, 2.4)
    if kind == "unpaired":
        return in_circle(x, y, 0, 0, 3.8) and not in_circle(x, y, 0, 0, 2.2)
    if kind == "ready":
        return near_segment(x, y, (-3.2, 0.2), (-1.0, 2.6), 0.95) or near_segment(x, y, (-1.0, 2.6), (3.4, -2.4), 0.95)
    if kind == "receiving":
        lift = 1.0 - frame  # frame 0 lowest, each following frame one pixel higher
        shaft = abs(x) <= 0.95 and -1.0 + lift <= y <= 4.0 + lift
        head = in_triangle(x, y, (-3.6, -0.2 + lift), (3.6, -0.2 + lift), (0.0, -4.4 + lift))
        return shaft or head
    # warning and error: an exclamation mark
    bar = near_segment(x, y, (0.0, -4.0), (0.0, 0.6), 1.05)
    dot = in_circle(x, y, 0.0, 3.2, 1.2)
    return bar or dot


def sample(kind, frame, x, y):
    """RGBA (0..1) of one sample point."""
    d2 = (x - BADGE_X) ** 2 + (y - BADGE_Y) ** 2
    if d2 <= BADGE_R * BADGE_R:
        if glyph(kind, frame, x - BADGE_X, y - BADGE_Y):
            return WHITE + (1.0,)
        return BADGE[kind] + (1.0,)
    if d2 <= (BADGE_R + BADGE_GAP) ** 2:
        return None
    colour = mark(x, y)
    return None if colour is None else colour + (1.0,)


def render(kind, frame):
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            r = g = b = a = 0.0
            for sy in range(SUB):
                for sx in range(SUB):
                    s = sample(kind, frame, px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    if s is None:
                        continue
                    r += s[0] * s[3]
                    g += s[1] * s[3]
                    b += s[2] * s[3]
                    a += s[3]
            n = SUB * SUB
            if a > 0:
                colour = [c / a / 255.0 for c in (r, g, b)]  # straight, not premultiplied
            else:
                colour = [0.0, 0.0, 0.0]
            alpha = a / n
            for c in colour + [alpha]:
                row += struct.pack(">B", max(0, min(255, round(c * 255))))
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    srgb = struct.pack(">B", 0)  # sRGB, perceptual rendering intent
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"sRGB", srgb) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


IMAGES = [
    ("starting", 0, "starting.png"),
    ("unpaired", 0, "unpaired.png"),
    ("ready", 0, "ready.png"),
    ("receiving", 0, "receiving-0.png"),
    ("receiving", 1, "receiving-1.png"),
    ("receiving", 2, "receiving-2.png"),
    ("warning", 0, "warning.png"),
    ("error", 0, "error.png"),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for kind, frame, name in IMAGES:
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(render(kind, frame)))


if __name__ == "__main__":
    main()
