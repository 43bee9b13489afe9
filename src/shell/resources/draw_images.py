#!/usr/bin/python3
"""Draws the shell's and the updater's images as PNG files.

Run by hand after changing a picture; the PNG files are committed:
    /usr/bin/python3 src/shell/resources/draw_images.py
Only the standard library is used.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SHELL_DIR = HERE
SKIN_DIR = os.path.join(HERE, "..", "..", "update", "resources", "Skin")


def write_png(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b, a), each 0..255."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows.extend(bytes(max(0, min(255, int(round(c)))) for c in pixel(x, y)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


def coverage(distance):
    """Anti-aliased edge: 1 inside, 0 outside, linear over one pixel."""
    return max(0.0, min(1.0, 0.5 - distance))


def blend(under, over, alpha):
    return tuple(u + (o - u) * alpha for u, o in zip(under, over))


def background(x, y):
    # Deep blue to light blue, with two soft rings behind the region box.
    t = y / 499.0
    base = blend((18, 52, 110), (60, 150, 230), t)
    for cx, cy, r in ((160, 120, 220), (690, 430, 260)):
        d = abs(math.hypot(x - cx, y - cy) - r)
        base = blend(base, (255, 255, 255), 0.08 * coverage(d - 6))
    return base + (255,)


def talk_icon(size, ring, body):
    c = (size - 1) / 2.0

    def pixel(x, y):
        d = math.hypot(x - c, y - c)
        alpha = coverage(d - size / 2.0 + 1)
        colour = ring
        # A microphone: rounded capsule on a stand.
        mx, my = x - c, y - c
        cap_w, cap_top, cap_bottom = size * 0.14, -size * 0.28, size * 0.06
        if cap_top <= my <= cap_bottom:
            inside = cap_w - abs(mx)
        else:
            end = cap_top if my < cap_top else cap_bottom
            inside = cap_w - math.hypot(mx, my - end)
        stand = min(size * 0.035 - abs(mx), size * 0.3 - my, my - size * 0.1)
        mark = max(coverage(-inside), coverage(-stand))
        colour = blend(colour, body, mark)
        return colour + (255 * alpha,)

    return pixel


def cross(size, colour):
    def pixel(x, y):
        px, py = x + 0.5, y + 0.5
        d1 = abs(px - py) / math.sqrt(2)
        d2 = abs(px + py - size) / math.sqrt(2)
        inside = 1.5 <= px <= size - 1.5 and 1.5 <= py <= size - 1.5
        a = max(coverage(d1 - 1.0), coverage(d2 - 1.0)) if inside else 0.0
        return colour + (255 * a,)

    return pixel


def main():
    write_png(os.path.join(SHELL_DIR, "ip.png"), 800, 500, background)
    write_png(os.path.join(SHELL_DIR, "left.png"), 64, 64,
              talk_icon(64, (33, 167, 237), (255, 255, 255)))
    os.makedirs(SKIN_DIR, exist_ok=True)
    write_png(os.path.join(SKIN_DIR, "Logo.png"), 23, 21,
              lambda x, y: talk_icon(21, (255, 255, 255), (33, 167, 237))(x - 1, y))
    write_png(os.path.join(SKIN_DIR, "Close_enable.png"), 16, 16, cross(16, (255, 255, 255)))
    write_png(os.path.join(SKIN_DIR, "Close_hover.png"), 16, 16, cross(16, (255, 214, 170)))
    write_png(os.path.join(SKIN_DIR, "Close_select.png"), 16, 16, cross(16, (197, 78, 13)))


if __name__ == "__main__":
    main()
