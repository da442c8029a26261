"""Menus, context menus and tray icons that a console page builds, in the real shell.

The console page of the test service's driven mode runs the steps each test writes, and
journals their outcomes and the menu and tray events it receives. Menus are driven with real
key presses and pointer clicks; the tray is seen from a tray host of our own on the session
bus, the way a panel sees it.
"""

import itertools
import json
import subprocess
import sys
import time
from pathlib import Path

import pytest

import shellharness
from shellharness import read_json_lines, wait_until

WATCHER = Path(__file__).resolve().parent / "services" / "sni_watcher.py"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Page:
    """The driven console page of one shell run."""

    def __init__(self, shell, root):
        self.shell = shell
        self.root = root
        self.journal = root / "service-log.jsonl"
        self.steps = root / "steps"
        self.steps.mkdir()
        self.numbers = itertools.count()
        self.wid = shell.wait_for_window()
        self.wait_report("driven-ready")

    def reports(self):
        return [e for e in read_json_lines(self.journal) if e["kind"] == "report"]

    def wait_report(self, name, timeout=30):
        def found():
            return next((r for r in self.reports() if r["name"] == name), None)

        return wait_until(found, timeout, lambda: f"no report {name}; {self.shell.describe()}")

    def start(self, code):
        """Starts a step in the page; returns what waits for its value (see run)."""
        number = next(self.numbers)
        path = self.steps / f"{number}.js"
        path.with_suffix(".tmp").write_text(code, encoding="utf-8")
        path.with_suffix(".tmp").rename(path)

        def finish(timeout=30):
            report = self.wait_report(f"step-{number}", timeout)
            if not report["ok"]:
                raise StepRejected(report["error"])
            return report["value"]

        return finish

    def run(self, code):
        """Runs a step in the page; returns its value, or raises with its rejection."""
        return self.start(code)()

    def events(self, name):
        return [r["payload"] for r in self.reports() if r["name"] == "event" and r["event"] == name]

    def wait_events(self, name, count):
        return wait_until(
            lambda: (found := self.events(name)) and len(found) >= count and found,
            30,
            lambda: f"{len(self.events(name))} {name} events, wanted {count}; {self.shell.describe()}",
        )

    def press(self, *keys):
        self.shell.xsession.activate(self.wid)
        self.shell.xsession.key(*keys)


class StepRejected(Exception):
    pass


@pytest.fixture
def page(make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle(), test_root, mode="driven")
    return Page(shell, test_root)


def popup_windows(xsession, pid):
    """Mapped override-redirect windows of the shell: its open context menus."""
    found = xsession.run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "").stdout
    menus = []
    for wid in found.split():
        kind = xsession.run("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE").stdout
        if "POPUP_MENU" in kind or "DROPDOWN_MENU" in kind:
            menus.append(wid)
    return menus


