"""The real `lumidock` program with a fresh data directory: the wizard comes up
on a private X server and session bus, the start is logged; without a display
the start ends with 101; the firewall helper mode ends with 0 or 1 and logs
only its own lines. No configuration is ever written, so no backend starts and
nothing is announced over mDNS."""

import glob
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None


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


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


class PrivateDisplay:
    """Xvfb on a display number it picks itself, and a session bus."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], pass_fds=[write_end], stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if not select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))[0]:
                break
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.strip().decode()
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True)
        self.bus_address = self.bus.stdout.readline().strip()
        return self

    def __exit__(self, *exc):
        for proc in (self.bus, self.xvfb):
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        self.bus.stdout.close()

    def window_names(self):
        result = subprocess.run(["xwininfo", "-display", self.display, "-root", "-tree"], capture_output=True,
                                text=True, timeout=20)
        return result.stdout


class LumidockProgram(unittest.TestCase):
    def test_fresh_start_opens_the_wizard(self):
        with tempfile.TemporaryDirectory() as folder, PrivateDisplay() as screen:
            env = fresh_environment(folder, DISPLAY=screen.display, DBUS_SESSION_BUS_ADDRESS=screen.bus_address)
            # Output to a file, not a pipe: the web engine's processes share it
            # and may outlive the program for a moment.
            console_path = os.path.join(folder, "console.log")
            console = open(console_path, "wb")
            proc = subprocess.Popen([BINARY], env=env, stdout=console, stderr=subprocess.STDOUT)
            console.close()
            try:
                wait_for(lambda: "opening wizard window" in log_text(folder) or proc.poll() is not None, 60,
                         "the wizard to open")
                self.assertIsNone(proc.poll(), "lumidock ended early")
                wait_for(lambda: "Set up Lumidock" in screen.window_names(), 60, "the wizard window on the display")
                log = log_text(folder)
                data_dir = os.path.join(folder, "config", "Lumidock")
                self.assertIn("INFO shell::run: Lumidock desktop starting version=", log)
                self.assertIn('data_dir="%s"' % data_dir, log)
                screenshot = os.environ.get("LUMIDOCK_E2E_SCREENSHOT")
                if screenshot:
                    subprocess.run(["import", "-display", screen.display, "-window", "root", screenshot], timeout=30)
            finally:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=10)
                with open(console_path, encoding="utf-8", errors="replace") as f:
                    output = f.read()
            self.assertIn("Lumidock desktop starting", output)

    def test_without_a_display_the_start_ends_with_101(self):
        with tempfile.TemporaryDirectory() as folder:
            env = fresh_environment(folder)
            result = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 101, result.stdout + result.stderr)
            self.assertIn("error while building Lumidock", result.stderr)
            self.assertIn("Lumidock desktop starting", log_text(folder))

    def test_firewall_helper_mode(self):
        with tempfile.TemporaryDirectory() as folder:
            env = fresh_environment(folder)
            result = subprocess.run([BINARY, "--autostart", "--firewall-allow"], env=env, capture_output=True,
                                    text=True, timeout=150)
            # Without firewalld there is nothing to add the rule to.
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            log = log_text(folder)
            self.assertIn("Lumidock firewall helper starting version=", log)
            self.assertNotIn("Lumidock desktop starting", log)
            self.assertEqual("firewall helper failed" in log, result.returncode == 1, log)
            self.assertNotIn("error while building Lumidock", result.stderr)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
