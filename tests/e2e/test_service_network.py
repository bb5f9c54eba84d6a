"""lumidock-service when the network changes under it: started in a network
namespace of its own with loopback alone, then given an address, then moved
to another one as a DHCP client does (the old address removed and the new
one added at once). Each change prints a fresh offer with the hints of now,
in one JSON line with --json and as text with a QR code for a person; a
burst of changes prints one offer, and a change that leaves the hints as
they were prints none. The service announces over mDNS, so it runs only
inside the namespace (needs root; skipped where refused)."""

import base64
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

from frame import Certificates

BINARY = None
SKIP = 77


def ip(*args, stdin=None):
    r = subprocess.run(["ip", *args], input=stdin, capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise AssertionError("ip %s: %s" % (" ".join(args), r.stderr.strip()))


def namespaces_refused():
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    probe = "ldk-probe-%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        return "ip netns add refused: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=20)
    return None


def payload_of(pair_url):
    fragment = pair_url.split("#", 1)[1]
    return json.loads(base64.urlsafe_b64decode(fragment + "=" * (-len(fragment) % 4)))


class Service:
    """lumidock-service inside the namespace `ns`, its output and its log
    read line by line as they come."""

    def __init__(self, ns, data_dir, json_output):
        args = ["ip", "netns", "exec", ns, BINARY, "--mdns", "--data-dir", data_dir]
        if json_output:
            args.append("--json")
        env = dict(os.environ, SPDLOG_LEVEL="debug", NO_COLOR="1")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.lines, self.log_lines, self.log = queue.Queue(), queue.Queue(), []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines, None), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.log_lines, self.log), daemon=True).start()

    @staticmethod
    def _pump(stream, into, keep):
        for line in stream:
            if keep is not None:
                keep.append(line)
            into.put(line)

    def line(self, timeout=15):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no further output within %d s; log:\n%s" % (timeout, "".join(self.log)))

    def offer(self, timeout=15):
        """The next JSON offer."""
        return json.loads(self.line(timeout))

    def log_line(self, text, timeout=15):
        """Waits for the next log line that holds `text`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.log_lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                raise AssertionError("no log line with %r within %d s; log:\n%s" % (text, timeout, "".join(self.log)))
            if text in line:
                return line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=15)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(timeout=10)
            for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                try:
                    stream.close()
                except OSError:
                    pass


class NetworkChangeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.ns = "ldk-hints-%d" % os.getpid()
        ip("netns", "add", self.ns)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns], capture_output=True, timeout=20)
        ip("-n", self.ns, "link", "set", "lo", "up")
        # A link without an address yet, as before a DHCP lease.
        self.change("link add lan0 type veth peer name peer0", "link set peer0 up", "link set lan0 up")
        data = os.path.join(self.tmp.name, "data")
        target = os.path.join(self.tmp.name, "target")
        os.makedirs(data)
        os.makedirs(target)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"target_dir": target, "server_name": "Test-PC", "preferred_port": 0}, f)
        self.data = data

    def tearDown(self):
        self.tmp.cleanup()

    def pair_through(self, hint, client, token):
        """POST /pair from inside the namespace to the address of `hint`:
        the HTTP status."""
        body = os.path.join(self.tmp.name, "pair.json")
        with open(body, "w") as f:
            json.dump({"v": 1, "token": token, "device_name": "Pixel 8"}, f)
        done = subprocess.run(["ip", "netns", "exec", self.ns, "curl", "-sS", "-k", "--max-time", "20",
                               "--cert", client["cert"], "--key", client["key"], "-o", "/dev/null",
                               "-w", "%{http_code}", "-X", "POST", "--data-binary", "@" + body,
                               "https://%s/pair" % hint], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return int(done.stdout)

    def change(self, *commands):
        """The commands in one `ip -batch` run: within a millisecond or so."""
        ip("-n", self.ns, "-batch", "-", stdin="".join(c + "\n" for c in commands))

    def test_json_offers_follow_the_addresses(self):
        service = Service(self.ns, self.data, json_output=True)
        try:
            first = service.offer()
            port = first["port"]
            hint = lambda address: "%s:%d" % (address, port)
            self.assertEqual(first["hints"], [])
            self.assertEqual(json.loads(first["payload_json"])["hints"], [])

            self.change("addr add 10.213.7.12/24 dev lan0")
            offer = service.offer()
            self.assertEqual(offer["hints"], [hint("10.213.7.12")])
            payload = json.loads(offer["payload_json"])
            self.assertEqual(payload["hints"], offer["hints"])
            self.assertEqual(payload_of(offer["pair_url"]), payload)
            self.assertNotEqual(payload["token"], json.loads(first["payload_json"])["token"])

            # A link-local address and a second link without one give no hint:
            # the system tells of them, and no offer is printed.
            self.change("addr add 169.254.7.7/16 dev lan0", "link add lan1 type veth peer name peer1",
                        "link set peer1 up", "link set lan1 up")
            service.log_line("network changed; pairing hints unchanged")
            self.assertTrue(service.lines.empty(), service.lines.queue)

            # A new lease: the old address goes and the new one comes in one
            # burst, which is one offer with the new address, not one without
            # any address first.
            self.change("addr del 10.213.7.12/24 dev lan0", "addr add 10.213.7.13/24 dev lan0")
            moved = service.offer()
            self.assertEqual(moved["hints"], [hint("10.213.7.13")])
            # A phone reaches the service at the new hint; the offer before
            # is void, the new one pairs.
            client = Certificates(self.tmp.name).client_a
            self.assertEqual(self.pair_through(hint("10.213.7.13"), client, payload["token"]), 403)
            self.assertEqual(self.pair_through(hint("10.213.7.13"), client,
                                               json.loads(moved["payload_json"])["token"]), 200)
            # The pairing used the code up: the next offer follows by itself.
            self.assertEqual(service.offer()["hints"], [hint("10.213.7.13")])

            # A second network beside it, then the first one gone.
            self.change("addr add 192.168.50.2/24 dev lan1")
            self.assertEqual(service.offer()["hints"], [hint("10.213.7.13"), hint("192.168.50.2")])
            self.change("link del lan0")
            self.assertEqual(service.offer()["hints"], [hint("192.168.50.2")])
            # Asking still works beside it, and nothing else was printed.
            service.proc.stdin.write("pair\n")
            service.proc.stdin.flush()
            self.assertEqual(service.offer()["hints"], [hint("192.168.50.2")])
            self.assertTrue(service.lines.empty(), service.lines.queue)
        finally:
            self.assertEqual(service.stop(), 0)

    def test_a_person_reads_the_new_addresses_above_the_new_code(self):
        service = Service(self.ns, self.data, json_output=False)
        try:
            while not service.line().startswith("Pairing address"):
                pass
            self.assertEqual(payload_of(service.line().strip())["hints"], [])
            self.change("addr add 10.213.7.12/24 dev lan0")
            while not (line := service.line()).startswith("The network changed"):
                pass
            port = int(line.rsplit(":", 1)[1])
            self.assertEqual(line.strip(), "The network changed. Addresses now: 10.213.7.12:%d" % port)
            while not (line := service.line()).startswith("Scan this code"):
                pass
            while not service.line().startswith("Pairing address"):
                pass
            self.assertEqual(payload_of(service.line().strip())["hints"], ["10.213.7.12:%d" % port])
            self.change("addr flush dev lan0")
            while not (line := service.line()).startswith("The network changed"):
                pass
            self.assertEqual(line.strip(), "The network changed: this PC has no network address now.")
        finally:
            self.assertEqual(service.stop(), 0)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    refused = namespaces_refused()
    if refused:
        print("skipped:", refused)
        sys.exit(SKIP)
    unittest.main()
