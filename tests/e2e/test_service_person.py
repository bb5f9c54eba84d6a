"""lumidock-service as a person runs it, without --json: the data directory
of the user (XDG_CONFIG_HOME), the configuration written with the defaults
on a first start, the same identity and paired phones after a restart, the
pairing QR code in the terminal decoded by zbarimg to the printed pairing
address, one service per data directory, an unreadable configuration
kept aside and named in plain words, a target folder that cannot be written,
the log in the journal's form, and the service as a job of a shell on a
pseudo terminal: in the background, brought to the foreground, its terminal
closed."""

import base64
import configparser
import glob
import json
import os
import pty
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

import terminal_qr
from frame import Certificates, curl

BINARY = None
USER_UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                         "lumidock-service.service")
TERMINAL_JOB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "terminal_job.py")
# The last line of every offer says how to get a new code, in words that
# suit where the service runs.
READY_LINE = re.compile(r"new code", re.I)
FOREGROUND_HINT = 'Type "pair" and Enter for a new code; Ctrl+C stops the service.'
BACKGROUND_HINT = 'The service runs in the background: "fg" brings it to the foreground'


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

    def __init__(self, env, args=(), terminal=False, prefix=(), binary=None):
        self.env = env
        self.err = []
        self.out = []
        self.changed = threading.Condition()
        command = list(prefix) + [binary or BINARY] + list(args)
        if terminal:
            master, slave = pty.openpty()
            self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=slave,
                                         stderr=subprocess.PIPE, text=True, env=env)
            os.close(slave)
            reader = os.fdopen(master, "r", encoding="utf-8", errors="replace", newline="")
        else:
            self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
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
            while len(READY_LINE.findall("".join(self.out))) < count:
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


