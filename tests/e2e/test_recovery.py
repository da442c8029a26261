"""When a process dies: the console's page process, the service, a second start of the shell.

Processes are killed the way crashes and the out-of-memory killer end them, with SIGKILL.
"""

import signal
import subprocess

from shellharness import pixel, read_json_lines, wait_until

SERVICE_PAGE = (0x1F, 0x7A, 0x4D)  # the test service's console background
BUILT_IN_PAGE = (0x10, 0x12, 0x16)  # the built-in pages' background
BUTTON = (0x5A, 0xA9, 0xE6)  # the built-in pages' button


def console_requests(test_root):
    return [
        e for e in read_json_lines(test_root / "service-log.jsonl")
        if e["kind"] == "request" and e["path"] == "/"
    ]


def wait_for_requests(shell, test_root, count):
    wait_until(
        lambda: len(console_requests(test_root)) >= count,
        30,
        lambda: f"{len(console_requests(test_root))} requests of /, not {count}; {shell.describe()}",
    )


def page_processes(shell):
    return [p for p in shell.descendants() if any("WebKitWebProcess" in part for part in p.command())]


def kill_page_processes(shell):
    processes = wait_until(lambda: page_processes(shell), 30, lambda: "no web process")
    for process in processes:
        process.kill()
    return processes


def page_colour(shell, window, tmp_path):
    """The colour of the page below the menu bar, near the window's lower left corner."""
    width, height = shell.xsession.geometry(window)
    return pixel(shell.xsession.screenshot(window, tmp_path / "page.png"), 10, height - 10)


def wait_for_page_colour(shell, window, tmp_path, colour):
    wait_until(
        lambda: page_colour(shell, window, tmp_path) == colour,
        30,
        lambda: f"the page shows {page_colour(shell, window, tmp_path)}, not {colour}; {shell.describe()}",
    )


def click_button(shell, window, tmp_path):
    """Clicks the built-in page's button, found by its colour, as the operator would."""
    shot = shell.xsession.screenshot(window, tmp_path / "button.png")
    width, height = shell.xsession.geometry(window)
    raw = subprocess.run(
        ["convert", str(shot), "-depth", "8", "rgb:-"], capture_output=True, check=True
    ).stdout
    for offset in range(0, len(raw) - 2, 3):
        if tuple(raw[offset : offset + 3]) == BUTTON:
            x, y = (offset // 3) % width, (offset // 3) // width
            break
    else:
        raise AssertionError(f"no button on the page; screenshot {shot}")
    shell.xsession.activate(window)
    shell.xsession.run(
        "xdotool", "mousemove", "--window", window, str(x + 8), str(y + 8), "click", "1", check=True
    )


def test_a_killed_page_process_reloads_once_then_offers_reload(make_bundle, test_root, start_shell, tmp_path):
    shell = start_shell(make_bundle(), test_root)
    window = shell.wait_for_window()
    wait_for_requests(shell, test_root, 1)

    first = kill_page_processes(shell)
    shell.wait_for_stderr_line(
        "Korvane page of the console window stopped (the page process crashed); reloading it"
    )
    wait_for_requests(shell, test_root, 2)
    wait_for_page_colour(shell, window, tmp_path, SERVICE_PAGE)
    assert all(process.gone() for process in first)

    # Ended again within 30 s: no reload loop, the built-in page instead.
    kill_page_processes(shell)
    shell.wait_for_stderr_line(
        "Korvane page of the console window stopped again within 30 seconds "
        "(the page process crashed); not reloading it"
    )
    wait_for_page_colour(shell, window, tmp_path, BUILT_IN_PAGE)
    assert len(console_requests(test_root)) == 2
    assert shell.running(), shell.describe()

    click_button(shell, window, tmp_path)
    wait_for_requests(shell, test_root, 3)
    wait_for_page_colour(shell, window, tmp_path, SERVICE_PAGE)
    assert shell.terminate() == 0


def test_a_second_start_on_the_same_data_root_brings_the_first_forward(
    make_bundle, test_root, start_shell
):
    bundle = make_bundle()
    first = start_shell(bundle, test_root)
    window = first.wait_for_window()
    service = first.service()
    first.xsession.run("xdotool", "windowminimize", "--sync", window, check=True)

    second = start_shell(bundle, test_root)
    assert second.proc.wait(timeout=30) == 0, second.describe()
    assert second.stderr() == (
        f"Korvane is already running for {test_root}; its window was brought forward\n"
    )
    # No second service: the first one's record stands and only one ever listened.
    assert first.service() == service
    assert [e for e in read_json_lines(test_root / "service-log.jsonl") if e["kind"] == "listening"] == [
        {"kind": "listening", "port": int(first.service_start()["argv"][2])}
    ]
    wait_until(
        lambda: first.xsession.run("xdotool", "getactivewindow").stdout.strip() == window,
        30,
        lambda: f"the console {window} is not the active window",
    )
    assert "HIDDEN" not in first.xsession.net_wm_state(window)
    assert first.terminate() == 0


def test_a_killed_shell_does_not_keep_the_next_one_out(make_bundle, test_root, start_shell):
    bundle = make_bundle()
    first = start_shell(bundle, test_root)
    first.wait_for_window()
    first_service = first.service()
    first.terminate(signal.SIGKILL)

    second = start_shell(bundle, test_root)
    second.wait_for_window()
    wait_until(
        lambda: second.service() != first_service, 30, lambda: "no service of the second shell"
    )
    assert second.stays_running(), second.describe()
    assert "already running" not in second.stderr()
    assert second.terminate() == 0