def test_a_context_menu_opens_at_the_click_and_reports_the_chosen_item(page):
    page.run("""
        state.menu = await shell.invoke('menu.new');
        const alpha = await shell.invoke('menu.item', {text: 'Alpha', id: 'alpha'});
        const beta = await shell.invoke('menu.item', {text: 'Beta', id: 'beta'});
        await shell.invoke('menu.append', {rid: state.menu, item: [alpha, beta]});
        await shell.invoke('menu.popup', {rid: state.menu, x: 120, y: 80});
    """)
    xsession = page.shell.xsession
    menus = wait_until(lambda: popup_windows(xsession, page.shell.pid), 15, lambda: "no menu opened")
    # The menu's corner stands at the point asked for, in the view below the menu bar.
    _, _, menu_x, menu_y = xsession.placement(menus[0])
    info = xsession.run("xwininfo", "-id", page.wid, check=True).stdout
    client_x = int(info.split("Absolute upper-left X:")[1].split()[0])
    client_y = int(info.split("Absolute upper-left Y:")[1].split()[0])
    assert abs(menu_x - (client_x + 120)) <= 2
    assert menu_y > client_y + 80

    # The keyboard: the first Down selects Alpha, the second Beta.
    xsession.key("Down", "Down", "Return")
    assert page.wait_events("menu-item", 1) == [{"id": "beta", "rid": page.events("menu-item")[0]["rid"]}]
    wait_until(lambda: not popup_windows(xsession, page.shell.pid), 15, lambda: "menu stayed open")

    # The pointer: open it at the pointer this time and click the first item.
    xsession.run("xdotool", "mousemove", str(client_x + 300), str(client_y + 200), check=True)
    page.run("await shell.invoke('menu.popup', {rid: state.menu});")
    menus = wait_until(lambda: popup_windows(xsession, page.shell.pid), 15, lambda: "no menu opened")
    width, height, menu_x, menu_y = xsession.placement(menus[0])
    assert abs(menu_x - (client_x + 300)) <= 2 and abs(menu_y - (client_y + 200)) <= 2
    xsession.run("xdotool", "mousemove", str(menu_x + width // 2), str(menu_y + height // 4),
                 "sleep", "0.3", "click", "1", check=True)
    events = page.wait_events("menu-item", 2)
    assert events[1]["id"] == "alpha"


def test_a_window_menu_replaces_the_shells_until_it_is_closed(page):
    page.run("""
        state.menu = await shell.invoke('menu.new');
        const clips = await shell.invoke('menu.submenu', {text: 'Clips'});
        const trim = await shell.invoke('menu.item', {text: 'Trim', id: 'trim', accelerator: 'CmdOrCtrl+Shift+K'});
        state.loop = await shell.invoke('menu.check-item', {text: 'Loop', id: 'loop'});
        await shell.invoke('menu.append', {rid: clips, item: [trim, state.loop]});
        await shell.invoke('menu.append', {rid: state.menu, item: clips});
        await shell.invoke('menu.set-as-window-menu', {rid: state.menu});
    """)
    # F10 opens the first menu of the bar: the page's "Clips", not the shell's "Korvane".
    page.press("F10", "Down", "Return")
    assert [e["id"] for e in page.wait_events("menu-item", 1)] == ["trim"]
    page.press("F10", "Down", "Down", "Return")
    events = page.wait_events("menu-item", 2)
    assert events[1]["id"] == "loop" and events[1]["checked"] is True
    assert page.run("return shell.invoke('menu.is-checked', {rid: state.loop});") is True
    page.press("F10", "Down", "Down", "Return")
    assert page.wait_events("menu-item", 3)[2]["checked"] is False
    # Its accelerator works while the console has the keyboard.
    page.press("ctrl+shift+k")
    assert [e["id"] for e in page.wait_events("menu-item", 4)][3] == "trim"

    page.run("await shell.invoke('resources.close', {rid: state.menu});")
    # The shell's bar is back: its first menu's first item is About.
    page.press("F10", "Down", "Return")
    about = page.shell.wait_for_window("About Korvane", timeout=15)
    # Closed as a person would, through the dialog's own Escape: destroying its X window from
    # outside would pull it out from under the toolkit.
    page.shell.xsession.activate(about)
    page.shell.xsession.key("Escape")
    wait_until(lambda: not page.shell.xsession.find_windows("About Korvane", pid=page.shell.pid),
               15, lambda: f"the About box stayed; {page.shell.describe()}")
    assert len(page.events("menu-item")) == 4
    with pytest.raises(StepRejected, match="there is no menu or tray icon"):
        page.run("await shell.invoke('menu.items', {rid: state.menu});")


def test_the_shells_keys_stay_the_shells(page):
    with pytest.raises(StepRejected) as refused:
        page.run("await shell.invoke('menu.item', {text: 'Mine', accelerator: 'CmdOrCtrl+2'});")
    assert str(refused.value) == (
        "the accelerator CmdOrCtrl+2 is already the shell's key for Review; choose another")
    with pytest.raises(StepRejected) as unreadable:
        page.run("await shell.invoke('menu.item', {text: 'Mine', accelerator: 'Hyper+K'});")
    assert "the accelerator Hyper+K cannot be read" in str(unreadable.value)


class Bus:
    """Calls on the session bus of the test display, as a tray host makes them."""

    def __init__(self, address):
        from gi.repository import Gio

        self.Gio = Gio
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None,
            None,
        )

    def call(self, name, path, interface, method, parameters=None, reply=None):
        from gi.repository import GLib

        result = self.connection.call_sync(
            name, path, interface, method, parameters,
            GLib.VariantType(reply) if reply else None, self.Gio.DBusCallFlags.NONE, 5000, None)
        return result.unpack() if result is not None else None

    def property(self, name, path, interface, prop):
        from gi.repository import GLib

        return self.call(name, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (interface, prop)), "(v)")[0]


