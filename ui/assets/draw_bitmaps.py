# Draws the bitmap pictures of the UI from simple shapes: assets/logo.png, assets/logo_dark.png
# and the drive picture kept as Base64 in main/dialogs/pictures.cpp (printed to the given file).
# Usage: python3 draw_bitmaps.py <assets folder> <base64 output file>
import struct, zlib, sys, base64

def png(w, h, px):
    raw = b''.join(b'\x00' + bytes(px[y * w * 4:(y + 1) * w * 4]) for y in range(h))
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))

def rrect(x0, y0, x1, y1, r):
    def f(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1: return False
        cx = min(max(x, x0 + r), x1 - r); cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return f

def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r

def tri(a, b, c):
    def s(p, q, x, y): return (x - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (y - q[1])
    def f(x, y):
        d1, d2, d3 = s(a, b, x, y), s(b, c, x, y), s(c, a, x, y)
        return not ((d1 < 0 or d2 < 0 or d3 < 0) and (d1 > 0 or d2 > 0 or d3 > 0))
    return f

def render(w, h, shapes, ss=3):
    px = bytearray(w * h * 4)
    for y in range(h):
        for x in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    fx, fy = x + (sx + 0.5) / ss, y + (sy + 0.5) / ss
                    col = None
                    for shape, c in shapes:
                        if shape(fx, fy): col = c
                    if col:
                        a = col[3] / 255.0
                        for i in range(3): acc[i] += col[i] * a
                        acc[3] += a
            n = ss * ss
            a = acc[3] / n
            i = (y * w + x) * 4
            if a > 0:
                px[i:i + 4] = bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a * 255)])
    return px

BLUE = (0x00, 0x71, 0xFF, 255)
WHITE = (255, 255, 255, 255)

def logo(bar):
    s = [(rrect(2, 2, 58, 58, 12), BLUE),
         (tri((16, 14), (16, 46), (34, 30)), WHITE),
         (tri((30, 14), (30, 46), (48, 30)), WHITE),
         (rrect(72, 12, 230, 26, 7), bar),
         (rrect(72, 34, 180, 48, 7), bar)]
    return png(240, 60, render(240, 60, s))

def drive():
    body, edge = (0x9E, 0xA4, 0xAD, 255), (0x6B, 0x72, 0x7C, 255)
    s = [(rrect(14, 54, 186, 146, 16), edge),
         (rrect(18, 58, 182, 142, 13), body),
         (rrect(18, 112, 182, 116, 1), edge),
         (circle(160, 129, 6), (0x2E, 0xC4, 0x5A, 255))]
    for i in range(5):
        s.append((rrect(34 + i * 14, 123, 42 + i * 14, 135, 2), edge))
    return png(200, 200, render(200, 200, s, ss=2))

out = sys.argv[1]
open(out + '/logo.png', 'wb').write(logo((0x70, 0x70, 0x70, 255)))
open(out + '/logo_dark.png', 'wb').write(logo((0xE0, 0xE0, 0xE0, 255)))
open(sys.argv[2], 'w').write(base64.b64encode(drive()).decode())
