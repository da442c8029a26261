"""Soak: a console page that opens and closes Settings and Help and makes and drops page-API
objects over and over leaves the shell no larger than after its first rounds; a context menu of
ten thousand items gives its memory back when it closes.

The shell's resident memory, its open descriptors, its X windows and its GObject instances (by
type) are read after a warm-up and again at the end. SOAK_ROUNDS (default 60) sets the number of
rounds for a longer run.
"""

import os
import signal
import time
from pathlib import Path

import pytest

from shellharness import wait_until
from test_page_menus import Page, popup_windows

ROUNDS = int(os.environ.get("SOAK_ROUNDS", "60"))
WARM_UP = 15
# Growth allowed from the end of the warm-up to the end of a 60-round run. Measured: 808 KiB
# over 45 rounds, and 4200 KiB over 150, about 14 KiB for each utility window opened and closed.
# None of it is in GObjects (their counts below stay flat), and little in malloc (heaptrack: 150
# KiB live after 40 rounds): the rest is the engine's own allocator, which maps its memory
# itself. Before the engine's key-binding text view was released with its view it was 24 KiB.
# The bound is loose, for a busy machine; a leak of objects per window fails the instance
# counts, a leak per page object this bound.
MEMORY_SLACK_KIB = 6 * 1024
# Descriptors in flight (the engine's messages to its processes, a bus call under way) come and
# go by a handful between two single readings (measured: -4 to +7); the fewest of a few readings
# a moment apart is steady. A leak of one descriptor, or one thread, for every twenty windows
# adds nine over the 180 windows after the warm-up.
DESCRIPTOR_SLACK = 2
THREAD_SLACK = 2
# Objects in flight (a bus call, an engine message, a reply under way) come and go by a few
# between two readings; one left behind per window cycle would add 180 over the 45 rounds.
INSTANCE_SLACK = 8
# Each socket is a connection to a process (the engine's page and network processes, the bus):
# the processes are the same at both readings, so not one more is allowed. A window closed
# while its page process started once left one behind now and then, with its thread.
EXACT = ("GSocket",)

# Each window is closed at once, or a moment after it opened, while its page may still be
# starting, and the next opens a moment later: a window closed while its page process started
# once left the engine's connection to that process behind.
ONE_ROUND = """
    for (const [utility, wait] of [['help', 50], ['settings', 0], ['help', 50], ['help', 100]]) {
        await shell.invoke('open_utility_window', {utility});
        await new Promise((resolve) => setTimeout(resolve, wait));
        await shell.invoke('close_utility_window', {utility});
        await new Promise((resolve) => setTimeout(resolve, 200));
    }
    const image = await shell.invoke('image.new', {rgba: 'AAAA/w==', width: 1, height: 1});
    const menu = await shell.invoke('menu.new');
    const item = await shell.invoke('menu.icon-item', {text: 'Round', icon: image});
    await shell.invoke('menu.append', {rid: menu, item});
    await shell.invoke('menu.set-as-window-menu', {rid: menu});
    const tray = await shell.invoke('tray.new', {id: 'soak', icon: image, menu});
    const listener = await shell.invoke('event.listen', {event: 'soak'});
    await shell.invoke('event.unlisten', {event: 'soak', id: listener});
    for (const rid of [tray, menu, item, image]) {
        await shell.invoke('resources.close', {rid});
    }
"""


def resident_kib(pid, field="VmRSS"):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field}")


def descriptors(pid):
    return len(list(Path(f"/proc/{pid}/fd").iterdir()))


def threads(pid):
    return len(list(Path(f"/proc/{pid}/task").iterdir()))


def steady(read, pid, readings=6):
    """The fewest of a few readings a moment apart: what is in flight comes and goes."""
    values = []
    for _ in range(readings):
        values.append(read(pid))
        time.sleep(0.5)
    return min(values)


def x_windows(xsession, pid):
    # The console's windows are always there: an empty answer is a search that gave up on a
    # window going away while it looked, so it is asked again.
    def count():
        return len(xsession.run("xdotool", "search", "--pid", str(pid), "").stdout.split())

    return wait_until(count, 30, lambda: f"xdotool finds no window of {pid}")


def census(page):
    """{GObject type name: live instances} in the shell, read through the preloaded census."""
    path = page.census_path
    path.unlink(missing_ok=True)
    page.shell.send_signal(signal.SIGUSR2)
    wait_until(path.exists, 30, lambda: "no GObject census from the shell")
    counts = {}
    for line in path.read_text().splitlines():
        alive, name = line.split(" ", 1)
        counts[name] = int(alive)
    return counts


def settle(page):
    """Waits until no utility window is left and the page answers."""
    xsession = page.shell.xsession
    for title in ("Korvane Settings", "Korvane Help"):
        wait_until(lambda: not xsession.find_windows(title, pid=page.shell.pid), 30,
                   lambda: f"{title} still open")
    page.run("return 0;")