def menu_items(layout):
    """(id, properties) of every entry of a GetLayout answer, depth first."""
    identifier, properties, children = layout
    found = [(identifier, properties)]
    for child in children:
        found += menu_items(child)
    return found


def test_a_tray_icon_registers_with_a_late_host_and_reports_both_clicks(page, tmp_path):
    from gi.repository import GLib

    xsession = page.shell.xsession
    page.run("""
        state.menu = await shell.invoke('menu.new');
        const pause = await shell.invoke('menu.item', {text: 'Pause ingest', id: 'pause'});
        const loop = await shell.invoke('menu.check-item', {text: 'Loop', id: 'loop', checked: true});
        await shell.invoke('menu.append', {rid: state.menu, item: [pause, loop]});
        state.tray = await shell.invoke('tray.new', {id: 'ingest', title: 'Ingest',
            tooltip: '3 clips left', icon: 'folder', menu: state.menu, showMenuOnLeftClick: false});
    """)
    # No host yet: the icon waits on the bus.
    assert page.run("return shell.invoke('tray.is-hosted', {rid: state.tray});") is False

    journal = tmp_path / "watcher.jsonl"
    watcher = subprocess.Popen(["/usr/bin/python3", str(WATCHER), str(journal)], env=xsession.env(),
                               stdin=subprocess.DEVNULL)
    try:
        registered = wait_until(
            lambda: next((e for e in read_json_lines(journal) if e["kind"] == "registered"), None),
            30, lambda: f"no registration; watcher journal {read_json_lines(journal)}")
        service = registered["service"]
        wait_until(lambda: page.run("return shell.invoke('tray.is-hosted', {rid: state.tray});"),
                   15, lambda: "the icon does not know it is shown")

        bus = Bus(xsession.bus_address)
        item = lambda prop: bus.property(service, "/StatusNotifierItem", ITEM, prop)  # noqa: E731
        assert item("Id") == "ingest"
        assert item("Title") == "Ingest"
        assert item("ToolTip")[2] == "3 clips left"
        assert item("IconName") == "folder"
        assert item("Status") == "Active"
        assert item("ItemIsMenu") is False
        menu_path = item("Menu")

        revision, layout = bus.call(service, menu_path, MENU, "GetLayout",
                                    GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = {props.get("label"): (identifier, props) for identifier, props in menu_items(layout)[1:]}
        assert set(entries) == {"Pause ingest", "Loop"}
        assert entries["Loop"][1]["toggle-type"] == "checkmark" and entries["Loop"][1]["toggle-state"] == 1

        bus.call(service, menu_path, MENU, "Event",
                 GLib.Variant("(isvu)", (entries["Pause ingest"][0], "clicked", GLib.Variant("i", 0), 0)))
        bus.call(service, "/StatusNotifierItem", ITEM, "Activate", GLib.Variant("(ii)", (40, 50)))
        assert page.wait_events("menu-item", 1)[0]["id"] == "pause"
        click = page.wait_events("tray-click", 1)[0]
        assert click["id"] == "ingest" and click["button"] == "left"
        assert click["position"] == {"x": 40, "y": 50}

        # A change reaches the host at once.
        page.run("await shell.invoke('tray.set-tooltip', {rid: state.tray, tooltip: 'done'});")
        assert item("ToolTip")[2] == "done"

        # A hidden icon is shown by no host; shown again, it is.
        is_hosted = "return shell.invoke('tray.is-hosted', {rid: state.tray});"
        page.run("await shell.invoke('tray.set-visible', {rid: state.tray, visible: false});")
        assert page.run(is_hosted) is False
        page.run("await shell.invoke('tray.set-visible', {rid: state.tray, visible: true});")
        assert page.run(is_hosted) is True

        # An icon without a menu offers none, so the host asks it for the right click.
        page.run("state.bare = await shell.invoke('tray.new', {id: 'bare', icon: 'folder'});")
        bare = wait_until(
            lambda: next((e["service"] for e in read_json_lines(journal)
                          if e["kind"] == "registered" and e["service"] != service), None),
            30, lambda: f"no second registration; watcher journal {read_json_lines(journal)}")
        assert bus.property(bare, "/StatusNotifierItem", ITEM, "Menu") == "/NO_DBUSMENU"
        bus.call(bare, "/StatusNotifierItem", ITEM, "ContextMenu", GLib.Variant("(ii)", (7, 8)))
        right = page.wait_events("tray-click", 2)[1]
        assert (right["id"], right["button"], right["position"]) == ("bare", "right", {"x": 7, "y": 8})

        assert page.run("return shell.invoke('tray.remove-by-id', {id: 'ingest'});") is True
        wait_until(
            lambda: any(e["kind"] == "unregistered" and e["service"] == service
                        for e in read_json_lines(journal)),
            15, lambda: f"still registered; watcher journal {read_json_lines(journal)}")
    finally:
        watcher.terminate()
        watcher.wait(timeout=10)


def open_descriptors(pid):
    return len(list(Path(f"/proc/{pid}/fd").iterdir()))


def test_tray_icons_share_one_bus_connection_and_each_keeps_its_own_name(page, tmp_path):
    xsession = page.shell.xsession
    journal = tmp_path / "watcher.jsonl"
    watcher = subprocess.Popen(["/usr/bin/python3", str(WATCHER), str(journal)], env=xsession.env(),
                               stdin=subprocess.DEVNULL)
    try:
        page.run("state.first = await shell.invoke('tray.new', {id: 'icon-0', title: 'Icon 0'});")
        registered = lambda: [e["service"] for e in read_json_lines(journal) if e["kind"] == "registered"]  # noqa: E731
        wait_until(lambda: len(registered()) == 1, 30, lambda: f"watcher journal {read_json_lines(journal)}")
        before = open_descriptors(page.shell.pid)
        page.run("""
            for (let i = 1; i < 12; ++i) {
                await shell.invoke('tray.new', {id: 'icon-' + i, title: 'Icon ' + i});
            }
        """)
        services = wait_until(lambda: len(registered()) == 12 and registered(), 30,
                              lambda: f"watcher journal {read_json_lines(journal)}")
        # Eleven more icons, no more descriptors (a connection each took one).
        assert open_descriptors(page.shell.pid) <= before + 2
        assert len(set(services)) == 12

        # Each name answers as its own icon.
        bus = Bus(xsession.bus_address)
        ids = {bus.property(service, "/StatusNotifierItem", ITEM, "Id") for service in services}
        assert ids == {f"icon-{i}" for i in range(12)}

        # Removing one takes only its name off the bus.
        assert page.run("return shell.invoke('tray.remove-by-id', {id: 'icon-0'});") is True
        gone = wait_until(
            lambda: [e["service"] for e in read_json_lines(journal) if e["kind"] == "unregistered"],
            15, lambda: f"still registered; watcher journal {read_json_lines(journal)}")
        assert gone == [services[0]]
        assert bus.property(services[1], "/StatusNotifierItem", ITEM, "Id") == "icon-1"
    finally:
        watcher.terminate()
        watcher.wait(timeout=10)


def shell_actions(bus, pid):
    """Names of the actions the shell's application exports on the session bus."""
    from gi.repository import GLib

    names = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "ListNames", None, "(as)")[0]
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            owner = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0]
        except GLib.Error:
            continue
        if owner != pid:
            continue
        # The application's object: the first path down from the root that has actions.
        paths = ["/"]
        while paths:
            path = paths.pop()
            xml = bus.call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", None, "(s)")[0]
            if "org.gtk.Actions" in xml and path != "/":
                return bus.call(name, path, "org.gtk.Actions", "List", None, "(as)")[0]
            for child in xml.split('<node name="')[1:]:
                paths.append(path.rstrip("/") + "/" + child.split('"')[0])
    raise AssertionError("the shell exports no actions")


