#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""png_squeeze.py FILE.png: rewrites an 8-bit RGB PNG of stored (uncompressed)
blocks, as the tests' screenshot tool writes them, with each scanline
filtered (Paeth) and deflated at level 9, for a screenshot in docs/."""
import struct
import sys
import zlib

import numpy as np


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


path = sys.argv[1]
data = open(path, "rb").read()
pos, ihdr, idat = 8, None, b""
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        ihdr = body
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
w, h, depth, colour = struct.unpack(">IIBB", ihdr[:10])
if (depth, colour) != (8, 2):
    sys.exit("png_squeeze: %s is not 8-bit RGB" % path)
raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(h, 1 + 3 * w)
if raw[:, 0].any():
    sys.exit("png_squeeze: %s has filtered scanlines already" % path)
img = raw[:, 1:].astype(np.int16)
# Paeth: a = left, b = up, c = up-left.
a = np.zeros_like(img)
a[:, 3:] = img[:, :-3]
b = np.zeros_like(img)
b[1:, :] = img[:-1, :]
c = np.zeros_like(img)
c[1:, 3:] = img[:-1, :-3]
p = a + b - c
pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
pred = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
out = np.empty((h, 1 + 3 * w), np.uint8)
out[:, 0] = 4
out[:, 1:] = ((img - pred) & 0xFF).astype(np.uint8)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(out.tobytes(), 9)) + chunk(b"IEND", b"")
open(path, "wb").write(png)
print("%s: %d x %d, %d bytes" % (path, w, h, len(png)))
