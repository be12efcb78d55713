#!/usr/bin/python3
"""Shows a PNG picture full screen in a native Wayland window, pixel for pixel from the top-left
corner of the output: no decorations, no scaling, no smoothing, no pointer over it. The output's
pixel (x, y) then shows the picture's pixel (x, y); black where the picture does not reach.
Prints "ready" on standard output once the compositor has shown the window at its full-screen
size with the picture drawn (gives up with exit code 1 when that has not happened within 20
seconds), and runs until it gets TERM or INT or its window is closed. Runs inside
tests/wayland/session, with /usr/bin/python3 (GTK 4 through gi).

On GNOME the window covers the top bar; an X11 window kept above the others (Ombrix's frame)
stays above it, also when the window is clicked. The dialogs of other programs may open beneath
it without the focus.

Usage: pattern-window.py PICTURE.png"""

import os
import signal
import sys

# A Wayland window even where DISPLAY is set too, drawn by cairo: GL would draw the same texture
# through a sampler, and cairo copies it at a whole-pixel offset unchanged.
os.environ["GDK_BACKEND"] = "wayland"
os.environ["GSK_RENDERER"] = "cairo"

import gi  # noqa: E402

gi.require_version("Gdk", "4.0")
gi.require_version("GdkWayland", "4.0")
gi.require_version("Graphene", "1.0")
gi.require_version("Gtk", "4.0")
from gi.repository import Gdk, GdkWayland, GLib, Graphene, Gtk  # noqa: E402

# Frames the compositor has asked for after the first full-screen one: the frame clock ticks again
# only once the compositor has taken the previous frame, so two more mean it has been shown.
FRAMES_AFTER_DRAWN = 2

# How long the compositor may take to show the window full screen.
READY_TIMEOUT_S = 20

# No rounded corners, shadows or borders in the way; black where the picture does not reach.
CSS = b"""
window, window.csd, window.fullscreen {
    background: black;
    border: none;
    border-radius: 0;
    box-shadow: none;
    margin: 0;
    outline: none;
    padding: 0;
}
"""


class Picture(Gtk.Widget):
    """Draws the texture at its own size from the widget's top-left corner."""

    def __init__(self, texture):
        super().__init__()
        self.texture = texture
        self.drawn_size = None

    def do_snapshot(self, snapshot):  # pylint: disable=arguments-differ
        rect = Graphene.Rect().init(0, 0, self.texture.get_width(), self.texture.get_height())
        snapshot.append_texture(self.texture, rect)
        self.drawn_size = (self.get_width(), self.get_height())


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pattern-window.py PICTURE.png")
    Gtk.init()
    display = Gdk.Display.get_default()
    if not isinstance(display, GdkWayland.WaylandDisplay):
        sys.exit("pattern-window.py: no Wayland display (is WAYLAND_DISPLAY set?)")
    try:
        texture = Gdk.Texture.new_from_filename(sys.argv[1])
    except GLib.Error as error:
        sys.exit(f"pattern-window.py: {sys.argv[1]}: {error.message}")

    css = Gtk.CssProvider()
    css.load_from_data(CSS)
    Gtk.StyleContext.add_provider_for_display(
        display, css, Gtk.STYLE_PROVIDER_PRIORITY_USER)

    loop = GLib.MainLoop()
    picture = Picture(texture)
    picture.set_cursor(Gdk.Cursor.new_from_name("none", None))
    window = Gtk.Window(title="Ombrix test pattern", decorated=False, resizable=True)
    window.set_child(picture)
    window.connect("close-request", lambda _window: loop.quit() or False)

    # The frame at which the window was first drawn full screen; whether it has been shown; why
    # the window gave up.
    state = {"frame": None, "ready": False, "failure": None}

    def give_up(why):
        state["failure"] = why
        loop.quit()

    def on_tick(_widget, clock):
        surface = window.get_surface()
        if state["frame"] is None:
            if surface is None or not surface.get_state() & Gdk.ToplevelState.FULLSCREEN:
                return GLib.SOURCE_CONTINUE
            monitor = display.get_monitor_at_surface(surface)
            if monitor is None:
                return GLib.SOURCE_CONTINUE
            geometry = monitor.get_geometry()
            size = (geometry.width, geometry.height)
            if picture.drawn_size != size or (surface.get_width(), surface.get_height()) != size:
                return GLib.SOURCE_CONTINUE
            if surface.get_scale_factor() != 1:
                give_up("the output is scaled, and the picture would be too")
                return GLib.SOURCE_REMOVE
            state["frame"] = clock.get_frame_counter()
            return GLib.SOURCE_CONTINUE
        if clock.get_frame_counter() < state["frame"] + FRAMES_AFTER_DRAWN:
            return GLib.SOURCE_CONTINUE
        state["ready"] = True
        print("ready", flush=True)
        return GLib.SOURCE_REMOVE

    def too_late():
        if not state["ready"]:
            give_up(f"the window was not shown full screen within {READY_TIMEOUT_S}s")
        return GLib.SOURCE_REMOVE

    picture.add_tick_callback(on_tick)
    GLib.timeout_add_seconds(READY_TIMEOUT_S, too_late)
    window.fullscreen()
    window.present()

    for number in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, loop.quit)
    loop.run()
    window.destroy()
    if state["failure"]:
        sys.exit(f"pattern-window.py: {state['failure']}")


if __name__ == "__main__":
    main()
