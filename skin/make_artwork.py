#!/usr/bin/env python3
"""Draws the skin's artwork: the splash emblem, the download window's
background, the progress strip and the program icon, each at every display
scale the package carries (100/125/150/175/200 %).

Pure Python (zlib only), so the output is byte-for-byte the same on every
machine. The images are committed; run this again only to change the art:

    python3 make_artwork.py [output folder, default: this folder]

Shapes are drawn from signed distances (negative inside), which gives
anti-aliased edges without supersampling.
"""

import math
import os
import struct
import sys
import zlib

# Pixel sizes per scale, as the layouts and the package expect them.
SPLASH_SIZES = {100: 150, 125: 188, 150: 225, 175: 263, 200: 300}
BG_SIZES = {100: (476, 247), 125: (595, 309), 150: (715, 371), 175: (833, 432), 200: (952, 494)}
PROGRESS_SIZES = {100: (417, 10), 125: (535, 13), 150: (642, 15), 175: (758, 18), 200: (834, 20)}
ICON_SIZES = [256, 128, 72, 64, 32, 16]


def clamp01(v):
    return 0.0 if v < 0.0 else (1.0 if v > 1.0 else v)


def coverage(d):
    """Fraction of a pixel covered by a shape at signed distance d."""
    return clamp01(0.5 - d)


