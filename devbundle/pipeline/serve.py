"""Korvane reference console service.

The desktop shell starts this as

    serve.py --port <port> --db <absolute path of korvane.db>

and shows its pages in native windows. It listens on 127.0.0.1:<port> only,
writes KORVANE_READY_FILE (holding exactly KORVANE_READY_TOKEN) once it is
listening, and serves until it gets SIGTERM or SIGINT.

Every request and every page event is appended as one JSON line to
<KORVANE_DATA_DIR>/service-log.jsonl, which is how end-to-end tests see what
the pages did:

    {"kind":"request","method":"GET","path":"/setup?mode=window","t":<monotonic>}
    {"kind":"page","event":"view","view":"review","t":<monotonic>}
"""

from __future__ import annotations

import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import sqlite3
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable, Mapping, NoReturn
from urllib.parse import parse_qs

_HERE = os.path.dirname(os.path.abspath(__file__))
if os.path.abspath(sys.path[0] or ".") != _HERE:  # e.g. run with -P or from elsewhere
    sys.path.insert(0, _HERE)

import console_pages as pages  # noqa: E402

PROG = "serve.py"
MAX_EVENT_BYTES = 64 * 1024
# Unwanted request bodies up to this size are read and dropped so the client
# gets its error response intact; bigger ones just get the connection closed.
DRAIN_LIMIT = 1024 * 1024
MAX_QUERY_FIELDS = 32
EVENT_TYPES = ("application/json", "text/plain")  # text/plain is what sendBeacon(string) sends
LOG_NAME = "service-log.jsonl"


class UsageError(Exception):
    """Bad command line or environment: exit 2."""


class StartupError(Exception):
    """Could not get to the point of serving: exit 1."""


class _Stop(BaseException):
    """Raised from the signal handler to leave serve_forever."""


# ---------------------------------------------------------------------------
# Configuration


@dataclass(frozen=True)
class Config:
    port: int
    db_path: Path
    log_path: Path
    ready_file: Path | None
    ready_token: str
    hide_chooser: bool
    environ: Mapping[str, str]

    @property
    def host(self) -> str:
        return f"127.0.0.1:{self.port}"


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _port(text: str) -> int:
    if not text.isdigit() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError(f"port must be a number from 1 to 65535, not {text!r}")
    return int(text)


def _absolute(text: str) -> Path:
    if not os.path.isabs(text):
        raise argparse.ArgumentTypeError(f"database path must be absolute, not {text!r}")
    return Path(text)


def load_config(argv: list[str] | None, environ: Mapping[str, str]) -> Config:
    parser = _Parser(prog=PROG, allow_abbrev=False, description="Korvane reference console service.")
    parser.add_argument("--port", type=_port, required=True, help="TCP port on 127.0.0.1")
    parser.add_argument("--db", type=_absolute, required=True, help="absolute path of korvane.db")
    args = parser.parse_args(argv)

    ready = environ.get("KORVANE_READY_FILE", "")
    token = environ.get("KORVANE_READY_TOKEN", "")
    if bool(ready) != bool(token):
        raise UsageError("KORVANE_READY_FILE and KORVANE_READY_TOKEN must be set together")
    if ready and not os.path.isabs(ready):
        raise UsageError(f"KORVANE_READY_FILE must be an absolute path, not {ready!r}")

    data_dir = environ.get("KORVANE_DATA_DIR") or str(args.db.parent)
    return Config(
        port=args.port,
        db_path=args.db,
        log_path=Path(data_dir) / LOG_NAME,
        ready_file=Path(ready) if ready else None,
        ready_token=token,
        hide_chooser=environ.get("KORVANE_DEMO_HIDE_CHOOSER") == "1",
        environ=dict(environ),
    )


# ---------------------------------------------------------------------------
# Service log


