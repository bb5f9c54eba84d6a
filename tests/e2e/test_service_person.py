"""lumidock-service as a person runs it, without --json: the data directory
of the user (XDG_CONFIG_HOME), the configuration written with the defaults
on a first start, the same identity and paired phones after a restart, the
pairing QR code in the terminal decoded by zbarimg to the printed pairing
address, one service per data directory, and an unreadable configuration
kept aside and named."""

import base64
import configparser
import glob
import json
import os
import pty
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import terminal_qr
from frame import Certificates, curl

BINARY = None
USER_UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                         "lumidock-service.service")
READY_LINE = 'Type "pair" and Enter'


def person_environment(folder, **extra):
    """A user of their own: home and configuration folders in `folder`."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(folder, "home"),
        "XDG_CONFIG_HOME": os.path.join(folder, "config"),
        "LANG": "C.UTF-8",
    }
    os.makedirs(env["HOME"], exist_ok=True)
    env.update(extra)
    return env


def payload_of(pair_url):
    fragment = pair_url.split("#", 1)[1]
    return json.loads(base64.urlsafe_b64decode(fragment + "=" * (-len(fragment) % 4)))


class PersonService:
    """The service started as a person would, its standard output on a pipe
    or, with `terminal`, on a pseudo terminal."""

    def __init__(self, env, args=(), terminal=False):
        self.env = env
        self.err = []
        self.out = []
        self.changed = threading.Condition()
        if terminal:
            master, slave = pty.openpty()
            self.proc = subprocess.Popen([BINARY] + list(args), stdin=subprocess.PIPE, stdout=slave,
                                         stderr=subprocess.PIPE, text=True, env=env)
            os.close(slave)
            reader = os.fdopen(master, "r", encoding="utf-8", errors="replace", newline="")
        else:
            self.proc = subprocess.Popen([BINARY] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, env=env)
            reader = self.proc.stdout
        threading.Thread(target=self._pump, args=(reader, self.out), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.err), daemon=True).start()

    def _pump(self, stream, into):
        try:
            for line in stream:
                with self.changed:
                    into.append(line)
                    self.changed.notify_all()
        except OSError:  # the pseudo terminal's end
            pass
        finally:
            stream.close()
        with self.changed:
            self.changed.notify_all()

    def output(self):
        with self.changed:
            return "".join(self.out)

    def log(self):
        with self.changed:
            return "".join(self.err)

    def wait_for_offers(self, count=1, timeout=20):
        """The output once `count` offers have been printed."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while "".join(self.out).count(READY_LINE) < count:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.changed.wait(0.2)):
                    raise AssertionError("no pairing offer; output:\n%s\nlog:\n%s" % ("".join(self.out),
                                                                                      "".join(self.err)))
                self.changed.wait(min(left, 0.5))
            return "".join(self.out)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(timeout=10)
            for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                try:
                    if s is not None:
                        s.close()
                except Exception:
                    pass


def field(output, label):
    """The value of a line "label:   value" of the overview."""
    match = re.search(r"^%s:\s+(.*)$" % re.escape(label), output.replace("\r\n", "\n"), re.M)
    if not match:
        raise AssertionError("no line %r in:\n%s" % (label, output))
    return match.group(1)


def pair_urls(output):
    return re.findall(r"^(https://\S+/pair#\S+)$", output.replace("\r\n", "\n"), re.M)


def run_to_end(args, env, timeout=30):
    return subprocess.run([BINARY] + list(args), capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env=env)


class PersonServiceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = self.tmp.name
        self.env = person_environment(self.folder)
        self.data_dir = os.path.join(self.folder, "config", "Lumidock")

    def tearDown(self):
        self.tmp.cleanup()

    def write_config(self, port=0):
        target = os.path.join(self.folder, "photos")
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "config.json"), "w") as f:
            json.dump({"target_dir": target, "server_name": "Test-PC", "preferred_port": port}, f)
        return target

    def test_first_start_writes_defaults_and_a_restart_keeps_identity_and_pairings(self):
        certs = Certificates(self.folder)
        first = PersonService(self.env)
        try:
            output = first.wait_for_offers()
            config_file = os.path.join(self.data_dir, "config.json")
            self.assertEqual(field(output, "Configuration"),
                             config_file + " (written now, with the default settings)")
            target = os.path.join(self.env["HOME"], "Pictures", "Lumidock")
            self.assertEqual(field(output, "Received files go to"), target)
            self.assertTrue(os.path.isdir(target))
            with open(config_file) as f:
                config = json.load(f)
            self.assertEqual(config["target_dir"], target)
            self.assertEqual(config["server_name"], field(output, "PC name"))
            self.assertTrue(config["server_name"])
            port = int(field(output, "Port"))
            [url] = pair_urls(output)
            payload = payload_of(url)
            # The pairing address is for the person's terminal only.
            self.assertNotIn(payload["token"], first.log())
            self.assertNotIn(url.split("#")[1], first.log())

            body = os.path.join(self.folder, "pair.json")
            with open(body, "w") as f:
                json.dump({"v": 1, "token": payload["token"], "device_name": "Pixel 8"}, f)
            status, _, _, answer = curl(port, "/pair", certs.client_a, method="POST", data_file=body)
            self.assertEqual(status, 200, answer)
        finally:
            self.assertEqual(first.stop(), 0, first.log())

        second = PersonService(self.env)
        try:
            output = second.wait_for_offers()
            self.assertEqual(field(output, "Configuration"), os.path.join(self.data_dir, "config.json"))
            [url] = pair_urls(output)
            self.assertEqual(payload_of(url)["fp"], payload["fp"])
            status, _, _, answer = curl(int(field(output, "Port")), "/info", certs.client_a)
            self.assertEqual(status, 200, answer)
            status, _, _, _ = curl(int(field(output, "Port")), "/info", certs.client_b)
            self.assertEqual(status, 403)
        finally:
            self.assertEqual(second.stop(), 0, second.log())

    def test_terminal_qr_code_decodes_to_the_pairing_address(self):
        self.write_config()
        # (how the output is read, extra environment, colours expected,
        #  terminals the code must read on)
        cases = [
            ("pipe", {}, False, [terminal_qr.LIGHT_TERMINAL]),
            ("terminal", {}, True, [terminal_qr.LIGHT_TERMINAL, terminal_qr.DARK_TERMINAL]),
            ("terminal", {"NO_COLOR": "1"}, False, [terminal_qr.LIGHT_TERMINAL]),
            ("terminal", {"NO_COLOR": ""}, True, [terminal_qr.LIGHT_TERMINAL, terminal_qr.DARK_TERMINAL]),
        ]
        for output_kind, extra, coloured, palettes in cases:
            with self.subTest(output=output_kind, env=extra):
                env = dict(self.env, **extra)
                service = PersonService(env, terminal=output_kind == "terminal")
                try:
                    service.wait_for_offers()
                    service.ask("pair")
                    output = service.wait_for_offers(2)
                finally:
                    self.assertEqual(service.stop(), 0, service.log())
                # The log goes to a pipe here: no colour codes in it.
                self.assertNotIn("\x1b", service.log())
                urls = pair_urls(output)
                self.assertEqual(len(urls), 2)
                self.assertNotEqual(payload_of(urls[0])["token"], payload_of(urls[1])["token"])
                lines = terminal_qr.qr_lines(output)
                self.assertEqual("\x1b" in "".join(lines), coloured)
                if coloured:
                    # Every line sets its colours and ends them before the
                    # line ends, so the ground never runs on.
                    for line in lines:
                        self.assertTrue(line.startswith("\x1b["), repr(line))
                        self.assertTrue(line.endswith("\x1b[0m"), repr(line))
                for palette in palettes:
                    self.assertEqual(terminal_qr.decode(terminal_qr.draw(lines, palette)), [urls[0]])

    def test_one_service_per_data_directory(self):
        self.write_config()
        first = PersonService(self.env)
        try:
            first.wait_for_offers()
            for args in ([], ["--json"], ["--data-dir", self.data_dir],
                         ["--data-dir", os.path.join(self.data_dir, "..", "Lumidock") + "/"]):
                with self.subTest(args=args):
                    second = run_to_end(args, self.env)
                    self.assertEqual(second.returncode, 4, second.stderr)
                    self.assertIn("is in use by another Lumidock", second.stderr)
                    self.assertIn("Lumidock", second.stderr)
                    self.assertIn(os.path.join(self.folder, "config"), second.stderr)
                    self.assertEqual(second.stdout, "")
        finally:
            self.assertEqual(first.stop(), 0, first.log())
        # The first one's stop releases the directory.
        again = PersonService(self.env)
        try:
            again.wait_for_offers()
        finally:
            self.assertEqual(again.stop(), 0, again.log())

    def test_unreadable_configuration_is_kept_and_named(self):
        # The user unit must not restart the service after this status: a
        # restart would find no configuration and serve with the defaults.
        unit = configparser.ConfigParser(interpolation=None, strict=False)
        unit.read(USER_UNIT, encoding="utf-8")
        not_restarted = {int(code) for code in unit["Service"]["RestartPreventExitStatus"].split()}
        config_file = os.path.join(self.data_dir, "config.json")
        cases = [
            ("not JSON", b"{target_dir: nowhere"),
            ("empty", b""),
            ("wrong type", b'{"target_dir": "/x", "server_name": "PC", "preferred_port": 70000}'),
            ("byte-order mark", b'\xef\xbb\xbf{"target_dir": "/x", "server_name": "PC"}'),
        ]
        kept_before = []
        for name, content in cases:
            with self.subTest(name):
                os.makedirs(self.data_dir, exist_ok=True)
                with open(config_file, "wb") as f:
                    f.write(content)
                done = run_to_end([], self.env)
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertIn(done.returncode, not_restarted)
                self.assertEqual(done.stdout, "")
                copies = sorted(glob.glob(config_file + ".unreadable-*"))
                [new] = [c for c in copies if c not in kept_before]
                self.assertRegex(os.path.basename(new), r"^config\.json\.unreadable-\d{8}T\d{6}Z(-\d+)?$")
                with open(new, "rb") as f:
                    self.assertEqual(f.read(), content)
                # Earlier copies, even of the same second, stay untouched.
                for earlier, earlier_content in zip(kept_before, [c for _, c in cases]):
                    with open(earlier, "rb") as f:
                        self.assertEqual(f.read(), earlier_content)
                kept_before.append(new)
                self.assertFalse(os.path.exists(config_file))
                self.assertIn("the configuration %s could not be read" % config_file, done.stderr)
                self.assertIn("it was kept as %s" % new, done.stderr)
                self.assertIn("move it back to %s" % config_file, done.stderr)
        # The next start begins with the defaults and leaves the copies be.
        service = PersonService(self.env)
        try:
            output = service.wait_for_offers()
            self.assertIn("written now, with the default settings", field(output, "Configuration"))
        finally:
            self.assertEqual(service.stop(), 0, service.log())
        self.assertEqual(sorted(glob.glob(config_file + ".unreadable-*")), sorted(kept_before))

    def test_bad_command_lines_exit_2_and_create_nothing(self):
        for args in (["--data-dir"], ["--data-dir", ""], ["--port", "1"], ["pair"], ["--test-pairing-ttl-ms", "0"]):
            with self.subTest(args=args):
                done = run_to_end(args, self.env)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("usage: lumidock-service", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.folder, "config")))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
