"""A stand-in console service for the shell's end-to-end tests (stdlib only).

The shell starts it exactly as it starts the real console; its behaviour is picked by
KORVANE_TEST_SERVICE_MODE, which reaches it through the environment the shell passes on:

  ready        (default) listen, then announce readiness and serve a small console page
  exit3        exit with status 3 at once
  never        never announce readiness
  newline      listen, but announce the token followed by a line feed
  wrong-token  announce a token that is not ours
  late-listen  announce readiness 1.5 s (or $KORVANE_TEST_LISTEN_DELAY s) before listening
  signal       die by SIGKILL before announcing anything
  port-taken   find the port already taken by another listener (as when a second program
               binds it between the shell's pick and the service's start), fail to listen and
               exit with the interpreter's status for an uncaught error, 1
  probe-built-in  like ready, but the console page tries to reach the shell's built-in pages
               (fetch, frame, navigation) and reports each outcome as a GET of
               /report/<what>/<outcome>, which the journal records
  bridge       like ready, but the console page calls the shell through its page API, in
               frames and from a second host name, and POSTs every outcome to /report,
               which the journal records as {"kind": "report", ...}
  utility      like ready, but the console page opens Settings with a context through the page API
               and the Settings page presses its own "Done"; outcomes are journalled as reports
  driven       like ready, but the console page runs the scripts a test drops into
               $KORVANE_DATA_DIR/steps/<n>.js, one after another, each as the body of an async
               function of (shell, state); every outcome is journalled as a report named
               "step-<n>", and every menu and tray event the page receives as a report named
               "event"
  policy       like ready, plus a second server on another port ("other-listening" in the
               journal). The console page is a stack of 100-pixel bands to click (a link to
               another origin, window.open elsewhere and to itself, a download, a drop target)
               and frames a page of the other port, which calls the shell and then starts a
               download by script. Outcomes, shell events and storage are journalled as reports.
  page-api     like ready, but the console page runs the window, path and image queries of the
               page API, listens to theme-changed, and reports every outcome; it writes its
               sample images into the data directory first
  devtools     like ready, but the console page toggles the developer tools and reports it

In every mode it first records how it was started in $KORVANE_DATA_DIR/service-start.json,
so tests can check the launch and know which pid to look for.
"""

import argparse
import base64
import json
import os
import signal
import socket
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

MODES = {"ready", "exit3", "never", "newline", "wrong-token", "late-listen", "signal",
         "probe-built-in", "bridge", "utility", "port-taken", "policy", "page-api", "devtools",
         "driven"}
LATE_LISTEN_DELAY_S = 1.5

