"""Runs the reference console service the way the shell does and checks what it promises."""

from __future__ import annotations

import http.client
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from html.parser import HTMLParser
from pathlib import Path
from typing import Any, Iterator
from urllib.parse import quote

import pytest

SERVE = Path(__file__).resolve().parents[1] / "pipeline" / "serve.py"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Response:
    status: int
    headers: http.client.HTTPMessage
    body: str


@dataclass
class Service:
    proc: subprocess.Popen[str]
    port: int
    token: str
    ready_file: Path
    log_path: Path
    ready_bytes: bytes = b""
    accepted_when_ready: bool = False

    def request(
        self, method: str, target: str, body: bytes | None = None,
        headers: dict[str, str] | None = None, host: str | None = None,
    ) -> Response:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host or f"127.0.0.1:{self.port}")
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            resp = conn.getresponse()
            return Response(resp.status, resp.headers, resp.read().decode("utf-8"))
        finally:
            conn.close()

    def get(self, target: str) -> Response:
        return self.request("GET", target)

    def post_event(self, body: bytes, content_type: str = "application/json") -> int:
        return self.request("POST", "/api/events", body, {"Content-Type": content_type}).status

    def log(self) -> list[dict[str, Any]]:
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def base_env(root: Path) -> dict[str, str]:
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "KORVANE_APP_DATA_ROOT": str(root),
        "KORVANE_DATA_DIR": str(root / "data"),
        "KORVANE_CONFIG_DIR": str(root / "config"),  # deliberately never created
        "KORVANE_PYTHON": PYTHON,
        "KORVANE_PROFILE": "release",
        "PYTHONDONTWRITEBYTECODE": "1",
    }


