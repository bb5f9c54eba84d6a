"""Small helpers for the Python stand-ins on the private session bus: a
main-loop wait with a deadline, and an exported object from introspection
XML whose methods are Python callables."""

import queue
import subprocess
import threading
import time

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

DEADLINE = 15


def wait_for(predicate, what, timeout=DEADLINE):
    """Runs the default main context until predicate() is true."""
    context = GLib.MainContext.default()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def session_bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


class Service:
    """Exports `handlers` (method name -> callable returning a GLib.Variant
    or None) at `path` under the interface of `xml`, and owns `name`."""

    def __init__(self, bus, name, path, xml, handlers):
        self.bus = bus
        self.handlers = handlers
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        self.registration = bus.register_object(path, info, self._call, None, None)
        self.owned = False
        self.name = name
        self.owner_id = Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE,
                                                       self._acquired, None)
        wait_for(lambda: self.owned, "owning " + name)

    def _acquired(self, *_):
        self.owned = True

    def _call(self, connection, sender, path, interface, method, params, invocation):
        reply = self.handlers[method](sender, *params.unpack())
        invocation.return_value(reply)

    def close(self):
        Gio.bus_unown_name(self.owner_id)
        self.bus.unregister_object(self.registration)
        # Let the bus see the name go before anyone looks again.
        wait_for(lambda: not self.bus.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            GLib.Variant("(s)", (self.name,)), None, Gio.DBusCallFlags.NONE, -1, None).unpack()[0],
            "releasing " + self.name)


class Probe:
    """The facilities probe as a child process: stdout lines in a queue,
    stdin for commands."""

    def __init__(self, probe, *args, env=None, cwd=None):
        self.proc = subprocess.Popen([probe, *args], env=env, cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.errors = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.errors.append), daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))

    def line(self, timeout=DEADLINE):
        """The next output line, running the main loop while waiting."""
        got = []

        def ready():
            try:
                got.append(self.lines.get_nowait())
                return True
            except queue.Empty:
                return False
        wait_for(ready, "a line from the probe", timeout)
        return got[0]

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, timeout=DEADLINE):
        wait_for(lambda: self.proc.poll() is not None, "the probe to end", timeout)
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
</interface></node>"""


class Watcher(Service):
    def __init__(self, bus):
        self.items = []
        super().__init__(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", WATCHER_XML, {
            "RegisterStatusNotifierItem": lambda sender, service: self.items.append((sender, service)),
            "RegisterStatusNotifierHost": lambda sender, service: None,
        })


NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
</interface></node>"""


class NotificationServer(Service):
    def __init__(self, bus, caps):
        self.received = []
        super().__init__(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", NOTIFICATIONS_XML, {
            "GetCapabilities": lambda sender: GLib.Variant("(as)", (caps,)),
            "Notify": self.notify,
            "CloseNotification": lambda sender, id: None,
            "GetServerInformation": lambda sender: GLib.Variant("(ssss)", ("stand-in", "test", "1", "1.2")),
        })

    def notify(self, sender, app_name, replaces, icon, summary, body, actions, hints, timeout):
        self.received.append({"app_name": app_name, "summary": summary, "body": body})
        return GLib.Variant("(u)", (len(self.received),))
