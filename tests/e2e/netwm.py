"""Asks the window manager to change a window's state, as a taskbar or a title-bar button would.

xdotool of this Debian release has no windowstate command and wmctrl is not installed; the
request is one _NET_WM_STATE client message to the root window, sent through libX11 with
ctypes so nothing beyond the standard library is needed.
"""

import ctypes
import ctypes.util

CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
SUBSTRUCTURE_REDIRECT_MASK = 1 << 20
SOURCE_APPLICATION = 1


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _Event(ctypes.Union):
    # XEvent is 24 longs wide whatever the member.
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def _xlib():
    path = ctypes.util.find_library("X11")
    if path is None:
        raise AssertionError("libX11 is not installed")
    x = ctypes.CDLL(path)
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XSendEvent.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)
    ]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def set_state(display, wid, add, *states):
    """Adds (or removes) up to two states, e.g. "MAXIMIZED_VERT", "MAXIMIZED_HORZ"."""
    if not 1 <= len(states) <= 2:
        raise ValueError("one or two states per request")
    x = _xlib()
    connection = x.XOpenDisplay(display.encode())
    if not connection:
        raise AssertionError(f"cannot open display {display}")
    try:
        atoms = [x.XInternAtom(connection, f"_NET_WM_STATE_{state}".encode(), 0) for state in states]
        event = _Event()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.send_event = 1
        event.xclient.window = int(wid)
        event.xclient.message_type = x.XInternAtom(connection, b"_NET_WM_STATE", 0)
        event.xclient.format = 32
        event.xclient.data[0] = 1 if add else 0
        event.xclient.data[1] = atoms[0]
        event.xclient.data[2] = atoms[1] if len(atoms) > 1 else 0
        event.xclient.data[3] = SOURCE_APPLICATION
        x.XSendEvent(
            connection,
            x.XDefaultRootWindow(connection),
            0,
            SUBSTRUCTURE_NOTIFY_MASK | SUBSTRUCTURE_REDIRECT_MASK,
            ctypes.byref(event),
        )
        x.XFlush(connection)
    finally:
        x.XCloseDisplay(connection)
