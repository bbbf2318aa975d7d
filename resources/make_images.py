#!/usr/bin/env python3
"""Draws the command-button images and the tick picture as Windows bitmaps.

Each file is an uncompressed BMP with 8 bits per pixel and a 256-colour palette. The bottom-left
pixel carries the background colour, magenta, which the program draws transparently.

    python3 resources/make_images.py [output folder]   # default: the folder of this script
"""
import os
import struct
import sys

MAGENTA = (255, 0, 255)
BLACK = (0, 0, 0)
WHITE = (255, 255, 255)
GREY = (192, 192, 192)
DARK_GREY = (128, 128, 128)
CRIMSON = (220, 20, 60)
GOLD = (255, 215, 0)
BLUE = (0, 0, 255)
PINK = (255, 105, 180)


class Canvas:
    def __init__(self, width, height, background=MAGENTA):
        self.width = width
        self.height = height
        self.pixels = [[background] * width for _ in range(height)]

    def put(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = colour

    def rect(self, left, top, right, bottom, colour):
        for y in range(top, bottom + 1):
            for x in range(left, right + 1):
                self.put(x, y, colour)

    def frame(self, left, top, right, bottom, colour):
        for x in range(left, right + 1):
            self.put(x, top, colour)
            self.put(x, bottom, colour)
        for y in range(top, bottom + 1):
            self.put(left, y, colour)
            self.put(right, y, colour)

    def raised(self, left, top, right, bottom, face=GREY):
        """A raised slab: light top and left edges, dark bottom and right edges."""
        self.rect(left, top, right, bottom, face)
        for x in range(left, right + 1):
            self.put(x, top, WHITE)
            self.put(x, bottom, DARK_GREY)
        for y in range(top, bottom + 1):
            self.put(left, y, WHITE)
            self.put(right, y, DARK_GREY)

    def diamond(self, cx, cy, radius, colour_at):
        for y in range(self.height):
            for x in range(self.width):
                if abs(x - cx) + abs(y - cy) <= radius:
                    self.put(x, y, colour_at(x, y))


# Block capitals, 3 x 5.
FONT = {
    "X": ["X.X", "X.X", ".X.", "X.X", "X.X"],
    "L": ["X..", "X..", "X..", "X..", "XXX"],
    "S": ["XXX", "X..", "XXX", "..X", "XXX"],
}


def text(canvas, left, top, word, colour):
    for i, letter in enumerate(word):
        for row, line in enumerate(FONT[letter]):
            for col, cell in enumerate(line):
                if cell == "X":
                    canvas.put(left + i * 4 + col, top + row, colour)


def striped_grey(x, y):
    return WHITE if y % 3 == 0 else DARK_GREY


def excel_to_db():
    c = Canvas(32, 32)
    c.diamond(16, 16, 13, lambda x, y: CRIMSON)
    # Gold triangles at the top and bottom points of the diamond.
    for row in range(5):
        for x in range(16 - row, 16 + row + 1):
            c.put(x, 3 + row, GOLD)
            c.put(x, 29 - row, GOLD)
    c.raised(8, 11, 24, 21)
    text(c, 11, 14, "XLS", BLACK)
    c.frame(1, 1, 30, 30, BLACK)
    return c


def db_to_excel():
    c = Canvas(32, 32)
    c.diamond(16, 16, 13, striped_grey)
    c.frame(1, 1, 30, 30, BLACK)
    c.raised(11, 8, 21, 24)
    top, bottom = 10, 22
    for y in range(top, bottom + 1):
        t = (y - top) / (bottom - top)
        shade = tuple(round(a + (b - a) * t) for a, b in zip(BLUE, PINK))
        c.rect(14, y, 18, y, shade)
    return c


def db_to_dbf():
    c = Canvas(32, 32)
    c.diamond(16, 16, 13, striped_grey)
    return c


def tick():
    c = Canvas(12, 12)
    green = (0, 128, 0)
    for x, y in [(1, 6), (2, 7), (3, 8), (4, 9), (5, 8), (6, 7), (7, 6), (8, 5), (9, 4), (10, 3)]:
        c.put(x, y, green)
        c.put(x, y - 1, green)
        c.put(x, y - 2, green)
    return c


def bmp_bytes(canvas):
    """An uncompressed 8-bit BMP with a 256-entry palette (unused entries black)."""
    palette = []
    for row in canvas.pixels:
        for colour in row:
            if colour not in palette:
                palette.append(colour)
    if len(palette) > 256:
        raise ValueError("more than 256 colours")
    index = {colour: i for i, colour in enumerate(palette)}
    palette += [BLACK] * (256 - len(palette))
    stride = (canvas.width + 3) // 4 * 4
    pixels = bytearray()
    for row in reversed(canvas.pixels):  # bottom-up
        line = bytes(index[colour] for colour in row)
        pixels += line + bytes(stride - len(line))
    offset = 14 + 40 + 256 * 4
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, canvas.width, canvas.height, 1, 8, 0, len(pixels),
                       3780, 3780, 256, 0)
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    return header + info + table + bytes(pixels)


IMAGES = {
    "excel_to_db.bmp": excel_to_db,
    "db_to_excel.bmp": db_to_excel,
    "db_to_dbf.bmp": db_to_dbf,
    "check.bmp": tick,
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(folder, exist_ok=True)
    for name, draw in IMAGES.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(bmp_bytes(draw()))


if __name__ == "__main__":
    main()
