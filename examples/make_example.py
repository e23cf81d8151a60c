#!/usr/bin/env python3
"""Writes example.map: a 64 x 32 map whose shift is easy to see.

A gentle gradient runs across the map, with a bright ring near the top-left
corner and a dark bar along the left edge, so that after a shift both show
where they went and how they wrapped round the edges.
"""
import struct
import sys

WIDTH, HEIGHT = 64, 32


def cell(x, y):
    if 16 <= (x - 12) ** 2 + (y - 9) ** 2 <= 36:
        return 65535
    if x < 3:
        return 0
    return 8000 + x * 500 + y * 300


def main(path):
    with open(path, "wb") as f:
        for y in range(HEIGHT):
            f.write(b"".join(struct.pack(">H", cell(x, y)) for x in range(WIDTH)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "example.map")
