"""The start of the upload road against the real lumidock-service: pairing
with the printed token (and a wrong, a used and an expired one), the guard
in front of every other route, and "/info" and "/manifest" over HTTP/1.1 and
HTTP/2 with curl."""

import json
import os
import sys
import tempfile
import time
import unittest

import road

BINARY = None
PROTOCOLS = ("--http1.1", "--http2")


class Pairing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.anna = road.Phone(cls.tmp.name, "Anna")
        cls.ben = road.Phone(cls.tmp.name, "Ben")
        cls.stranger = road.Phone(cls.tmp.name, "Stranger")
        # Tokens live 5 s here, so that one can expire within the test; much
        # shorter, and a loaded machine lets a fresh token expire between two
        # requests of one step.
        cls.service = road.Service(BINARY, os.path.join(cls.tmp.name, "svc"), options=["--test-pairing-ttl-ms", "5000"])

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.tmp.cleanup()

    def devices(self):
        path = os.path.join(self.service.data, "paired_devices.json")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return json.load(f)

    def test_1_tokens(self):
        svc = self.service
        token = svc.new_token()
        # A wrong token, then the right one, then the right one again from
        # another certificate: only the second pairs.
        wrong = svc.pair(self.anna, token="A" * 22, version="--http1.1")
        self.assertEqual(wrong.status, 403, wrong)
        self.assertEqual(wrong.json()["error"], "bad_token")
        self.assertEqual(wrong.json()["message"], "Pairing-Code unbekannt, abgelaufen oder bereits verwendet.")

        paired = svc.pair(self.anna, token=token, device_name="  Anna's  Pixel ")
        self.assertEqual(paired.status, 200, paired)
        self.assertEqual(paired.body, b'{"device_name":"Anna\'s Pixel","server_name":"Road-PC"}')

        used = svc.pair(self.ben, token=token)
        self.assertEqual(used.status, 403, used)
        self.assertEqual(used.json()["error"], "bad_token")

        # Paired already: the names come back, whatever the token.
        again = svc.pair(self.anna, token="", version="--http1.1")
        self.assertEqual(again.status, 200, again)
        self.assertEqual(again.json()["device_name"], "Anna's Pixel")

        # An expired token.
        expiring = svc.new_token()
        time.sleep(5.1)
        expired = svc.pair(self.ben, token=expiring)
        self.assertEqual(expired.status, 403, expired)
        self.assertEqual(expired.json()["error"], "bad_token")

        # A fresh one pairs the second phone.
        self.assertEqual(svc.pair(self.ben, token=svc.new_token()).status, 200)

        fingerprints = [d["fingerprint"] for d in self.devices()]
        self.assertEqual(fingerprints, [self.anna.fingerprint, self.ben.fingerprint])
        self.assertTrue(svc.wait_for_log("pairing rejected: bad token"))
        self.assertNotIn(token, svc.log(), "a pairing token reached the log")

    def test_2_body_faults(self):
        svc = self.service
        for body, key, message in [
            (b"{}", "bad_request", "Ung\u00fcltiges JSON: missing field `v` at line 1 column 2"),
            (b'{"v":2,"token":"x","device_name":"y"}', "unsupported_version",
             "Protokollversion 2 wird nicht unterst\u00fctzt."),
            (b"not json", "bad_request", None),
        ]:
            answer = svc.call(self.stranger, "POST", "/pair", "--http2", body)
            self.assertEqual(answer.status, 400, answer)
            self.assertEqual(answer.json()["error"], key)
            if message is not None:
                self.assertEqual(answer.json()["message"], message)

    def test_3_unpaired_certificate_is_kept_out(self):
        svc = self.service
        some_id = "0123456789abcdef0123456789abcdef"
        for version in PROTOCOLS:
            for method, path, data, headers in [
                ("GET", "/info", None, ()),
                ("HEAD", "/info", None, ()),
                ("GET", "/manifest", None, ()),
                ("POST", "/uploads", b'{"name":"a","size":1,"hash":"x"}', ()),
                ("GET", "/uploads/" + some_id, None, ()),
                ("PATCH", "/uploads/" + some_id, b"abc", ("upload-offset: 0",)),
            ]:
                with self.subTest(version=version, method=method, path=path):
                    answer = svc.call(self.stranger, method, path, version, data, headers)
                    self.assertEqual(answer.status, 403, answer)
                    if method != "HEAD":
                        self.assertEqual(answer.json(), {"error": "not_paired",
                                                         "message": "Dieses Ger\u00e4t ist mit diesem PC nicht verbunden."})

    def test_4_info_and_empty_manifest(self):
        svc = self.service
        svc.pair(self.anna, token=svc.new_token())
        for version in PROTOCOLS:
            with self.subTest(version=version):
                info = svc.call(self.anna, "GET", "/info", version)
                self.assertEqual(info.status, 200, info)
                body = info.json()
                self.assertEqual(list(body), ["stored_at", "v", "server_name", "free_space_bytes"])
                self.assertEqual(body["stored_at"], os.path.join(svc.target, "Anna's Pixel"))
                self.assertEqual(body["v"], 1)
                self.assertEqual(body["server_name"], "Road-PC")
                self.assertGreater(body["free_space_bytes"], 0)
                self.assertEqual(info.headers["content-type"], "application/json")

                head = svc.call(self.anna, "HEAD", "/info", version)
                self.assertEqual(head.status, 200)
                self.assertEqual(head.headers["content-type"], "application/json")

                manifest = svc.call(self.anna, "GET", "/manifest", version)
                self.assertEqual(manifest.status, 200, manifest)
                self.assertEqual(manifest.body, b"")
                self.assertEqual(manifest.headers["content-type"], "application/x-ndjson; charset=utf-8")
                self.assertEqual(manifest.headers["x-manifest-count"], "0")
        # Reading never creates an index file.
        self.assertIsNone(svc.index(self.anna))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
