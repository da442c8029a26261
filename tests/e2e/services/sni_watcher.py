"""A tray host for the end-to-end tests: a StatusNotifierWatcher on the session bus.

It owns org.kde.StatusNotifierWatcher, says a host is present, accepts item registrations and
drops an item when its bus name leaves the bus. Every registration and removal is one JSON
line in the journal file named by its only argument. Debian's python3-dbus and python3-gi.
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus, journal):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.journal = journal
        self.items = {}  # service -> the sender's unique name
        bus.add_signal_receiver(self.name_owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus", "org.freedesktop.DBus",
                                "/org/freedesktop/DBus")

    def write(self, **record):
        with open(self.journal, "a", encoding="utf-8") as handle:
            handle.write(json.dumps(record) + "\n")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name = service if not service.startswith("/") else sender
        self.items[str(name)] = str(sender)
        self.write(kind="registered", service=str(name), sender=str(sender))
        self.StatusNotifierItemRegistered(name)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(list(self.items), signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    def name_owner_changed(self, name, old, new):
        if new:
            return
        for service, sender in list(self.items.items()):
            if name in (service, sender):
                del self.items[service]
                self.write(kind="unregistered", service=service)
                self.StatusNotifierItemUnregistered(service)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, sys.argv[1])
    # Kept: the name is released when this object goes.
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)  # noqa: F841
    watcher.write(kind="watching")
    watcher.StatusNotifierHostRegistered()
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