class ServiceLog:
    """Append-only JSON lines; one lock so lines from handler threads never interleave."""

    def __init__(self, path: Path) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        self.path = path
        self._fh = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def write(self, record: Mapping[str, Any]) -> None:
        # ASCII-only so readers that split on any line break (U+2028 too) see whole records.
        line = json.dumps(record, separators=(",", ":"), allow_nan=False)
        with self._lock:
            self._fh.write(line + "\n")
            self._fh.flush()

    def request(self, method: str, path: str) -> None:
        self.write({"kind": "request", "method": method, "path": path, "t": time.monotonic()})

    def page(self, fields: Mapping[str, Any]) -> dict[str, Any]:
        record: dict[str, Any] = {"kind": "page"}
        record.update((k, v) for k, v in fields.items() if k not in ("kind", "t"))
        record["t"] = time.monotonic()
        self.write(record)
        return record

    def close(self) -> None:
        with self._lock:
            self._fh.close()


# ---------------------------------------------------------------------------
# Database

_SCHEMA = """
CREATE TABLE IF NOT EXISTS clips (
    id              INTEGER PRIMARY KEY,
    name            TEXT NOT NULL,
    reel            TEXT NOT NULL DEFAULT '',
    timecode_in     TEXT NOT NULL DEFAULT '00:00:00:00',
    duration_frames INTEGER NOT NULL DEFAULT 0,
    fps             INTEGER NOT NULL DEFAULT 25,
    status          TEXT NOT NULL DEFAULT 'ingested',
    added_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE TABLE IF NOT EXISTS events (
    id      INTEGER PRIMARY KEY,
    at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    kind    TEXT NOT NULL,
    body    TEXT NOT NULL
);
"""

# A fresh database gets a few clips so every view has something to show.
_DEMO_CLIPS = (
    ("A001_C001_0612KV", "A001", "09:14:03:00", 1812, 25, "handed-off"),
    ("A001_C002_0612KV", "A001", "09:21:47:12", 2440, 25, "delivered"),
    ("A001_C004_0612KV", "A001", "09:40:10:05", 986, 25, "approved"),
    ("B001_C001_0612QF", "B001", "10:02:55:18", 3105, 25, "approved"),
    ("B001_C003_0612QF", "B001", "10:17:31:02", 1420, 25, "in-review"),
    ("A002_C001_0613KV", "A002", "14:05:12:09", 2210, 25, "ingested"),
)


def _duration(frames: int, fps: int) -> str:
    fps = max(fps, 1)
    seconds, ff = divmod(frames, fps)
    minutes, ss = divmod(seconds, 60)
    hh, mm = divmod(minutes, 60)
    return f"{hh:02d}:{mm:02d}:{ss:02d}:{ff:02d}"


class Store:
    def __init__(self, path: Path) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        self._lock = threading.Lock()
        self._db = sqlite3.connect(path, timeout=5, isolation_level=None, check_same_thread=False)
        try:
            self._migrate()
        except sqlite3.Error:
            self._db.close()
            raise

    def _migrate(self) -> None:
        db = self._db
        fresh = db.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name='clips'").fetchone() is None
        db.execute("BEGIN")
        try:
            for statement in filter(str.strip, _SCHEMA.split(";")):
                db.execute(statement)
            if fresh:
                db.executemany(
                    "INSERT INTO clips (name, reel, timecode_in, duration_frames, fps, status)"
                    " VALUES (?, ?, ?, ?, ?, ?)",
                    _DEMO_CLIPS,
                )
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

    def clips(self) -> list[pages.Clip]:
        with self._lock:
            rows = self._db.execute(
                "SELECT name, reel, timecode_in, duration_frames, fps, status FROM clips ORDER BY id"
            ).fetchall()
        return [
            pages.Clip(str(n), str(r), str(tc), _duration(int(d), int(f)), str(s))
            for n, r, tc, d, f, s in rows
        ]

    def add_event(self, record: Mapping[str, Any]) -> None:
        with self._lock:
            self._db.execute(
                "INSERT INTO events (kind, body) VALUES (?, ?)",
                (str(record.get("kind", "")), json.dumps(record, separators=(",", ":"))),
            )

    def close(self) -> None:
        with self._lock:
            self._db.close()


# ---------------------------------------------------------------------------
# Ready file


