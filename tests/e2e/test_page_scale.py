"""The page is drawn at its window's scale times the operator's zoom. The toolkit's font
resolution may enlarge it (the desktop's large text) but never shrink it below that: the usual
high-density recipe GDK_SCALE=2 GDK_DPI_SCALE=0.5, used on a display left at 96 dpi, makes it
48 dpi, and the engine drew the console at half size.

The display's font resolution is set as a desktop sets it, with Xft.dpi in the root window's
resources; the page reports how wide it is in CSS pixels.
"""

import json

import pytest

import shellharness
from shellharness import wait_for_file, wait_until
from test_page_menus import Page
from test_web_policy import x_session


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    yield from x_session(tmp_path_factory, "page-scale", "1920x1080x24")


def set_font_resolution(screen, dpi):
    if dpi is None:
        screen.run("xprop", "-root", "-remove", "RESOURCE_MANAGER")
    else:
        screen.run("xprop", "-root", "-format", "RESOURCE_MANAGER", "8s", "-set",
                   "RESOURCE_MANAGER", f"Xft.dpi:\t{dpi}\n", check=True)


def page_zoom(page, scale):
    """Logical pixels per CSS pixel across the page's width."""
    width, _ = page.shell.xsession.geometry(page.wid)
    return width / scale / page.run("return innerWidth;")


# Name, the display's Xft.dpi (None: unset, 96), the shell's environment, the window's scale and
# the page zoom expected.
CASES = [
    ("plain double scale", None, {"GDK_SCALE": "2"}, 2, 1.0),
    ("double scale with halved text on a 96-dpi display", None,
     {"GDK_SCALE": "2", "GDK_DPI_SCALE": "0.5"}, 2, 1.0),
    ("double scale with halved text on a display set to 192 dpi", 192,
     {"GDK_SCALE": "2", "GDK_DPI_SCALE": "0.5"}, 2, 1.0),
    ("large text", None, {"GDK_DPI_SCALE": "1.5"}, 1, 1.5),
]


@pytest.mark.parametrize("name,dpi,env,scale,expected", CASES, ids=[case[0] for case in CASES])
def test_the_font_resolution_never_shrinks_the_page(screen, make_bundle, test_root, tmp_path,
                                                   name, dpi, env, scale, expected):
    set_font_resolution(screen, dpi)
    shell = shellharness.Shell(screen, make_bundle(), tmp_path / "shell", test_root=test_root,
                               env={"KORVANE_TEST_SERVICE_MODE": "driven", **env})
    try:
        page = Page(shell, test_root)
        assert page_zoom(page, scale) == pytest.approx(expected, rel=0.02)
    finally:
        shell.close()
        set_font_resolution(screen, None)


def test_the_operators_zoom_composes_with_the_floor_and_is_stored_as_chosen(
        screen, make_bundle, test_root, tmp_path):
    shell = shellharness.Shell(screen, make_bundle(), tmp_path / "shell", test_root=test_root,
                               env={"KORVANE_TEST_SERVICE_MODE": "driven", "GDK_SCALE": "2",
                                    "GDK_DPI_SCALE": "0.5"})
    try:
        page = Page(shell, test_root)
        receipt = test_root / "native-window-zoom.json"
        for key, factor in [("ctrl+equal", 1.25), ("ctrl+minus", 1.0), ("ctrl+minus", 0.8)]:
            page.press(key)
            wait_for_file(receipt, lambda content, factor=factor:
                          json.loads(content)["zoom_factor"] == factor)
            wait_until(lambda factor=factor: page_zoom(page, 2) == pytest.approx(factor, rel=0.02),
                       10, lambda: f"{key}: the page is at {page_zoom(page, 2)}, not {factor}")
    finally:
        shell.close()
