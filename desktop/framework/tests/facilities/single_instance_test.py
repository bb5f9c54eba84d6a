"""Single instance with real processes and no session bus: a second start
hands its arguments and working folder to the first and exits 0; after the
first dies by SIGKILL a new start becomes the first."""

import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROBE = os.path.abspath(sys.argv.pop(1))
DEADLINE = 15


class Process:
    def __init__(self, args, env, cwd):
        self.proc = subprocess.Popen([PROBE, "single-instance", *args], env=env, cwd=cwd,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def line(self):
        try:
            return self.lines.get(timeout=DEADLINE)
        except queue.Empty:
            raise AssertionError("no output within %d s" % DEADLINE)

    def wait(self):
        return self.proc.wait(timeout=DEADLINE)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)
        self.proc.stdout.close()


class SingleInstanceTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        root = self.temp.name
        self.runtime = os.path.join(root, "run")
        os.mkdir(self.runtime, 0o700)
        self.data = os.path.join(root, "data")
        self.elsewhere = os.path.join(root, "Mein Ordner ü")
        os.mkdir(self.elsewhere)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        self.env["XDG_RUNTIME_DIR"] = self.runtime
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(root, "no-bus")
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            p.stop()
        self.temp.cleanup()

    def start(self, *args, cwd=None, env=None):
        p = Process([self.data, *args], env or self.env, cwd or self.temp.name)
        self.processes.append(p)
        return p

    def test_second_start_hands_over_and_a_killed_first_is_replaced(self):
        first = self.start()
        self.assertTrue(first.line().startswith("first "))
        self.assertTrue(os.path.exists(os.path.join(self.runtime, "app.lumidock-sim")))

        args = ["--autostart", "a b", "ü\"'$x", ""]
        second = self.start(*args, cwd=self.elsewhere)
        self.assertEqual(second.line(), "forwarded")
        self.assertEqual(second.wait(), 0)

        received = json.loads(first.line())
        self.assertEqual(received["args"], [PROBE, "single-instance", self.data, *args])
        self.assertEqual(received["cwd"], self.elsewhere)
        self.assertTrue(received["main_thread"])

        # SIGKILL leaves the socket file behind; the lock goes with the process.
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(timeout=DEADLINE)
        socket_path = os.path.join(self.runtime, "app.lumidock-sim.socket")
        self.assertTrue(os.path.exists(socket_path))

        third = self.start()
        self.assertTrue(third.line().startswith("first "))
        fourth = self.start("--again")
        self.assertEqual(fourth.line(), "forwarded")
        self.assertEqual(fourth.wait(), 0)
        self.assertEqual(json.loads(third.line())["args"][-1], "--again")

    def test_many_second_starts_at_once_all_reach_the_first(self):
        first = self.start()
        self.assertTrue(first.line().startswith("first "))
        seconds = [self.start("--n=%d" % i) for i in range(8)]
        for s in seconds:
            self.assertEqual(s.wait(), 0)
        got = sorted(json.loads(first.line())["args"][-1] for _ in seconds)
        self.assertEqual(got, sorted("--n=%d" % i for i in range(8)))

    def test_without_a_runtime_folder_the_data_folder_holds_the_lock(self):
        env = dict(self.env)
        del env["XDG_RUNTIME_DIR"]
        first = self.start(env=env)
        self.assertEqual(first.line(), "first " + os.path.join(self.data, "app.lumidock-sim.socket"))
        second = self.start("--x", env=env)
        self.assertEqual(second.line(), "forwarded")
        self.assertEqual(second.wait(), 0)
        self.assertEqual(json.loads(first.line())["args"][-1], "--x")


if __name__ == "__main__":
    unittest.main()
