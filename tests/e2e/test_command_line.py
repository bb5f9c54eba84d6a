"""--help and --version of both programs answer at once, exit 0, need no
display and create nothing: run in an environment without DISPLAY and
WAYLAND_DISPLAY, with home, configuration and runtime folders of its own,
which must all still be empty afterwards. The desktop program's console as a
person meets it on a display, sent to a file: no colour codes and no warning
of the toolkit's."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

VERSION = None
PROGRAMS = {}


def empty_environment(folder):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    for key, name in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime"),
                      ("XDG_DATA_HOME", "share"), ("XDG_CACHE_HOME", "cache"), ("TMPDIR", "tmp")):
        env[key] = os.path.join(folder, name)
        os.makedirs(env[key], mode=0o700)
    return env


def everything_in(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, name), folder) for name in dirs + files]
    return sorted(found)


class InformationSwitches(unittest.TestCase):
    def test_help_and_version_without_a_display(self):
        # (program, arguments, what the output must hold)
        cases = []
        for program in PROGRAMS:
            cases += [
                (program, ["--version"], None),
                (program, ["--help"], "Usage: %s " % program),
                # Anywhere on the line, before what would start the program.
                (program, ["--autostart", "--help"] if program == "lumidock" else ["--mdns", "--help"],
                 "Usage: %s " % program),
            ]
        cases.append(("lumidock-service", ["--data-dir", "--help", "--version"], None))
        for program, args, expected in cases:
            with self.subTest(program=program, args=args):
                with tempfile.TemporaryDirectory() as folder:
                    env = empty_environment(folder)
                    work = os.path.join(folder, "work")
                    os.makedirs(work)
                    before = everything_in(folder)
                    done = subprocess.run([PROGRAMS[program]] + args, capture_output=True, text=True, env=env,
                                          cwd=work, stdin=subprocess.DEVNULL, timeout=30)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stderr, "")
                    if expected is None:
                        self.assertEqual(done.stdout, "%s %s\n" % (program, VERSION))
                    else:
                        self.assertTrue(done.stdout.startswith(expected), done.stdout)
                        self.assertIn("--version", done.stdout)
                    self.assertEqual(everything_in(folder), before)


class DesktopConsole(unittest.TestCase):
    def setUp(self):
        if "lumidock" not in PROGRAMS:
            self.skipTest("the desktop program is not built")

    def test_console_sent_to_a_file_is_plain(self):
        # A first start opens the wizard and starts no server, so nothing is
        # announced; the page asking for its defaults shows the engine ran.
        with tempfile.TemporaryDirectory() as folder:
            env = empty_environment(folder)
            output = os.path.join(folder, "console.txt")
            with open(output, "wb") as console:
                program = subprocess.Popen(["xvfb-run", "-a", "dbus-run-session", "--", PROGRAMS["lumidock"]],
                                           stdout=console, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                           env=env, start_new_session=True)
            try:
                deadline = time.monotonic() + 120
                while "wizard_defaults invoked" not in read_text(output):
                    self.assertIsNone(program.poll(), read_text(output))
                    self.assertLess(time.monotonic(), deadline, read_text(output))
                    time.sleep(0.2)
            finally:
                try:
                    os.killpg(program.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                program.wait(timeout=60)
            text = read_text(output)
            self.assertNotIn("\x1b", text)
            # GLib's warnings name the program and its process: "(lumidock:123)".
            self.assertNotIn("(lumidock:", text)


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


if __name__ == "__main__":
    VERSION = sys.argv[1]
    for path in sys.argv[2:]:
        PROGRAMS[os.path.basename(path)] = os.path.abspath(path)
    del sys.argv[1:]
    unittest.main(verbosity=2)
