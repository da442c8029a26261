#!/usr/bin/python3
"""Renders the application icons from icon.svg.

    icons/render.py [--out DIR]     (DIR defaults to this script's directory)

Writes the bundle icons (32x32.png, 128x128.png, 128x128@2x.png), the macOS icon.icns, the
Windows icon.ico and 32x32.rgba (the default window icon as raw straight-alpha RGBA, which the
build compiles in). rsvg-convert rasterises; everything after that is written here, so the
files are byte-for-byte reproducible: no timestamps or other metadata in the PNGs, and the ICO
and ICNS containers hold exactly the images, in exactly the order, that we list below.
"""

import argparse
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "icon.svg"

BUNDLE_PNGS = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}
# Windows picks the first image whose size fits before scaling others, so 32 leads.
ICO_SIZES = [32, 16, 24, 48, 64, 256]
# PNG-compressed ICNS element types and the pixel size each holds.
ICNS_TYPES = [
    (b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256), (b"ic09", 512),
    (b"ic11", 32), (b"ic12", 64), (b"ic13", 256), (b"ic14", 512),
]
WINDOW_ICON_SIZE = 32

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class RenderError(Exception):
    pass


# --- PNG -------------------------------------------------------------------------------


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _unfilter(kind, row, prior, bpp):
    out = bytearray(row)
    for i in range(len(out)):
        a = out[i - bpp] if i >= bpp else 0
        b = prior[i]
        c = prior[i - bpp] if i >= bpp else 0
        if kind == 1:
            out[i] = (out[i] + a) & 0xFF
        elif kind == 2:
            out[i] = (out[i] + b) & 0xFF
        elif kind == 3:
            out[i] = (out[i] + (a + b) // 2) & 0xFF
        elif kind == 4:
            out[i] = (out[i] + _paeth(a, b, c)) & 0xFF
        elif kind != 0:
            raise RenderError(f"unknown PNG filter type {kind}")
    return bytes(out)


def _filter(kind, row, prior, bpp):
    out = bytearray(len(row))
    for i in range(len(row)):
        a = row[i - bpp] if i >= bpp else 0
        b = prior[i]
        c = prior[i - bpp] if i >= bpp else 0
        predictor = (0, a, b, (a + b) // 2, _paeth(a, b, c))[kind]
        out[i] = (row[i] - predictor) & 0xFF
    return bytes(out)


def decode_png(data):
    """(width, height, RGBA bytes) of an 8-bit RGBA, non-interlaced PNG."""
    if not data.startswith(PNG_SIGNATURE):
        raise RenderError("not a PNG image")
    pos, header, idat = len(PNG_SIGNATURE), None, b""
    while pos < len(data):
        (length,) = struct.unpack_from(">I", data, pos)
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        raise RenderError("PNG image without a header")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise RenderError(f"expected 8-bit RGBA without interlacing, got {header}")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prior = [], bytes(stride)
    for y in range(height):
        start = y * (stride + 1)
        prior = _unfilter(raw[start], raw[start + 1 : start + 1 + stride], prior, 4)
        rows.append(prior)
    return width, height, b"".join(rows)


def encode_png(width, height, rgba):
    """A PNG of exactly IHDR, IDAT and IEND; each row takes the filter that predicts it best."""
    stride = width * 4
    filtered, prior = bytearray(), bytes(stride)
    for y in range(height):
        row = rgba[y * stride : (y + 1) * stride]
        candidates = [_filter(kind, row, prior, 4) for kind in range(5)]
        # The usual heuristic: smallest sum of residuals read as signed bytes.
        kind = min(range(5), key=lambda k: sum(v if v < 128 else 256 - v for v in candidates[k]))
        filtered += bytes([kind]) + candidates[kind]
        prior = row
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (
        PNG_SIGNATURE
        + _chunk(b"IHDR", header)
        + _chunk(b"IDAT", zlib.compress(bytes(filtered), 9))
        + _chunk(b"IEND", b"")
    )


# --- containers ------------------------------------------------------------------------


def ico(images):
    """An ICO file of PNG-compressed 32-bit images, in the order given: [(size, png)]."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory, blobs = b"", b""
    for size, png in images:
        # A byte holds the size; 0 stands for 256.
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png), offset)
        blobs += png
        offset += len(png)
    return header + directory + blobs


def icns(elements):
    """An ICNS file of the given [(type, png)] elements, in that order."""
    body = b"".join(kind + struct.pack(">I", 8 + len(png)) + png for kind, png in elements)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


# --- rendering -------------------------------------------------------------------------


def rasterise(size, workdir):
    """The SVG at size x size pixels, as RGBA bytes."""
    tool = shutil.which("rsvg-convert")
    if tool is None:
        raise RenderError("rsvg-convert is not installed (Debian package librsvg2-bin)")
    target = Path(workdir) / f"{size}.png"
    result = subprocess.run(
        [tool, "--width", str(size), "--height", str(size), "--format", "png",
         "--output", str(target), str(SOURCE)],
        capture_output=True,
        text=True,
    )
    if result.returncode != 0:
        raise RenderError(f"rsvg-convert failed at {size} px: {result.stderr.strip()}")
    width, height, rgba = decode_png(target.read_bytes())
    if (width, height) != (size, size):
        raise RenderError(f"rsvg-convert made {width}x{height} instead of {size}x{size}")
    return rgba


def render(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    sizes = sorted({*BUNDLE_PNGS.values(), *ICO_SIZES, *(s for _, s in ICNS_TYPES)})
    with tempfile.TemporaryDirectory(prefix="korvane-icons-") as workdir:
        rgba = {size: rasterise(size, workdir) for size in sizes}
    png = {size: encode_png(size, size, rgba[size]) for size in sizes}

    files = {name: png[size] for name, size in BUNDLE_PNGS.items()}
    files["icon.ico"] = ico([(size, png[size]) for size in ICO_SIZES])
    files["icon.icns"] = icns([(kind, png[size]) for kind, size in ICNS_TYPES])
    files["32x32.rgba"] = rgba[WINDOW_ICON_SIZE]
    for name, data in files.items():
        (out / name).write_bytes(data)
    return sorted(files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(HERE), help="directory to write the icons to")
    args = parser.parse_args()
    try:
        for name in render(args.out):
            print(Path(args.out) / name)
    except (RenderError, OSError) as error:
        print(f"render.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
