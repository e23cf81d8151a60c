#!/usr/bin/env python3
"""The numpy peer: the same shift as map_shift, done with numpy.roll.

usage: numpy_roll.py MAP_INFILE MAP_X MAP_Y SHIFT_X SHIFT_Y MAP_OUTFILE
"""
import sys

import numpy as np


def main(argv):
    src, width, height, shift_x, shift_y, dst = argv[1], *map(int, argv[2:6]), argv[6]
    grid = np.fromfile(src, dtype=">u2", count=width * height).reshape(height, width)
    # map_shift takes output (x, y) from input (x + shift_x, y + shift_y): a roll the other way.
    np.roll(grid, (-shift_y, -shift_x), axis=(0, 1)).tofile(dst)


if __name__ == "__main__":
    main(sys.argv)
