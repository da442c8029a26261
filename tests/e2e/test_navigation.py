"""Navigation inside the console window: going back works, and loads the earlier page afresh
from the local service instead of keeping it alive in memory as a browser's page cache would;
what a page may not reach is said on standard error, a few lines at a time.
"""

import re

from shellharness import wait_until
from test_page_menus import Page
from test_recovery import BUILT_IN_PAGE, wait_for_page_colour

# The driven page replays every step when it loads, so the steps that navigate do so once.
LEAVE = """
    if (!sessionStorage.getItem('left')) {
        sessionStorage.setItem('left', '1');
        setTimeout(() => { location.href = '/?away'; }, 0);
    }
    return location.search;
"""
GO_BACK = """
    if (location.search === '?away') setTimeout(() => history.back(), 0);
    return location.search;
"""
HOW_LOADED = "return performance.getEntriesByType('navigation')[0].type;"


def test_going_back_reloads_the_earlier_page_rather_than_restoring_it_from_memory(
    make_bundle, test_root, start_shell
):
    page = Page(start_shell(make_bundle(), test_root, mode="driven"), test_root)
    assert page.run(HOW_LOADED) == "navigate"
    page.run(LEAVE)
    wait_until(lambda: len([r for r in page.reports() if r["name"] == "driven-ready"]) >= 2, 30,
               page.shell.describe)
    assert page.run(GO_BACK) == "?away"

    # A page restored from memory would carry on where it stopped, with its first load's entry;
    # a page loaded again runs its steps from the start and says it came by going back.
    def loaded_again():
        return [r for r in page.reports() if r["name"] == "step-0" and r.get("value") == "back_forward"]

    wait_until(loaded_again, 30, lambda: "the page came back without loading; its loads said "
               f"{[r.get('value') for r in page.reports() if r['name'] == 'step-0']}")


# A leave-page guard, as any frame the console shows may set one. The engine asks it only after a
# click in the page, which the test makes first.
GUARD = """
    window.addEventListener('beforeunload', (event) => {
        event.preventDefault();
        event.returnValue = 'Leave this page?';
    });
    return 'guarded';
"""


def click_in_page(page):
    x = page.shell.xsession
    x.activate(page.wid)
    x.run("xdotool", "mousemove", "--window", page.wid, "200", "200", "click", "1", check=True)


def test_a_leave_page_guard_never_holds_up_the_shells_own_navigations(
    make_bundle, test_root, start_shell, tmp_path
):
    page = Page(start_shell(make_bundle(), test_root, mode="driven"), test_root)
    assert page.run(GUARD) == "guarded"
    click_in_page(page)

    def loads():
        return len([r for r in page.reports() if r["name"] == "driven-ready"])

    # Refresh has no key of its own: the last item of the bar's last submenu.
    page.press("F10")
    page.shell.xsession.key("Left", "Up", "Return")
    wait_until(lambda: loads() >= 2, 30,
               lambda: f"Refresh was held by the page's guard: {loads()} loads; {page.shell.describe()}")

    # The loaded page runs the guard again; the stopped page replaces it all the same.
    wait_until(lambda: len([r for r in page.reports() if r["name"] == "step-0"]) >= 2, 30,
               page.shell.describe)
    click_in_page(page)
    page.shell.service().kill()
    page.shell.wait_for_stderr_line("Korvane service stopped unexpectedly: killed by signal SIGKILL")
    wait_for_page_colour(page.shell, page.wid, tmp_path, BUILT_IN_PAGE)


REFUSED_LINE = re.compile(r"^Korvane did not open .*$", re.M)
MORE_REFUSED = re.compile(
    r"^Korvane refused (\d+) more requests of window console within 10 s, without a line for each$",
    re.M)


def test_addresses_a_page_may_not_reach_are_said_and_a_flood_of_refusals_is_counted(
    make_bundle, test_root, start_shell
):
    page = Page(start_shell(make_bundle(), test_root, mode="driven"), test_root)
    shell = page.shell
    # The engine drops these itself: the line says what and why, once each.
    page.run("""
        const link = document.createElement('a');
        document.body.append(link);
        for (const address of ['file:///etc/hostname', 'shell://localhost/startup-error.html']) {
          link.href = address;
          link.click();
        }
        return true;
    """)
    shell.wait_for_stderr_line(
        "Korvane did not open file:///etc/hostname: pages may not reach the files of this computer")
    shell.wait_for_stderr_line(
        "Korvane did not open shell://localhost/startup-error.html: pages may not reach the "
        "shell's own pages")

    # Fifty more refusals at once: a few lines, then one line with the count.
    page.run("""
        const link = document.createElement('a');
        document.body.append(link);
        for (let i = 0; i < 50; i++) {
          link.href = `mailto:desk-${i}@example.com`;
          link.click();
        }
        return true;
    """)
    count = wait_until(lambda: MORE_REFUSED.search(shell.stderr()), 30,
                       lambda: f"no count of the refusals; {shell.describe()}")
    lines = REFUSED_LINE.findall(shell.stderr())
    # Five lines in ten seconds, and a second five only if the page's steps took longer.
    assert len(lines) <= 10, lines
    assert len(lines) + int(count.group(1)) == 52
    assert len(lines) == len(set(lines)), "a refusal was said twice"
