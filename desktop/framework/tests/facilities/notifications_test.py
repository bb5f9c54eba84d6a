"""Notifications through libnotify against a Python
org.freedesktop.Notifications server on the private session bus."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dbus_stand_in import NotificationServer, Probe, session_bus  # noqa: E402

PROBE = os.path.abspath(sys.argv.pop(1))

TITLE = "Sicherung läuft"
BODY = "3 Dateien von <Anna's> Phone & Co nach /home/anna/Bilder"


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