def start_service(root: Path, **extra_env: str) -> Service:
    port, token = free_port(), secrets.token_urlsafe(24)
    ready = root / "run" / "ready"
    ready.parent.mkdir(parents=True)
    env = {**base_env(root), "KORVANE_READY_FILE": str(ready), "KORVANE_READY_TOKEN": token, **extra_env}
    proc = subprocess.Popen(
        [PYTHON, str(SERVE), "--port", str(port), "--db", str(root / "data" / "korvane.db")],
        cwd=SERVE.parent, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    svc = Service(proc, port, token, ready, root / "data" / "service-log.jsonl")
    deadline = time.monotonic() + 10
    while not ready.exists():
        if proc.poll() is not None:
            pytest.fail(f"service exited early: {proc.stderr.read() if proc.stderr else ''}")
        if time.monotonic() > deadline:
            svc.stop()
            pytest.fail("service wrote no ready file within 10 s")
        time.sleep(0.005)
    # Checked the moment the file appears: that is when the shell starts relying on it.
    svc.ready_bytes = ready.read_bytes()
    with socket.create_connection(("127.0.0.1", port), timeout=1):
        svc.accepted_when_ready = True
    return svc


@pytest.fixture(scope="module")
def service(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Service]:
    svc = start_service(tmp_path_factory.mktemp("korvane"))
    yield svc
    svc.stop()


@dataclass
class Element:
    tag: str
    attrs: dict[str, str | None]
    parents: tuple[str, ...]
    text: str = ""


class Page(HTMLParser):
    """Just enough of a DOM to ask what a person would see."""

    VOID = frozenset({"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "wbr"})

    def __init__(self, source: str) -> None:
        super().__init__()
        self.elements: list[Element] = []
        self._open: list[Element] = []
        self._texts: list[str] = []
        self.feed(source)

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        el = Element(tag, dict(attrs), tuple(e.tag for e in self._open))
        self.elements.append(el)
        if tag not in self.VOID:
            self._open.append(el)

    def handle_endtag(self, tag: str) -> None:
        for i in range(len(self._open) - 1, -1, -1):
            if self._open[i].tag == tag:
                del self._open[i:]
                break

    def handle_data(self, data: str) -> None:
        if self._open and self._open[-1].tag in ("script", "style"):
            return
        for el in self._open:
            el.text += data
        self._texts.append(data)

    @property
    def text(self) -> str:
        return " ".join(" ".join(self._texts).split())

    def by_id(self, ident: str) -> Element:
        (el,) = [e for e in self.elements if e.attrs.get("id") == ident]
        return el


def test_ready_file_holds_exactly_the_token_once_listening(service: Service) -> None:
    assert service.ready_bytes == service.token.encode()
    assert service.accepted_when_ready
    assert list(service.ready_file.parent.iterdir()) == [service.ready_file]  # no temp file left behind


@pytest.mark.parametrize(
    "args, code, says",
    [
        ([], 2, "required"),
        (["--port", "http", "--db", "/tmp/k.db"], 2, "port"),
        (["--port", "8080", "--db", "korvane.db"], 2, "absolute"),
        (["--port", "8080", "--db", "/tmp/k.db", "--verbose"], 2, "unrecognized"),
        (["--port", "{port}", "--db", "{tmp}"], 1, "database"),  # a directory, not a database
    ],
)
def test_bad_start_gets_one_line_error(tmp_path: Path, args: list[str], code: int, says: str) -> None:
    argv = [a.format(port=free_port(), tmp=tmp_path) for a in args]
    done = subprocess.run(
        [PYTHON, str(SERVE), *argv], cwd=SERVE.parent, env=base_env(tmp_path),
        capture_output=True, text=True, timeout=10,
    )
    assert done.returncode == code
    assert len(done.stderr.strip().splitlines()) == 1 and says in done.stderr
    assert list(tmp_path.iterdir()) == []  # nothing created, nothing lost


def test_console_offers_each_view_and_the_ingest_controls(service: Service) -> None:
    resp = service.get("/")
    page = Page(resp.body)
    nav = [(e.attrs.get("data-v"), e.text.strip()) for e in page.elements if e.tag == "button" and "nav" in e.parents]
    assert nav == [
        ("ingest", "Ingest"), ("review", "Review"), ("publish", "Deliver"),
        ("handoff", "Handoff"), ("library", "Library"),
    ]
    assert page.by_id("i-dir").tag == "input"
    assert "hidden" not in page.by_id("i-choose").attrs
    # The inline script only runs if its nonce is the one the policy names, fresh per response.
    nonces = {e.attrs["nonce"] for e in page.elements if e.tag in ("script", "style")}
    (nonce,) = nonces
    assert f"script-src 'nonce-{nonce}'" in resp.headers["Content-Security-Policy"]
    assert nonce not in service.get("/").headers["Content-Security-Policy"]


def test_chooser_can_be_hidden_by_query_or_environment(service: Service, tmp_path: Path) -> None:
    by_query = Page(service.get("/?chooser=hidden").body)
    hidden_env = start_service(tmp_path, KORVANE_DEMO_HIDE_CHOOSER="1")
    try:
        by_env = Page(hidden_env.get("/").body)
    finally:
        hidden_env.stop()
    for page in (by_query, by_env):
        assert "hidden" in page.by_id("i-choose").attrs
        assert page.by_id("i-dir").tag == "input"


@pytest.mark.parametrize(
    "target, selected, origin",
    [
        ("/setup?mode=window&from=review&section=storage", "storage", "Review"),
        ("/help?mode=window&from=deliver&topic=deliver-handoff", "deliver-handoff", "Deliver"),
        ("/setup?mode=window&from=library&section=attic", "identity", "Library"),
        ("/help?mode=window&topic=", "start", "the console"),
    ],
)
def test_utility_page_shows_requested_item_and_origin(
    service: Service, target: str, selected: str, origin: str
) -> None:
    page = Page(service.get(target).body)
    assert [e.attrs["data-key"] for e in page.elements if e.attrs.get("aria-current") == "true"] == [selected]
    assert f"Opened from {origin}" in page.text
    assert page.by_id("done").tag == "button"
    assert [r["path"] for r in service.log() if r["kind"] == "request"][-1] == target


@pytest.mark.parametrize("path, key", [("/setup", "section"), ("/help", "topic")])
def test_utility_query_values_come_back_escaped(service: Service, path: str, key: str) -> None:
    hostile_from, hostile_item = quote("<script>alert(1)</script>"), quote('"><img src=x>')
    body = service.get(f"{path}?mode=window&from={hostile_from}&{key}={hostile_item}").body
    assert "<script>alert" not in body and "<img src=x>" not in body
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in body


@pytest.mark.parametrize(
    "host, status",
    [
        ("127.0.0.1:{port}", 200),
        ("localhost:{port}", 421),
        ("127.0.0.1", 421),
        ("attacker.example:{port}", 421),
        ("127.0.0.1:{port}.attacker.example", 421),
    ],
)
def test_only_its_own_host_is_answered(service: Service, host: str, status: int) -> None:
    assert service.request("GET", "/", host=host.format(port=service.port)).status == status


@pytest.mark.parametrize("content_type", ["application/json", "text/plain;charset=UTF-8"])
def test_page_event_is_appended_to_the_log(service: Service, content_type: str) -> None:
    before = time.monotonic()
    body = {"event": "view", "view": "review", "t": "client clocks do not win"}
    assert service.post_event(json.dumps(body).encode(), content_type) == 204
    request, event = service.log()[-2:]
    assert request == {"kind": "request", "method": "POST", "path": "/api/events", "t": request["t"]}
    assert event == {"kind": "page", "event": "view", "view": "review", "t": event["t"]}
    assert before <= event["t"] <= time.monotonic()  # the service's monotonic clock, as the shell's


@pytest.mark.parametrize(
    "body",
    [
        b"not json",
        b"[1, 2]",
        b'{"view": "review"}',
        b'{"event": NaN}',
        b"\xff\xfe",
        b"[" * 50_000,
        b'{"event": "load", "pad": "' + b"x" * (64 * 1024) + b'"}',
    ],
    ids=["text", "array", "no-event", "nan", "not-utf8", "deep", "over-64k"],
)
def test_malformed_event_is_refused_and_logs_nothing(service: Service, body: bytes) -> None:
    pages_before = sum(r["kind"] == "page" for r in service.log())
    assert service.post_event(body) == 400
    assert sum(r["kind"] == "page" for r in service.log()) == pages_before
    assert service.get("/").status == 200


def test_sigterm_stops_it_promptly_and_quietly(tmp_path: Path) -> None:
    svc = start_service(tmp_path)
    # A browser keeps idle connections open; they must not hold shutdown up.
    idle = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=5)
    idle.request("GET", "/", headers={"Host": f"127.0.0.1:{svc.port}"})
    idle.getresponse().read()
    started = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    _, stderr = svc.proc.communicate(timeout=5)
    idle.close()
    assert svc.proc.returncode == 0
    assert time.monotonic() - started < 2
    assert stderr == ""
