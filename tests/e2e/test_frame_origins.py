"""What a page asks of the engine is judged by the frame that asks, and a load of the console's
own page from elsewhere is stopped before anything is sent. The console's own prompt() is the
shell's question to the operator; any other frame's shows nothing and reads null.

The console page is the driven page of the test service; a second server on another loopback
port, run by the test, stands for everything that is not the console, and records every request
it gets.
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import shellharness
from shellharness import read_json_lines, wait_until
from test_accessibility import application, atspi, descendants  # noqa: F401 (atspi: a fixture)
from test_notifications import notification_service, page  # noqa: F401 (fixtures)
from test_page_menus import Page

# A frame that asks about its permissions and tells its parent what it heard.
ASKING_FRAME = """<!doctype html><meta charset="utf-8"><script>
(async () => {
  const query = await navigator.permissions.query({ name: 'notifications' });
  parent.postMessage({ query: query.state, permission: Notification.permission }, '*');
})();
</script>"""

# A frame that asks the operator twice, itself and through a fresh frame of its own (whose
# prompt no script of the page has touched), and tells its parent what it got.
PROMPTING_FRAME = """<!doctype html><meta charset="utf-8"><script>
const own = prompt('Password for the console?', 'hunter2');
// A sandboxed document cannot reach even its own new frame.
let fresh = 'unreachable';
try {
  const inner = document.createElement('iframe');
  document.documentElement.appendChild(inner);
  fresh = inner.contentWindow.prompt('Password once more?');
} catch (error) {}
parent.postMessage({ own, fresh }, '*');
</script>"""
# A frame that prints, and tells its parent once print() has returned.
PRINTING_FRAME = """<!doctype html><meta charset="utf-8"><p>receipt</p><script>
print();
parent.postMessage({ printed: true }, '*');
</script>"""
# A frame that never gives its page process back.
SPINNING_FRAME = """<!doctype html><meta charset="utf-8"><script>
parent.postMessage({ spinning: true }, '*');
while (true) {}
</script>"""
PAGES = {"/asking": ASKING_FRAME, "/prompting": PROMPTING_FRAME, "/printing": PRINTING_FRAME,
         "/spinning": SPINNING_FRAME}


class Elsewhere:
    """A web server on another port that records the paths asked of it."""

    def __init__(self):
        self.paths = []
        self.credentials = []
        recorded = self.paths
        credentials = self.credentials

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                recorded.append(self.path)
                if self.path == "/locked":
                    # Asks for a user name and password, as a router's page or a squatter would.
                    credentials.append(self.headers.get("Authorization"))
                    body = b"sign in first"
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="elsewhere"')
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                body = PAGES.get(self.path, "elsewhere").encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def elsewhere():
    server = Elsewhere()
    yield server
    server.close()


def frame_answer(page, frame):
    """Puts a frame into the console page and returns what it posted back."""
    return page.run(f"""
        const heard = new Promise((resolve) => addEventListener('message', (e) => resolve(e.data),
                                                                 {{ once: true }}));
        const frame = document.createElement('iframe');
        {frame}
        document.body.appendChild(frame);
        const answer = await Promise.race([heard, new Promise((r) => setTimeout(() => r(null), 10000))]);
        frame.remove();
        return answer;
    """)


def test_a_frame_is_answered_for_its_own_origin_not_the_console_page(
    notification_service, page, elsewhere  # noqa: F811
):
    own = page.run("""
        return { query: (await navigator.permissions.query({ name: 'notifications' })).state,
                 permission: Notification.permission };
    """)
    assert own == {"query": "granted", "permission": "granted"}

    frames = {
        "another origin": f"frame.src = '{elsewhere.origin}/asking';",
        "a sandboxed frame of the console's own page": (
            f"frame.sandbox = 'allow-scripts'; frame.srcdoc = {json.dumps(ASKING_FRAME)};"),
    }
    for name, frame in frames.items():
        answer = frame_answer(page, frame)
        assert answer is not None, f"{name}: the frame never answered"
        assert answer == {"query": "denied", "permission": "denied"}, name

    # The console page is still answered as itself.
    assert page.run("""
        return (await navigator.permissions.query({ name: 'notifications' })).state;
    """) == "granted"


def test_a_script_load_of_the_console_page_from_elsewhere_is_never_sent(page, elsewhere):
    away = f"{elsewhere.origin}/away"
    # Frames load what they like: the server answers a frame first, so it is listening. (The
    # engine stops the page's own loads when its top page starts to go elsewhere, so this is
    # the page's last step.)
    page.run(f"""
        const frame = document.createElement('iframe');
        frame.src = '{elsewhere.origin}/frame';
        await new Promise((resolve) => {{ frame.onload = resolve; document.body.appendChild(frame); }});
        setTimeout(() => {{ location.href = '{away}'; }}, 0);
        return null;
    """)
    assert elsewhere.paths == ["/frame"]
    # The policy hears of the load when it is stopped, and refuses it as it would any other.
    page.shell.wait_for_stderr_line(
        f"Korvane did not hand {away} to the browser: no click or key press asked for it")
    time.sleep(1)
    assert elsewhere.paths == ["/frame"]
    # The console stays as it was, not loaded again.
    assert [e for e in read_json_lines(page.journal) if e.get("path") == "/"] == [
        {"kind": "request", "method": "GET", "path": "/", "target": "/"}]
    assert page.shell.running()


@pytest.fixture
def asking_page(make_bundle, test_root, start_shell):
    """The driven console with the accessibility bridge on, so the test can read its dialogs."""
    shell = start_shell(make_bundle(), test_root, mode="driven", env={"NO_AT_BRIDGE": "0"})
    return Page(shell, test_root)


def prompt_boxes(page):
    """The shell's windows other than the console titled with the product's name: its prompts."""
    return [wid for wid in page.shell.xsession.find_windows("Korvane", pid=page.shell.pid)
            if wid != page.wid]


def test_the_consoles_prompt_is_the_shells_question_under_its_name(asking_page, atspi):
    page = asking_page
    xsession = page.shell.xsession
    # What the operator does in the box, and what the page then reads.
    cases = [
        ("the console page, answered as offered", "return prompt('Name of the new bin?', 'reel-4');",
         [("key", "Return")], "reel-4"),
        ("a fresh frame of the console's own origin, answered with typed text", """
            const inner = document.createElement('iframe');
            document.body.appendChild(inner);
            return inner.contentWindow.prompt('Name of the new bin?', 'reel-4');
         """, [("key", "ctrl+a"), ("type", "Reel 7 – café"), ("key", "Return")],
         "Reel 7 – café"),
        ("the console page, cancelled", "return prompt('Name of the new bin?', 'reel-4');",
         [("key", "Escape")], None),
    ]
    for name, code, actions, expected in cases:
        answer = page.start(code)
        (box,) = wait_until(lambda: prompt_boxes(page), 30,
                            lambda: f"{name}: no prompt box; {page.shell.describe()}")
        if expected == "reel-4":
            # The page's message and offered text, as a screen reader reads the box.
            # Only the application's windows are walked: the page's own tree is in its process,
            # which waits for the answer.
            app = application(atspi, page.shell.pid)
            dialog = next(window for window in (app.getChildAtIndex(i) for i in range(app.childCount))
                          if window.getRole() in (atspi.ROLE_ALERT, atspi.ROLE_DIALOG))
            labels = [node.name for node in descendants(dialog) if node.getRole() == atspi.ROLE_LABEL]
            assert "Name of the new bin?" in labels, labels
            (entry,) = [node for node in descendants(dialog) if node.getRole() == atspi.ROLE_TEXT]
            assert entry.queryText().getText(0, -1) == "reel-4"
        xsession.activate(box)
        for kind, value in actions:
            if kind == "key":
                xsession.key(value)
            else:
                xsession.run("xdotool", "type", "--delay", "50", value, check=True)
        assert answer() == expected, name
        wait_until(lambda: not prompt_boxes(page), 15, lambda: f"{name}: the box stayed")


def test_a_prompt_from_any_other_frame_shows_nothing_and_reads_null(page, elsewhere):
    frames = [
        ("another origin", f"frame.src = '{elsewhere.origin}/prompting';",
         {"own": None, "fresh": None}),
        ("a sandboxed frame of the console's own page",
         "frame.sandbox = 'allow-scripts allow-modals'; "
         f"frame.srcdoc = {json.dumps(PROMPTING_FRAME)};",
         {"own": None, "fresh": "unreachable"}),
    ]
    for name, frame, expected in frames:
        assert frame_answer(page, frame) == expected, name
        assert not prompt_boxes(page), name
    # The console's own is still asked: the frames' prompts took nothing with them.
    answer = page.start("return prompt('Still there?');")
    wait_until(lambda: prompt_boxes(page), 30, lambda: "the console's prompt was not shown")
    page.shell.xsession.activate(prompt_boxes(page)[0])
    page.shell.xsession.key("Escape")
    assert answer() is None


def end_page_process(page):
    processes = [p for p in page.shell.descendants()
                 if any("WebKitWebProcess" in part for part in p.command())]
    assert processes
    for process in processes:
        process.kill()
    wait_until(lambda: not prompt_boxes(page), 15, lambda: "the box outlived its page")
    assert page.shell.stays_running(2)


def end_shell(page):
    assert page.shell.terminate() == 0
    assert "CRITICAL" not in page.shell.stderr() and "WARNING" not in page.shell.stderr()


@pytest.mark.parametrize("end", [end_page_process, end_shell],
                         ids=["its page process ends", "the shell is asked to end"])
def test_a_prompt_open_when_its_page_or_the_shell_ends_goes_with_it(page, end):
    page.start("return prompt('Name of the new bin?');")  # never answered: the page goes
    wait_until(lambda: prompt_boxes(page), 30, lambda: "no prompt box")
    end(page)


DRIVEN_GREEN = (0x1F, 0x7A, 0x4D)  # the driven console page's background


def test_a_password_asked_by_a_frame_or_a_fetch_is_refused_without_a_box(page, elsewhere, tmp_path):
    # The engine's own credential box stood over the middle of the console, naming the other
    # server; refused, both loads fail at once and nothing is sent with credentials.
    outcome = page.run(f"""
        state.frame = document.createElement('iframe');
        state.frame.src = '{elsewhere.origin}/locked';
        document.body.appendChild(state.frame);
        const fetched = fetch('{elsewhere.origin}/locked').then((r) => 'answered ' + r.status,
                                                                 () => 'failed');
        const held = new Promise((r) => setTimeout(() => r('held'), 5000));
        return await Promise.race([fetched, held]);
    """)
    assert outcome == "failed"
    width, height = page.shell.xsession.geometry(page.wid)
    shot = page.shell.xsession.screenshot(page.wid, tmp_path / "console.png")
    assert shellharness.pixel(shot, width // 2, height // 2) == DRIVEN_GREEN, \
        "something stands over the console"
    page.run("state.frame.remove();")
    assert elsewhere.paths.count("/locked") == 2
    assert elsewhere.credentials == [None, None]
    assert page.shell.running()


def print_dialogs(page):
    return page.shell.xsession.find_windows("Print", pid=page.shell.pid)


def test_print_shows_no_dialog_from_a_frame_or_the_console(page, elsewhere):
    # A modal print dialog froze the console and held the shell's own end until it closed.
    answer = frame_answer(page, f"frame.src = '{elsewhere.origin}/printing';")
    assert answer == {"printed": True}, "print() of a foreign frame did not return"
    assert page.run("print(); return 'back';") == "back"
    assert not print_dialogs(page)
    assert page.shell.terminate(timeout=10) == 0


def operator_types_until(page, line, timeout=45):
    """The operator types into the frozen console now and then (the engine notices a page
    process that does not answer when it has a key press for it) until the shell says line."""
    xsession = page.shell.xsession
    deadline = time.monotonic() + timeout
    while line not in page.shell.stderr():
        assert time.monotonic() < deadline, f"no stderr line {line!r}; {page.shell.describe()}"
        xsession.activate(page.wid)
        xsession.key("a")
        time.sleep(1)


def test_a_frame_that_never_returns_is_ended_and_the_console_recovers(page, elsewhere):
    # The frame spins at every load of the console (the driven page runs its steps again): the
    # first time the console is loaded again, the second time the stopped page stays.
    page.start(f"""
        const frame = document.createElement('iframe');
        frame.src = '{elsewhere.origin}/spinning';
        document.body.appendChild(frame);
        await new Promise(() => {{}});
    """)
    operator_types_until(
        page, "Korvane page of the console window stopped (the page process stopped responding); "
        "reloading it")
    operator_types_until(
        page, "Korvane page of the console window stopped again within 30 seconds "
        "(the page process stopped responding); not reloading it")
    assert elsewhere.paths.count("/spinning") == 2
    assert page.shell.terminate(timeout=10) == 0
