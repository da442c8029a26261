"""What a page asks of the engine is judged by the frame that asks, and a load of the console's
own page from elsewhere is stopped before anything is sent.

The console page is the driven page of the test service; a second server on another loopback
port, run by the test, stands for everything that is not the console, and records every request
it gets.
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from shellharness import read_json_lines
from test_notifications import notification_service, page  # noqa: F401 (fixtures)

# A frame that asks about its permissions and tells its parent what it heard.
ASKING_FRAME = """<!doctype html><meta charset="utf-8"><script>
(async () => {
  const query = await navigator.permissions.query({ name: 'notifications' });
  parent.postMessage({ query: query.state, permission: Notification.permission }, '*');
})();
</script>"""


class Elsewhere:
    """A web server on another port that records the paths asked of it."""

    def __init__(self):
        self.paths = []
        recorded = self.paths

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                recorded.append(self.path)
                body = ASKING_FRAME.encode() if self.path == "/asking" else b"elsewhere"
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
