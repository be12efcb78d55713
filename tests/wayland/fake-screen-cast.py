#!/usr/bin/python3
"""A stand-in for the desktop portal's screen cast on the session bus of DBUS_SESSION_BUS_ADDRESS,
for PortalClientTest. It owns org.freedesktop.portal.Desktop and answers as xdg-desktop-portal
does: the ScreenCast interface and its properties, request objects answered by Response (after
the method's own reply), and sessions that can be closed. What it does at each step is set by the
test through org.ombrix.FakeScreenCast on the same object:

  Reset()                  every step answers; version 5, both cursor modes, one stream, no
                           restore token; forgets what happened
  Set(s what, v value)     one behaviour:
    "version" u, "cursor_modes" u       the properties
    "create", "select", "start" s       "answer"; "refuse" (response 2); "cancel" (response 1,
                                        the user said no); "silent" (never answers)
    "remote" s                          "answer" (a socket whose other end is closed at once);
                                        "fail" (an error)
    "token" s                           the restore token Start gives where SelectSources asked
                                        for persistence ("" gives none)
    "streams" a(uiiii)                  node, x, y, width, height of each stream
    "own_paths" b                       requests on paths of the portal's own, not the token's
  Events() -> as           what happened, in order:
                             "CreateSession <request path> <session path>"
                             "SelectSources <request path> <options, sorted key=value>"
                             "Start <request path>"
                             "OpenPipeWireRemote <session path>"
                             "Request.Close <request path>"
                             "Session.Close <session path>"
  Sessions() -> as         the sessions still open
  Respond(o path, u code)  answers the request at `path` now with that response code, as a
                           "silent" step whose dialog the user has just closed

Prints "ready" once it owns the name, and ends with the bus."""

import socket

import dbus
import dbus.service

import fake_portal
from fake_portal import PROPERTIES, Failure, shown

SCREENCAST = "org.freedesktop.portal.ScreenCast"
CONTROL = "org.ombrix.FakeScreenCast"
CODES = {"answer": 0, "cancel": 1, "refuse": 2}


class Session(fake_portal.Session):
    persist = False


class Portal(fake_portal.Portal):
    def __init__(self, bus):
        super().__init__(bus)
        self.reset()

    def reset(self):
        self.settings = {"version": 5, "cursor_modes": 3, "create": "answer",
                         "select": "answer", "start": "answer", "remote": "answer",
                         "token": "", "streams": [(41, 0, 0, 1920, 1080)], "own_paths": False}
        self.events = []

    def request(self, sender, options):
        return super().request(sender, options, self.settings["own_paths"])

    def request_closed(self, path):
        self.events.append(f"Request.Close {path}")

    def session_closed(self, path):
        self.events.append(f"Session.Close {path}")

    def answer(self, request, behaviour, results):
        request.results = results
        if behaviour != "silent":
            request.answer(CODES[behaviour], results)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != SCREENCAST:
            raise Failure("org.freedesktop.DBus.Error.InvalidArgs",
                          f"No such interface '{interface}'")
        if name == "version":
            return dbus.UInt32(self.settings["version"])
        if name == "AvailableCursorModes":
            return dbus.UInt32(self.settings["cursor_modes"])
        if name == "AvailableSourceTypes":
            return dbus.UInt32(1)
        raise Failure("org.freedesktop.DBus.Error.InvalidArgs", f"No such property '{name}'")

    @dbus.service.method(SCREENCAST, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        request = self.request(sender, options)
        path = self.session_path(sender, options)
        # The portal makes the session as it takes the call, whatever its answer then is.
        Session(self, path, sender)
        self.events.append(f"CreateSession {request.path} {path}")
        self.answer(request, self.settings["create"], {"session_handle": dbus.String(path)})
        return request.path

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SelectSources(self, session_handle, options, sender=None):
        session = self.session(session_handle, sender)
        request = self.request(sender, options)
        chosen = " ".join(f"{key}={shown(value)}" for key, value in sorted(options.items())
                          if key != "handle_token")
        self.events.append(f"SelectSources {request.path} {chosen}")
        session.persist = int(options.get("persist_mode", 0)) != 0
        self.answer(request, self.settings["select"], {})
        return request.path

    @dbus.service.method(SCREENCAST, in_signature="osa{sv}", out_signature="o",
                         sender_keyword="sender")
    def Start(self, session_handle, parent_window, options, sender=None):
        session = self.session(session_handle, sender)
        request = self.request(sender, options)
        self.events.append(f"Start {request.path}")
        streams = dbus.Array([
            dbus.Struct((dbus.UInt32(node), dbus.Dictionary({
                "position": dbus.Struct((dbus.Int32(x), dbus.Int32(y)), signature="ii"),
                "size": dbus.Struct((dbus.Int32(width), dbus.Int32(height)), signature="ii"),
            }, signature="sv")), signature="ua{sv}")
            for node, x, y, width, height in self.settings["streams"]], signature="(ua{sv})")
        results = {"streams": streams}
        if session.persist and self.settings["token"]:
            results["restore_token"] = dbus.String(self.settings["token"])
        self.answer(request, self.settings["start"], results)
        return request.path

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="h",
                         sender_keyword="sender")
    def OpenPipeWireRemote(self, session_handle, options, sender=None):
        self.session(session_handle, sender)
        self.events.append(f"OpenPipeWireRemote {session_handle}")
        if self.settings["remote"] == "fail":
            raise Failure("org.freedesktop.portal.Error.Failed", "No PipeWire remote")
        ours, theirs = socket.socketpair()
        ours.close()
        remote = dbus.types.UnixFd(theirs.fileno())
        theirs.close()
        return remote

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Reset(self):
        self.reset()

    @dbus.service.method(CONTROL, in_signature="sv", out_signature="")
    def Set(self, what, value):
        what = str(what)
        if what not in self.settings:
            raise Failure("org.freedesktop.DBus.Error.InvalidArgs", f"Nothing called '{what}'")
        if what == "streams":
            value = [tuple(int(part) for part in stream) for stream in value]
        elif what == "own_paths":
            value = bool(value)
        elif what in ("version", "cursor_modes"):
            value = int(value)
        else:
            value = str(value)
        self.settings[what] = value

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Events(self):
        return dbus.Array(self.events, signature="s")

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Sessions(self):
        return dbus.Array(sorted(self.sessions), signature="s")

    @dbus.service.method(CONTROL, in_signature="ou", out_signature="")
    def Respond(self, path, code):
        request = self.requests.get(str(path))
        if request is None:
            raise Failure("org.freedesktop.DBus.Error.InvalidArgs", f"No request at '{path}'")
        request.respond(code)


if __name__ == "__main__":
    fake_portal.run(Portal, [fake_portal.PORTAL])
