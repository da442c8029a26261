"""The committed icons are what icons/render.py makes, in the containers the platforms expect."""

import json
import struct
import subprocess
from pathlib import Path

import pytest

import render
REPO = Path(__file__).resolve().parents[2]

ICONS = REPO / "icons"
GENERATED = ["32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico", "32x32.rgba"]


def png_header(data):
    """(width, height, bit depth, colour type) from a PNG's IHDR."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    assert data[12:16] == b"IHDR"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour


def png_chunks(data):
    pos = 8
    while pos < len(data):
        (length,) = struct.unpack_from(">I", data, pos)
        yield data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + length]
        pos += 12 + length


def rgba_of(png_path):
    """The pixels as ImageMagick decodes them: an independent reader of what we wrote."""
    return subprocess.run(
        ["/usr/bin/convert", f"png:{png_path}", "-depth", "8", "rgba:-"],
        capture_output=True, check=True, timeout=60,
    ).stdout


def test_committed_icons_are_what_the_script_renders(tmp_path, tool):
    tool("rsvg-convert", "librsvg2-bin")
    written = render.render(tmp_path)

    assert written == sorted(GENERATED)
    for name in GENERATED:
        assert (tmp_path / name).read_bytes() == (ICONS / name).read_bytes(), (
            f"icons/{name} is stale or rendering is not reproducible; run icons/render.py"
        )


def test_bundle_icons_are_listed_in_order_and_exist_at_their_sizes():
    config = json.loads((REPO / "shell.json").read_text(encoding="utf-8"))
    assert config["bundle"]["icons"] == [
        "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns"
    ]
    for name, size in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]:
        data = (ICONS / name).read_bytes()
        assert png_header(data) == (size, size, 8, 6), name
        # No chunk that varies between renders (time, text) or that we did not mean to write.
        assert [chunk for chunk, _ in png_chunks(data)] == [b"IHDR", b"IDAT", b"IEND"], name


def test_window_icon_is_the_32_pixel_icon_as_raw_rgba():
    rgba = (ICONS / "32x32.rgba").read_bytes()
    assert len(rgba) == 32 * 32 * 4
    assert rgba == rgba_of(ICONS / "32x32.png")


def read_ico(data):
    """[(directory entry, image bytes)] of an ICO file, checking the container as it goes."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind) == (0, 1), "not an icon file"
    images, end = [], 6 + 16 * count
    for index in range(count):
        entry = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        size, offset = entry[6], entry[7]
        assert offset >= end and offset + size <= len(data), f"image {index} lies outside the file"
        images.append((entry, data[offset : offset + size]))
    return images


def test_windows_icon_holds_six_png_images_in_order():
    images = read_ico((ICONS / "icon.ico").read_bytes())

    sizes = []
    for (width, height, colours, reserved, planes, bits, _, _), image in images:
        side = width or 256  # a byte holds the size; 0 stands for 256
        sizes.append(side)
        assert (height or 256, colours, reserved, planes, bits) == (side, 0, 0, 1, 32)
        assert png_header(image) == (side, side, 8, 6)  # PNG-compressed, 32-bit RGBA
    assert sizes == [32, 16, 24, 48, 64, 256]
    # The 32-pixel image is the bundle's.
    assert images[0][1] == (ICONS / "32x32.png").read_bytes()


def test_macos_icon_holds_png_elements_that_fill_the_file():
    data = (ICONS / "icon.icns").read_bytes()
    assert data[:4] == b"icns"
    assert struct.unpack(">I", data[4:8])[0] == len(data)

    found, pos = {}, 8
    while pos < len(data):
        kind, length = data[pos : pos + 4], struct.unpack(">I", data[pos + 4 : pos + 8])[0]
        assert length > 8 and pos + length <= len(data), f"element {kind!r} overruns the file"
        found[kind] = png_header(data[pos + 8 : pos + length])[:2]
        pos += length
    assert found == {
        b"icp4": (16, 16), b"icp5": (32, 32), b"icp6": (64, 64), b"ic07": (128, 128),
        b"ic08": (256, 256), b"ic09": (512, 512),
        b"ic11": (32, 32), b"ic12": (64, 64), b"ic13": (256, 256), b"ic14": (512, 512),
    }
