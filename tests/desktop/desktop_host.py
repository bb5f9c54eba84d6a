#!/usr/bin/python3
"""The desktop around the program on a private session bus: a tray host
(org.kde.StatusNotifierWatcher), a notification server
(org.freedesktop.Notifications) and the desktop portal's folder chooser
(org.freedesktop.portal.FileChooser, which GTK's native chooser uses with
GTK_USE_PORTAL=1). Each thing it sees is one JSON line on standard output.

    desktop_host.py ANSWER_FILE

The folder chooser answers with the folder named in ANSWER_FILE (read at
each request), or as cancelled when that file does not exist. SIGUSR1 takes
the tray host away (the watcher stays, as a panel's tray ends), SIGUSR2
brings it back."""

import json
import os
import signal
import sys

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>"""

NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
</interface></node>"""

PORTAL_XML = """<node><interface name="org.freedesktop.portal.FileChooser">
  <method name="OpenFile">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/>
  </method>
  <property name="version" type="u" access="read"/>
</interface></node>"""

# With GTK_USE_PORTAL=1 GIO asks the portal for proxies and the network state
# as well: everything is direct and online.
PROXY_XML = """<node><interface name="org.freedesktop.portal.ProxyResolver">
  <method name="Lookup"><arg type="s" direction="in"/><arg type="as" direction="out"/></method>
  <property name="version" type="u" access="read"/>
</interface></node>"""

NETWORK_XML = """<node><interface name="org.freedesktop.portal.NetworkMonitor">
  <method name="GetAvailable"><arg type="b" direction="out"/></method>
  <method name="GetMetered"><arg type="b" direction="out"/></method>
  <method name="GetConnectivity"><arg type="u" direction="out"/></method>
  <method name="GetStatus"><arg type="a{sv}" direction="out"/></method>
  <method name="CanReach"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="b" direction="out"/></method>
  <signal name="changed"/>
  <property name="version" type="u" access="read"/>
</interface></node>"""


def say(**record):
    print(json.dumps(record, ensure_ascii=False), flush=True)


class Host:
    def __init__(self, bus, answer_file):
        self.bus = bus
        self.answer_file = answer_file
        self.items = []
        self.host_registered = True
        self.next_id = 1
        self.registrations = []
        for path, xml, call, prop in (("/StatusNotifierWatcher", WATCHER_XML, self.watcher_call, self.watcher_prop),
                                      ("/org/freedesktop/Notifications", NOTIFICATIONS_XML, self.notify_call, None),
                                      ("/org/freedesktop/portal/desktop", PORTAL_XML, self.portal_call,
                                       lambda *_: GLib.Variant("u", 3)),
                                      ("/org/freedesktop/portal/desktop", PROXY_XML, self.proxy_call,
                                       lambda *_: GLib.Variant("u", 1)),
                                      ("/org/freedesktop/portal/desktop", NETWORK_XML, self.network_call,
                                       lambda *_: GLib.Variant("u", 3))):
            info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
            self.registrations.append(bus.register_object(path, info, call, prop, None))
        self.pending = {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications",
                        "org.freedesktop.portal.Desktop"}
        for name in list(self.pending):
            Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, self.acquired, None)

    def acquired(self, _connection, name):
        self.pending.discard(name)
        if not self.pending:
            say(ready=True)

    # ---- tray host ---------------------------------------------------------

    def watcher_prop(self, _connection, _sender, _path, _interface, name):
        return {"IsStatusNotifierHostRegistered": GLib.Variant("b", self.host_registered),
                "ProtocolVersion": GLib.Variant("i", 0),
                "RegisteredStatusNotifierItems": GLib.Variant("as", [s for _, s in self.items])}[name]

    def watcher_call(self, _connection, sender, _path, _interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item may give its object path only; the bus name is the sender.
            name = sender if service.startswith("/") else service
            self.items.append((sender, service))
            say(tray_registered=name, sender=sender)
            self.bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                 "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def set_host(self, present):
        self.host_registered = present
        self.bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierHostRegistered" if present else "StatusNotifierHostUnregistered", None)
        say(tray_host=present)
        return True

    # ---- notifications -------------------------------------------------------

    def notify_call(self, _connection, sender, _path, _interface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e-host", "lumidock-tests", "1", "1.2")))
        elif method == "CloseNotification":
            invocation.return_value(None)
        else:
            app, _replaces, _icon, summary, body, _actions, _hints, _timeout = params.unpack()
            ident = self.next_id
            self.next_id += 1
            say(notification={"app": app, "summary": summary, "body": body, "id": ident})
            invocation.return_value(GLib.Variant("(u)", (ident,)))

    # ---- proxy and network portals ----------------------------------------------

    def proxy_call(self, _connection, _sender, _path, _interface, _method, _params, invocation):
        invocation.return_value(GLib.Variant("(as)", (["direct://"],)))

    def network_call(self, _connection, _sender, _path, _interface, method, _params, invocation):
        invocation.return_value({
            "GetAvailable": GLib.Variant("(b)", (True,)),
            "GetMetered": GLib.Variant("(b)", (False,)),
            "GetConnectivity": GLib.Variant("(u)", (4,)),
            "GetStatus": GLib.Variant("(a{sv})", ({"available": GLib.Variant("b", True),
                                                   "metered": GLib.Variant("b", False),
                                                   "connectivity": GLib.Variant("u", 4)},)),
            "CanReach": GLib.Variant("(b)", (True,)),
        }[method])

    # ---- folder chooser portal ------------------------------------------------

    def portal_call(self, connection, sender, _path, _interface, method, params, invocation):
        parent, title, options = params.unpack()
        token = options.get("handle_token", "t%d" % self.next_id)
        handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        folder = None
        if os.path.exists(self.answer_file):
            with open(self.answer_file, encoding="utf-8") as f:
                folder = f.read().strip()
        say(folder_dialog={"title": title, "directory": bool(options.get("directory")),
                           "current_folder": bytes(options.get("current_folder", b"")).rstrip(b"\0").decode(
                               "utf-8", "replace"), "answer": folder})

        def respond():
            if folder is None:
                results = GLib.Variant("(ua{sv})", (1, {}))
            else:
                uri = Gio.File.new_for_path(folder).get_uri()
                results = GLib.Variant("(ua{sv})", (0, {"uris": GLib.Variant("as", [uri])}))
            connection.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response", results)
            return False
        # After the reply: GTK subscribes to the handle before it calls, and
        # reads the answer only once the call returned.
        GLib.timeout_add(100, respond)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    host = Host(bus, sys.argv[1])
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, host.set_host, False)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, host.set_host, True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
