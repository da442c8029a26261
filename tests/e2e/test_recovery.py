"""When a process dies: the console's page process, the service, a second start of the shell.

Processes are killed the way crashes and the out-of-memory killer end them, with SIGKILL.
"""

import http.server
import signal
import subprocess
import threading

import pytest

from shellharness import assert_launch_contract, pixel, read_json_lines, wait_until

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


def test_a_second_start_while_the_first_has_no_window_says_so_and_the_window_comes_forward(
    make_bundle, test_root, start_shell
):
    bundle = make_bundle()
    # The first shell holds the data root but waits for its service, with no window yet.
    first = start_shell(bundle, test_root, mode="late-listen",
                        env={"KORVANE_TEST_LISTEN_DELAY": "8"})
    first.service_start()
    second = start_shell(bundle, test_root)
    assert second.proc.wait(timeout=30) == 0, second.describe()
    assert second.stderr() == (
        f"Korvane is already running for {test_root} and still starting; its window will come "
        "forward when it opens\n"
    )
    assert not first.xsession.find_windows("Korvane", pid=first.pid)
    window = first.wait_for_window()
    wait_until(
        lambda: first.xsession.run("xdotool", "getactivewindow").stdout.strip() == window,
        30,
        lambda: f"the console {window} is not the active window",
    )
    assert first.terminate() == 0


def test_a_second_start_racing_the_first_ones_exit_takes_over(make_bundle, test_root, start_shell):
    bundle = make_bundle()
    first = start_shell(bundle, test_root)
    first.wait_for_window()
    first_service = first.service()
    # The first shell still holds the data root while it stops its service, and answers no one.
    first.send_signal(signal.SIGTERM)
    second = start_shell(bundle, test_root)
    assert first.proc.wait(timeout=20) == 0, first.describe()
    second.wait_for_window(timeout=15)
    wait_until(lambda: second.service() != first_service, 30, second.describe)
    assert "already running" not in second.stderr()
    assert second.terminate() == 0


def test_a_second_start_brings_forward_the_window_that_is_open(make_bundle, test_root, start_shell):
    bundle = make_bundle()
    first = start_shell(bundle, test_root)
    console = first.wait_for_window()
    first.xsession.activate(console)
    first.xsession.key("ctrl+comma")
    settings = first.wait_for_window("Korvane Settings")
    # Closed as the operator closes it, through the window manager (destroying its X window
    # from outside would be another program's doing, which the toolkit treats as fatal).
    first.xsession.activate(console)
    first.xsession.key("alt+F4")
    wait_until(lambda: not first.xsession.find_windows("Korvane", pid=first.pid) or
               first.xsession.find_windows("Korvane", pid=first.pid) == [settings], 30,
               first.describe)
    first.xsession.run("xdotool", "windowminimize", "--sync", settings, check=True)

    second = start_shell(bundle, test_root)
    assert second.proc.wait(timeout=30) == 0, second.describe()
    assert second.stderr() == (
        f"Korvane is already running for {test_root}; its window was brought forward\n"
    )
    wait_until(
        lambda: first.xsession.run("xdotool", "getactivewindow").stdout.strip() == settings,
        30,
        lambda: f"Settings {settings} is not the active window",
    )
    assert first.terminate() == 0


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_waiting_second_start_ends_at_once_when_asked(make_bundle, test_root, start_shell, signum):
    bundle = make_bundle()
    first = start_shell(bundle, test_root)
    first.wait_for_window()
    # A first shell that holds the data root and answers nothing while it is stopped.
    first.proc.send_signal(signal.SIGSTOP)
    try:
        second = start_shell(bundle, test_root)
        assert second.stays_running(2.0), second.describe()
        second.send_signal(signum)
        assert second.proc.wait(timeout=5) == 0, second.describe()
        assert second.stderr() == (
            f"Korvane is already running for {test_root}; stopped waiting for it to come forward\n"
        )
    finally:
        first.proc.send_signal(signal.SIGCONT)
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


class Squatter:
    """Another program on the dead service's port, recording every request it gets."""

    def __init__(self, port):
        self.requests = []
        squatter = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                squatter.requests.append(self.path)
                body = b"<!doctype html><title>Korvane</title><h1>not the console</h1>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_killed_service_is_told_and_restarted_on_request(make_bundle, test_root, start_shell, tmp_path):
    bundle = make_bundle()
    shell = start_shell(bundle, test_root)
    window = shell.wait_for_window()
    wait_for_requests(shell, test_root, 1)
    old_port = int(shell.service_start()["argv"][2])
    service = shell.service()
    shell.xsession.activate(window)
    shell.xsession.key("ctrl+comma")
    settings = shell.wait_for_window("Korvane Settings")

    service.kill()
    shell.wait_for_stderr_line("Korvane service stopped unexpectedly: killed by signal SIGKILL")
    # Reaped at once: no zombie is left to the end of the run.
    wait_until(service.gone, 1, lambda: f"the service is {service.state()}")
    wait_for_page_colour(shell, window, tmp_path, BUILT_IN_PAGE)
    wait_until(
        lambda: not shell.xsession.find_windows("Korvane Settings", pid=shell.pid),
        30,
        lambda: f"Settings {settings} is still open",
    )

    # Whoever takes the port now is never asked for anything: not by the menu, not by a reload.
    squatter = Squatter(old_port)
    try:
        shell.xsession.activate(window)
        shell.xsession.key("ctrl+comma", "ctrl+2", "ctrl+equal", "F5", "ctrl+r")
        assert shell.stays_running(2.0), shell.describe()
        assert not shell.xsession.find_windows("Korvane Settings", pid=shell.pid)

        click_button(shell, window, tmp_path)
        restarted = wait_until(
            lambda: shell.service_start()["pid"] != service.pid and shell.service_start(),
            30,
            lambda: f"no new service; {shell.describe()}",
        )
        assert_launch_contract(shell, bundle, test_root, restarted)
        new_port = int(restarted["argv"][2])
        assert new_port != old_port
        wait_until(
            lambda: any(
                e.get("port") == new_port for e in read_json_lines(test_root / "service-log.jsonl")
            )
            and len(console_requests(test_root)) >= 2,
            30,
            lambda: f"the console never loaded from {new_port}; {shell.describe()}",
        )
        wait_for_page_colour(shell, window, tmp_path, SERVICE_PAGE)
        assert squatter.requests == []
    finally:
        squatter.close()
    assert shell.stderr().count("Korvane service stopped unexpectedly") == 1
    assert shell.terminate() == 0
