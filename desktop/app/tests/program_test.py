"""The real `lumidock` program with a fresh data directory: the wizard comes up
on a private X server and session bus, the start is logged; a start made by
an update reports to the updater once it is up; without a display the start
ends with 101 (and reports nothing); the firewall helper mode ends with 1 and logs only
its own lines, to its standard error as well: it refuses a port the server
could not have bound, and has no system bus to reach for a good one. No
configuration is ever written, so no backend starts and nothing is announced
over mDNS."""

import glob
import os
import select
import signal
import subprocess
import sys
import tempfile
import unittest

# The desktop suite's rig: Xvfb and a private session bus with a tray host.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "desktop"))
from desktop_rig import Desktop, wait_until  # noqa: E402

BINARY = None
SERVICE = None


def fresh_environment(folder, **extra):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(folder, "home"),
        "XDG_CONFIG_HOME": os.path.join(folder, "config"),
        "XDG_DATA_HOME": os.path.join(folder, "share"),
        "XDG_CACHE_HOME": os.path.join(folder, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(folder, "runtime"),
        "MERVANTO_LANG": "en",
        "NO_COLOR": "1",
        "NO_AT_BRIDGE": "1",
        # No system bus: the firewall is never asked, whatever runs here.
        "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(folder, "no-system-bus"),
    }
    for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    env.update(extra)
    return env


