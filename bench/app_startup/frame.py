#!/usr/bin/python3
"""A top-level window of the given size holding an X embedding socket, for surf's -e option, so that
the reference browser draws the page in a window as large as the application's main window.
Prints the socket's window id, then runs until its standard input closes. Uses the system's
Python with GTK's introspection data (python3-gi, gir1.2-gtk-3.0)."""
import sys
import threading

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    width, height = (int(v) for v in sys.argv[1].split("x"))
    window = Gtk.Window(title="surf frame")
    window.set_default_size(width, height)
    socket = Gtk.Socket()
    window.add(socket)
    window.show_all()
    print(socket.get_id(), flush=True)

    def wait_for_stdin_end():
        sys.stdin.read()
        GLib.idle_add(Gtk.main_quit)

    threading.Thread(target=wait_for_stdin_end, daemon=True).start()
    Gtk.main()


if __name__ == "__main__":
    main()
