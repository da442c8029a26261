"""HTML for the Korvane reference console.

Three pages: the operator console at "/", and the Settings ("/setup") and Help
("/help") utility pages that the desktop shell opens in their own windows.
Everything is self-contained: CSS and JS are inlined under a per-response
nonce, so the pages work with no network and a strict Content-Security-Policy
(which also means no inline style="" or onclick="" attributes anywhere).

Every value that did not come from this module is passed through html.escape
before it reaches markup; query values that are not recognised are replaced by
defaults and only ever shown escaped.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from html import escape
from typing import Mapping, Sequence

# data-v value, nav label. "publish" is the Deliver view's internal name.
VIEWS: tuple[tuple[str, str], ...] = (
    ("ingest", "Ingest"),
    ("review", "Review"),
    ("publish", "Deliver"),
    ("handoff", "Handoff"),
    ("library", "Library"),
)

# returnContext values the shell understands, with the label a person sees.
CONTEXTS: dict[str, str] = {
    "ingest": "Ingest",
    "review": "Review",
    "deliver": "Deliver",
    "handoff": "Handoff",
    "library": "Library",
}

SETTINGS_SECTIONS: dict[str, str] = {
    "identity": "Identity",
    "recovery": "Recovery",
    "storage": "Storage",
    "machine": "Machine",
}

HELP_TOPICS: dict[str, str] = {
    "keys": "Keyboard",
    "start": "Getting started",
    "review": "Reviewing footage",
    "library": "The library",
    "privacy": "Privacy",
    "recovery": "After a crash",
    "compatibility": "Formats and compatibility",
    "data-recovery": "Recovering data",
    "deliver-handoff": "Deliver and handoff",
}

DEFAULT_SECTION = "identity"
DEFAULT_TOPIC = "start"

STATUS_LABELS: dict[str, str] = {
    "ingested": "Ingested",
    "in-review": "In review",
    "approved": "Approved",
    "delivered": "Delivered",
    "handed-off": "Handed off",
}

# Longest slice of an unrecognised query value we echo back (escaped).
_ECHO_LIMIT = 60


@dataclass(frozen=True)
class Clip:
    name: str
    reel: str
    timecode_in: str
    duration: str
    status: str


@dataclass(frozen=True)
class ConsoleContext:
    clips: Sequence[Clip]
    hide_chooser: bool
    footer: str  # plain text, escaped on output


@dataclass(frozen=True)
class UtilityQuery:
    """The shell's query keys, already checked against what the page knows."""

    mode: str
    from_key: str | None
    choice: str
    notes: tuple[str, ...]  # plain text, escaped on output


def _render(template: str, **values: str) -> str:
    # {{name}} placeholders: CSS and JS are full of single braces.
    return re.sub(r"\{\{(\w+)\}\}", lambda m: values[m.group(1)], template)


def _echo(value: str) -> str:
    clipped = value if len(value) <= _ECHO_LIMIT else value[:_ECHO_LIMIT] + "…"
    return f"“{clipped}”"


def read_utility_query(
    params: Mapping[str, str], key: str, allowed: Mapping[str, str], default: str
) -> UtilityQuery:
    """Pick mode, from and section/topic out of the query; unknowns fall back."""
    notes: list[str] = []
    choice = params.get(key, "")
    if choice not in allowed:
        if choice:
            notes.append(f"Unrecognised {key} {_echo(choice)}; showing {allowed[default]}.")
        choice = default
    from_key: str | None = params.get("from", "")
    if from_key not in CONTEXTS:
        if from_key:
            notes.append(f"Unrecognised origin {_echo(from_key)}; ignored.")
        from_key = None
    mode = params.get("mode", "")
    if mode != "window":
        if mode:
            notes.append(f"Unrecognised mode {_echo(mode)}; shown as a window.")
        mode = "window"
    return UtilityQuery(mode=mode, from_key=from_key, choice=choice, notes=tuple(notes))


# ---------------------------------------------------------------------------
# Shared look and behaviour

