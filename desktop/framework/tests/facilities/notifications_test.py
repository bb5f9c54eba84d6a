"""Notifications through libnotify against a Python
org.freedesktop.Notifications server on the private session bus."""

import os
import sys
import time
import unittest

import gi
gi.require_version("Gio", "2.0")
from gi.repository import GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dbus_stand_in import Probe, Service, session_bus  # noqa: E402

PROBE = os.path.abspath(sys.argv.pop(1))

XML = """<node><interface name="org.freedesktop.Notifications">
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

TITLE = "Sicherung läuft"
BODY = "3 Dateien von <Anna's> Phone & Co nach /home/anna/Bilder"


class NotificationServer(Service):
    def __init__(self, bus, caps):
        self.received = []
        super().__init__(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", XML, {
            "GetCapabilities": lambda sender: GLib.Variant("(as)", (caps,)),
            "Notify": self.notify,
            "CloseNotification": lambda sender, id: None,
            "GetServerInformation": lambda sender: GLib.Variant("(ssss)", ("stand-in", "test", "1", "1.2")),
        })

    def notify(self, sender, app_name, replaces, icon, summary, body, actions, hints, timeout):
        self.received.append({"app_name": app_name, "summary": summary, "body": body})
        return GLib.Variant("(u)", (len(self.received),))


class NotificationsTest(unittest.TestCase):
    def setUp(self):
        self.bus = session_bus()

    def notify(self, title=TITLE, body=BODY):
        probe = Probe(PROBE, "notify", title, body)
        try:
            return probe.line(), probe.wait()
        finally:
            probe.stop()

    def test_plain_text_arrives_as_sent(self):
        server = NotificationServer(self.bus, ["body", "actions"])
        try:
            self.assertEqual(self.notify(), ("ok", 0))
            self.assertEqual(server.received, [{"app_name": "Lumidock", "summary": TITLE, "body": BODY}])
        finally:
            server.close()

    def test_markup_is_escaped_for_a_server_that_reads_it(self):
        server = NotificationServer(self.bus, ["body", "body-markup"])
        try:
            self.assertEqual(self.notify(), ("ok", 0))
            self.assertEqual(server.received[0]["summary"], TITLE)
            self.assertEqual(server.received[0]["body"],
                             "3 Dateien von &lt;Anna&apos;s&gt; Phone &amp; Co nach /home/anna/Bilder")
        finally:
            server.close()

    def test_without_a_server_the_failure_comes_back_at_once(self):
        started = time.monotonic()
        line, code = self.notify()
        self.assertTrue(line.startswith("error "), line)
        self.assertEqual(code, 1)
        self.assertLess(time.monotonic() - started, 10)


if __name__ == "__main__":
    unittest.main()
