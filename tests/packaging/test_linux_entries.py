"""The desktop entry and AppStream metadata, as configured from shell.json, pass the validators
that desktops and software centres use."""

import configparser
import struct
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

IDENTIFIER = "com.korvane.shell"


def validate(*argv):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, f"{argv[0]} refused the file:\n{result.stdout}{result.stderr}"
    return result.stdout + result.stderr


def test_desktop_entry_is_valid_and_names_the_product(build_dir, tool):
    entry = build_dir / "packaging" / f"{IDENTIFIER}.desktop"
    output = validate(tool("desktop-file-validate", "desktop-file-utils"), str(entry))
    assert output == ""  # not even a hint

    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(entry, encoding="utf-8")
    desktop = parser["Desktop Entry"]
    assert (desktop["Name"], desktop["Exec"], desktop["Icon"]) == ("Korvane", "korvane-shell", IDENTIFIER)


def test_appstream_metadata_is_valid(build_dir, tool):
    metainfo = build_dir / "packaging" / f"{IDENTIFIER}.metainfo.xml"
    output = validate(tool("appstreamcli", "appstream"), "validate", "--pedantic", "--no-net",
                      str(metainfo))
    assert "pedantic" not in output and "warning" not in output, output

    # A software centre shows the console as the README does, and the release.
    root = ET.parse(metainfo).getroot()
    image = root.find("screenshots/screenshot[@type='default']/image")
    assert image.text.endswith("/console.png")
    width, height = struct.unpack(">II", (REPO / "docs" / "images" / "console.png").read_bytes()[16:24])
    assert (int(image.get("width")), int(image.get("height"))) == (width, height)
    assert root.find("releases/release").get("version") == "0.1.0"