def write_ready_file(path: Path, token: str) -> None:
    """Replace the file in one step so a reader sees nothing or the whole token."""
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=".ready-", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as fh:
            fh.write(token.encode("utf-8"))
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


# ---------------------------------------------------------------------------
# HTTP


class BadRequest(Exception):
    def __init__(self, status: HTTPStatus, message: str) -> None:
        super().__init__(message)
        self.status = status


class ConsoleServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False  # an idle keep-alive connection must not delay shutdown

    def __init__(self, cfg: Config, log: ServiceLog, store: Store) -> None:
        self.cfg = cfg
        self.log = log
        self.store = store
        self.stopping = False
        super().__init__(("127.0.0.1", cfg.port), ConsoleHandler)

    def handle_error(self, request: Any, client_address: Any) -> None:
        err = sys.exc_info()[1]
        if self.stopping or isinstance(err, (ConnectionError, TimeoutError)):
            return  # clients hang up; that is not worth a traceback
        print(f"{PROG}: request failed: {err!r}", file=sys.stderr)


def _first_values(query: str) -> dict[str, str]:
    try:
        parsed = parse_qs(query, keep_blank_values=True, max_num_fields=MAX_QUERY_FIELDS)
    except ValueError:
        raise BadRequest(HTTPStatus.BAD_REQUEST, "Too many query fields.") from None
    return {k: v[0] for k, v in parsed.items()}


def _reject_constant(name: str) -> NoReturn:
    raise ValueError(f"{name} is not valid JSON")


def parse_event(raw: bytes) -> dict[str, Any]:
    """A page event: a JSON object naming its event."""
    try:
        body = json.loads(raw.decode("utf-8"), parse_constant=_reject_constant)
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise BadRequest(HTTPStatus.BAD_REQUEST, "The event body is not valid JSON.") from None
    if not isinstance(body, dict):
        raise BadRequest(HTTPStatus.BAD_REQUEST, "The event body must be a JSON object.")
    if not isinstance(body.get("event"), str) or not body["event"]:
        raise BadRequest(HTTPStatus.BAD_REQUEST, "The event body needs an \"event\" name.")
    return body