def test_menu_bars_a_page_closed_leave_no_actions_behind(page):
    bus = Bus(page.shell.xsession.bus_address)
    page.run("""
        for (let i = 0; i < 10; ++i) {
            const menu = await shell.invoke('menu.new');
            const item = await shell.invoke('menu.item', {text: 'Item ' + i});
            await shell.invoke('menu.append', {rid: menu, item: item});
            await shell.invoke(i % 2 ? 'menu.set-as-window-menu' : 'menu.set-as-app-menu', {rid: menu});
            await shell.invoke('resources.close', {rid: menu});
            await shell.invoke('resources.close', {rid: item});
        }
        state.menu = await shell.invoke('menu.new');
        const kept = await shell.invoke('menu.item', {text: 'Kept'});
        await shell.invoke('menu.append', {rid: state.menu, item: kept});
        await shell.invoke('menu.set-as-window-menu', {rid: state.menu});
    """)
    page_items = [a for a in shell_actions(bus, page.shell.pid) if a.startswith("page-item-")]
    assert len(page_items) == 1, page_items


def test_a_console_that_makes_a_tray_icon_at_every_load_shows_one(page, tmp_path):
    """Reloads and the reload after a crashed page process each release what the page made."""
    journal = tmp_path / "watcher.jsonl"
    watcher = subprocess.Popen(["/usr/bin/python3", str(WATCHER), str(journal)],
                               env=page.shell.xsession.env(), stdin=subprocess.DEVNULL)

    def shown():
        live = set()
        for entry in read_json_lines(journal):
            if entry["kind"] == "registered":
                live.add(entry["service"])
            elif entry["kind"] == "unregistered":
                live.discard(entry["service"])
        return live

    def loads():
        return len([r for r in page.reports() if r["name"] == "driven-ready"])

    try:
        wait_until(lambda: any(e["kind"] == "watching" for e in read_json_lines(journal)), 30,
                   lambda: "the tray host never started")
        # The driven page runs its steps again at every load: each load makes an icon, and the
        # first three loads reload the page.
        page.run("await shell.invoke('tray.new', {title: 'Ingest', icon: 'folder'});")
        page.start("""
            const loaded = Number(sessionStorage.getItem('loads') || '0') + 1;
            sessionStorage.setItem('loads', String(loaded));
            if (loaded < 4) location.reload();
        """)
        wait_until(lambda: loads() >= 4, 60, lambda: f"{loads()} loads; {page.shell.describe()}")
        wait_until(lambda: len(shown()) == 1, 30, lambda: f"icons shown: {shown()}")

        # The page process ends; the console is loaded again and makes its icon again.
        for process in page.shell.descendants():
            if any("WebKitWebProcess" in part for part in process.command()):
                process.kill()
        wait_until(lambda: loads() >= 5, 60, lambda: f"{loads()} loads; {page.shell.describe()}")
        time.sleep(2)
        assert len(shown()) == 1, shown()
        assert page.shell.running()
    finally:
        watcher.terminate()
        watcher.wait(timeout=10)