_CSS = """
:root{color-scheme:dark;--bg:#0d0f13;--bar:#12151b;--panel:#161a21;--panel2:#1d222b;
--line:#262c37;--text:#e6e9ef;--muted:#8d95a6;--faint:#5f6778;--accent:#5b8cff;
--accent-ink:#0b1533;--ok:#3fbf84;--warn:#e3aa3e;--info:#6aa7ff;--violet:#a58bff;
--radius:10px;font:14px/1.45 system-ui,-apple-system,"Segoe UI",Cantarell,Ubuntu,"DejaVu Sans",sans-serif}
*{box-sizing:border-box}
html,body{margin:0;min-height:100%}
body{background:var(--bg);color:var(--text);display:flex;flex-direction:column;min-height:100vh}
[hidden]{display:none!important}
h1,h2,h3{margin:0;font-weight:640;letter-spacing:.01em}
h1{font-size:22px}h2{font-size:15px}h3{font-size:13px;color:var(--muted);text-transform:uppercase;letter-spacing:.08em}
p{margin:0}
a{color:var(--info)}
code,kbd,.mono{font-family:ui-monospace,"JetBrains Mono","DejaVu Sans Mono",monospace;font-size:12.5px}
kbd{border:1px solid var(--line);border-bottom-width:2px;border-radius:5px;padding:1px 6px;background:var(--panel2)}
button{font:inherit;color:inherit;cursor:pointer}
button:focus-visible,input:focus-visible{outline:2px solid var(--accent);outline-offset:2px}
.btn{appearance:none;border:1px solid var(--line);background:var(--panel2);border-radius:8px;padding:7px 14px;font-weight:560}
.btn:hover{border-color:#39414f}
.btn.primary{background:var(--accent);border-color:var(--accent);color:var(--accent-ink)}
.btn.primary:disabled{opacity:.45;cursor:default}
.btn.quiet{background:none}
input[type=text],input[type=search]{width:100%;background:#0f1217;border:1px solid var(--line);border-radius:8px;
color:var(--text);padding:8px 10px;font:inherit}
input[readonly]{color:var(--muted)}
label{display:block;font-size:12.5px;color:var(--muted);margin:0 0 6px}
.muted{color:var(--muted)}
.top{display:flex;align-items:center;gap:28px;height:54px;padding:0 18px;background:var(--bar);border-bottom:1px solid var(--line)}
.brand{display:flex;align-items:center;gap:10px;font-weight:680;font-size:15px;white-space:nowrap}
.brand small{color:var(--faint);font-weight:500;font-size:12.5px}
.mark{width:22px;height:22px;border-radius:6px;background:linear-gradient(135deg,#5b8cff 0%,#a58bff 100%);
box-shadow:inset 0 0 0 5px rgba(13,15,19,.55)}
.note{margin:12px 18px 0;padding:9px 12px;border:1px solid #3a3220;background:#1f1a10;color:#f0d9a8;border-radius:8px;font-size:13px}
.card{background:var(--panel);border:1px solid var(--line);border-radius:var(--radius);padding:18px}
.card>h2{margin-bottom:12px}
.empty{padding:34px 16px;text-align:center;color:var(--muted);border:1px dashed var(--line);border-radius:var(--radius)}
.empty strong{display:block;color:var(--text);font-weight:600;margin-bottom:4px}
table{width:100%;border-collapse:collapse}
th{text-align:left;font-size:12px;font-weight:600;color:var(--faint);text-transform:uppercase;letter-spacing:.06em;
padding:8px 10px;border-bottom:1px solid var(--line)}
td{padding:9px 10px;border-bottom:1px solid #1d222a}
tbody tr:hover td{background:#191d25}
.chip{display:inline-block;padding:2px 9px;border-radius:99px;font-size:12px;font-weight:600;background:#232936;color:var(--muted)}
.chip.in-review{background:#2a2414;color:var(--warn)}
.chip.approved{background:#12291f;color:var(--ok)}
.chip.delivered{background:#132238;color:var(--info)}
.chip.handed-off{background:#211b38;color:var(--violet)}
"""

