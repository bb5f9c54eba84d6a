"""The pairing QR code as lumidock-service draws it in a terminal, drawn
again into an image the way a terminal shows it and decoded with zbarimg.

A terminal cell is one module wide and two high; the glyphs are the block
elements, whose ink takes the cell's foreground colour and whose rest the
cell's background. SGR codes 0, 30, 37, 39, 40, 47, 49, 97 and 107 are
understood; any other escape fails the drawing, so a code the service
starts to send is noticed here."""

import os
import re
import subprocess
import tempfile

BLACK, WHITE = 0, 255
# Ink per half of a cell: (upper, lower).
GLYPHS = {" ": (False, False), "\u2580": (True, False), "\u2584": (False, True), "\u2588": (True, True)}
ESCAPE = re.compile(r"\x1b\[([0-9;]*)m")


class Palette:
    """A terminal's own colours where no code sets them."""

    def __init__(self, foreground, background):
        self.foreground, self.background = foreground, background


DARK_TERMINAL = Palette(WHITE, BLACK)
LIGHT_TERMINAL = Palette(BLACK, WHITE)


def qr_lines(output):
    """The lines of the first QR code in the service's output: those between
    the line that asks to scan it and the pairing address."""
    lines = output.replace("\r\n", "\n").split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("Scan this code"))
    end = next(i for i, line in enumerate(lines) if i > start and line.startswith("Pairing address"))
    block = lines[start + 1:end]
    # One empty line before and after the code itself.
    assert block[0] == "" and block[-1] == "", block
    return block[1:-1]


def cells(line, palette):
    """(character, foreground, background) for every cell of one line."""
    foreground, background = palette.foreground, palette.background
    out, pos = [], 0
    while pos < len(line):
        if line[pos] == "\x1b":
            match = ESCAPE.match(line, pos)
            if not match:
                raise ValueError("unknown escape in %r" % line[pos:pos + 12])
            for code in (match.group(1) or "0").split(";"):
                code = int(code or "0")
                if code == 0:
                    foreground, background = palette.foreground, palette.background
                elif code == 30:
                    foreground = BLACK
                elif code in (37, 97):
                    foreground = WHITE
                elif code == 39:
                    foreground = palette.foreground
                elif code == 40:
                    background = BLACK
                elif code in (47, 107):
                    background = WHITE
                elif code == 49:
                    background = palette.background
                else:
                    raise ValueError("unknown colour code %d" % code)
            pos = match.end()
            continue
        char = line[pos]
        if char not in GLYPHS:
            raise ValueError("unexpected character %r in the QR code" % char)
        out.append((char, foreground, background))
        pos += 1
    return out


def draw(lines, palette, columns=100, margin_rows=3, scale=6):
    """A grey-scale image (PGM bytes) of the lines on a terminal `columns`
    wide, with `margin_rows` terminal rows of the terminal's own background
    above and below: what a phone camera would see."""
    rows = [[(" ", palette.foreground, palette.background)] * columns for _ in range(margin_rows)]
    for line in lines:
        row = cells(line, palette)
        if len(row) > columns:
            raise ValueError("line wider than the terminal")
        # The rest of the line is the terminal's own background.
        rows.append(row + [(" ", palette.foreground, palette.background)] * (columns - len(row)))
    rows += [[(" ", palette.foreground, palette.background)] * columns for _ in range(margin_rows)]
    width, height = columns * scale, len(rows) * 2 * scale
    pixels = bytearray()
    for row in rows:
        for half in (0, 1):
            line = bytearray()
            for char, foreground, background in row:
                ink = GLYPHS[char][half]
                line += bytes([foreground if ink else background]) * scale
            pixels += bytes(line) * scale
    return b"P5 %d %d 255\n" % (width, height) + bytes(pixels)


def decode(image):
    """zbarimg's reading of the image: the list of texts of the codes found."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "qr.pgm")
        with open(path, "wb") as f:
            f.write(image)
        done = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", path],
                              capture_output=True, text=True, timeout=60)
        # 4: nothing found.
        if done.returncode not in (0, 4):
            raise RuntimeError("zbarimg failed: %s" % done.stderr)
        return [line for line in done.stdout.split("\n") if line]
