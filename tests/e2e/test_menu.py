"""The application menu end to end: the bar on the console window, its keys, and what they do
to the reference console (whose pages report their view switches and focus to the service log)."""

import subprocess

import pytest

from shellharness import pixel, read_json_lines, wait_for_file, wait_until

ZOOM_EVIDENCE = (
    "test-root-only native content-zoom command result; proves the packaged shell applied the "
    "requested factor, not visual reflow, assistive-technology output, or human comprehension"
)


def zoom_receipt(command, factor, percent):
    return (
        "{\n"
        '  "schema": 1,\n'
        f'  "evidence_boundary": "{ZOOM_EVIDENCE}",\n'
        f'  "command": "{command}",\n'
        f'  "zoom_factor": {factor},\n'
        f'  "zoom_percent": {percent}\n'
        "}\n"
    ).encode()


class Console:
    """A shell on the reference console service, its console window and its service log."""

    def __init__(self, shell, test_root):
        self.shell = shell
        self.x = shell.xsession
        self.log = test_root / "service-log.jsonl"
        self.window = shell.wait_for_window("Korvane")
        self.wait_for({"kind": "page", "event": "load", "page": "/"}, "the console page to load")

    def page_painted(self, tmp_path):
        """Waits until the console's dark page shows below the bar; returns the screenshot."""
        path = tmp_path / "painted.png"
        wait_until(
            lambda: sum(pixel(self.x.screenshot(self.window, path), 4, 60)) < 200,
            30,
            lambda: f"the page never painted; last screenshot {path}",
        )
        return path

    def entries(self):
        return read_json_lines(self.log)

    def matching(self, fields):
        return [e for e in self.entries() if all(e.get(k) == v for k, v in fields.items())]

    def wait_for(self, fields, what, count=1):
        wait_until(
            lambda: len(self.matching(fields)) >= count,
            30,
            lambda: f"waited for {what}; log: {self.entries()[-10:]}; {self.shell.describe()}",
        )

    def press(self, window, *keys):
        self.x.activate(window)
        self.x.key(*keys)


@pytest.fixture
def console(make_bundle, test_root, start_shell, request):
    env = getattr(request, "param", None)
    return Console(start_shell(make_bundle("reference"), test_root, env=env), test_root)


def test_menu_bar_stands_on_the_console_window(console, tmp_path):
    shot = console.page_painted(tmp_path)
    # The bar is drawn by the toolkit in a light colour above the console's dark page.
    assert sum(pixel(shot, 4, 4)) > 600, pixel(shot, 4, 4)


def test_ctrl_2_switches_the_console_to_review(console):
    console.press(console.window, "ctrl+2")
    console.wait_for({"kind": "page", "event": "view", "view": "review"}, "the review view")


@pytest.mark.parametrize("console", [{"KORVANE_DEMO_HIDE_CHOOSER": "1"}], indirect=True)
def test_add_footage_with_the_chooser_hidden_focuses_the_folder_field(console):
    console.press(console.window, "ctrl+2")
    console.wait_for({"event": "view", "view": "review"}, "the review view")

    console.press(console.window, "ctrl+o")

    console.wait_for({"event": "focus", "id": "i-dir"}, "the folder field to take focus")
    views = [e["view"] for e in console.matching({"event": "view"})]
    assert views == ["review", "ingest"]
    assert not console.matching({"event": "choose"})


def test_zoom_keys_move_along_the_ladder_and_write_the_receipt(console, test_root):
    receipt = test_root / "native-window-zoom.json"
    steps = [
        ("ctrl+equal", zoom_receipt("zoom-in", "1.25", 125)),
        ("ctrl+equal", zoom_receipt("zoom-in", "1.50", 150)),
        ("ctrl+equal", zoom_receipt("zoom-in", "1.75", 175)),
        # The keys browsers use as well: Ctrl++ and the keypad.
        ("ctrl+plus", zoom_receipt("zoom-in", "2.00", 200)),
        ("ctrl+KP_Add", zoom_receipt("zoom-in", "2.50", 250)),
        ("ctrl+minus", zoom_receipt("zoom-out", "2.00", 200)),
        ("ctrl+KP_Subtract", zoom_receipt("zoom-out", "1.75", 175)),
        ("ctrl+0", zoom_receipt("actual-size", "1.00", 100)),
    ]
    for key, expected in steps:
        console.press(console.window, key)
        wait_for_file(receipt, lambda content, expected=expected: content == expected)
    assert console.shell.stderr() == ""


def test_the_web_views_own_zoom_gesture_stays_off(console, tmp_path):
    x, window = console.x, console.window
    console.page_painted(tmp_path)
    x.activate(window)

    def shot(name):
        path = x.screenshot(window, tmp_path / f"{name}.png")
        return subprocess.run(["convert", str(path), "rgb:-"], capture_output=True, check=True).stdout

    top = shot("top")
    x.run("xdotool", "mousemove", "--window", window, "700", "500", check=True)
    x.run("xdotool", "keydown", "ctrl", "click", "--repeat", "3", "--delay", "100", "4",
          "keyup", "ctrl", check=True)
    # Off the page again, so that no hover or scroll indicator stays in the picture.
    x.run("xdotool", "mousemove", "--window", window, "700", "10", check=True)
    wait_until(lambda: shot("after-wheel") == top, 30, lambda: "Ctrl+wheel changed the page")

    # The comparison does see a zoom.
    console.press(window, "ctrl+equal")
    wait_until(lambda: shot("zoomed") != top, 30, lambda: "Ctrl+= did not change the page")


def test_refresh_from_the_menu_bar_reloads_only_the_focused_help_window(console):
    console.press(console.window, "ctrl+question")
    help_window = console.shell.wait_for_window("Korvane Help")
    console.wait_for({"event": "load", "page": "/help"}, "the Help page")
    console_loads = len(console.matching({"kind": "request", "path": "/"}))

    # Refresh has no key of its own: open the bar, go to its last submenu, take the last item.
    console.press(help_window, "F10")
    console.x.key("Left", "Up", "Return")

    console.wait_for({"event": "load", "page": "/help"}, "Help to reload", count=2)
    assert len(console.matching({"kind": "request", "path": "/help?mode=window"})) == 2
    assert len(console.matching({"kind": "request", "path": "/"})) == console_loads