_COMMON_JS = r"""
const korvane = (() => {
  "use strict";
  let queue = Promise.resolve();

  function beacon(body) {
    try { if (navigator.sendBeacon) navigator.sendBeacon("/api/events", body); } catch (_) { /* nothing left to try */ }
  }

  function deliver(body) {
    if (typeof fetch !== "function") { beacon(body); return Promise.resolve(); }
    const init = {method: "POST", headers: {"Content-Type": "application/json"}, body, keepalive: true};
    return fetch("/api/events", init).then(() => undefined, () => beacon(body));
  }

  // One at a time, so the service log keeps the order things happened in.
  function post(event) {
    const body = JSON.stringify(event);
    queue = queue.then(() => deliver(body));
    return queue;
  }

  function note(text, link) {
    const el = document.getElementById("shell-note");
    if (!el) return;
    el.textContent = text;
    if (link) {
      const a = document.createElement("a");
      a.href = link.href;
      a.textContent = link.label;
      el.append(" ", a);
    }
    el.hidden = false;
  }

  function shell() {
    const s = window.__SHELL__;
    return s && typeof s.invoke === "function" ? s : null;
  }

  function invoke(command, args, outside) {
    const s = shell();
    if (!s) { note(outside.text, outside.link); return Promise.resolve(undefined); }
    let pending;
    try { pending = s.invoke(command, args); } catch (err) { pending = Promise.reject(err); }
    return Promise.resolve(pending).catch((err) => {
      const message = err && err.message ? String(err.message) : String(err);
      post({event: "invoke-error", command, message});
      note("The desktop shell could not do that: " + message);
    });
  }

  function onLoad() {
    const send = () => post({
      event: "load", page: location.pathname, query: location.search,
      t_page: performance.timeOrigin + performance.now(), wall_ms: Date.now(),
    });
    if (document.readyState === "complete") send(); else window.addEventListener("load", send, {once: true});
  }

  return {post, invoke, note, onLoad};
})();
"""