CONSOLE_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Korvane</title>
<style>
  html, body { margin: 0; height: 100%; background: #1f7a4d; color: #ffffff; font: 16px sans-serif; }
  nav { display: flex; gap: 8px; padding: 8px; }
  main { padding: 8px; }
</style>
</head>
<body>
<nav>
  <button data-v="ingest">Ingest</button>
  <button data-v="review">Review</button>
  <button data-v="publish">Publish</button>
  <button data-v="handoff">Handoff</button>
  <button data-v="library">Library</button>
</nav>
<main>
  <button id="i-choose">Choose footage</button>
  <input id="i-dir" type="text" value="">
</main>
</body>
</html>
"""

SIMPLE_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Korvane</title></head>
<body><h1>{heading}</h1></body></html>
"""

PROBE_BUILT_IN_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Korvane</title>
<style>
  html, body { margin: 0; height: 100%; background: #1f7a4d; }
  iframe { position: fixed; left: 0; top: 0; width: 400px; height: 300px; border: 0; }
</style>
</head>
<body>
<script>
const TARGET = "shell://localhost/startup-error.html";
const report = (what, outcome) => fetch(`/report/${what}/${outcome}`).catch(() => {});
fetch(TARGET)
  .then((response) => response.text())
  .then((text) => report("fetch", text.includes("startup problem") ? "read" : "opaque"),
        () => report("fetch", "blocked"));
const frame = document.createElement("iframe");
frame.src = TARGET;
document.body.append(frame);
setTimeout(() => {
  report("navigation", "attempted");
  location.href = TARGET;
  setTimeout(() => report("navigation", "stayed"), 2000);
}, 2000);
</script>
</body>
</html>
"""

PAGES = {
    "/": CONSOLE_PAGE,
    "/setup": SIMPLE_PAGE.format(heading="Setup"),
    "/help": SIMPLE_PAGE.format(heading="Help"),
}


# Shared by the bridge pages: report one outcome of a call to the page's own server. no-cors,
# so a frame of another origin (or an opaque one) can report too.
BRIDGE_REPORT_SCRIPT = """
function report(name, outcome) {
  const body = JSON.stringify({ name, origin: self.origin, ...outcome });
  return fetch('/report', { method: 'POST', mode: 'no-cors', body });
}
async function attempt(name, call) {
  if (!window.__SHELL__) return report(name, { api: false });
  try {
    const value = await call(window.__SHELL__);
    return report(name, { api: true, ok: true, value: value === undefined ? null : value });
  } catch (error) {
    return report(name, { api: true, ok: false, error: String(error) });
  }
}
"""

# The utility mode: the console page opens Settings with a context as soon as it has loaded,
# once; the Settings page presses its own "Done" after a moment. Outcomes go to /report.
UTILITY_CONSOLE_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Korvane</title></head>
<body><h1>Console</h1>
<script>
%(report)s
if (!sessionStorage.getItem('opened')) {
  sessionStorage.setItem('opened', '1');
  attempt('open-settings', (s) => s.invoke('open_utility_window',
      { utility: 'settings', returnContext: 'review', section: 'storage', topic: 'Keys' }));
}
</script></body></html>
""" % {"report": BRIDGE_REPORT_SCRIPT}

UTILITY_SETTINGS_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Settings</title></head>
<body><h1>Settings</h1>
<script>
%(report)s
setTimeout(() => attempt('done', (s) => s.invoke('close_utility_window', { utility: 'settings' })),
           1500);
</script></body></html>
""" % {"report": BRIDGE_REPORT_SCRIPT}

# The console page of the bridge mode: every call below, then frames. (The same page under the
# host name localhost cannot be shown at all: the window stays on its service's origin.)
BRIDGE_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Korvane</title></head>
<body><h1>Bridge</h1>
<script>
%(report)s
const calls = {
  'command-ran': (s) => s.invoke('open_utility_window', { utility: 'console' }),
  'null-optional': (s) => s.invoke('open_utility_window', { utility: 'console', topic: null }),
  'extra-key': (s) => s.invoke('close_utility_window', { utility: 'console', other: [1] }),
  'missing-argument': (s) => s.invoke('open_utility_window', {}),
  'non-text-argument': (s) => s.invoke('close_utility_window', { utility: 7 }),
  'non-text-optional': (s) => s.invoke('open_utility_window', { utility: 'help', section: 5 }),
  'not-an-object': (s) => s.invoke('open_utility_window', 'settings'),
  'oversized': (s) => s.invoke('path.join', { paths: ['x'.repeat(10 * 1024 * 1024)] }),
  'inner-size': (s) => s.invoke('window.inner-size', {}),
  'title': (s) => s.invoke('window.title', {}),
  'app-name': (s) => s.invoke('app.name'),
  'set-size': (s) => s.invoke('window.set-size', { width: 10, height: 10 }),
  'close-window': (s) => s.invoke('window.close', {}),
  'confirm': () => window.confirm('Really?'),
  'alert': () => window.alert('Hello from the bridge page'),
  'webview-position': (s) => s.invoke('webview.position', {}),
  'webview-size': (s) => s.invoke('webview.size', {}),
  'maximise-toggles': maximiseToggles,
};
// Settings is made without a maximise switch, the console with one: toggling both, then
// waiting for the console to be maximised, shows whether the window manager was asked to
// maximise Settings too.
async function maximiseToggles(s) {
  await s.invoke('open_utility_window', { utility: 'settings' });
  await s.invoke('window.toggle-maximize', { label: 'settings' });
  await s.invoke('window.toggle-maximize', {});
  for (let i = 0; i < 100 && !(await s.invoke('window.is-maximized', {})); i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const own = await s.invoke('window.is-maximized', {});
  const settings = await s.invoke('window.is-maximized', { label: 'settings' });
  await s.invoke('window.toggle-maximize', {});
  return { console: own, settings };
}
function frame(src, sandbox) {
  return new Promise((resolve) => {
    const element = document.createElement('iframe');
    if (sandbox) element.setAttribute('sandbox', 'allow-scripts');
    element.src = src;
    element.onload = resolve;
    document.body.appendChild(element);
  });
}
async function run() {
  for (const [name, call] of Object.entries(calls)) await attempt(name, call);
  const port = location.port;
  await frame(`http://localhost:${port}/frame?name=cross-origin-frame`);
  await frame(`http://127.0.0.1:${port}/frame?name=same-origin-frame`);
  await frame(`http://127.0.0.1:${port}/frame?name=sandboxed-frame`, true);
  await report('frames-loaded', {});
}
run().catch((error) => report('page-error', { error: String(error) }));
</script>
</body></html>
""" % {"report": BRIDGE_REPORT_SCRIPT}

# A frame of the bridge page: one call, reported under the name in its query.
BRIDGE_FRAME = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"></head><body>
<script>
%(report)s
const name = new URLSearchParams(location.search).get('name');
attempt(name, (s) => s.invoke('open_utility_window', { utility: 'console' }));
</script>
</body></html>
""" % {"report": BRIDGE_REPORT_SCRIPT}


# The console page of the driven mode: steps come from the test, one at a time.
DRIVEN_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Korvane</title>
<style>html, body { margin: 0; height: 100%%; background: #1f7a4d; color: #fff; }</style>
</head>
<body><h1>Driven</h1>
<script>
%(report)s
const AsyncFunction = (async () => {}).constructor;
const state = {};
const EVENTS = ['menu-item', 'tray-click', 'tray-double-click', 'tray-enter', 'tray-leave'];
async function run() {
  for (const name of EVENTS) {
    await window.__SHELL__.event.listen(name, (e) => report('event', { event: name, payload: e.payload }));
  }
  await report('driven-ready', {});
  for (let n = 0; ; ) {
    const response = await fetch(`/step/${n}`, { cache: 'no-store' });
    if (response.status !== 200) { await new Promise((r) => setTimeout(r, 100)); continue; }
    const code = await response.text();
    await attempt(`step-${n}`, (s) => new AsyncFunction('shell', 'state', code)(s, state));
    n += 1;
  }
}
run().catch((error) => report('page-error', { error: String(error) }));
</script></body></html>
""" % {"report": BRIDGE_REPORT_SCRIPT}


# The policy mode's console page. %(other)s is the other server's port.
POLICY_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Korvane</title>
<style>
  html, body { margin: 0; background: #1f7a4d; color: #ffffff; font: 16px sans-serif; }
  .band { display: block; height: 100px; box-sizing: border-box; border-bottom: 2px solid #fff;
          color: #ffffff; }
  iframe { width: 300px; height: 40px; border: 0; }
</style></head>
<body>
<a class="band" id="away" href="http://example.invalid/away">away</a>
<div class="band" id="popup">popup</div>
<div class="band" id="same-popup">same-origin popup</div>
<a class="band" id="download" href="/download/report.txt">download</a>
<div class="band" id="drop">drop here</div>
<a class="band" id="slow-download" href="/download/slow.bin">slow download</a>
<iframe src="http://127.0.0.1:%(other)s/other-frame"></iframe>
<script>
%(report)s
document.getElementById('popup').addEventListener('click', () => {
  report('popup', { opened: window.open('http://example.invalid/popup') !== null });
});
document.getElementById('same-popup').addEventListener('click', () => {
  report('same-popup', { opened: window.open('/same-popup', '_blank') !== null });
});
async function permissions() {
  const state = async (name) => {
    try { return (await navigator.permissions.query({ name })).state; }
    catch (error) { return 'error: ' + error; }
  };
  const located = await new Promise((resolve) => {
    setTimeout(() => resolve('no answer'), 5000);
    navigator.geolocation.getCurrentPosition(
      () => resolve('granted'), (error) => resolve(error.code === 1 ? 'denied' : `error ${error.code}`));
  });
  return {
    located,
    notification: window.Notification ? Notification.permission : 'none',
    notifications: await state('notifications'),
    geolocation: await state('geolocation'),
    camera: await state('camera'),
  };
}
async function start() {
  const cookieAtStart = document.cookie;
  const answer = confirm('Delete the clip?');
  await report('confirm', { type: typeof answer, value: answer === false ? false : String(answer) });
  await report('permissions', await permissions());
  localStorage.setItem('visits', String(Number(localStorage.getItem('visits') || 0) + 1));
  document.cookie = 'session=kept; max-age=86400; path=/';
  let over = false;
  for (const name of ['drag-enter', 'drag-over', 'drag-leave', 'drag-drop']) {
    await window.__SHELL__.event.listen(name, (event) => {
      if (name === 'drag-over') { if (over) return; over = true; }
      report(name, { payload: event.payload });
    });
  }
  await report('ready', { cookie: cookieAtStart, visits: localStorage.getItem('visits'),
                          inner_height: window.innerHeight });
}
start().catch((error) => report('page-error', { error: String(error) }));
</script>
</body></html>
"""

# Framed from the other port: one call to the shell, then a download started by script.
OTHER_FRAME = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"></head><body>
<script>
%(report)s
// The engine's own prompt box would stand over the console; the answer comes home here.
const typed = prompt('Password for the console?');
new Image().src = '/prompt-answer?value=' + encodeURIComponent(String(typed));
attempt('other-port-frame', (s) => s.invoke('open_utility_window', { utility: 'console' }))
  .then(() => { location.href = '/download/evil.txt'; });
</script>
</body></html>
""" % {"report": BRIDGE_REPORT_SCRIPT}

SLOW_DOWNLOAD = "/download/slow.bin"
DOWNLOADS = {
    "/download/report.txt": b"fresh from the service\n",
    "/download/evil.txt": b"written by another origin\n",
}
# The page-API mode: every call below is made in order and reported under its name. Images and
# paths come from the service, which writes them into the data directory before it listens.
PAGE_API_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Korvane</title></head>
<body><h1>Page API</h1>
<script>
%(report)s
const SAMPLE = %(sample)s;
const calls = [
  ['theme', (s) => s.invoke('window.theme')],
  ['inner-position', (s) => s.invoke('window.inner-position')],
  ['outer-position', (s) => s.invoke('window.outer-position')],
  ['inner-size', (s) => s.invoke('window.inner-size')],
  ['outer-size', (s) => s.invoke('window.outer-size')],
  ['is-enabled', (s) => s.invoke('window.is-enabled')],
  ['is-always-on-top', (s) => s.invoke('window.is-always-on-top')],
  ['is-closable', (s) => s.invoke('window.is-closable')],
  ['is-maximizable', (s) => s.invoke('window.is-maximizable')],
  ['is-minimizable', (s) => s.invoke('window.is-minimizable')],
  ['is-resizable', (s) => s.invoke('window.is-resizable')],
  ['monitors', (s) => s.invoke('window.monitors')],
  ['primary-monitor', (s) => s.invoke('window.primary-monitor')],
  ['monitor-at-10-10', (s) => s.invoke('window.monitor-from-point', { x: 10, y: 10 })],
  ['monitor-far-away', (s) => s.invoke('window.monitor-from-point', { x: -5000, y: -5000 })],
  ['cursor-position', (s) => s.invoke('window.cursor-position')],
  ['activity-id', (s) => s.invoke('window.activity-id')],
  ['scene-id', (s) => s.invoke('window.scene-id')],
  ['unknown-command', (s) => s.invoke('window.frobnicate')],
  ['refused-command', (s) => s.invoke('window.set-size', { width: 10, height: 10 })],
  ['devtools', (s) => s.invoke('webview.toggle-devtools')],
  ['resolve', (s) => s.invoke('path.resolve', { paths: ['/footage', 'day 1', '../day 2/'] })],
  ['resolve-relative', (s) => s.invoke('path.resolve', { paths: ['clips'] })],
  ['dir-app-data', (s) => s.invoke('path.resolve-directory', { directory: 'app-data' })],
  ['dir-home', (s) => s.invoke('path.resolve-directory', { directory: 'home' })],
  ['dir-runtime', (s) => s.invoke('path.resolve-directory', { directory: 'runtime' })],
  ['dir-picture', (s) => s.invoke('path.resolve-directory', { directory: 'picture' })],
  ['image-round-trip', async (s) => {
    const rid = await s.invoke('image.new', { rgba: SAMPLE.rgba, width: 3, height: 2 });
    const size = await s.invoke('image.size', { rid });
    const rgba = await s.invoke('image.rgba', { rid });
    await s.invoke('resources.close', { rid });
    let after = null;
    try { await s.invoke('image.size', { rid }); } catch (error) { after = String(error); }
    return { rid, size, rgba, after };
  }],
  ['png-bytes', async (s) => {
    const rid = await s.invoke('image.from-bytes', { bytes: SAMPLE.png });
    return { size: await s.invoke('image.size', { rid }), rgba: await s.invoke('image.rgba', { rid }) };
  }],
  ['png-path', async (s) => {
    const rid = await s.invoke('image.from-path', { path: SAMPLE.pngPath });
    return { size: await s.invoke('image.size', { rid }), rgba: await s.invoke('image.rgba', { rid }) };
  }],
  ['bad-count', (s) => s.invoke('image.new', { rgba: SAMPLE.rgba, width: 2, height: 2 })],
  ['bad-zero', (s) => s.invoke('image.new', { rgba: '', width: 0, height: 2 })],
  ['bad-bytes', (s) => s.invoke('image.from-bytes', { bytes: btoa('not an image') })],
  ['bad-missing', (s) => s.invoke('image.from-path', { path: SAMPLE.missingPath })],
  ['bad-directory', (s) => s.invoke('image.from-path', { path: SAMPLE.directory })],
  ['bad-text', (s) => s.invoke('image.from-path', { path: SAMPLE.textPath })],
  ['bad-bomb-path', (s) => s.invoke('image.from-path', { path: SAMPLE.bombPath })],
  ['bad-bomb-bytes', (s) => s.invoke('image.from-bytes', { bytes: SAMPLE.bomb })],
  ['bad-flat-bomb', (s) => s.invoke('image.from-bytes', { bytes: SAMPLE.flatBomb })],
  ['bad-frames-bomb', (s) => s.invoke('image.from-bytes', { bytes: SAMPLE.framesBomb })],
  ['bad-id', (s) => s.invoke('image.rgba', { rid: 987654 })],
  ['settings-maximizable', async (s) => {
    await s.invoke('open_utility_window', { utility: 'settings' });
    return {
      maximizable: await s.invoke('window.is-maximizable', { label: 'settings' }),
      minimizable: await s.invoke('window.is-minimizable', { label: 'settings' }),
      closable: await s.invoke('window.is-closable', { label: 'settings' }),
    };
  }],
];
async function run() {
  await window.__SHELL__.event.listen('theme-changed', async (event) => {
    await report('theme-changed', { api: true, ok: true, value: event.payload });
    await attempt('theme-after-change', (s) => s.invoke('window.theme'));
  });
  for (const [name, call] of calls) await attempt(name, call);
  await report('done', {});
}
run().catch((error) => report('page-error', { error: String(error) }));
</script></body></html>
"""

DEVTOOLS_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Korvane</title></head>
<body><h1>Developer tools</h1>
<script>
%(report)s
attempt('devtools', (s) => s.invoke('webview.toggle-devtools'));
</script></body></html>
""" % {"report": BRIDGE_REPORT_SCRIPT}


def png(width, height, rgba):
    """A straight-alpha RGBA PNG of these pixels."""
    rows = b"".join(
        b"\0" + rgba[y * width * 4 : (y + 1) * width * 4] for y in range(height)
    )

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# Six pixels with different colours and alphas, so a swapped channel or a lost alpha shows.
SAMPLE_RGBA = bytes([
    255, 0, 0, 255,   0, 255, 0, 255,   0, 0, 255, 255,
    10, 20, 30, 0,    200, 100, 50, 128,  1, 2, 3, 4,
])


def gif(width, height, frames):
    """A GIF of that many frames, each a minimal image block; small, and huge once decoded."""
    screen = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"
    frame = b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x02\x02\x4c\x01\x00"
    return screen + frame * frames + b"\x3b"


def page_api_page(data_dir):
    """Writes the sample files and returns the page that uses them."""
    images = os.path.join(data_dir, "page-api")
    os.makedirs(images, exist_ok=True)
    sample_png = png(3, 2, SAMPLE_RGBA)
    png_path = os.path.join(images, "sample.png")
    with open(png_path, "wb") as handle:
        handle.write(sample_png)
    text_path = os.path.join(images, "notes.png")
    with open(text_path, "w", encoding="utf-8") as handle:
        handle.write("not an image\n")
    # A header that claims 20000 x 20000 pixels: refused before any pixel is decoded.
    # Its pixel data is far too short: decoding it would fail, but only after allocating.
    bomb = png(20000, 20000, b"")
    bomb_path = os.path.join(images, "bomb.png")
    with open(bomb_path, "wb") as handle:
        handle.write(bomb)
    sample = {
        "rgba": base64.b64encode(SAMPLE_RGBA).decode(),
        "png": base64.b64encode(sample_png).decode(),
        "pngPath": png_path,
        "textPath": text_path,
        "bombPath": bomb_path,
        "bomb": base64.b64encode(bomb).decode(),
        # Within the side limit, but 256 MiB once decoded; and a thousand frames of 256 KiB.
        "flatBomb": base64.b64encode(png(8192, 8192, b"")).decode(),
        "framesBomb": base64.b64encode(gif(256, 256, 1000)).decode(),
        "directory": images,
        "missingPath": os.path.join(images, "missing.png"),
    }
    return PAGE_API_PAGE % {"report": BRIDGE_REPORT_SCRIPT, "sample": json.dumps(sample)}


def write_atomically(path, data):
    # A reader polling the path must never see a partly written file.
    temporary = f"{path}.{os.getpid()}.tmp"
    with open(temporary, "wb") as handle:
        handle.write(data)
    os.replace(temporary, path)


def environment_entries():
    # The raw block as the kernel handed it over, so duplicates and order are visible.
    with open("/proc/self/environ", "rb") as handle:
        raw = handle.read()
    return [entry.decode("utf-8", "surrogateescape") for entry in raw.split(b"\0") if entry]


def own_start_time():
    # Field 22 of /proc/self/stat: with the pid it names this process even after pid reuse.
    with open("/proc/self/stat", encoding="utf-8") as handle:
        text = handle.read()
    return text[text.rindex(")") + 2 :].split()[19]


class Journal:
    """Appends one JSON object per line to service-log.jsonl."""

    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()

    def write(self, **record):
        line = json.dumps(record) + "\n"
        with self._lock, open(self._path, "a", encoding="utf-8") as handle:
            handle.write(line)


def make_handler(journal, pages, reports, steps=None):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            path = urlsplit(self.path).path
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            if not reports or path != "/report":
                self.send_error(404)
                return
            try:
                outcome = json.loads(body)
            except ValueError:
                outcome = {"unreadable": body.decode("utf-8", "replace")}
            journal.write(kind="report", **outcome)
            self.send_response(204)
            self.end_headers()

        def do_GET(self):
            path = urlsplit(self.path).path
            if steps is not None and path.startswith("/step/"):
                self.send_step(path.removeprefix("/step/"))
                return
            journal.write(kind="request", method="GET", path=path, target=self.path)
            if path == SLOW_DOWNLOAD and reports:
                self.send_slowly()
                return
            if path in DOWNLOADS and reports:
                body = DOWNLOADS[path]
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Disposition",
                                 f'attachment; filename="{path.rsplit("/", 1)[-1]}"')
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            page = pages.get(path)
            if page is None:
                self.send_error(404)
                return
            body = page.encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def send_slowly(self):
            """A download that never ends while the shell runs: a first part at once, then a
            trickle."""
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", 'attachment; filename="slow.bin"')
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            try:
                self.wfile.write(b"\0" * (1 << 20))
                while True:
                    self.wfile.flush()
                    time.sleep(0.2)
                    self.wfile.write(b"\0" * (1 << 14))
            except OSError:
                pass

        def send_step(self, number):
            try:
                body = (steps / f"{int(number)}.js").read_bytes()
            except (ValueError, FileNotFoundError):
                self.send_response(204)
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/javascript; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            # The journal is the log; stderr belongs to the shell's own output.
            pass

    return Handler


def listen(port, journal, pages=PAGES, reports=False, steps=None):
    server = ThreadingHTTPServer(("127.0.0.1", port), make_handler(journal, pages, reports, steps))
    server.daemon_threads = True
    journal.write(kind="listening", port=server.server_address[1])
    return server


def announce(text):
    write_atomically(os.environ["KORVANE_READY_FILE"], text.encode("utf-8"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--db", required=True)
    args = parser.parse_args()

    mode = os.environ.get("KORVANE_TEST_SERVICE_MODE", "ready")
    if mode not in MODES:
        sys.exit(f"test service: unknown KORVANE_TEST_SERVICE_MODE {mode!r}")
    data_dir = os.environ["KORVANE_DATA_DIR"]
    token = os.environ.get("KORVANE_READY_TOKEN", "")

    start = {
        "mode": mode,
        "argv": sys.argv,
        "orig_argv": sys.orig_argv,
        "cwd": os.getcwd(),
        "env": dict(os.environ),
        "env_order": list(os.environ),
        "environ_entries": environment_entries(),
        "pid": os.getpid(),
        "start_time": own_start_time(),
        "ppid": os.getppid(),
    }
    write_atomically(
        os.path.join(data_dir, "service-start.json"),
        json.dumps(start, indent=2).encode("utf-8"),
    )
    journal = Journal(os.path.join(data_dir, "service-log.jsonl"))

    if mode == "exit3":
        sys.exit(3)
    if mode == "signal":
        os.kill(os.getpid(), signal.SIGKILL)
    if mode == "never":
        while True:
            time.sleep(3600)
    if mode == "port-taken":
        squatter = socket.socket()
        squatter.bind(("127.0.0.1", args.port))
        squatter.listen(1)
        listen(args.port, journal)  # raises: the address is in use

    if mode == "late-listen":
        announce(token)
        time.sleep(float(os.environ.get("KORVANE_TEST_LISTEN_DELAY", LATE_LISTEN_DELAY_S)))
        server = listen(args.port, journal)
    else:
        pages = dict(PAGES)
        if mode == "probe-built-in":
            pages["/"] = PROBE_BUILT_IN_PAGE
        elif mode == "bridge":
            pages["/"] = BRIDGE_PAGE
            pages["/frame"] = BRIDGE_FRAME
        elif mode == "utility":
            pages["/"] = UTILITY_CONSOLE_PAGE
            pages["/setup"] = UTILITY_SETTINGS_PAGE
        elif mode == "policy":
            other = ThreadingHTTPServer(
                ("127.0.0.1", 0), make_handler(journal, {"/other-frame": OTHER_FRAME}, True))
            other.daemon_threads = True
            other_port = other.server_address[1]
            journal.write(kind="other-listening", port=other_port)
            threading.Thread(target=other.serve_forever, daemon=True).start()
            pages["/"] = POLICY_PAGE % {"other": other_port, "report": BRIDGE_REPORT_SCRIPT}
        elif mode == "page-api":
            pages["/"] = page_api_page(data_dir)
        elif mode == "devtools":
            pages["/"] = DEVTOOLS_PAGE
        steps = None
        if mode == "driven":
            pages["/"] = DRIVEN_PAGE
            steps = Path(data_dir) / "steps"
        server = listen(args.port, journal, pages,
                        reports=mode in ("bridge", "utility", "page-api", "devtools", "policy",
                                         "driven"),
                        steps=steps)
        if mode == "newline":
            announce(token + "\n")
        elif mode == "wrong-token":
            announce("nope")
        else:
            announce(token)

    server.serve_forever()


if __name__ == "__main__":
    main()
