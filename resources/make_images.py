#!/usr/bin/env python3
"""Draws the program's own icons (window icon and the page-protection locks).

Plain Python, no packages: shapes are sampled 4x4 per pixel for smooth edges
and written as RGBA PNG files. Run it from anywhere; it writes into image/
beside this script. The PNGs are committed, so the build never runs this.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # samples per pixel edge


def write_png(path, width, height, pixels):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixels[y * width + x])

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def render(width, height, layers):
    """layers: list of (inside(x, y) -> bool, (r, g, b)) painted in order."""
    pixels = []
    for py in range(height):
        for px in range(width):
            r = g = b = a = 0.0
            for sy in range(SS):
                for sx in range(SS):
                    x = px + (sx + 0.5) / SS
                    y = py + (sy + 0.5) / SS
                    colour = None
                    for inside, rgb in layers:
                        if inside(x, y):
                            colour = rgb
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1.0
            n = SS * SS
            if a > 0:
                pixels.append((int(r / a), int(g / a), int(b / a), int(255 * a / n)))
            else:
                pixels.append((0, 0, 0, 0))
    return pixels


def rounded_rect(x0, y0, x1, y1, rad):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + rad), x1 - rad)
        cy = min(max(y, y0 + rad), y1 - rad)
        return (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad
    return inside


def ring(cx, cy, r_out, r_in, only_top=False, cut_right_below=None):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if not (r_in <= d <= r_out):
            return False
        if only_top and y > cy:
            return False
        if cut_right_below is not None and x > cx and y > cut_right_below:
            return False
        return True
    return inside


def bar(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def star(cx, cy, r_out, r_in, points, rot):
    verts = []
    for i in range(points * 2):
        r = r_out if i % 2 == 0 else r_in
        ang = rot + math.pi * i / points
        verts.append((cx + r * math.sin(ang), cy - r * math.cos(ang)))

    def inside(x, y):
        hit = False
        j = len(verts) - 1
        for i in range(len(verts)):
            xi, yi = verts[i]
            xj, yj = verts[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                hit = not hit
            j = i
        return hit
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def lodestar():
    size = 64
    layers = [
        (rounded_rect(2, 2, 62, 62, 12), (28, 62, 96)),
        (circle(32, 32, 25), (39, 88, 126)),
        (star(32, 32, 27, 6, 4, 0.0), (240, 196, 64)),
        (star(32, 32, 15, 4, 4, math.pi / 4), (250, 226, 150)),
        (circle(32, 32, 3.2), (255, 255, 255)),
    ]
    return size, render(size, size, layers)


def lock(colour, body_dark, open_shackle):
    size = 16
    if open_shackle:
        # Raised shackle: only the left leg still reaches into the body.
        shackle = [(ring(8, 4.5, 4.2, 2.6, only_top=True), colour),
                   (bar(3.8, 4.5, 5.4, 8.0), colour),
                   (bar(10.6, 4.5, 12.2, 5.5), colour)]
    else:
        shackle = [(ring(8, 6.5, 4.2, 2.6, only_top=True), colour),
                   (bar(3.8, 6.5, 5.4, 8.0), colour),
                   (bar(10.6, 6.5, 12.2, 8.0), colour)]
    layers = shackle + [
        (rounded_rect(2.5, 7.5, 13.5, 15, 1.6), colour),
        (bar(3.5, 8.5, 12.5, 9.3), body_dark),
        (circle(8, 11.3, 1.4), body_dark),
        (bar(7.4, 11.3, 8.6, 13.4), body_dark),
    ]
    return size, render(size, size, layers)


def polygon(verts):
    def inside(x, y):
        hit = False
        j = len(verts) - 1
        for i in range(len(verts)):
            xi, yi = verts[i]
            xj, yj = verts[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                hit = not hit
            j = i
        return hit
    return inside


def thick_line(x0, y0, x1, y1, w):
    def inside(x, y):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy)) <= w / 2
    return inside


def remark(kind):
    # The batch page's remark icons: a tick, a cross and a warning sign.
    size = 20
    white = (255, 255, 255)
    if kind == "yes":
        layers = [(circle(10, 10, 9.2), (46, 160, 67)),
                  (thick_line(5.5, 10.5, 8.6, 13.6, 2.2), white),
                  (thick_line(8.6, 13.6, 14.6, 6.8, 2.2), white)]
    elif kind == "no":
        layers = [(circle(10, 10, 9.2), (208, 48, 48)),
                  (thick_line(6.5, 6.5, 13.5, 13.5, 2.2), white),
                  (thick_line(13.5, 6.5, 6.5, 13.5, 2.2), white)]
    else:
        layers = [(polygon([(10, 1.2), (19, 18.2), (1, 18.2)]), (232, 170, 30)),
                  (bar(9.0, 6.5, 11.0, 12.5), white),
                  (circle(10, 15.2, 1.2), white)]
    return size, render(size, size, layers)


def main():
    out = os.path.join(HERE, "image")
    os.makedirs(out, exist_ok=True)
    for name, (size, pixels) in (
        ("Lodestar.png", lodestar()),
        ("lock_red.png", lock((214, 40, 40), (140, 20, 20), False)),
        ("unlock_green.png", lock((60, 170, 70), (30, 110, 40), True)),
        ("Yes.png", remark("yes")),
        ("No.png", remark("no")),
        ("Warning.png", remark("warning")),
    ):
        write_png(os.path.join(out, name), size, size, pixels)
        print("wrote", os.path.join(out, name))


if __name__ == "__main__":
    main()
