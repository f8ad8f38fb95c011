#!/usr/bin/env python3
"""Draws the application icon and writes the five icon files of desktop-icons/.

The picture: a square with curved, anti-aliased corners, dark blue shading that grows lighter
toward the top, holding a pale laboratory flask with a yellow band across its lower part and a
dark ring at its lower right. Every size is drawn afresh from signed distance functions, so small
sizes stay sharp instead of being scaled down from a large one.

Standard library only (zlib + struct). Usage: make_icons.py [OUTPUT_DIR]
"""
import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------------------------------------
# Shapes, in unit coordinates (0..1, y grows downward). Negative distance is inside.


def sd_round_box(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - (hw - r)
    qy = abs(py - cy) - (hh - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def sd_polygon(px, py, pts):
    d = (px - pts[0][0]) ** 2 + (py - pts[0][1]) ** 2
    sign = 1.0
    n = len(pts)
    j = n - 1
    for i in range(n):
        ax, ay = pts[i]
        bx, by = pts[j]
        ex, ey = bx - ax, by - ay
        wx, wy = px - ax, py - ay
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        dx, dy = wx - ex * t, wy - ey * t
        d = min(d, dx * dx + dy * dy)
        c1 = py >= ay
        c2 = py < by
        c3 = ex * wy > ey * wx
        if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
            sign = -sign
        j = i
    return sign * math.sqrt(d)


def sd_circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


ROUNDING = 0.035
BODY = [(0.425, 0.44), (0.575, 0.44), (0.785 - ROUNDING, 0.83 - ROUNDING),
        (0.215 + ROUNDING, 0.83 - ROUNDING)]


def sd_flask(px, py):
    neck = sd_round_box(px, py, 0.5, 0.32, 0.07, 0.14, 0.01)
    lip = sd_round_box(px, py, 0.5, 0.185, 0.105, 0.032, 0.025)
    body = sd_polygon(px, py, BODY) - ROUNDING
    return min(neck, lip, body)


def sd_band(px, py):
    return max(sd_flask(px, py), abs(py - 0.665) - 0.065)


RING = (0.71, 0.75, 0.095)   # centre x, centre y, mid radius
RING_HALF_WIDTH = 0.03
RING_EDGE = 0.018              # pale edge that keeps the ring readable on the dark background

# ---------------------------------------------------------------------------------------------
# Colours (straight RGB) and painting.

TOP = (64, 122, 196)
BOTTOM = (10, 28, 66)
FLASK_TOP = (236, 243, 251)
FLASK_BOTTOM = (204, 221, 240)
FLASK_EDGE = (150, 180, 218)
BAND = (247, 199, 32)
BAND_SHADE = (222, 160, 14)
RING_DARK = (14, 26, 52)


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def coverage(sd, size):
    # Distance in pixels; a one-pixel ramp across the edge is the anti-aliasing.
    return max(0.0, min(1.0, 0.5 - sd * size))


def over(dst, rgb, a):
    """Paints straight-alpha colour rgb with alpha a over the straight-alpha pixel dst."""
    if a <= 0.0:
        return dst
    dr, dg, db, da = dst
    out_a = a + da * (1.0 - a)
    if out_a <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    k = da * (1.0 - a)
    return ((rgb[0] * a + dr * k) / out_a, (rgb[1] * a + dg * k) / out_a,
            (rgb[2] * a + db * k) / out_a, out_a)


def render(size):
    """RGBA rows, top to bottom, straight alpha, as a bytearray of size*size*4."""
    px_unit = 1.0 / size
    # Small icons get relatively thicker details so that they survive at 16 pixels.
    grow = max(0.0, (24.0 - size) / 24.0) * 0.02
    # Small icons fill their grid, so that the edge pixels are not half transparent.
    half = 0.5 if size <= 32 else 0.47
    out = bytearray(size * size * 4)
    for y in range(size):
        py = (y + 0.5) * px_unit
        for x in range(size):
            px = (x + 0.5) * px_unit
            pix = (0.0, 0.0, 0.0, 0.0)

            sq = sd_round_box(px, py, 0.5, 0.5, half, half, 0.19)
            a = coverage(sq, size)
            if a > 0.0:
                t = min(1.0, max(0.0, (py - 0.03) / 0.94))
                base = lerp(TOP, BOTTOM, t ** 0.9)
                # A soft glow high on the left, like light falling on glass.
                glow = max(0.0, 1.0 - math.hypot(px - 0.3, py - 0.1) / 0.7) ** 2 * 0.22
                base = lerp(base, (120, 170, 230), glow)
                pix = over(pix, base, a)

                fl = sd_flask(px, py) - grow
                edge = coverage(fl, size)
                if edge > 0.0:
                    pix = over(pix, FLASK_EDGE, edge)
                    inner = coverage(fl + max(0.012, 0.8 * px_unit), size)
                    ft = min(1.0, max(0.0, (py - 0.15) / 0.7))
                    pix = over(pix, lerp(FLASK_TOP, FLASK_BOTTOM, ft), inner)
                    band = coverage(sd_band(px, py) - grow + max(0.012, 0.8 * px_unit), size)
                    if band > 0.0:
                        bt = min(1.0, max(0.0, (py - 0.6) / 0.13))
                        pix = over(pix, lerp(BAND, BAND_SHADE, bt), band)

                cx, cy, r = RING
                ring = abs(sd_circle(px, py, cx, cy, r)) - RING_HALF_WIDTH - grow
                pix = over(pix, FLASK_TOP, coverage(ring - RING_EDGE, size) * 0.9)
                pix = over(pix, RING_DARK, coverage(ring, size))
                # Keep the picture inside the rounded square.
                pix = (pix[0], pix[1], pix[2], min(pix[3], a))
            i = (y * size + x) * 4
            out[i:i + 4] = bytes((int(round(pix[0])), int(round(pix[1])), int(round(pix[2])),
                                  int(round(pix[3] * 255))))
    return out


# ---------------------------------------------------------------------------------------------
# File formats.


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = size * 4
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter type None
        raw += rgba[y * stride:(y + 1) * stride]
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def dib(size, rgba):
    """A 32-bit icon image: BITMAPINFOHEADER, bottom-up BGRA rows, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = bytearray()
    for y in range(size - 1, -1, -1):
        for x in range(size):
            i = (y * size + x) * 4
            r, g, b, a = rgba[i:i + 4]
            xor += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in range(size - 1, -1, -1):
        row = bytearray(mask_stride)
        for x in range(size):
            if rgba[(y * size + x) * 4 + 3] == 0:  # fully transparent pixels are masked out
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    return header + bytes(xor) + bytes(mask)


def ico(images):
    """images: list of (size, data); sizes of 256 are written as 0 in the directory."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "desktop-icons")
    os.makedirs(out_dir, exist_ok=True)
    cache = {}

    def image(size):
        if size not in cache:
            cache[size] = render(size)
        return cache[size]

    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256),
                       ("icon.png", 512)):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(png(size, image(size)))
    entries = []
    for size in (16, 24, 32, 48, 64, 128, 256):
        data = png(size, image(size)) if size == 256 else dib(size, image(size))
        entries.append((size, data))
    with open(os.path.join(out_dir, "icon.ico"), "wb") as f:
        f.write(ico(entries))


if __name__ == "__main__":
    main()