class ConsoleHandler(BaseHTTPRequestHandler):
    server: ConsoleServer
    protocol_version = "HTTP/1.1"
    server_version = "KorvaneConsole/1"
    timeout = 60  # idle keep-alive connections give their thread back eventually

    # Each request is already a line in the service log; stderr stays for real problems.
    def log_message(self, format: str, *args: Any) -> None:
        pass

    def version_string(self) -> str:
        return self.server_version

    def do_GET(self) -> None:
        self._dispatch()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_GET

    # -- plumbing ---------------------------------------------------------

    def _routes(self) -> dict[str, tuple[tuple[str, ...], Callable[[str], None]]]:
        return {
            "/": (("GET", "HEAD"), self._console),
            "/setup": (("GET", "HEAD"), self._settings),
            "/help": (("GET", "HEAD"), self._help),
            "/api/events": (("POST",), self._event),
        }

    def _dispatch(self) -> None:
        self._body_read = False
        cfg = self.server.cfg
        try:
            self.server.log.request(self.command, self.path)
        except (OSError, ValueError):
            pass  # a full disk must not take the console down with it
        if self.headers.get_all("Host") != [cfg.host]:
            self._text(HTTPStatus.MISDIRECTED_REQUEST, f"This service answers only at {cfg.host}.")
            return
        path, _, query = self.path.partition("?")
        route = self._routes().get(path.partition("#")[0])
        if route is None:
            self._text(HTTPStatus.NOT_FOUND, "Not found.")
            return
        methods, handler = route
        if self.command not in methods:
            self._text(HTTPStatus.METHOD_NOT_ALLOWED, "Method not allowed.", {"Allow": ", ".join(methods)})
            return
        try:
            handler(query.partition("#")[0])
        except BadRequest as err:
            self._text(err.status, str(err))
        except (ConnectionError, TimeoutError):
            raise
        except Exception as err:  # keep serving; say what broke once
            if not self.server.stopping:
                print(f"{PROG}: {self.command} {path!r} failed: {err!r}", file=sys.stderr)
            self._text(HTTPStatus.INTERNAL_SERVER_ERROR, "The console service hit an internal error.")

    def _send(self, status: HTTPStatus, body: bytes, content_type: str, headers: Mapping[str, str]) -> None:
        self.send_response(status)
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Referrer-Policy", "no-referrer")
        for name, value in headers.items():
            self.send_header(name, value)
        if status != HTTPStatus.NO_CONTENT:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        if not self._body_read and not self._drain_body():
            # An unread body would be parsed as the next request.
            self.close_connection = True
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD" and status != HTTPStatus.NO_CONTENT:
            self.wfile.write(body)

    def _drain_body(self) -> bool:
        """Consume a body nobody wanted; False if the connection can't be reused."""
        if "Transfer-Encoding" in self.headers:
            return False
        length = self.headers.get("Content-Length", "0")
        if not length.isdigit() or int(length) > DRAIN_LIMIT:
            return False
        self._body_read = len(self.rfile.read(int(length))) == int(length)
        return self._body_read

    def _text(self, status: HTTPStatus, message: str, headers: Mapping[str, str] | None = None) -> None:
        csp = {"Content-Security-Policy": "default-src 'none'; frame-ancestors 'none'"}
        self._send(status, (message + "\n").encode(), "text/plain; charset=utf-8", {**csp, **(headers or {})})

    def _html(self, render: Callable[[str], str]) -> None:
        nonce = secrets.token_urlsafe(16)
        csp = (
            "default-src 'self'; "
            f"script-src 'nonce-{nonce}'; style-src 'nonce-{nonce}'; "
            "connect-src 'self'; img-src 'self' data:; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
        )
        body = render(nonce).encode("utf-8")
        self._send(HTTPStatus.OK, body, "text/html; charset=utf-8", {"Content-Security-Policy": csp})

    # -- pages ------------------------------------------------------------

    def _console(self, query: str) -> None:
        cfg = self.server.cfg
        params = _first_values(query)
        clips = self.server.store.clips()
        footer = (
            f"{cfg.db_path.name} · {len(clips)} clip{'' if len(clips) == 1 else 's'} · local service {cfg.host} · "
            f"{cfg.environ.get('KORVANE_PROFILE') or 'development'} profile"
        )
        ctx = pages.ConsoleContext(
            clips=clips,
            hide_chooser=cfg.hide_chooser or params.get("chooser") == "hidden",
            footer=footer,
        )
        self._html(lambda nonce: pages.render_console(nonce, ctx))

    def _settings(self, query: str) -> None:
        q = pages.read_utility_query(_first_values(query), "section", pages.SETTINGS_SECTIONS, pages.DEFAULT_SECTION)
        facts = settings_facts(self.server.cfg)
        self._html(lambda nonce: pages.render_settings(nonce, q, facts))

    def _help(self, query: str) -> None:
        q = pages.read_utility_query(_first_values(query), "topic", pages.HELP_TOPICS, pages.DEFAULT_TOPIC)
        self._html(lambda nonce: pages.render_help(nonce, q))

    # -- events -----------------------------------------------------------

    def _event(self, _query: str) -> None:
        cfg = self.server.cfg
        origin = self.headers.get("Origin")
        if origin is not None and origin != f"http://{cfg.host}":
            raise BadRequest(HTTPStatus.FORBIDDEN, "Events are accepted only from the console's own pages.")
        if self.headers.get_content_type() not in EVENT_TYPES:
            raise BadRequest(HTTPStatus.UNSUPPORTED_MEDIA_TYPE, "Send events as application/json or text/plain.")
        if "Transfer-Encoding" in self.headers:
            raise BadRequest(HTTPStatus.BAD_REQUEST, "Send events with a Content-Length, not chunked.")
        length_text = self.headers.get("Content-Length", "")
        if not length_text.isdigit():
            raise BadRequest(HTTPStatus.BAD_REQUEST, "The event needs a valid Content-Length.")
        length = int(length_text)
        if length > MAX_EVENT_BYTES:
            raise BadRequest(HTTPStatus.BAD_REQUEST, f"The event is larger than {MAX_EVENT_BYTES} bytes.")
        raw = self.rfile.read(length)
        if len(raw) < length:
            self.close_connection = True  # client went away mid-body
            return
        self._body_read = True
        fields = parse_event(raw)
        try:
            record = self.server.log.page(fields)
        except OSError:
            raise BadRequest(HTTPStatus.INTERNAL_SERVER_ERROR, "The event could not be written to the log.") from None
        try:
            self.server.store.add_event(record)
        except sqlite3.Error as err:
            print(f"{PROG}: event kept in the log but not the database: {err}", file=sys.stderr)
        self._send(HTTPStatus.NO_CONTENT, b"", "", {})


