"""The console window carries the application icon for the window manager and task switchers."""

from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
WINDOW_ICON = REPO / "icons" / "32x32.rgba"


def net_wm_icon(xsession, wid):
    """The window's _NET_WM_ICON as a list of CARDINALs: width, height, ARGB pixels, ..."""
    # Decimal numbers, comma-separated, instead of xprop's picture of the icon.
    out = xsession.run("xprop", "-id", wid, "-notype", "-f", "_NET_WM_ICON", "32c", " $0+",
                       "_NET_WM_ICON", check=True).stdout
    _, _, values = out.partition(" ")
    return [int(value) for value in values.split(",")]


def argb(rgba):
    return [
        (rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2]
        for i in range(0, len(rgba), 4)
    ]


def test_console_window_shows_the_application_icon(make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle(), test_root)
    window = shell.wait_for_window()

    icon = net_wm_icon(shell.xsession, window)

    assert icon[:2] == [32, 32]
    assert icon[2:] == argb(WINDOW_ICON.read_bytes())
