#!/usr/bin/python3
"""A stand-in for KWin's screenshot interface on the session bus of DBUS_SESSION_BUS_ADDRESS, for
KWinScreenShotTest. It owns org.kde.KWin and answers at /org/kde/KWin/ScreenShot2 as KWin does:
the Version property, and CaptureArea(x, y, width, height, options, pipe), whose reply describes
the picture before the raw pixels go into the pipe, which is then closed. The layout shows a known
pattern: the pixel at device position (X, Y) has red X & 255, green Y & 255 and blue
((X >> 8) & 15) << 4 | ((Y >> 8) & 15); at scale s the area's device pixels start at
(x * s, y * s). Each row ends in 12 bytes of 0xEE past the pixels, as a stride larger than the
width gives.

What it does is set by the test through org.ombrix.FakeKWin, a name and an interface of its own on
the same object:

  Reset()                  pictures in format 4 (RGB32) at scale 1, on the bus; forgets what
                           happened
  Set(s what, v value)     one behaviour:
    "answer" s             "picture"; "refuse" (the error NoAuthorized); "fail" (the error
                           InternalError); "short" (half the bytes, then the end); "long" (4 bytes
                           more than said); "slow" (the reply, then nothing for 60 s, the pipe
                           still open)
    "format" u             the QImage format said and written (13, RGB888: 3 bytes a pixel)
    "scale" d              device pixels per layout pixel
    "present" b            whether it owns org.kde.KWin (Reset takes it back)
    "say_width", "say_height", "say_stride" u, "say_scale" d
                           what the reply says of the picture, whatever is written (0: the
                           truth), as a client that took KWin's name might say
  Events() -> as           what was asked, in order:
                             "Version"
                             "CaptureArea <x> <y> <width> <height> <options, sorted key=value>"

Prints "ready" once it owns the names, and ends with the bus."""

import os

import dbus
import dbus.bus
import dbus.service
from gi.repository import GLib

import fake_portal
from fake_portal import PROPERTIES, Failure, shown

KWIN = "org.kde.KWin"
PATH = "/org/kde/KWin/ScreenShot2"
SCREENSHOT = "org.kde.KWin.ScreenShot2"
CONTROL = "org.ombrix.FakeKWin"
PADDING = 12
HOLD_SECONDS = 60
SAID = ("say_width", "say_height", "say_stride", "say_scale")


def picture(x0, y0, width, height, fmt):
    """The pattern's rows from device position (x0, y0), each padded; and the stride."""
    size = 3 if fmt == 13 else 4
    stride = width * size + PADDING
    rows = []
    for y in range(y0, y0 + height):
        row = bytearray()
        for x in range(x0, x0 + width):
            red, green, blue = x & 255, y & 255, ((x >> 8) & 15) << 4 | ((y >> 8) & 15)
            row += bytes((red, green, blue)) if size == 3 else bytes((blue, green, red, 255))
        row += b"\xee" * PADDING
        rows.append(bytes(row))
    return b"".join(rows), stride


class Writer:
    """Writes into the pipe from the main loop, as much as the pipe takes at a time, then closes
    it: a picture larger than the pipe's buffer is read while it is written."""

    def __init__(self, fd, data):
        self.fd = fd
        self.data = memoryview(data)
        os.set_blocking(fd, False)
        GLib.io_add_watch(fd, GLib.PRIORITY_DEFAULT, GLib.IO_OUT | GLib.IO_ERR | GLib.IO_HUP,
                          self.more)

    def more(self, fd, condition):
        try:
            while self.data:
                written = os.write(self.fd, self.data[:65536])
                self.data = self.data[written:]
        except BlockingIOError:
            return True
        except OSError:
            pass  # the reader gave up: nothing more to write
        os.close(self.fd)
        return False


class KWin(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.held = []
        self.reset()

    def reset(self):
        self.settings = {"answer": "picture", "format": 4, "scale": 1.0, "present": True,
                         "say_width": 0, "say_height": 0, "say_stride": 0, "say_scale": 0.0}
        self.events = []
        for fd in self.held:
            os.close(fd)
        self.held = []
        self.own(True)

    def own(self, present):
        if present:
            if self.bus.request_name(KWIN, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) not in (
                    dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER,
                    dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
                raise Failure("org.freedesktop.DBus.Error.Failed", f"{KWIN} is owned already")
        else:
            self.bus.release_name(KWIN)

    def hold(self, fd):
        """Keeps the pipe open and empty for a long time, as a KWin that hangs after its reply."""
        self.held.append(fd)

        def close():
            if fd in self.held:
                self.held.remove(fd)
                os.close(fd)
            return False
        GLib.timeout_add_seconds(HOLD_SECONDS, close)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != SCREENSHOT or name != "Version":
            raise Failure("org.freedesktop.DBus.Error.InvalidArgs",
                          f"No such property '{interface}.{name}'")
        self.events.append("Version")
        return dbus.UInt32(4)

    @dbus.service.method(SCREENSHOT, in_signature="iiuua{sv}h", out_signature="a{sv}",
                         async_callbacks=("reply", "error"))
    def CaptureArea(self, x, y, width, height, options, pipe, reply=None, error=None):
        chosen = " ".join(f"{key}={shown(value)}" for key, value in sorted(options.items()))
        self.events.append(f"CaptureArea {x} {y} {width} {height} {chosen}")
        fd = pipe.take()
        answer = self.settings["answer"]
        if answer in ("refuse", "fail"):
            os.close(fd)
            if answer == "refuse":
                error(Failure(f"{SCREENSHOT}.Error.NoAuthorized",
                              "The process is not authorized to take a screenshot"))
            else:
                error(Failure(f"{SCREENSHOT}.Error.InternalError", "Failed to take screenshot"))
            return
        scale = self.settings["scale"]
        fmt = self.settings["format"]
        wide, high = int(width * scale), int(height * scale)
        data, stride = picture(int(x * scale), int(y * scale), wide, high, fmt)
        said = {"width": wide, "height": high, "stride": stride, "scale": scale}
        for what in SAID:
            if self.settings[what]:
                said[what[len("say_"):]] = self.settings[what]
        # KWin answers first and writes the picture after.
        reply(dbus.Dictionary({
            "width": dbus.UInt32(said["width"]),
            "height": dbus.UInt32(said["height"]),
            "stride": dbus.UInt32(said["stride"]),
            "format": dbus.UInt32(fmt),
            "scale": dbus.Double(said["scale"]),
            "type": dbus.String("raw"),
        }, signature="sv"))
        if answer == "slow":
            self.hold(fd)
            return
        if answer == "short":
            data = data[:len(data) // 2]
        elif answer == "long":
            data += b"\0\0\0\0"
        Writer(fd, data)

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Reset(self):
        self.reset()

    @dbus.service.method(CONTROL, in_signature="sv", out_signature="")
    def Set(self, what, value):
        what = str(what)
        if what not in self.settings:
            raise Failure("org.freedesktop.DBus.Error.InvalidArgs", f"Nothing called '{what}'")
        if what in ("format", "say_width", "say_height", "say_stride"):
            value = int(value)
        elif what in ("scale", "say_scale"):
            value = float(value)
        elif what == "present":
            value = bool(value)
            self.own(value)
        else:
            value = str(value)
        self.settings[what] = value

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Events(self):
        return dbus.Array(self.events, signature="s")


if __name__ == "__main__":
    # The stand-in's object takes org.kde.KWin itself, as "present" says.
    fake_portal.run(KWin, [CONTROL])
