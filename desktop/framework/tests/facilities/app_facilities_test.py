"""The facilities through the real application: a first start shows its tray
to the host, notifies, writes its autostart entry; a second start hands its
arguments over before GTK starts and ends with 0; the first runs the
second-start handler on its main thread."""

import json
import os
import sys
import tempfile
import unittest

import gi
gi.require_version("Gio", "2.0")
from gi.repository import GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dbus_stand_in import NotificationServer, Probe, Watcher, session_bus, wait_for  # noqa: E402

APP = os.path.abspath(sys.argv.pop(1))


class ApplicationFacilitiesTest(unittest.TestCase):
    def setUp(self):
        self.bus = session_bus()
        self.watcher = Watcher(self.bus)
        self.notifications = NotificationServer(self.bus, ["body"])
        self.temp = tempfile.TemporaryDirectory()
        root = self.temp.name
        self.env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(root, "run"),
                        XDG_CONFIG_HOME=os.path.join(root, "config"), GTK_USE_PORTAL="0")
        os.mkdir(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.elsewhere = os.path.join(root, "anderswo ü")
        os.mkdir(self.elsewhere)
        self.apps = []

    def tearDown(self):
        for app in self.apps:
            app.stop()
        self.notifications.close()
        self.watcher.close()
        self.temp.cleanup()

    def start(self, *args, cwd=None):
        app = Probe(APP, *args, env=self.env, cwd=cwd)
        self.apps.append(app)
        return app

    def test_first_start_serves_second_start_hands_over(self):
        first = self.start()
        ready = json.loads(first.line())
        self.assertEqual(ready, {"ready": True, "autostart": "ok", "autostart_enabled": True})

        wait_for(lambda: self.watcher.items, "the tray to register")
        name = self.watcher.items[0][1]
        item_id = self.bus.call_sync(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                     GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Id")),
                                     GLib.VariantType("(v)"), 0, 5000, None).unpack()[0]
        self.assertEqual(item_id, "app.lumidock-main")

        wait_for(lambda: self.notifications.received, "the notification")
        self.assertEqual(self.notifications.received,
                         [{"app_name": "Lumidock", "summary": "Sicherung läuft", "body": "Fotos von <Anna> & Co"}])

        entry = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart", "app.lumidock.desktop")
        with open(entry, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("\nExec=%s --autostart\n" % APP, text)
        self.assertIn("\nTryExec=%s\n" % APP, text)

        second = self.start("--autostart", "a b", cwd=self.elsewhere)
        self.assertEqual(second.wait(), 0)
        # It ended before GTK and the setup step: nothing of the application ran.
        self.assertFalse([line for line in self.drain(second) if line.startswith("{")])
        handed = json.loads(first.line())
        self.assertEqual(handed, {"second_instance": [APP, "--autostart", "a b"], "cwd": self.elsewhere,
                                  "main_thread": True})

        third = self.start("--quit")
        self.assertEqual(third.wait(), 0)
        self.assertEqual(first.wait(), 0)

    @staticmethod
    def drain(probe):
        lines = []
        while not probe.lines.empty():
            lines.append(probe.lines.get_nowait())
        return lines


if __name__ == "__main__":
    unittest.main()
