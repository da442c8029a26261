#!/usr/bin/python3
"""A stand-in console service for unit tests; KORVANE_UNIT_SERVICE_MODE picks its behaviour."""
import json
import os
import signal
import socket
import sys
import time

mode = os.environ.get("KORVANE_UNIT_SERVICE_MODE", "ready")
record = os.environ.get("KORVANE_UNIT_SERVICE_RECORD")
if record:
    with open(record, "w") as out:
        json.dump(
            {"argv": sys.argv, "cwd": os.getcwd(), "env": list(os.environ.items()), "pid": os.getpid()},
            out,
        )

ready_file = os.environ.get("KORVANE_READY_FILE", "")
token = os.environ.get("KORVANE_READY_TOKEN", "")
port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0


def write_ready(content: str) -> None:
    temporary = ready_file + ".tmp"
    with open(temporary, "w") as out:
        out.write(content)
    os.replace(temporary, ready_file)


def listen() -> socket.socket:
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    return server


if mode == "exit3":
    sys.exit(3)
if mode == "announce-exit3":
    # Dies between its announcement and its listener.
    write_ready(token)
    sys.exit(3)
if mode == "fifo":
    # A ready "file" that a plain blocking open would wait on for ever.
    os.mkfifo(ready_file)
if mode == "no-listen":
    write_ready(token)
    while True:
        time.sleep(3600)
if mode == "signal":
    os.kill(os.getpid(), signal.SIGKILL)
if mode == "late-listen":
    write_ready(token)
    time.sleep(0.6)
server = listen()
if mode == "ready" or mode == "late-listen":
    if mode == "ready":
        write_ready(token)
elif mode == "newline":
    write_ready(token + "\n")
elif mode == "wrong-token":
    write_ready("x" * len(token))
while True:
    connection, _ = server.accept()
    connection.close()
