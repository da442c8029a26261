"""What a screen reader finds: the application under its product name, the focus in the page
when a window comes up or is switched to, and menus that the keyboard reaches by mnemonics,
with the editing keys shown.

The shell runs with the accessibility bridge on, on the test display's private session bus,
where the accessibility bus starts on demand; the test reads it with pyatspi as a screen
reader would.
"""

import os

import pytest

from shellharness import wait_until

# The six submenus and their items, with the letter each one is reached by.
MNEMONICS = {
    "Korvane": ("K", {"About": "A", "Settings…": "S", "Quit": "Q"}),
    "File": ("F", {"Add Footage…": "A", "Export Clip Map…": "E", "Close Window": "C"}),
    "Edit": ("E", {"Undo": "U", "Redo": "R", "Cut": "T", "Copy": "C", "Paste": "P",
                   "Select All": "A"}),
    "View": ("V", {"Ingest": "I", "Review": "R", "Deliver": "D", "Handoff": "H", "Library": "L",
                   "Zoom In": "Z", "Zoom Out": "O", "Actual Size": "A"}),
    "Window": ("W", {"Minimize": "N", "Maximize": "X"}),
    "Help": ("H", {"Korvane Help": "H", "Operator Terms": "O", "Refresh Korvane": "R"}),
}
EDIT_KEYS = {"Undo": "<Primary>z", "Redo": "<Primary><Shift>z", "Cut": "<Primary>x",
             "Copy": "<Primary>c", "Paste": "<Primary>v", "Select All": "<Primary>a"}


@pytest.fixture(scope="module")
def atspi(xsession):
    # pyatspi finds the accessibility bus through the session bus it sees when imported.
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = xsession.bus_address
    import pyatspi

    return pyatspi


def descendants(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for index in range(node.childCount):
        yield from descendants(node.getChildAtIndex(index), depth + 1)


def application(atspi, pid):
    desktop = atspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


class FocusEvents:
    """The focus changes announced on the accessibility bus, as a screen reader hears them."""

    def __init__(self):
        from gi.repository import Atspi

        self.gained = []
        self._listener = Atspi.EventListener.new(self._heard)
        self._listener.register("object:state-changed:focused")

    def _heard(self, event):
        if event.detail1:
            self.gained.append(event.source)

    def latest(self):
        from gi.repository import GLib

        while GLib.MainContext.default().iteration(False):
            pass
        return self.gained[-1] if self.gained else None


def test_a_screen_reader_finds_the_named_application_its_page_and_its_menus(
        atspi, make_bundle, test_root, start_shell):
    from gi.repository import GLib

    focus = FocusEvents()
    shell = start_shell(make_bundle(), test_root, mode="driven", env={"NO_AT_BRIDGE": "0"})
    wid = shell.wait_for_window()
    app = wait_until(lambda: application(atspi, shell.pid), 30, lambda: "not on the accessibility bus")
    assert app.name == "Korvane"

    # The focus goes to the web view, named after its window, with the page's document inside:
    # not to an unnamed filler with nothing to announce. (The engine's view reports no states
    # of its own when asked, so the focus is what the bus announced.)
    def page_has_focus():
        node = focus.latest()
        try:
            return (node is not None and node.get_process_id() == shell.pid and node.name == "Korvane"
                    and any(inner.getRole() == atspi.ROLE_DOCUMENT_WEB for inner in descendants(node))
                    and node)
        except GLib.GError:
            # An object that went while the tree was walked (the page still loading): ask again.
            return False

    def last_focus():
        node = focus.latest()
        return "nothing" if node is None else f"{node.getRoleName()} {node.name!r}"

    wait_until(page_has_focus, 30, lambda: f"focus on {last_focus()}, not the page")

    # Switched away from and back: the focus is in the page again.
    xsession = shell.xsession
    xsession.run("xdotool", "windowminimize", "--sync", wid, check=True)
    # Away for real before the switch back: the window manager has taken the window's activation
    # away (on a loaded machine that can come after the minimize returns).
    wait_until(lambda: xsession.run("xdotool", "getactivewindow").stdout.strip() != str(wid), 30,
               lambda: "the minimized window is still the active one")
    focus.latest()
    focus.gained.clear()
    xsession.activate(wid)
    wait_until(page_has_focus, 30, lambda: f"focus on {last_focus()} after the switch")

    bar = next(node for node in descendants(app) if node.getRole() == atspi.ROLE_MENU_BAR)
    menus = {bar.getChildAtIndex(i).name: bar.getChildAtIndex(i) for i in range(bar.childCount)}
    assert list(menus) == list(MNEMONICS)
    for title, (letter, items) in MNEMONICS.items():
        menu = menus[title]
        assert menu.queryAction().getKeyBinding(0).split(";")[0].lower() == f"<alt>{letter}".lower(), title
        found = {}
        for node in descendants(menu):
            if node.getRole() == atspi.ROLE_MENU_ITEM and node.name in items:
                found[node.name] = node.queryAction().getKeyBinding(0).split(";")
        assert set(found) == set(items), title
        for name, letter_of_item in items.items():
            # The first part is the item's mnemonic; the last its shortcut, where it has one.
            assert found[name][0].lower() == letter_of_item.lower(), (title, name, found[name])
            if name in EDIT_KEYS:
                assert found[name][-1] == EDIT_KEYS[name], (name, found[name])

    # Alt+F opens File from the page.
    xsession.activate(wid)
    xsession.key("alt+f")
    wait_until(lambda: menus["File"].getState().contains(atspi.STATE_SELECTED)
               or any(n.getRole() == atspi.ROLE_MENU and n.name == "File"
                      and n.getState().contains(atspi.STATE_SHOWING)
                      and n.getChildAtIndex(0) is not None
                      and n.getChildAtIndex(0).getState().contains(atspi.STATE_SHOWING)
                      for n in descendants(bar)),
               15, lambda: "Alt+F did not open File")
    xsession.key("Escape")
