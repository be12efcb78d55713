"""What the stand-ins for the desktop portal and KWin (tests/wayland/fake-*.py) share: D-Bus errors,
the portal's request and session objects, and the start on the session bus of
DBUS_SESSION_BUS_ADDRESS. Imported from the stand-in's own folder; /usr/bin/python3 (Debian's
python3-dbus and python3-gi).

A request answers with its Response signal after the method's own reply, as the portal does once
its dialog is done, and never once it is closed: a closed request is gone from the bus. A session
is closed by its owner alone."""

import sys

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Failure(dbus.exceptions.DBusException):
    def __init__(self, name, text):
        super().__init__(text, name=name)


def caller_part(sender):
    """The caller's part of request and session paths: ':1.42' -> '1_42'."""
    return sender[1:].replace(".", "_")


def shown(value):
    """An option's value as a stand-in's record shows it."""
    if isinstance(value, dbus.Boolean):
        return "1" if value else "0"
    return str(value)


class Request(dbus.service.Object):
    def __init__(self, portal, path):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.live = True
        # What it answers with when the response is 0.
        self.results = {}
        portal.requests[path] = self

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method(REQUEST)
    def Close(self):
        self.portal.request_closed(self.path)
        self.end()

    def end(self):
        if self.live:
            self.live = False
            self.portal.requests.pop(self.path, None)
            self.remove_from_connection()

    def answer(self, response, results):
        """Answers after the method's own reply, unless the request is closed by then."""
        self.results = results

        def emit():
            self.respond(response)
            return False
        GLib.idle_add(emit)

    def respond(self, response):
        """Answers now, once, with its results where the response is 0; nothing once the request
        is closed or answered."""
        if self.live:
            results = self.results if response == 0 else {}
            self.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            self.end()


class Session(dbus.service.Object):
    def __init__(self, portal, path, owner):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.owner = owner
        portal.sessions[path] = self

    @dbus.service.method(SESSION, sender_keyword="sender")
    def Close(self, sender=None):
        if sender != self.owner:
            raise Failure("org.freedesktop.DBus.Error.AccessDenied", "Not your session")
        self.portal.session_closed(self.path)
        del self.portal.sessions[self.path]
        self.remove_from_connection()


class Portal(dbus.service.Object):
    """The portal's object, with the requests still waiting and the sessions still open."""

    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.requests = {}
        self.sessions = {}
        self.serial = 0

    def request(self, sender, options, own_path=False):
        """A request on the path that the caller's name and handle token make, or on one of the
        portal's own (as portals older than those paths answer, and for a call without a
        token)."""
        self.serial += 1
        token = options.get("handle_token")
        if own_path or not token:
            token = f"portal{self.serial}"
        return Request(self, f"{PATH}/request/{caller_part(sender)}/{token}")

    def session_path(self, sender, options):
        token = options.get("session_handle_token") or f"s{self.serial}"
        path = f"{PATH}/session/{caller_part(sender)}/{token}"
        if path in self.sessions:
            raise Failure("org.freedesktop.portal.Error.Failed", "Session exists")
        return path

    def session(self, handle, sender):
        """The caller's open session at `handle`."""
        session = self.sessions.get(str(handle))
        if session is None or session.owner != sender:
            raise Failure("org.freedesktop.DBus.Error.AccessDenied", "Invalid session")
        return session

    def request_closed(self, path):
        """Told of a Request.Close, for the stand-in's record."""

    def session_closed(self, path):
        """Told of a Session.Close, for the stand-in's record."""


def run(export, names):
    """Exports what `export(bus)` makes, owns `names`, prints "ready" and serves until the bus
    ends."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    export(bus)  # the connection keeps what it exports
    for name in names:
        owned = bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if owned != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            sys.exit(f"{name} is owned already")
    print("ready", flush=True)
    GLib.MainLoop().run()