@pytest.fixture
def page(bundle_source, make_bundle, test_root, start_shell, tmp_path):
    library = bundle_source.parent / "tests" / "gobject_census.so"
    if not library.is_file():
        pytest.fail(f"no gobject_census.so at {library}; build the tests")
    shell = start_shell(make_bundle(), test_root, mode="driven", env={
        "LD_PRELOAD": str(library),
        "KORVANE_CENSUS_FILE": str(tmp_path / "census.txt")})
    page = Page(shell, test_root)
    page.census_path = tmp_path / "census.txt"
    return page


def test_rounds_of_windows_and_page_objects_leave_the_shell_flat(page):
    """Descriptors, threads and X windows come back to where they were; memory stays within the
    bound."""
    pid = page.shell.pid
    for _ in range(WARM_UP):
        page.run(ONE_ROUND)
    settle(page)
    start = (resident_kib(pid), steady(descriptors, pid), x_windows(page.shell.xsession, pid),
             steady(threads, pid))
    objects_before = census(page)
    for _ in range(ROUNDS - WARM_UP):
        page.run(ONE_ROUND)
    settle(page)
    end = (resident_kib(pid), steady(descriptors, pid), x_windows(page.shell.xsession, pid),
           steady(threads, pid))
    objects_after = census(page)
    grown = {name: (objects_before.get(name, 0), alive) for name, alive in objects_after.items()
             if alive > objects_before.get(name, 0)}
    print(f"soak: {ROUNDS} rounds; after warm-up {start}, at the end {end} (KiB, fds, X windows,"
          " threads);"
          f" GObject instances {sum(objects_before.values())} -> {sum(objects_after.values())},"
          f" grown: {grown}")
    assert end[0] - start[0] <= MEMORY_SLACK_KIB, (start, end)
    assert end[1] - start[1] <= DESCRIPTOR_SLACK, (start, end)
    assert end[2] <= start[2], (start, end)
    assert end[3] - start[3] <= THREAD_SLACK, (start, end)
    assert {name: counts for name, counts in grown.items()
            if counts[1] - counts[0] > INSTANCE_SLACK or name in EXACT} == {}, \
        "GObject instances that grew"


# A menu of this many items takes about 200 MiB of the shell's own memory while it is open (its
# widgets and their styles). Measured after it closed: 236 MiB of anonymous memory against 35
# before it opened, while the toolkit's allocator kept what the widgets freed; 8 MiB over now.
LONG_MENU = 9999
RETURNED_SLACK_KIB = 32 * 1024


@pytest.fixture
def plain_page(make_bundle, test_root, start_shell):
    # Without the census: a library preloaded with the toolkit's own would have it loaded, and
    # its allocator chosen, before the shell starts.
    return Page(start_shell(make_bundle(), test_root, mode="driven"), test_root)


def test_a_long_context_menu_gives_its_memory_back_when_it_closes(plain_page):
    page = plain_page
    pid = page.shell.pid
    xsession = page.shell.xsession
    page.run(f"""
        state.menu = await shell.invoke('menu.new');
        const items = [];
        for (let i = 0; i < {LONG_MENU}; ++i) {{
            items.push(await shell.invoke('menu.item', {{text: 'Clip ' + i, id: 'clip-' + i}}));
        }}
        await shell.invoke('menu.append', {{rid: state.menu, item: items}});
    """)
    anonymous = lambda pid: resident_kib(pid, "RssAnon")  # noqa: E731
    before = steady(anonymous, pid)

    page.run("await shell.invoke('menu.popup', {rid: state.menu, x: 120, y: 80});")
    wait_until(lambda: popup_windows(xsession, pid), 60, lambda: "no menu opened")
    shown = anonymous(pid)
    # Else the menu was never built in full, and the bound below shows nothing.
    assert shown - before > 100 * 1024, (before, shown)
    xsession.key("Escape")
    wait_until(lambda: not popup_windows(xsession, pid), 30, lambda: "the menu stayed open")
    wait_until(lambda: anonymous(pid) - before <= RETURNED_SLACK_KIB, 30,
               lambda: f"anonymous memory {before} KiB before the menu, {shown} KiB open,"
                       f" {anonymous(pid)} KiB after it closed")

    # Opened again it still works to its end: Up from the top goes round to the last item.
    page.run("await shell.invoke('menu.popup', {rid: state.menu, x: 120, y: 80});")
    wait_until(lambda: popup_windows(xsession, pid), 60, lambda: "no menu opened again")
    xsession.key("Up", "Return")
    assert page.wait_events("menu-item", 1)[0]["id"] == f"clip-{LONG_MENU - 1}"
