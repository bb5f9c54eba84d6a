"""The API frame seen through curl over HTTP/1.1 and HTTP/2: routing order,
HEAD, 405 with "allow", the 2 MiB JSON limit, JSON reader faults and the
exact form of the answers; and streamed bodies arriving whole."""

import hashlib
import json
import os
import sys
import tempfile
import unittest

from frame import Certificates, FrameServer, curl, header_value

BINARY = None
VERSIONS = (("--http1.1", "1.1"), ("--http2", "2"))


class Routing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certs = Certificates(cls.tmp.name)
        cls.a, cls.b = cls.certs.client_a, cls.certs.client_b  # a is paired, b is not
        cls.server = FrameServer(BINARY, cls.certs, paired=[cls.a["fingerprint"]])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def body_file(self, content):
        path = os.path.join(self.tmp.name, "body-%d" % len(content))
        with open(path, "wb") as f:
            f.write(content)
        return path

    def request(self, version, method, path, client, body=None, headers=()):
        data_file = self.body_file(body) if body is not None else None
        status, http_version, head, data = curl(self.server.port, path, client, version, method=method,
                                                data_file=data_file, headers=headers)
        self.assertEqual(http_version, dict(VERSIONS)[version])
        return status, head, data

    def test_routing_table(self):
        not_found = b'{"error":"not_found","message":"Unbekannter Endpunkt."}'
        not_paired = '{"error":"not_paired","message":"Dieses Gerät ist mit diesem PC nicht verbunden."}'.encode()
        # (method, path, client, status, body or None, allow or None)
        cases = [
            ("GET", "/", "a", 404, not_found, None),
            ("GET", "/", "b", 404, not_found, None),
            ("GET", "/uploads/", "a", 404, not_found, None),
            ("GET", "/uploads/", "b", 404, not_found, None),
            ("GET", "/uploads/x/y", "a", 404, not_found, None),
            ("POST", "/info/", "b", 404, not_found, None),
            ("GET", "/pair", "b", 405, b"", "POST"),
            ("DELETE", "/info", "b", 403, not_paired, None),
            ("DELETE", "/info", "a", 405, b"", "GET,HEAD"),
            ("GET", "/info", "b", 403, not_paired, None),
            ("PATCH", "/uploads/abc", "b", 403, not_paired, None),
            ("POST", "/uploads/abc", "a", 405, b"", "GET,HEAD,PATCH"),
            ("GET", "/uploads/abc?x=1", "a", 200, b'{"name":"abc","size":0,"hash":"/uploads/abc?x=1"}', None),
            # HEAD answers never carry a body, refusals included (on HTTP/2
            # a body would break the stream, on HTTP/1.1 the next answer).
            ("HEAD", "/", "a", 404, b"", None),
            ("HEAD", "/info", "b", 403, b"", None),
            ("HEAD", "/pair", "a", 405, b"", "POST"),
        ]
        for version, _ in VERSIONS:
            for method, path, who, status, body, allow in cases:
                with self.subTest(version=version, request=method + " " + path, client=who):
                    got_status, head, data = self.request(version, method, path, getattr(self, who))
                    self.assertEqual(got_status, status)
                    self.assertEqual(data, body)
                    if allow is not None:
                        self.assertEqual(header_value(head, "allow"), allow)
                    if body or (method == "HEAD" and status != 405):
                        self.assertEqual(header_value(head, "content-type"), "application/json")
                    self.assertIsNotNone(header_value(head, "date"))

    def test_head_keeps_the_get_headers_without_body(self):
        for version, _ in VERSIONS:
            with self.subTest(version=version):
                status, get_head, get_body = self.request(version, None, "/info", self.a)
                self.assertEqual(status, 200)
                status, head, body = self.request(version, "HEAD", "/info", self.a)
                self.assertEqual(status, 200)
                self.assertEqual(body, b"")
                self.assertEqual(header_value(head, "content-length"), str(len(get_body)))
                self.assertEqual(header_value(head, "content-type"), "application/json")

    def test_json_bodies(self):
        limit = 2 * 1024 * 1024
        big_valid = b'{"name":"a","size":1,"hash":"h","pad":"' + b"x" * (limit - 50) + b'"}'
        self.assertLessEqual(len(big_valid), limit)
        too_big = b'{"name":"' + b"x" * limit + b'"}'
        # (path, body, status, answer, extra curl headers)
        cases = [
            ("/uploads", b'{"name":"IMG.jpg","size":5,"hash":"h","album":null,"other":[1,{"a":2}]}', 201,
             b'{"upload_id":"IMG.jpg","offset":5}', ()),
            ("/uploads", b'{"name":"n","size":0,"hash":"h"} \r\n\t', 201, b'{"upload_id":"n","offset":0}', ()),
            ("/uploads", big_valid, 201, b'{"upload_id":"a","offset":1}', ()),
            ("/uploads", b"not json", 400,
             '{"error":"bad_request","message":"Ungültiges JSON: expected ident at line 1 column 2"}'.encode(), ()),
            ("/uploads", b'{"name":"n","size":0,"hash":"h"}{}', 400,
             '{"error":"bad_request","message":"Ungültiges JSON: trailing characters at line 1 column 33"}'.encode(),
             ()),
            ("/pair", b"{}", 400,
             '{"error":"bad_request","message":"Ungültiges JSON: missing field `v` at line 1 column 2"}'.encode(), ()),
            ("/pair", b"", 400,
             '{"error":"bad_request","message":"Ungültiges JSON: EOF while parsing a value at line 1 column 0"}'
             .encode(), ()),
            ("/uploads", too_big, 413, b"Failed to buffer the request body: length limit exceeded", ()),
        ]
        for version, _ in VERSIONS:
            for path, body, status, answer, headers in cases:
                with self.subTest(version=version, path=path, body=body[:40], length=len(body)):
                    got_status, head, data = self.request(version, "POST", path, self.a, body=body,
                                                          headers=("content-type: text/plain",) + headers)
                    self.assertEqual(got_status, status)
                    self.assertEqual(data, answer)
                    if status == 413:
                        self.assertEqual(header_value(head, "content-type"), "text/plain; charset=utf-8")

    def test_chunked_json_body_over_the_limit(self):
        # No content-length: the limit is found while reading.
        too_big = b'{"name":"' + b"x" * (2 * 1024 * 1024) + b'"}'
        status, _, data = self.request("--http1.1", "POST", "/uploads", self.a, body=too_big,
                                       headers=("transfer-encoding: chunked",))
        self.assertEqual(status, 413)
        self.assertEqual(data, b"Failed to buffer the request body: length limit exceeded")

    def test_streamed_body_arrives_whole(self):
        # Without delay, and with a handler slower than the network, so that
        # flow control has to hold the sender back.
        for size, delay in ((24 * 1024 * 1024 + 123, "0"), (4 * 1024 * 1024 + 7, "2")):
            content = os.urandom(size)
            digest = hashlib.sha256(content).hexdigest()
            path = self.body_file(content)
            for version, _ in VERSIONS:
                with self.subTest(version=version, delay_ms=delay):
                    status, _, _, data = curl(self.server.port, "/uploads/u1", self.a, version, method="PATCH",
                                              data_file=path, headers=("x-test-delay-ms: " + delay,), timeout=120)
                    self.assertEqual(status, 201, data)
                    self.assertEqual(json.loads(data), {"bytes": len(content), "sha256": digest})
                    self.assertEqual(self.server.body_line(), ("end", len(content)))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
