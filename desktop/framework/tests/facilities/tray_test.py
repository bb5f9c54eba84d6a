"""The tray icon as a StatusNotifierItem against a Python watcher and host on
the private session bus: registration (also with a watcher that comes late),
properties, change signals, clicks, and the dbusmenu menu."""

import os
import sys
import unittest

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dbus_stand_in import Probe, Watcher, session_bus, wait_for  # noqa: E402

PROBE = os.path.abspath(sys.argv.pop(1))

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
NO_HOST_WARNING = "no StatusNotifierWatcher"


def pixmap(r, g, b, a):
    """The probe's 4 × 2 test image as ARGB32 bytes: its second pixel's red is 1."""
    pixels = [[a, r, g, b] for _ in range(8)]
    pixels[1][1] = 0x01
    return (4, 2, bytes(sum(pixels, [])))


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.bus = session_bus()
        self.signals = []
        self.subscription = self.bus.signal_subscribe(
            None, None, None, None, None, Gio.DBusSignalFlags.NONE,
            lambda conn, sender, path, iface, name, params: self.signals.append((iface, name)))
        self.watcher = None
        self.probe = None

    def tearDown(self):
        self.bus.signal_unsubscribe(self.subscription)
        if self.probe:
            self.probe.stop()
        if self.watcher:
            self.watcher.close()

    def call(self, name, path, iface, method, args=None, reply=None):
        return self.bus.call_sync(name, path, iface, method, args, reply and GLib.VariantType(reply),
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def prop(self, name, prop):
        return self.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (ITEM, prop)), "(v)")[0]

    def start_probe(self, env=None):
        self.probe = Probe(PROBE, "tray", env=env)
        line = self.probe.line()
        self.assertTrue(line.startswith("ready "), line)
        return line.split(" ", 1)[1]

    def command(self, line):
        self.probe.send(line)
        self.assertEqual(self.probe.line(), "done " + line.split(" ")[0])

    def wait_signal(self, name):
        wait_for(lambda: (ITEM, name) in self.signals, "the signal " + name)
        self.signals.clear()

    def test_item_shows_in_a_host_and_answers_it(self):
        self.watcher = Watcher(self.bus)
        name = self.start_probe()
        wait_for(lambda: self.watcher.items, "the item to register")
        self.assertEqual(self.watcher.items[0][1], name)
        self.assertTrue(name.startswith("org.kde.StatusNotifierItem-"))

        every = self.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", (ITEM,)), "(a{sv})")[0]
        self.assertEqual(every["Category"], "ApplicationStatus")
        self.assertEqual(every["Id"], "app.lumidock-main")
        self.assertEqual(every["Title"], "Lumidock")
        self.assertEqual(every["Status"], "Active")
        self.assertIs(every["ItemIsMenu"], False)
        self.assertEqual(every["Menu"], "/MenuBar")
        self.assertEqual(every["ToolTip"][2], "Lumidock")
        width, height, data = every["IconPixmap"][0]
        self.assertEqual((width, height, bytes(data)), pixmap(0x20, 0x40, 0x60, 0xff))

        self.command("tooltip Lumidock – Bereit <b>&amp;</b>")
        self.wait_signal("NewToolTip")
        self.assertEqual(self.prop(name, "ToolTip")[2], "Lumidock – Bereit <b>&amp;</b>")

        self.command("icon 255 128 0 200")
        self.wait_signal("NewIcon")
        width, height, data = self.prop(name, "IconPixmap")[0]
        self.assertEqual((width, height, bytes(data)), pixmap(255, 128, 0, 200))

        # A host reports finished clicks: left, middle and right.
        for method, event in (("Activate", "left up"), ("SecondaryActivate", "middle up"),
                              ("ContextMenu", "right up")):
            self.call(name, "/StatusNotifierItem", ITEM, method, GLib.Variant("(ii)", (10, 20)))
            self.assertEqual(self.probe.line(), "tray-event " + event)

        revision, layout = self.call(name, "/MenuBar", MENU, "GetLayout",
                                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        children = [child for child in layout[2]]
        entries = [(c[1].get("type", "standard"), c[1].get("label"), c[1].get("enabled", True)) for c in children]
        self.assertEqual(entries, [
            ("standard", "Starting…", False), ("separator", None, True), ("standard", "Open__folder", True),
            ("standard", "Pair phone", True), ("separator", None, True), ("standard", "Quit", True)])

        self.command("menu-text status Empfange Foto_1.jpg")
        wait_for(lambda: self.call(name, "/MenuBar", MENU, "GetProperty",
                                   GLib.Variant("(is)", (children[0][0], "label")), "(v)")[0]
                 == "Empfange Foto__1.jpg", "the new entry text")

        quit_id = children[5][0]
        self.call(name, "/MenuBar", MENU, "Event",
                  GLib.Variant("(isvu)", (quit_id, "clicked", GLib.Variant("s", ""), 0)))
        self.assertEqual(self.probe.line(), "menu quit")
        self.probe.send("menu-text nosuch x")
        self.assertTrue(self.probe.line().startswith("error "))

    def test_without_a_host_it_warns_once_and_registers_when_one_comes(self):
        name = self.start_probe()
        wait_for(lambda: any(NO_HOST_WARNING in e for e in self.probe.errors), "the warning")
        self.command("tooltip still running")

        self.watcher = Watcher(self.bus)
        wait_for(lambda: self.watcher.items, "registration with the late watcher")
        self.assertEqual(self.watcher.items[0][1], name)

        # A tray host that restarts gets the item again; the warning is not repeated.
        self.watcher.close()
        self.watcher = Watcher(self.bus)
        wait_for(lambda: self.watcher.items, "registration with the restarted watcher")
        self.assertEqual(sum(NO_HOST_WARNING in e for e in self.probe.errors), 1, self.probe.errors)

    def test_without_a_session_bus_the_tray_still_comes_up(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
        self.start_probe(env)
        self.command("tooltip Lumidock – Bereit")
        self.command("icon 1 2 3 4")
        wait_for(lambda: any("no session bus" in e for e in self.probe.errors), "the warning")


if __name__ == "__main__":
    unittest.main()