def log_text(folder):
    text = ""
    for path in sorted(glob.glob(os.path.join(folder, "config", "Lumidock", "logs", "desktop.log.*"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


class LumidockProgram(unittest.TestCase):
    def test_fresh_start_opens_the_wizard(self):
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "desktop"))
            screen = Desktop(os.path.join(folder, "desktop"))
            env = fresh_environment(folder, DISPLAY=screen.display, DBUS_SESSION_BUS_ADDRESS=screen.session_address)
            # Output to a file, not a pipe: the web engine's processes share it
            # and may outlive the program for a moment.
            console_path = os.path.join(folder, "console.log")
            console = open(console_path, "wb")
            proc = subprocess.Popen([BINARY], env=env, stdout=console, stderr=subprocess.STDOUT)
            console.close()
            try:
                wait_until(lambda: "opening wizard window" in log_text(folder) or proc.poll() is not None, 60,
                           "the wizard to open")
                self.assertIsNone(proc.poll(), "lumidock ended early")
                wait_until(lambda: "Set up Lumidock" in screen.visible_windows(), 60, "the wizard window on the display")
                log = log_text(folder)
                data_dir = os.path.join(folder, "config", "Lumidock")
                self.assertIn("INFO shell::run: Lumidock desktop starting version=", log)
                self.assertIn('data_dir="%s"' % data_dir, log)
                screenshot = os.environ.get("LUMIDOCK_E2E_SCREENSHOT")
                if screenshot:
                    screen.screenshot(screenshot)

                # The wizard is open and no configuration saved: the data
                # directory is already the desktop's. The service gives way
                # with its own status and names who holds the directory.
                service = subprocess.run([SERVICE, "--data-dir", data_dir], env=env, capture_output=True, text=True,
                                         timeout=60)
                self.assertEqual(service.returncode, 4, service.stdout + service.stderr)
                self.assertIn("the data directory %s is in use by another Lumidock (lumidock, process %d)"
                              % (data_dir, proc.pid), service.stderr)
                self.assertFalse(os.path.exists(os.path.join(data_dir, "config.json")), "the service wrote config.json")

                # SIGTERM, as at logout: the same stop as Quit.
                socket_path = os.path.join(env["XDG_RUNTIME_DIR"], "app.lumidock-sim.socket")
                self.assertTrue(os.path.exists(socket_path), os.listdir(env["XDG_RUNTIME_DIR"]))
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertFalse(os.path.exists(socket_path), "the single-instance socket was left behind")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait(timeout=10)
                screen.close()
                with open(console_path, encoding="utf-8", errors="replace") as f:
                    output = f.read()
            self.assertIn("Lumidock desktop starting", output)
            self.assertIn("stopping on signal signal=15", output)

    def test_ctrl_c_and_a_closed_terminal_stop_it_in_order(self):
        # The stop itself with a running service and a phone is the desktop
        # suite's; here: the program ends with 0 and leaves no socket.
        for stop in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=stop.name), tempfile.TemporaryDirectory() as folder:
                os.makedirs(os.path.join(folder, "desktop"))
                screen = Desktop(os.path.join(folder, "desktop"))
                env = fresh_environment(folder, DISPLAY=screen.display,
                                        DBUS_SESSION_BUS_ADDRESS=screen.session_address)
                console = open(os.path.join(folder, "console.log"), "wb")
                proc = subprocess.Popen([BINARY], env=env, stdout=console, stderr=subprocess.STDOUT)
                console.close()
                try:
                    wait_until(lambda: "Set up Lumidock" in screen.visible_windows() or proc.poll() is not None, 60,
                               "the wizard window on the display")
                    self.assertIsNone(proc.poll(), "lumidock ended early")
                    proc.send_signal(stop)
                    self.assertEqual(proc.wait(timeout=30), 0)
                    self.assertNotIn("app.lumidock-sim.socket", os.listdir(env["XDG_RUNTIME_DIR"]),
                                     "the single-instance socket was left behind")
                    self.assertIn("stopping on signal signal=%d" % stop.value, log_text(folder))
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait(timeout=10)
                    screen.close()

    def test_a_directory_the_service_holds_ends_the_start_with_a_message(self):
        # In German: the message is in the user's language, names the folder
        # and the program that holds it, and the start ends once it is closed.
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "desktop"))
            screen = Desktop(os.path.join(folder, "desktop"))
            env = fresh_environment(folder, DISPLAY=screen.display, DBUS_SESSION_BUS_ADDRESS=screen.session_address,
                                    MERVANTO_LANG="de")
            data_dir = os.path.join(folder, "config", "Lumidock")
            lock_file = os.path.join(data_dir, "lumidock.lock")
            service = subprocess.Popen([SERVICE, "--data-dir", data_dir], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            proc = None
            try:
                def holder():
                    try:
                        with open(lock_file) as f:
                            return f.read().startswith("lumidock-service ")
                    except FileNotFoundError:
                        return False
                wait_until(holder, 60, "the service's name in its lock file")
                proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                wait_until(lambda: screen.window_ids("Lumidock") or proc.poll() is not None, 60, "the message window")
                self.assertIsNone(proc.poll(), "lumidock ended before its message was closed")
                self.assertNotIn("Lumidock einrichten", screen.visible_windows(), "a window besides the message")
                screenshot = os.environ.get("LUMIDOCK_E2E_SCREENSHOT")
                if screenshot:
                    screen.screenshot(screenshot.replace(".png", "-data-dir-in-use.png"))
                self.assertTrue(screen.close_window("Lumidock"))
                self.assertEqual(proc.wait(timeout=30), 4)
                message = proc.stderr.read()
                self.assertIn("Lumidock kann nicht starten: Sein Datenordner %s wird von lumidock-service (Prozess %d) "
                              "benutzt." % (data_dir, service.pid), message)
                self.assertIsNone(service.poll(), "the service ended")
                with open(lock_file) as f:
                    self.assertEqual(f.read(), "lumidock-service %d\n" % service.pid, "the holder's name was replaced")
            finally:
                for running in (proc, service):
                    if running and running.poll() is None:
                        running.kill()
                        running.wait(timeout=10)
                screen.close()

    def test_a_start_made_by_an_update_reports_when_it_came_up(self):
        # The updater's watcher hands the new program a descriptor: it gets
        # "1" once the program is up (tray built, window decision made), and
        # only its end when the program never comes up (no display here).
        for with_display in (True, False):
            with self.subTest(with_display=with_display), tempfile.TemporaryDirectory() as folder:
                extra = {}
                screen = None
                if with_display:
                    os.makedirs(os.path.join(folder, "desktop"))
                    screen = Desktop(os.path.join(folder, "desktop"))
                    extra = {"DISPLAY": screen.display, "DBUS_SESSION_BUS_ADDRESS": screen.session_address}
                read_end, write_end = os.pipe()
                env = fresh_environment(folder, LUMIDOCK_UPDATE_STARTED_FD=str(write_end), **extra)
                console = open(os.path.join(folder, "console.log"), "wb")
                proc = subprocess.Popen([BINARY, "--autostart"], env=env, stdout=console, stderr=subprocess.STDOUT,
                                        pass_fds=(write_end,))
                console.close()
                os.close(write_end)
                try:
                    # The end of the pipe comes at the latest with the end of
                    # the program, which the test ends below.
                    ready, _, _ = select.select([read_end], [], [], 60)
                    self.assertTrue(ready, "no answer within 60 s")
                    answer = os.read(read_end, 16)
                    if with_display:
                        self.assertEqual(answer, b"1")
                        self.assertIsNone(proc.poll(), "lumidock ended early")
                    else:
                        self.assertEqual(answer, b"")
                        self.assertEqual(proc.wait(timeout=60), 101)
                finally:
                    os.close(read_end)
                    if proc.poll() is None:
                        proc.send_signal(signal.SIGTERM)
                        try:
                            proc.wait(timeout=15)
                        except subprocess.TimeoutExpired:
                            proc.kill()
                            proc.wait(timeout=10)
                    if screen:
                        screen.close()

    def test_without_a_display_the_start_ends_with_101(self):
        with tempfile.TemporaryDirectory() as folder:
            env = fresh_environment(folder)
            result = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 101, result.stdout + result.stderr)
            # One plain line for the person at the terminal, saying what
            # runs without a display; nothing is set up before it.
            self.assertEqual(result.stdout, "")
            self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            self.assertIn("display", result.stderr)
            self.assertIn("lumidock-service", result.stderr)
            self.assertEqual(log_text(folder), "")

    def test_firewall_helper_mode(self):
        # A port the server could have bound is taken, and then, without
        # firewalld, there is nothing to add the rule to; anything else is
        # refused before firewalld is asked. Either way the exit code is 1,
        # and the lines go to the standard error as well as the log, for the
        # program that started the helper; the error is one quoted field.
        cases = [
            (["--firewall-port=8737"], "firewalld is not running"),
            ([], "without --firewall-port"),
            (["--firewall-port=22"], r'refused firewall port \"22\"'),
            (["--firewall-port=65536"], r'refused firewall port \"65536\"'),
            (["--firewall-port=+80"], r'refused firewall port \"+80\"'),
            (["--firewall-port=1-65535"], r'refused firewall port \"1-65535\"'),
            (["--firewall-port=8737", "--firewall-port=8738"], "more than one --firewall-port"),
        ]
        for extra, reason in cases:
            with self.subTest(extra), tempfile.TemporaryDirectory() as folder:
                env = fresh_environment(folder)
                result = subprocess.run([BINARY, "--autostart", "--firewall-allow"] + extra, env=env,
                                        capture_output=True, text=True, timeout=150)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                log = log_text(folder)
                self.assertIn("Lumidock firewall helper starting version=", log)
                self.assertNotIn("Lumidock desktop starting", log)
                self.assertIn("firewall helper failed error=", log)
                self.assertIn(reason, log)
                self.assertNotIn("error while building Lumidock", result.stderr)
                self.assertIn("Lumidock firewall helper starting version=", result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertNotIn("\x1b[", result.stderr)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    SERVICE = sys.argv.pop(1)
    unittest.main()
