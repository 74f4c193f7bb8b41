#!/usr/bin/env python3
# Writes setup.ico: one 16x16 32-bit image, a blue box with a white arrow
# pointing down (install). Run once; the result is kept in the tree.
import struct
import sys

W = H = 16
pixels = []
for y in range(H):  # bottom-up rows, as a DIB stores them
    row = []
    for x in range(W):
        top = H - 1 - y
        edge = x in (0, W - 1) or top in (0, H - 1)
        shaft = 7 <= x <= 8 and 3 <= top <= 9
        head = 10 <= top <= 12 and abs(x - 7.5) <= 12.5 - top
        if edge:
            bgra = (0x60, 0x30, 0x10, 0xFF)
        elif shaft or head:
            bgra = (0xFF, 0xFF, 0xFF, 0xFF)
        else:
            bgra = (0xD0, 0x80, 0x30, 0xFF)
        row.append(bytes(bgra))
    pixels.append(b"".join(row))
xor = b"".join(pixels)
and_mask = b"\x00\x00\x00\x00" * H  # 16 bits a row, padded to 32
header = struct.pack("<IiiHHIIiiII", 40, W, H * 2, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
image = header + xor + and_mask
icon = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", W, H, 0, 0, 1, 32, len(image), 6 + 16) + image
out = sys.argv[1] if len(sys.argv) > 1 else "setup.ico"
with open(out, "wb") as f:
    f.write(icon)
