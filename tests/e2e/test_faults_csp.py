"""No script runs on a page the shell serves from its built-in origin.

The built-in pages carry no script to try, so a probe program of the platform layer serves a
page that does, once under the shell's own policy and once under a policy that admits inline
script: the second run proves that the probe would see the script if it ran.
"""

import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import shellharness
from shellharness import pixel, wait_until

SCRIPT_ADMITTED = "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'"
PAINTED = (0x1F, 0x7A, 0x4D)

HEAD = """<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<style nonce="__WEBSHELL_STYLE_NONCE__">html, body {{ margin: 0; height: 100%; background: #1f7a4d; }}</style>
"""
PAGES = {
    "inline-script": HEAD
    + '<script>location.href = "http://127.0.0.1:{port}/inline-script";</script></head><body></body></html>',
    "event-handler": HEAD
    + "</head><body><img src=\"data:,\" onerror=\"location.href = 'http://127.0.0.1:{port}/event-handler'\">"
    "</body></html>",
}


@pytest.fixture
def probe_program(bundle_source):
    program = bundle_source.parent / "tests" / "csp_probe"
    if not program.is_file():
        pytest.fail(f"no csp_probe at {program}; build the tests")
    return program


@pytest.fixture
def listener():
    """A loopback server that records the paths asked of it."""
    seen = []

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.path)
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1], seen
    server.shutdown()


def run_probe(xsession, program, workdir, page, policy):
    workdir.mkdir()
    compressed = workdir / "page.html.br"
    (workdir / "page.html").write_text(page, encoding="utf-8")
    subprocess.run(["brotli", "--stdout", str(workdir / "page.html")], stdout=compressed.open("wb"), check=True)
    env = {"CSP_PROBE_PAGE": str(compressed)}
    if policy is not None:
        env["CSP_PROBE_POLICY"] = policy
    return shellharness.Shell(xsession, program.parent, workdir / "run", env=env, program=program)


@pytest.mark.parametrize("kind", sorted(PAGES))
def test_the_shells_policy_keeps_page_script_from_running(kind, xsession, probe_program, listener, tmp_path):
    port, seen = listener
    page = PAGES[kind].format(port=port)

    control = run_probe(xsession, probe_program, tmp_path / "control", page, SCRIPT_ADMITTED)
    try:
        wait_until(lambda: f"/{kind}" in seen, 30, lambda: f"the admitted script never ran; {control.describe()}")
    finally:
        control.close()

    seen.clear()
    probe = run_probe(xsession, probe_program, tmp_path / "shell-policy", page, None)
    try:
        window = probe.wait_for_window("CSP probe")
        shot = tmp_path / "probe.png"
        # Painted by the nonced style, after the parser has passed the script.
        wait_until(
            lambda: pixel(xsession.screenshot(window, shot), 200, 150) == PAINTED,
            30,
            lambda: f"the page never painted; screenshot {shot}",
        )
        # A script that ran would have navigated before the paint; a second more for stragglers.
        assert probe.stays_running(1.0), probe.describe()
        assert seen == [], seen
    finally:
        probe.close()