def lerp(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def over(dst, rgb, alpha):
    """Composites a straight-alpha colour over a premultiplied pixel."""
    r, g, b, a = dst
    return (rgb[0] * alpha + r * (1 - alpha), rgb[1] * alpha + g * (1 - alpha),
            rgb[2] * alpha + b * (1 - alpha), alpha + a * (1 - alpha))


def sd_circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def sd_segment(px, py, ax, ay, bx, by, r):
    """Distance to a capsule: the segment a-b thickened by r."""
    vx, vy = bx - ax, by - ay
    wx, wy = px - ax, py - ay
    t = clamp01((wx * vx + wy * vy) / (vx * vx + vy * vy))
    return math.hypot(wx - vx * t, wy - vy * t) - r


def sd_round_rect(px, py, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def emblem_pixel(px, py, s):
    """The product emblem in a square of side s: a blue disc with a white ring
    and a stylised K whose upper arm ends in a wing tip."""
    c = s / 2
    pix = (0.0, 0.0, 0.0, 0.0)
    d_disc = sd_circle(px, py, c, c, s * 0.48)
    cov = coverage(d_disc)
    if cov <= 0:
        return pix
    # Light from the upper left.
    t = clamp01((math.hypot(px - s * 0.32, py - s * 0.28)) / (s * 0.75))
    disc = lerp((0.22, 0.52, 0.86), (0.05, 0.14, 0.33), t)
    pix = over(pix, disc, cov)
    ring = coverage(abs(sd_circle(px, py, c, c, s * 0.405)) - s * 0.016)
    pix = over(pix, (1.0, 1.0, 1.0), ring * 0.85 * cov)
    w = s * 0.036
    k = min(
        sd_segment(px, py, s * 0.38, s * 0.30, s * 0.38, s * 0.70, w),
        sd_segment(px, py, s * 0.40, s * 0.53, s * 0.64, s * 0.31, w),
        sd_segment(px, py, s * 0.47, s * 0.47, s * 0.64, s * 0.70, w),
    )
    pix = over(pix, (1.0, 1.0, 1.0), coverage(k) * cov)
    wing = sd_circle(px, py, s * 0.665, s * 0.295, s * 0.045)
    pix = over(pix, (1.0, 0.78, 0.30), coverage(wing) * cov)
    return pix


def draw_splash(s):
    return [[emblem_pixel(x + 0.5, y + 0.5, s) for x in range(s)] for y in range(s)]


def draw_background(w, h):
    """Download window: a dark blue panel with rounded (see-through) corners,
    a small emblem at the upper left, and a faint track where the bar runs."""
    k = w / 476.0
    radius = 10 * k
    logo = int(round(44 * k))
    lx, ly = 18 * k, 18 * k
    track = (16 * k, h - 10 * k, w - 46 * k, h)
    rows = []
    for y in range(h):
        row = []
        py = y + 0.5
        body = lerp((0.12, 0.31, 0.56), (0.05, 0.15, 0.29), py / h)
        for x in range(w):
            px = x + 0.5
            d = sd_round_rect(px, py, 0, 0, w, h, radius)
            cov = coverage(d)
            if cov <= 0:
                row.append((0.0, 0.0, 0.0, 0.0))
                continue
            pix = over((0.0, 0.0, 0.0, 0.0), body, cov)
            edge = coverage(abs(d + 0.5 * k) - 0.5 * k)
            pix = over(pix, (0.55, 0.72, 0.95), edge * 0.35 * cov)
            # A soft light band behind the title area.
            glow = clamp01(1.0 - py / (h * 0.45)) * 0.10
            pix = over(pix, (0.45, 0.65, 0.95), glow * cov)
            if lx <= px < lx + logo and ly <= py < ly + logo:
                e = emblem_pixel(px - lx, py - ly, logo)
                if e[3] > 0:
                    rgb = (e[0] / e[3], e[1] / e[3], e[2] / e[3])
                    pix = over(pix, rgb, e[3])
            dt = sd_round_rect(px, py, *track, 5 * k)
            pix = over(pix, (1.0, 1.0, 1.0), coverage(dt) * 0.16 * cov)
            row.append(pix)
        rows.append(row)
    return rows


def draw_progress(w, h):
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            px, py = x + 0.5, y + 0.5
            cov = coverage(sd_round_rect(px, py, 0, 0, w, h, h / 2))
            rgb = lerp((0.24, 0.55, 0.91), (0.09, 0.22, 0.48), px / w)
            shine = clamp01(1.0 - py / (h * 0.5)) * 0.25
            pix = over((0.0, 0.0, 0.0, 0.0), rgb, cov)
            pix = over(pix, (1.0, 1.0, 1.0), shine * cov)
            row.append(pix)
        rows.append(row)
    return rows


def to_rgba_bytes(rows):
    """Premultiplied float pixels to straight 8-bit RGBA rows."""
    out = []
    for row in rows:
        line = bytearray()
        for r, g, b, a in row:
            if a <= 0:
                line += b"\0\0\0\0"
                continue
            line += bytes((round(clamp01(r / a) * 255), round(clamp01(g / a) * 255),
                           round(clamp01(b / a) * 255), round(clamp01(a) * 255)))
        out.append(bytes(line))
    return out


def png_bytes(rgba_rows, w, h):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + row for row in rgba_rows)
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(images):
    """An icon file: the 256 px image as PNG, the others as 32-bit BMP with
    an AND mask, as Windows has read icons since XP."""
    entries, blobs = [], []
    for size, rgba_rows in images:
        if size >= 256:
            blob = png_bytes(rgba_rows, size, size)
        else:
            header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
            xor = bytearray()
            for row in reversed(rgba_rows):  # bottom-up, BGRA
                for i in range(0, len(row), 4):
                    r, g, b, a = row[i:i + 4]
                    xor += bytes((b, g, r, a))
            mask_stride = ((size + 31) // 32) * 4
            mask = bytearray()
            for row in reversed(rgba_rows):
                bits = bytearray(mask_stride)
                for x in range(size):
                    if row[x * 4 + 3] == 0:
                        bits[x // 8] |= 0x80 >> (x % 8)
                mask += bits
            blob = header + bytes(xor) + bytes(mask)
        entries.append(size)
        blobs.append(blob)
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, blob in zip(entries, blobs):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    return out + b"".join(blobs)


def variant_name(base, scale):
    stem, ext = os.path.splitext(base)
    return base if scale == 100 else f"{stem}@{scale}{ext}"


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out_dir, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")

    for scale, s in SPLASH_SIZES.items():
        write(variant_name("SplashScreen.png", scale), png_bytes(to_rgba_bytes(draw_splash(s)), s, s))
    for scale, (w, h) in BG_SIZES.items():
        write(variant_name("bg.png", scale), png_bytes(to_rgba_bytes(draw_background(w, h)), w, h))
    for scale, (w, h) in PROGRESS_SIZES.items():
        write(variant_name("progress.png", scale), png_bytes(to_rgba_bytes(draw_progress(w, h)), w, h))
    write("autoupdate.ico", ico_bytes([(s, to_rgba_bytes(draw_splash(s))) for s in ICON_SIZES]))


if __name__ == "__main__":
    main()