def _free_space(path: Path) -> str:
    probe = path
    while not probe.exists() and probe != probe.parent:
        probe = probe.parent
    try:
        usage = shutil.disk_usage(probe)
    except OSError:
        return "unknown"
    return f"{usage.free / 1e9:.1f} GB free of {usage.total / 1e9:.1f} GB"


def settings_facts(cfg: Config) -> dict[str, list[tuple[str, str]]]:
    env = cfg.environ
    config_dir = env.get("KORVANE_CONFIG_DIR", "")
    if config_dir and not os.path.isdir(config_dir):
        config_dir += " (not created yet)"
    ffmpeg = shutil.which("ffmpeg", path=env.get("PATH")) or shutil.which("ffmpeg.exe", path=env.get("PATH"))
    return {
        "identity": [("Station", socket.gethostname())],
        "recovery": [("Journal", str(cfg.db_path)), ("Service log", str(cfg.log_path))],
        "storage": [
            ("Data directory", env.get("KORVANE_DATA_DIR") or str(cfg.db_path.parent)),
            ("Database", str(cfg.db_path)),
            ("Service log", str(cfg.log_path)),
            ("Config directory", config_dir or "not set"),
            ("Free space", _free_space(cfg.db_path.parent)),
        ],
        "machine": [
            ("Profile", env.get("KORVANE_PROFILE") or "development"),
            ("App data root", env.get("KORVANE_APP_DATA_ROOT") or "not set"),
            ("Python", f"{sys.version.split()[0]} ({env.get('KORVANE_PYTHON') or sys.executable})"),
            ("FFmpeg", ffmpeg or "not found on PATH"),
            ("Console service", cfg.host),
        ],
    }


# ---------------------------------------------------------------------------
# Entry point


def _on_signal(signum: int, frame: Any) -> NoReturn:
    raise _Stop()


def _open_resources(cfg: Config) -> tuple[Store, ServiceLog]:
    try:
        store = Store(cfg.db_path)
    except (OSError, sqlite3.Error) as err:
        raise StartupError(f"cannot open the database {cfg.db_path}: {err}") from None
    try:
        log = ServiceLog(cfg.log_path)
    except OSError as err:
        store.close()
        raise StartupError(f"cannot open the service log {cfg.log_path}: {err.strerror or err}") from None
    return store, log


def run(cfg: Config) -> None:
    store, log = _open_resources(cfg)
    try:
        try:
            server = ConsoleServer(cfg, log, store)
        except OSError as err:
            raise StartupError(f"cannot listen on {cfg.host}: {err.strerror or err}") from None
        try:
            if cfg.ready_file is not None:
                try:
                    write_ready_file(cfg.ready_file, cfg.ready_token)
                except OSError as err:
                    raise StartupError(f"cannot write the ready file {cfg.ready_file}: {err.strerror or err}") from None
            server.serve_forever(poll_interval=0.5)
        finally:
            server.stopping = True
            server.server_close()
    finally:
        store.close()
        log.close()


def main(argv: list[str] | None = None) -> int:
    try:
        cfg = load_config(argv, os.environ)
    except UsageError as err:
        print(f"{PROG}: {err}", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, _on_signal)
    signal.signal(signal.SIGINT, _on_signal)
    try:
        run(cfg)
    except StartupError as err:
        print(f"{PROG}: {err}", file=sys.stderr)
        return 1
    except _Stop:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
