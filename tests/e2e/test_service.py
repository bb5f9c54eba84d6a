"""lumidock-service end to end: the pairing information it prints, pairing a
client certificate with the printed token over real TLS, the guard letting
that certificate through afterwards, fresh offers on "pair" and after each
pairing, and a clean stop by signal."""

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

from frame import Certificates, curl

BINARY = None


class Service:
    def __init__(self, data_dir, env=None):
        self.proc = subprocess.Popen([BINARY, "--json", "--data-dir", data_dir], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.err = []
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.proc.stdout], daemon=True).start()
        threading.Thread(target=lambda: [self.err.append(l) for l in self.proc.stderr], daemon=True).start()

    def info(self, timeout=15):
        try:
            return json.loads(self.lines.get(timeout=timeout))
        except queue.Empty:
            raise AssertionError("no pairing information; log:\n" + "".join(self.err))

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(timeout=10)
            for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                try:
                    s.close()
                except Exception:
                    pass


def write_config(folder, port):
    data, target = os.path.join(folder, "data"), os.path.join(folder, "target")
    os.makedirs(data)
    os.makedirs(target)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"target_dir": target, "server_name": "Test-PC", "preferred_port": port}, f)
    return data


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.certs = Certificates(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def post_pair(self, port, client, token, name="Pixel 8"):
        body = os.path.join(self.tmp.name, "pair.json")
        with open(body, "w") as f:
            json.dump({"v": 1, "token": token, "device_name": name}, f)
        return curl(port, "/pair", client, "--http2", method="POST", data_file=body)

    def test_pairing_over_tls_and_clean_stop(self):
        service = Service(write_config(self.tmp.name, 0))
        try:
            info = service.info()
            self.assertEqual(list(info), ["svg", "pair_url", "payload_json", "server_name", "port", "hints",
                                          "fingerprint"])
            self.assertTrue(info["svg"].lstrip().startswith("<?xml") or info["svg"].lstrip().startswith("<svg"))
            payload = json.loads(info["payload_json"])
            self.assertEqual(list(payload), ["v", "name", "fp", "token", "hints"])
            self.assertEqual(payload["name"], "Test-PC")
            self.assertEqual(payload["fp"], info["fingerprint"])
            self.assertEqual(len(info["fingerprint"]), 43)
            self.assertTrue(info["pair_url"].split("#")[0].endswith("/pair"))
            port = info["port"]
            self.assertTrue(all(h.endswith(":%d" % port) for h in info["hints"]))

            a = self.certs.client_a
            status, _, _, _ = curl(port, "/info", a)
            self.assertEqual(status, 403)

            # A newer offer voids the first token.
            service.ask("pair")
            second = json.loads(service.info()["payload_json"])
            self.assertNotEqual(second["token"], payload["token"])
            status, _, _, body = self.post_pair(port, a, payload["token"])
            self.assertEqual(status, 403)
            self.assertEqual(json.loads(body)["error"], "bad_token")

            status, _, _, body = self.post_pair(port, a, second["token"])
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body), {"device_name": "Pixel 8", "server_name": "Test-PC"})
            # The pairing used up the code: one new line follows by itself,
            # and its token pairs the next phone.
            after = service.info()
            self.assertEqual(list(after), list(info))
            third = json.loads(after["payload_json"])
            self.assertNotEqual(third["token"], second["token"])
            status, _, _, body = self.post_pair(port, self.certs.client_b, third["token"], "Galaxy")
            self.assertEqual(status, 200, body)
            service.info()
            for version in ("--http1.1", "--http2"):
                status, _, _, body = curl(port, "/info", a, version)
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body)["server_name"], "Test-PC")
        finally:
            code = service.stop()
        self.assertEqual(code, 0, "".join(service.err))
        log = "".join(service.err)
        self.assertIn("Mervanto server listening", log)
        self.assertIn("Mervanto server stopped", log)
        self.assertNotIn(payload["token"], log)

    def test_without_configuration_the_defaults_are_written(self):
        data = os.path.join(self.tmp.name, "empty")
        home = os.path.join(self.tmp.name, "home")
        os.makedirs(data)
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(self.tmp.name, "config"))
        env.pop("XDG_PICTURES_DIR", None)
        service = Service(data, env=env)
        try:
            info = service.info()
            with open(os.path.join(data, "config.json")) as f:
                config = json.load(f)
            self.assertEqual(config["target_dir"], os.path.join(home, "Pictures", "Lumidock"))
            self.assertEqual(config["server_name"], info["server_name"])
            self.assertEqual(config["preferred_port"], 8737)
            self.assertTrue(os.path.isdir(config["target_dir"]))
        finally:
            self.assertEqual(service.stop(), 0, "".join(service.err))
        # Nothing but the JSON lines on standard output with --json.
        self.assertTrue(service.lines.empty())
        self.assertIn("wrote default configuration", "".join(service.err))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