class TerminalJob:
    """The service as a job of a shell on a pseudo terminal, in the
    background at first (terminal_job.py leads the terminal's session).
    "stty tostop" is set, so that a job writing to the terminal from the
    background would be stopped unless it prevents that."""

    def __init__(self, env, args=()):
        self.master, slave = pty.openpty()
        self.closing = os.pipe()
        self.terminal_closed = threading.Event()
        attributes = termios.tcgetattr(slave)
        attributes[3] |= termios.TOSTOP
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        self.out = []
        self.err = []
        self.events = queue.Queue()
        self.changed = threading.Condition()
        self.ended = False
        self.shell = subprocess.Popen([sys.executable, TERMINAL_JOB, os.ttyname(slave), BINARY] + list(args),
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, env=env, start_new_session=True)
        threading.Thread(target=self._pump_terminal, daemon=True).start()
        threading.Thread(target=self._pump_events, daemon=True).start()
        threading.Thread(target=self._pump_log, daemon=True).start()
        try:
            self.pid = int(self.next_event("pid").split()[1])
        finally:
            # Held until the job has the terminal open: a pseudo terminal
            # that nobody holds reads as ended.
            os.close(slave)

    def _pump_terminal(self):
        # The terminal is closed here, by the thread that reads it: a read
        # in progress would hold it open past another thread's close.
        while True:
            readable, _, _ = select.select([self.master, self.closing[0]], [], [])
            data = b""
            if self.master in readable:
                try:
                    data = os.read(self.master, 4096)
                except OSError:  # hung up
                    pass
            with self.changed:
                if data:
                    self.out.append(data.decode("utf-8", "replace"))
                self.changed.notify_all()
            if not data:
                os.close(self.master)
                os.close(self.closing[0])
                self.terminal_closed.set()
                return

    def _pump_events(self):
        for line in self.shell.stdout:
            self.events.put(line.strip())

    def _pump_log(self):
        for line in self.shell.stderr:
            with self.changed:
                self.err.append(line)

    def log(self):
        with self.changed:
            return "".join(self.err)

    def output(self):
        with self.changed:
            return "".join(self.out).replace("\r\n", "\n")

    def next_event(self, prefix, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                event = self.events.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no %r from the shell; output:\n%s\nlog:\n%s" % (prefix, self.output(), self.log()))
            self.ended = self.ended or event.startswith("exit")
            if event.startswith(prefix):
                return event
            if event.startswith("stopped") or event.startswith("exit") or event.startswith("error"):
                raise AssertionError("the job: %s; log:\n%s" % (event, self.log()))

    def wait_for_offers(self, count, timeout=20):
        deadline = time.monotonic() + timeout
        with self.changed:
            while len(READY_LINE.findall("".join(self.out))) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("offer %d did not come; output:\n%s\nlog:\n%s"
                                         % (count, "".join(self.out), "".join(self.err)))
                self.changed.wait(min(left, 0.5))
        return self.output()

    def type(self, text):
        os.write(self.master, text.encode())

    def shell_command(self, command):
        self.shell.stdin.write(command + "\n")
        self.shell.stdin.flush()
        if command != "term":
            self.next_event("ok")

    def exit_status(self, timeout=20):
        return int(self.next_event("exit", timeout).split()[1])

    def close_terminal(self):
        if not self.terminal_closed.is_set():
            os.write(self.closing[1], b"x")
        if not self.terminal_closed.wait(10):
            raise AssertionError("the terminal was not closed")

    def finish(self):
        self.close_terminal()
        os.close(self.closing[1])
        if not self.ended:
            os.kill(self.pid, signal.SIGKILL)
        self.shell.kill()
        self.shell.wait(timeout=10)
        for stream in (self.shell.stdin, self.shell.stdout, self.shell.stderr):
            try:
                stream.close()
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


def as_a_plain_user(folder):
    """The command prefix and the program that run the service as a user
    whom file permissions bind: root passes every permission, so as root the
    service runs as nobody, with `folder` handed over to nobody. Nobody runs
    a copy in `folder`, since the build may lie in a folder closed to others
    (a checkout under /root)."""
    if os.geteuid() != 0:
        return [], BINARY
    binary = os.path.join(folder, "lumidock-service")
    shutil.copy2(BINARY, binary)
    nobody = 65534
    for root, dirs, files in os.walk(folder):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.lchown(name, nobody, nobody)
    return ["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups", "--"], binary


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
        # (name, content, what the message says of it: plain words, the
        # parser's own in the log)
        cases = [
            ("not JSON", b"{target_dir: nowhere", "not valid JSON (line 1, column 2)"),
            ("empty", b"", "not valid JSON (line 1, column 0)"),
            ("wrong type", b'{"target_dir": "/x", "server_name": "PC", "preferred_port": 70000}',
             "not settings that Lumidock can use (line 1, column "),
            ("byte-order mark", b'\xef\xbb\xbf{"target_dir": "/x", "server_name": "PC"}',
             "not valid JSON (line 1, column 1)"),
        ]
        kept_before = []
        for name, content, plain in cases:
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
                for earlier, earlier_content in zip(kept_before, [c for _, c, _ in cases]):
                    with open(earlier, "rb") as f:
                        self.assertEqual(f.read(), earlier_content)
                kept_before.append(new)
                self.assertFalse(os.path.exists(config_file))
                self.assertIn("the configuration %s could not be read: %s" % (config_file, plain), done.stderr)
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

    def pair_phone(self, certs, port, url, name="Pixel 8"):
        body = os.path.join(self.folder, "pair.json")
        with open(body, "w") as f:
            json.dump({"v": 1, "token": payload_of(url)["token"], "device_name": name}, f)
        return curl(port, "/pair", certs.client_a, method="POST", data_file=body)

    def test_as_a_background_job_it_serves_pairs_and_reads_the_terminal_after_fg(self):
        self.write_config()
        certs = Certificates(self.folder)
        job = TerminalJob(self.env)
        try:
            output = job.wait_for_offers(1)
            self.assertIn(BACKGROUND_HINT, output)
            [first] = pair_urls(output)
            # The job writes its offer under "stty tostop" and reads for
            # "pair" all along, and is stopped for neither: it answers.
            status, _, _, answer = self.pair_phone(certs, int(field(output, "Port")), first)
            self.assertEqual(status, 200, answer)

            # The code on screen is used up: a new one follows by itself.
            output = job.wait_for_offers(2)
            after = output.split(first, 1)[1]
            self.assertIn("\nPaired: Pixel 8\n", after)
            [second] = pair_urls(after)
            self.assertNotEqual(payload_of(second)["token"], payload_of(first)["token"])
            self.assertIn(BACKGROUND_HINT, after.split(second, 1)[1])

            # Typed while the job is in the background: left for the
            # foreground, and read once "fg" brings the job there.
            job.type("pair\n")
            job.shell_command("fg")
            output = job.wait_for_offers(3)
            [third] = pair_urls(output.split(second, 1)[1])
            self.assertIn(FOREGROUND_HINT, output.split(third, 1)[1])

            # Back in the background and stopped as "kill %1" does.
            job.shell_command("bg")
            job.shell_command("term")
            self.assertEqual(job.exit_status(), 0, job.log())
        finally:
            job.finish()
        self.assertIn("stopping on signal signal=15", job.log())
        self.assertNotIn(payload_of(second)["token"], job.log())

    def test_closing_the_terminal_stops_in_order(self):
        self.write_config()
        # In the foreground the terminal's hangup reaches the service
        # itself; in the background the shell passes it on, as a shell does.
        for place in ("foreground", "background"):
            with self.subTest(place):
                job = TerminalJob(self.env)
                try:
                    job.wait_for_offers(1)
                    if place == "foreground":
                        job.shell_command("fg")
                    job.close_terminal()
                    self.assertEqual(job.exit_status(), 0, job.log())
                finally:
                    job.finish()
                self.assertIn("stopping on signal signal=1", job.log())
                self.assertIn("Mervanto server stopped", job.log())

    def test_without_a_terminal_the_offer_says_what_works_there(self):
        self.write_config()
        unit = {"INVOCATION_ID": "0123456789abcdef0123456789abcdef"}
        piped = 'A line "pair" on standard input asks for a new code; SIGTERM or SIGINT stops the service.\n'
        # (case, environment, output on a terminal, the offer's end)
        cases = [
            ("under systemd", unit, False,
             "For a new code:       systemctl --user restart lumidock-service\n"
             "To stop the service:  systemctl --user stop lumidock-service\n"),
            ("from another program", {}, False, piped),
            # A terminal that runs as a user unit passes the variable on to
            # its shell: piped input there is still a person's pipe.
            ("piped in a terminal of a user unit", unit, True, piped),
        ]
        for name, extra, terminal, hint in cases:
            with self.subTest(name):
                service = PersonService(dict(self.env, **extra), terminal=terminal)
                try:
                    output = service.wait_for_offers().replace("\r\n", "\n")
                finally:
                    self.assertEqual(service.stop(), 0, service.log())
                self.assertTrue(output.endswith(hint), output)
                self.assertNotIn("Ctrl+C", output)

    def run_in_the_journal(self, env, args=(), serve=False):
        """The service with its standard output and error on one stream that
        JOURNAL_STREAM names, as the user unit runs it; a serving one is
        stopped once its offer is out. Answers the exit status and the
        lines as the journal reads them."""
        read_end, write_end = os.pipe()
        stream = os.fstat(write_end)
        env = dict(env, JOURNAL_STREAM="%d:%d" % (stream.st_dev, stream.st_ino))
        proc = subprocess.Popen([BINARY] + list(args), stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end,
                                env=env)
        os.close(write_end)
        deadline = threading.Timer(30, proc.kill)
        deadline.start()
        lines = []
        try:
            with os.fdopen(read_end, encoding="utf-8") as journal:
                for line in journal:
                    lines.append(line)
                    if serve and READY_LINE.search(line) and proc.poll() is None:
                        proc.send_signal(signal.SIGTERM)
                        serve = False
            return proc.wait(timeout=15), lines
        finally:
            deadline.cancel()

    def test_the_journal_ranks_every_line(self):
        blocker = os.path.join(self.folder, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("x")
        # (case, configuration file content or None for a writable folder,
        # command line, exit status, SPDLOG_LEVEL, lines that must be there
        # as (priority, beginning))
        def config_for(target):
            return json.dumps({"target_dir": target, "server_name": "Test-PC", "preferred_port": 0})
        cases = [
            ("ready", config_for(os.path.join(self.folder, "photos")), [], 0, None, [
                (6, "Lumidock service starting"),
                (6, "Received files go to:   " + os.path.join(self.folder, "photos")),
                (6, "service status status=ready"),
                (6, "Scan this code with the phone's camera"),
                (6, "For a new code:       systemctl --user restart lumidock-service"),
                (6, "stopping on signal signal=15"),
            ]),
            ("a target folder that takes no files", config_for(os.path.join(blocker, "photos")), [], 0, None, [
                (6, "Received files go to:   " + os.path.join(blocker, "photos")),
                (4, "                        Files cannot be stored there now: "
                    "a file stands where the folder should be."),
                (4, "                        Phones are told so."),
                (4, "files cannot be stored in the target folder now"),
                (3, "service status status=error"),
                (6, "stopping on signal signal=15"),
            ]),
            ("a configuration that stops the service", "{target_dir: nowhere", [], 3, "debug", [
                (3, "lumidock-service: the configuration %s could not be read: not valid JSON (line 1, column 2); "
                    "it was kept as " % os.path.join("%(data)s", "config.json")),
                (3, "Repair it and move it back to"),
                (7, "config unreadable"),
            ]),
            ("a bad command line", None, ["--port", "1"], 2, None, [
                (3, "usage: lumidock-service"),
                (3, "Try 'lumidock-service --help'"),
            ]),
        ]
        for number, (name, config, args, status, level, expected) in enumerate(cases):
            with self.subTest(name):
                env = person_environment(os.path.join(self.folder, "user-%d" % number))
                if level:
                    env["SPDLOG_LEVEL"] = level
                data = os.path.join(env["XDG_CONFIG_HOME"], "Lumidock")
                if config is not None:
                    os.makedirs(data)
                    with open(os.path.join(data, "config.json"), "w") as f:
                        f.write(config)
                code, lines = self.run_in_the_journal(env, args, serve=status == 0)
                self.assertEqual(code, status, "".join(lines))
                self.assertTrue(lines)
                ranked = []
                for line in lines:
                    match = re.match(r"^<([3467])>(.*)\n$", line, re.S)
                    self.assertTrue(match, line)
                    self.assertNotRegex(line, r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d|\.cpp:\d+|\x1b", line)
                    ranked.append((int(match.group(1)), match.group(2)))
                for priority, beginning in expected:
                    beginning = beginning % {"data": data} if "%(data)s" in beginning else beginning
                    self.assertTrue(any(p == priority and text.startswith(beginning) for p, text in ranked),
                                    "no <%d>%s in:\n%s" % (priority, beginning, "".join(lines)))
                # The parser's own words are for debugging: never among the
                # warnings and errors.
                for priority, text in ranked:
                    if priority < 7:
                        self.assertNotIn("at line 1 column", text)

    def test_a_target_folder_that_takes_no_files_is_said_at_start_and_at_once_to_phones(self):
        certs = Certificates(self.folder)
        closed_after_use = os.path.join(self.folder, "photos")
        os.makedirs(os.path.join(closed_after_use, ".lumidock-tmp"))
        # A drive under /media/<user> that is not plugged in: the user's
        # folder there is not theirs to write.
        media_user = os.path.join(self.folder, "media", "anna")
        os.makedirs(media_user)
        unplugged = os.path.join(media_user, "USB-STICK", "Lumidock")
        no_permission = "this user has no permission to write there."
        missing = "the folder is missing and cannot be made \u2013 is the drive it is on connected?"
        # (case, target folder, its mode, what the person and the status are told)
        cases = [
            ("closed after first use", closed_after_use, 0o555, no_permission, closed_after_use),
            ("on a drive that is not there", unplugged, None, missing, unplugged),
        ]
        for number, (name, target, mode, reason, named) in enumerate(cases):
            with self.subTest(name):
                data_dir = os.path.join(self.folder, "data-%d" % number)
                self.write_config_for(data_dir, target)
                os.chmod(media_user, 0o755)
                prefix, binary = as_a_plain_user(self.folder)
                os.chmod(media_user, 0o555)
                if mode is not None:
                    os.chmod(target, mode)
                service = PersonService(self.env, args=["--data-dir", data_dir], prefix=prefix, binary=binary)
                try:
                    output = service.wait_for_offers()
                    self.assertIn("Received files go to:   %s\n"
                                  "                        Files cannot be stored there now: %s\n" % (target, reason),
                                  output)
                    port = int(field(output, "Port"))
                    self.assertEqual(self.pair_phone(certs, port, pair_urls(output)[0])[0], 200)
                    # Said before a byte is sent, not at the end of the upload.
                    status, _, _, answer = self.announce(certs, port)
                    self.assertEqual(status, 500, answer)
                    self.assertEqual(json.loads(answer)["error"], "storage_unavailable")
                    self.assertIn(named + ": ", json.loads(answer)["message"])
                    # Open again: the next announcement is taken.
                    os.chmod(media_user, 0o755)
                    if mode is not None:
                        os.chmod(target, 0o755)
                    else:
                        os.makedirs(target)
                        if prefix:
                            for path in (os.path.dirname(target), target):
                                os.chown(path, 65534, 65534)
                    status, _, _, answer = self.announce(certs, port)
                    self.assertEqual(status, 201, answer)
                finally:
                    self.assertEqual(service.stop(), 0, service.log())
                log = service.log()
                self.assertIn("files cannot be stored in the target folder now", log)
                self.assertIn("service status status=error", log)
                self.assertIn("service status status=ready", log.split("service status status=error", 1)[1])

    def write_config_for(self, data_dir, target):
        os.makedirs(data_dir, exist_ok=True)
        with open(os.path.join(data_dir, "config.json"), "w") as f:
            json.dump({"target_dir": target, "server_name": "Test-PC", "preferred_port": 0}, f)

    def announce(self, certs, port):
        body = os.path.join(self.folder, "upload.json")
        with open(body, "w") as f:
            json.dump({"name": "IMG_1.jpg", "size": 3, "hash": "A" * 43}, f)
        return curl(port, "/uploads", certs.client_a, method="POST", data_file=body,
                    headers=("Content-Type: application/json",))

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
