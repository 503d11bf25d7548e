"""A recording notification server on a given D-Bus session bus: owns org.freedesktop.Notifications,
records every Notify call, and emits ActionInvoked and NotificationClosed when the test asks.
Runs its own GLib main loop on a thread of the test process (python3-gi, GDBus)."""

import threading

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"

INTROSPECTION = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/><arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/><arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/><arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/><arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" name="caps" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>"""


class RecordingNotifications:
    def __init__(self, bus_address):
        self.lock = threading.Lock()
        self.notes = []  # dicts: id, app_name, app_icon, summary, body, actions, hints, sender
        self.next_id = 41
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.ready = threading.Event()
        self.failed = None
        self.bus = None
        self.thread = threading.Thread(target=self._run, args=(bus_address,), daemon=True)
        self.thread.start()
        if not self.ready.wait(20) or self.failed:
            raise RuntimeError(f"the recording notification service did not start: {self.failed}")

    def _run(self, address):
        self.context.push_thread_default()
        try:
            flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
            self.bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
            node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
            self.bus.register_object(PATH, node.interfaces[0], self._on_call, None, None)
            reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"),
                                       Gio.DBusCallFlags.NONE, 10000, None)
            if reply.unpack()[0] != 1:  # 1: primary owner
                raise RuntimeError(f"{NAME} is owned by someone else")
        except Exception as e:  # noqa: BLE001 - reported to the starting thread
            self.failed = e
            self.ready.set()
            return
        self.ready.set()
        self.loop.run()
        self.context.pop_thread_default()

    def _on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app_name, _replaces, icon, summary, body, actions, hints, _timeout = params.unpack()
            with self.lock:
                nid = self.next_id
                self.next_id += 1
                self.notes.append({"id": nid, "app_name": app_name, "app_icon": icon, "summary": summary,
                                   "body": body, "actions": list(actions), "hints": dict(hints), "sender": sender})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("recorder", "norvel-tests", "1", "1.2")))
        else:
            invocation.return_value(None)

    def notifications(self):
        with self.lock:
            return list(self.notes)

    def _emit(self, note, signal, params):
        done = threading.Event()

        def emit():
            self.bus.emit_signal(note["sender"], PATH, NAME, signal, params)
            self.bus.flush_sync(None)
            done.set()
            return False

        self.context.invoke_full(GLib.PRIORITY_DEFAULT, emit)
        if not done.wait(10):
            raise AssertionError(f"could not emit {signal}")

    def click(self, note):
        """The user clicks the notification: ActionInvoked "default", then it closes (reason 2)."""
        self._emit(note, "ActionInvoked", GLib.Variant("(us)", (note["id"], "default")))
        self._emit(note, "NotificationClosed", GLib.Variant("(uu)", (note["id"], 2)))

    def stop(self):
        def quit_loop():
            self.bus.close_sync(None)
            self.loop.quit()
            return False

        if self.bus is not None:
            self.context.invoke_full(GLib.PRIORITY_DEFAULT, quit_loop)
            self.thread.join(10)
