"""The desktop entry and AppStream metadata, as configured from shell.json, pass the validators
that desktops and software centres use."""

import configparser
import subprocess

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
    validate(tool("appstreamcli", "appstream"), "validate", "--no-net", str(metainfo))