_DOCUMENT = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<link rel="icon" href="data:,">
<title>{{title}}</title>
<style nonce="{{nonce}}">{{css}}</style>
</head>
{{body}}
<script nonce="{{nonce}}">{{common_js}}
{{page_js}}</script>
</html>
"""


def _document(title: str, nonce: str, css: str, body: str, page_js: str) -> str:
    return _render(
        _DOCUMENT,
        title=escape(title),
        nonce=escape(nonce),
        css=_CSS + css,
        body=body,
        common_js=_COMMON_JS,
        page_js=page_js,
    )


def _chip(status: str) -> str:
    label = STATUS_LABELS.get(status, status)
    return f'<span class="chip {escape(status)}">{escape(label)}</span>'


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _empty(title: str, detail: str) -> str:
    return f'<div class="empty"><strong>{escape(title)}</strong>{escape(detail)}</div>'


# ---------------------------------------------------------------------------
# Console

_CONSOLE_CSS = """
nav{display:flex;gap:2px}
nav button{appearance:none;border:0;background:none;color:var(--muted);font-weight:560;padding:8px 14px;border-radius:8px}
nav button:hover{color:var(--text);background:var(--panel2)}
nav button[aria-current=page]{color:var(--text);background:var(--panel2);box-shadow:inset 0 -2px 0 var(--accent)}
.tools{margin-left:auto;display:flex;gap:6px}
.tools .btn{display:flex;align-items:center;gap:6px;padding:6px 11px}
.tools .glyph{font-size:15px;line-height:1}
main{flex:1;padding:26px 28px;overflow:auto}
.head{display:flex;align-items:flex-end;justify-content:space-between;gap:16px;margin-bottom:20px}
.head p{color:var(--muted);margin-top:4px;max-width:70ch}
.grid{display:grid;grid-template-columns:minmax(0,3fr) minmax(0,2fr);gap:18px;align-items:start}
.row{display:flex;gap:8px}
.row input{flex:1}
.options{border:0;padding:0;margin:16px 0 0;display:grid;gap:8px}
.options label{display:flex;align-items:center;gap:8px;margin:0;color:var(--text);font-size:13.5px}
.actions{display:flex;justify-content:flex-end;gap:8px;margin-top:18px}
.picked{list-style:none;margin:12px 0 0;padding:0;display:grid;gap:4px;max-height:160px;overflow:auto}
.picked li{padding:6px 10px;background:#0f1217;border:1px solid var(--line);border-radius:6px}
.stack{display:grid;gap:18px}
.presets{list-style:none;margin:0;padding:0;display:grid;gap:8px}
.presets li{display:flex;justify-content:space-between;gap:10px;padding:10px 12px;background:var(--panel2);border-radius:8px}
.checks{list-style:none;margin:0;padding:0;display:grid;gap:8px}
.checks li::before{content:"✓";color:var(--ok);margin-right:8px;font-weight:700}
.search{max-width:320px}
.status{display:flex;gap:18px;padding:7px 18px;border-top:1px solid var(--line);background:var(--bar);color:var(--faint);font-size:12px}
#i-choose[hidden]{display:none!important}
"""

_CONSOLE_JS = r"""
(() => {
  "use strict";
  const CONTEXT = {ingest: "ingest", review: "review", publish: "deliver", handoff: "handoff", library: "library"};
  const HELP_TOPIC = {ingest: "start", review: "review", publish: "deliver-handoff", handoff: "deliver-handoff", library: "library"};
  const buttons = Array.from(document.querySelectorAll("nav button[data-v]"));
  const views = Array.from(document.querySelectorAll("main section[data-view]"));
  let current = document.body.dataset.view;

  function show(view) {
    current = view;
    document.body.dataset.view = view;
    for (const b of buttons) b.setAttribute("aria-current", b.dataset.v === view ? "page" : "false");
    for (const v of views) v.hidden = v.dataset.view !== view;
  }
  for (const b of buttons) {
    b.addEventListener("click", () => {
      show(b.dataset.v);
      korvane.post({event: "view", view: b.dataset.v});
    });
  }

  const dir = document.getElementById("i-dir");
  const choose = document.getElementById("i-choose");
  const file = document.getElementById("i-file");
  const picked = document.getElementById("i-picked");
  const start = document.getElementById("i-start");
  const refresh = () => { start.disabled = !dir.value.trim() && !(file.files && file.files.length); };
  dir.addEventListener("focus", () => korvane.post({event: "focus", id: "i-dir"}));
  dir.addEventListener("input", refresh);
  choose.addEventListener("click", () => {
    korvane.post({event: "choose"});
    file.click();
  });
  file.addEventListener("change", () => {
    picked.replaceChildren(...Array.from(file.files || [], (f) => {
      const li = document.createElement("li");
      li.className = "mono";
      li.textContent = f.name;
      return li;
    }));
    picked.hidden = !picked.childElementCount;
    refresh();
  });
  start.addEventListener("click", () => {
    korvane.note("The demo bundle does not copy footage; a full install ingests, verifies and makes proxies here.");
  });

  // A card folder dropped on the window arrives from the desktop shell as a drag-drop event
  // with absolute paths; the first one becomes the path to ingest.
  const s = window.__SHELL__;
  if (s && s.event && typeof s.event.listen === "function") {
    s.event.listen("drag-drop", (e) => {
      const paths = (e.payload && e.payload.paths) || [];
      if (!paths.length) return;
      show("ingest");
      dir.value = paths[0];
      refresh();
      korvane.post({event: "drop", paths});
    }).catch(() => {});
  }

  const search = document.getElementById("l-search");
  const rows = Array.from(document.querySelectorAll("#l-table tbody tr"));
  const none = document.getElementById("l-none");
  if (search) {
    search.addEventListener("input", () => {
      const q = search.value.trim().toLowerCase();
      let shown = 0;
      for (const r of rows) { const hit = r.dataset.search.includes(q); r.hidden = !hit; shown += hit; }
      if (none) none.hidden = shown > 0 || !rows.length;
    });
  }

  document.getElementById("open-settings").addEventListener("click", () => {
    const ctx = CONTEXT[current] || "ingest";
    korvane.invoke("open_utility_window", {utility: "settings", returnContext: ctx, section: "storage"}, {
      text: "Settings open in their own window in the Korvane desktop app.",
      link: {href: "/setup?from=" + encodeURIComponent(ctx) + "&section=storage", label: "Open them here instead."},
    });
  });
  document.getElementById("open-help").addEventListener("click", () => {
    const ctx = CONTEXT[current] || "ingest";
    const topic = HELP_TOPIC[current] || "start";
    korvane.invoke("open_utility_window", {utility: "help", returnContext: ctx, topic}, {
      text: "Help opens in its own window in the Korvane desktop app.",
      link: {href: "/help?from=" + encodeURIComponent(ctx) + "&topic=" + encodeURIComponent(topic), label: "Open it here instead."},
    });
  });

  show(current);
  korvane.onLoad();
})();
"""


def _clip_table(clips: Sequence[Clip], table_id: str = "") -> str:
    rows = "".join(
        f'<tr data-search="{escape(" ".join((c.name, c.reel, STATUS_LABELS.get(c.status, c.status))).lower())}">'
        f'<td class="mono">{escape(c.name)}</td><td>{escape(c.reel)}</td>'
        f'<td class="mono">{escape(c.timecode_in)}</td><td class="mono">{escape(c.duration)}</td>'
        f"<td>{_chip(c.status)}</td></tr>"
        for c in clips
    )
    id_attr = f' id="{table_id}"' if table_id else ""
    return (
        f"<table{id_attr}><thead><tr><th>Clip</th><th>Reel</th><th>TC in</th><th>Duration</th>"
        f"<th>Status</th></tr></thead><tbody>{rows}</tbody></table>"
    )


def _clips_or_empty(clips: Sequence[Clip], title: str, detail: str) -> str:
    return _clip_table(clips) if clips else _empty(title, detail)


def _view_ingest(clips: Sequence[Clip], hide_chooser: bool) -> str:
    reels = sorted({c.reel for c in clips if c.reel})
    recent = (
        "<ul class=\"presets\">"
        + "".join(
            f'<li><span class="mono">{escape(r)}</span>'
            f'<span class="muted">{_count(sum(c.reel == r for c in clips), "clip")} · verified</span></li>'
            for r in reels
        )
        + "</ul>"
        if reels
        else _empty("Nothing ingested yet", "Cards you bring in show up here once verified.")
    )
    chooser_hidden = " hidden" if hide_chooser else ""
    return f"""
<div class="head"><div><h1>Ingest</h1>
<p>Bring camera cards and folders into the project. Every file is checksummed on the way in and nothing is marked safe until the copy verifies.</p></div></div>
<div class="grid">
  <div class="card">
    <h2>Source</h2>
    <label for="i-dir">Card or folder path</label>
    <div class="row">
      <input id="i-dir" name="dir" type="text" placeholder="/media/operator/A001_CARD" autocomplete="off" spellcheck="false">
      <button id="i-choose" class="btn" type="button"{chooser_hidden}>Choose files…</button>
    </div>
    <input id="i-file" type="file" multiple hidden accept="video/*,.mov,.mxf,.mp4,.braw,.r3d,.ari,.cube,.ale,.csv">
    <ul id="i-picked" class="picked" hidden></ul>
    <fieldset class="options">
      <label><input type="checkbox" checked> Verify checksums after copy</label>
      <label><input type="checkbox" checked> Make review proxies</label>
      <label><input type="checkbox"> Apply the show LUT to proxies</label>
    </fieldset>
    <div class="actions"><button id="i-start" class="btn primary" type="button" disabled>Start ingest</button></div>
  </div>
  <div class="card"><h2>Recent cards</h2>{recent}</div>
</div>"""


def _view_review(clips: Sequence[Clip]) -> str:
    waiting = sum(c.status in ("ingested", "in-review") for c in clips)
    return f"""
<div class="head"><div><h1>Review</h1>
<p>Watch proxies, leave notes and approve takes. Approved clips move on to Deliver.</p></div>
<span class="muted">{waiting} waiting for review</span></div>
<div class="card">{_clips_or_empty(clips, "No clips to review", "Ingest a card and its clips appear here.")}</div>"""


_PRESETS = (
    ("Editorial proxy", "DNxHR LB · 1080p · MXF OP1a"),
    ("Client review", "H.264 · 1080p · burnt-in timecode"),
    ("Mezzanine master", "ProRes 422 HQ · source resolution"),
)


def _view_publish(clips: Sequence[Clip]) -> str:
    ready = [c for c in clips if c.status == "approved"]
    presets = "".join(
        f'<li><span>{escape(n)}</span><span class="muted">{escape(d)}</span></li>' for n, d in _PRESETS
    )
    return f"""
<div class="head"><div><h1>Deliver</h1>
<p>Render approved clips with a delivery preset. Deliveries are copies; camera originals are never touched.</p></div></div>
<div class="grid">
  <div class="card"><h2>Ready to deliver</h2>{_clips_or_empty(ready, "Nothing approved yet", "Approve takes in Review to queue them here.")}</div>
  <div class="card"><h2>Presets</h2><ul class="presets">{presets}</ul></div>
</div>"""


def _view_handoff(clips: Sequence[Clip]) -> str:
    done = [c for c in clips if c.status in ("delivered", "handed-off")]
    return f"""
<div class="head"><div><h1>Handoff</h1>
<p>Package delivered footage for the next department with everything they need to trust it.</p></div></div>
<div class="grid">
  <div class="card"><h2>Delivered clips</h2>{_clips_or_empty(done, "No handoffs yet", "Delivered clips are gathered here for packaging.")}</div>
  <div class="card"><h2>Every package carries</h2><ul class="checks">
    <li>Clip map (CSV) with reel, timecode and status</li>
    <li>Show LUT as a .cube file</li>
    <li>Review notes per clip</li>
    <li>Checksum manifest for every file</li>
  </ul></div>
</div>"""


def _view_library(clips: Sequence[Clip]) -> str:
    body = (
        f'{_clip_table(clips, "l-table")}'
        '<p id="l-none" class="empty" hidden>No clips match that search.</p>'
        if clips
        else _empty("The library is empty", "Everything you ingest stays listed here, searchable by clip, reel or status.")
    )
    return f"""
<div class="head"><div><h1>Library</h1>
<p>Every clip this machine has ingested, whatever stage it is at.</p></div>
<div class="search"><input id="l-search" type="search" placeholder="Search clips, reels, status" aria-label="Search the library"></div></div>
<div class="card">{body}</div>"""


def render_console(nonce: str, ctx: ConsoleContext) -> str:
    nav = "".join(
        f'<button type="button" data-v="{v}" aria-current="{"page" if v == "ingest" else "false"}">{label}</button>'
        for v, label in VIEWS
    )
    views = {
        "ingest": _view_ingest(ctx.clips, ctx.hide_chooser),
        "review": _view_review(ctx.clips),
        "publish": _view_publish(ctx.clips),
        "handoff": _view_handoff(ctx.clips),
        "library": _view_library(ctx.clips),
    }
    sections = "".join(
        f'<section id="view-{v}" data-view="{v}"{"" if v == "ingest" else " hidden"}>{html}</section>'
        for v, html in views.items()
    )
    body = f"""<body data-view="ingest">
<header class="top">
  <div class="brand"><span class="mark" aria-hidden="true"></span>Korvane <small>Operator console</small></div>
  <nav aria-label="Views">{nav}</nav>
  <div class="tools">
    <button id="open-help" class="btn quiet" type="button" title="Help" aria-label="Help"><span class="glyph">?</span></button>
    <button id="open-settings" class="btn quiet" type="button" title="Settings" aria-label="Settings"><span class="glyph" aria-hidden="true">⚙</span>Settings</button>
  </div>
</header>
<p id="shell-note" class="note" role="status" hidden></p>
<main>{sections}</main>
<footer class="status">{escape(ctx.footer)}</footer>
</body>"""
    return _document("Korvane", nonce, _CONSOLE_CSS, body, _CONSOLE_JS)


# ---------------------------------------------------------------------------
# Utility pages (Settings, Help)

_UTILITY_CSS = """
.top h1{font-size:16px}
.top .from{color:var(--muted);font-size:13px}
.layout{flex:1;display:grid;grid-template-columns:210px minmax(0,1fr);min-height:0}
aside{border-right:1px solid var(--line);padding:14px 10px;display:flex;flex-direction:column;gap:2px;background:#10131a}
aside button{appearance:none;border:0;background:none;text-align:left;padding:8px 12px;border-radius:7px;color:var(--muted);font-weight:540}
aside button:hover{background:var(--panel2);color:var(--text)}
aside button[aria-current=true]{background:var(--panel2);color:var(--text);box-shadow:inset 2px 0 0 var(--accent)}
.panel{padding:24px 28px;overflow:auto;display:grid;gap:16px;align-content:start;max-width:760px}
.panel h2{font-size:18px}
.panel p,.panel li{color:#c9ceda}
.panel ol,.panel ul{margin:0;padding-left:20px;display:grid;gap:6px}
.facts{display:grid;grid-template-columns:170px minmax(0,1fr);gap:10px 16px;margin:0}
.facts dt{color:var(--muted)}
.facts dd{margin:0;word-break:break-all}
.field{max-width:420px}
.notes{margin:12px 18px 0;padding:0;list-style:none;display:grid;gap:6px}
.notes li{padding:8px 12px;border-radius:8px;background:#1f1a10;border:1px solid #3a3220;color:#f0d9a8;font-size:13px}
.bottom{display:flex;justify-content:space-between;align-items:center;gap:12px;padding:12px 18px;border-top:1px solid var(--line);background:var(--bar)}
.keys{display:grid;grid-template-columns:190px minmax(0,1fr);gap:8px 14px}
"""

_UTILITY_JS = r"""
(() => {
  "use strict";
  const utility = document.body.dataset.utility;
  const items = Array.from(document.querySelectorAll("aside button[data-key]"));
  const panels = Array.from(document.querySelectorAll("[data-panel]"));
  function select(key) {
    for (const b of items) b.setAttribute("aria-current", b.dataset.key === key ? "true" : "false");
    for (const p of panels) p.hidden = p.dataset.panel !== key;
  }
  for (const b of items) b.addEventListener("click", () => select(b.dataset.key));
  document.getElementById("done").addEventListener("click", () => {
    korvane.invoke("close_utility_window", {utility}, {text: "This page is not in a Korvane window; close the tab when you are done."});
  });
  korvane.onLoad();
})();
"""


def _utility_page(
    *,
    utility: str,
    title: str,
    nonce: str,
    query: UtilityQuery,
    choices: Mapping[str, str],
    panels: Mapping[str, str],
    footnote: str,
) -> str:
    side = "".join(
        f'<button type="button" data-key="{key}" aria-current="{"true" if key == query.choice else "false"}">'
        f"{escape(label)}</button>"
        for key, label in choices.items()
    )
    body_panels = "".join(
        f'<section class="panel" data-panel="{key}"{"" if key == query.choice else " hidden"}>{panels[key]}</section>'
        for key in choices
    )
    origin = CONTEXTS[query.from_key] if query.from_key else "the console"
    notes = (
        '<ul class="notes" role="status">' + "".join(f"<li>{escape(n)}</li>" for n in query.notes) + "</ul>"
        if query.notes
        else ""
    )
    body = f"""<body data-utility="{utility}" data-mode="{escape(query.mode)}" data-from="{escape(query.from_key or "")}" data-selected="{escape(query.choice)}">
<header class="top">
  <div class="brand"><span class="mark" aria-hidden="true"></span><h1>{escape(title)}</h1></div>
  <span class="from">Opened from <strong>{escape(origin)}</strong></span>
</header>
{notes}
<p id="shell-note" class="note" role="status" hidden></p>
<div class="layout"><aside aria-label="{escape(title)} pages">{side}</aside><div>{body_panels}</div></div>
<footer class="bottom"><span class="muted">{escape(footnote)}</span>
<button id="done" class="btn primary" type="button">Done</button></footer>
</body>"""
    return _document(f"Korvane {title}", nonce, _UTILITY_CSS, body, _UTILITY_JS)


def _facts(rows: Sequence[tuple[str, str]]) -> str:
    return (
        '<dl class="facts">'
        + "".join(f"<dt>{escape(k)}</dt><dd class=\"mono\">{escape(v)}</dd>" for k, v in rows)
        + "</dl>"
    )


def render_settings(nonce: str, query: UtilityQuery, facts: Mapping[str, Sequence[tuple[str, str]]]) -> str:
    """Settings; facts maps a section key to (label, value) rows describing this machine."""
    panels = {
        "identity": f"""<h2>Identity</h2>
<p>How your name appears on review notes, clip maps and handoff manifests.</p>
<div class="field"><label for="s-operator">Operator name</label><input id="s-operator" type="text" placeholder="e.g. DIT / data wrangler name"></div>
<div class="field"><label for="s-show">Show or production</label><input id="s-show" type="text" placeholder="Production title used in manifests"></div>
{_facts(facts.get("identity", ()))}""",
        "recovery": f"""<h2>Recovery</h2>
<p>Korvane journals every copy it makes. After an unexpected stop it checks the journal and re-verifies anything that was in flight before marking it safe.</p>
<ul><li>Interrupted ingests resume from the last verified file.</li><li>Review notes are written to the database as you type.</li><li>Deliveries that did not finish are queued again, never half-kept.</li></ul>
{_facts(facts.get("recovery", ()))}""",
        "storage": f"""<h2>Storage</h2>
<p>Where this machine keeps the project database, the service log and working files. Camera originals stay where you ingest them to.</p>
{_facts(facts.get("storage", ()))}""",
        "machine": f"""<h2>Machine</h2>
<p>What this installation runs on. Include this when you report a problem.</p>
{_facts(facts.get("machine", ()))}""",
    }
    return _utility_page(
        utility="settings", title="Settings", nonce=nonce, query=query,
        choices=SETTINGS_SECTIONS, panels=panels,
        footnote="Korvane demo bundle · settings are shown, not saved",
    )


_HELP_PANELS: dict[str, str] = {
    "keys": """<h2>Keyboard</h2>
<div class="keys">
<span><kbd>Tab</kbd> / <kbd>Shift</kbd>+<kbd>Tab</kbd></span><span>Move between controls.</span>
<span><kbd>Enter</kbd> or <kbd>Space</kbd></span><span>Press the focused button, including the view buttons in the top bar.</span>
<span>Type in <em>Search</em></span><span>Filter the Library by clip name, reel or status as you type.</span>
<span>Done</span><span>Closes Settings or Help and returns you to where you were.</span>
</div>""",
    "start": """<h2>Getting started</h2>
<ol>
<li><strong>Ingest</strong> a card: enter its path or choose files. Korvane copies, checksums and verifies every file.</li>
<li><strong>Review</strong> the proxies, add notes and approve the takes that matter.</li>
<li><strong>Deliver</strong> approved clips with a preset for editorial or the client.</li>
<li><strong>Handoff</strong> a package with the clip map, LUT, notes and checksum manifest.</li>
</ol>
<p>The <strong>Library</strong> keeps every clip searchable whatever stage it is at.</p>""",
    "review": """<h2>Reviewing footage</h2>
<p>Review plays lightweight proxies, never the camera originals, so scrubbing stays fast and originals stay untouched.</p>
<ul><li>Statuses move from <em>Ingested</em> to <em>In review</em> to <em>Approved</em>.</li>
<li>Notes are tied to a clip and a timecode and travel with the handoff package.</li></ul>""",
    "library": """<h2>The library</h2>
<p>Every clip this machine has ingested, with its reel, source timecode, duration and current status. Search matches clip names, reels and statuses.</p>""",
    "privacy": """<h2>Privacy</h2>
<p>Everything stays on this machine. The console service listens only on 127.0.0.1 and answers only requests addressed to it there. Nothing is sent anywhere else.</p>
<p>A local service log in the data directory records requests and which views were opened, so problems can be traced. It holds no footage and no file contents.</p>""",
    "recovery": """<h2>After a crash</h2>
<p>Start Korvane again. Interrupted ingests resume from the journal and anything that was mid-copy is verified again before it counts as safe. Nothing needs to be cleaned up by hand.</p>""",
    "compatibility": """<h2>Formats and compatibility</h2>
<p>Korvane reads whatever the installed FFmpeg can decode: MOV, MXF, MP4 and most camera formats. LUTs are read as .cube files; clip maps are written as CSV.</p>""",
    "data-recovery": """<h2>Recovering data</h2>
<p>The project lives in <code>korvane.db</code> in the data directory (see Settings › Storage). Back it up by copying it while Korvane is closed. Camera originals and deliveries are ordinary files and are never stored inside the database.</p>""",
    "deliver-handoff": """<h2>Deliver and handoff</h2>
<p><strong>Deliver</strong> renders copies of approved clips with a preset: proxies for editorial, review files for the client, masters for finishing.</p>
<p><strong>Handoff</strong> packages what the next department needs to trust the footage: the clip map, the show LUT, review notes and a checksum manifest.</p>""",
}


def render_help(nonce: str, query: UtilityQuery) -> str:
    return _utility_page(
        utility="help", title="Help", nonce=nonce, query=query,
        choices=HELP_TOPICS, panels=_HELP_PANELS,
        footnote="Korvane help · available offline",
    )
