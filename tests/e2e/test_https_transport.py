"""The HTTPS transport over real TLS on loopback: handshake rules, ALPN,
protocol choice, time limits, the port fallback and the connection cap."""

import json
import socket
import ssl
import sys
import tempfile
import time
import unittest

from frame import (Certificates, CurlError, FrameServer, curl, read_until_closed, tls_connect)

BINARY = None


def silence_until_closed(start, sock, timeout):
    """Seconds from `start` (taken before the connection was opened, so that
    the server's limit cannot have begun earlier, however late this process
    runs) until the server closes a connection that got nothing from it;
    fails when the server sent anything."""
    data = read_until_closed(sock, timeout=timeout)
    elapsed = time.monotonic() - start
    sock.close()
    if data:
        raise AssertionError("server sent %r" % data[:100])
    return elapsed


def status_once_served(port, client, within=20):
    """The status of GET /info as soon as the server takes the connection
    again (it may still be refusing for a moment)."""
    deadline = time.monotonic() + within
    while True:
        try:
            return curl(port, "/info", client, timeout=5)[0]
        except CurlError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


class Transport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certs = Certificates(cls.tmp.name)
        cls.a = cls.certs.client_a
        cls.server = FrameServer(BINARY, cls.certs, paired=[cls.a["fingerprint"]], handshake_timeout_ms=1500,
                                 header_timeout_ms=1500)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def info(self, version):
        status, http_version, _, body = curl(self.server.port, "/info", self.a, version)
        self.assertEqual(status, 200, body)
        return http_version, json.loads(body)

    def test_curl_over_both_protocols(self):
        for flag, expected in (("--http1.1", "1.1"), ("--http2", "2")):
            with self.subTest(flag):
                version, body = self.info(flag)
                self.assertEqual(version, expected)
                self.assertEqual(body["server_name"], self.a["fingerprint"])

    def test_handshake_refusals(self):
        cases = [
            ("no client certificate", dict(client=None)),
            ("TLS 1.2 only", dict(client=self.a, maximum_version=ssl.TLSVersion.TLSv1_2)),
            ("unknown ALPN protocol only", dict(client=self.a, alpn=["spdy/3"])),
        ]
        for name, kw in cases:
            with self.subTest(name):
                with self.assertRaises((ssl.SSLError, ConnectionResetError, BrokenPipeError)):
                    s = tls_connect(self.server.port, **kw)
                    try:
                        # TLS 1.3 reports a refused client certificate only
                        # after the client's side of the handshake is done.
                        s.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\n\r\n")
                        if not s.recv(100):
                            raise ConnectionResetError("closed")
                    finally:
                        s.close()
        self.assertTrue(self.server.wait_for_log("connection ended with error"))

    def test_curl_without_certificate_fails(self):
        with self.assertRaises(CurlError):
            curl(self.server.port, "/info", None, "--http1.1")

    def test_alpn_and_first_bytes(self):
        # No ALPN, "http/1.1" only, and even "h2" followed by HTTP/1.1 bytes:
        # HTTP/1.1 is served.
        for alpn in (None, ["http/1.1"], ["h2"]):
            with self.subTest(alpn=alpn):
                s = tls_connect(self.server.port, client=self.a, alpn=alpn)
                s.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                data = read_until_closed(s)
                s.close()
                self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:200])
                self.assertIn(self.a["fingerprint"].encode(), data)

    def test_http2_preface_after_alpn_http1_is_refused(self):
        # Over TLS only ALPN selects HTTP/2; without ALPN the preface does.
        s = tls_connect(self.server.port, client=self.a, alpn=["http/1.1"])
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        data = read_until_closed(s)
        s.close()
        self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data[:200])
        s = tls_connect(self.server.port, client=self.a)
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00")
        s.settimeout(5)
        frame = s.recv(9)
        s.close()
        self.assertEqual(frame[3], 4, frame)  # the server's SETTINGS

    def test_alpn_server_preference_is_h2(self):
        s = tls_connect(self.server.port, client=self.a, alpn=["http/1.1", "h2"])
        self.assertEqual(s.selected_alpn_protocol(), "h2")
        s.close()

    def test_same_certificate_same_fingerprint_other_certificate_other(self):
        seen = set()
        for _ in range(2):
            s = tls_connect(self.server.port, client=self.a)
            s.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            body = read_until_closed(s).split(b"\r\n\r\n", 1)[1]
            s.close()
            seen.add(json.loads(body)["server_name"])
        self.assertEqual(seen, {self.a["fingerprint"]})
        # The unguarded pairing stub echoes whichever fingerprint it sees.
        b = self.certs.client_b
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            f.write('{"v":1,"token":"t","device_name":"B"}')
            f.flush()
            status, _, _, body = curl(self.server.port, "/pair", b, "--http2", method="POST", data_file=f.name)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["server_name"], b["fingerprint"])
        self.assertNotEqual(b["fingerprint"], self.a["fingerprint"])

    def test_expired_self_signed_certificate_is_accepted(self):
        # No chain, date or name check: the certificate's hash is all that
        # identifies the phone.
        old = self.certs.expired_client()
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            f.write('{"v":1,"token":"t","device_name":"Old"}')
            f.flush()
            status, _, _, body = curl(self.server.port, "/pair", old, "--http1.1", method="POST", data_file=f.name)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["server_name"], old["fingerprint"])

    def test_silent_tcp_peer_dropped_after_handshake_limit(self):
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        elapsed = silence_until_closed(start, s, 10)
        self.assertGreater(elapsed, 1.2)
        self.assertLess(elapsed, 6)
        self.assertTrue(self.server.wait_for_log("TLS handshake timed out"))

    def test_handshake_then_silence_closed_after_header_limit(self):
        # Nothing sent: closed without a word. Half a request: told 408.
        for first_bytes, answer in ((b"", b""), (b"GET /info HTTP/1.1\r\nHost:", b"HTTP/1.1 408 ")):
            with self.subTest(first_bytes=first_bytes):
                start = time.monotonic()
                s = tls_connect(self.server.port, client=self.a)
                s.sendall(first_bytes)
                data = read_until_closed(s, timeout=10)
                elapsed = time.monotonic() - start
                s.close()
                self.assertTrue(data.startswith(answer) if answer else data == b"", data[:100])
                self.assertGreater(elapsed, 1.2)
                self.assertLess(elapsed, 6)

    def test_ipv6_finds_no_listener(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        except OSError:
            self.skipTest("no IPv6 sockets")
        s.settimeout(5)
        try:
            with self.assertRaises(OSError):
                s.connect(("::1", self.server.port))
        finally:
            s.close()


class RealHandshakeLimit(unittest.TestCase):
    """The default limit, with real timing: a peer that opens TCP and sends
    nothing is dropped after 15 s."""

    def test_fifteen_seconds(self):
        with tempfile.TemporaryDirectory() as tmp:
            server = FrameServer(BINARY, Certificates(tmp))
            try:
                start = time.monotonic()
                s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
                elapsed = silence_until_closed(start, s, 25)
                self.assertGreater(elapsed, 14.5)
                self.assertLess(elapsed, 20)
            finally:
                server.stop()


class Listening(unittest.TestCase):
    def test_taken_port_falls_back_to_an_ephemeral_one(self):
        with tempfile.TemporaryDirectory() as tmp:
            certs = Certificates(tmp)
            holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            holder.bind(("0.0.0.0", 0))
            holder.listen(1)
            taken = holder.getsockname()[1]
            try:
                server = FrameServer(BINARY, certs, paired=[certs.client_a["fingerprint"]], port=taken)
                try:
                    self.assertNotEqual(server.port, taken)
                    self.assertTrue(server.wait_for_log(
                        "preferred port unavailable, using ephemeral port port=%d" % taken))
                    self.assertTrue(server.wait_for_log("Mervanto server listening local_addr=0.0.0.0:%d" % server.port))
                    status, _, _, _ = curl(server.port, "/info", certs.client_a)
                    self.assertEqual(status, 200)
                finally:
                    server.stop()
            finally:
                holder.close()

    def test_port_zero_is_chosen_without_warning(self):
        with tempfile.TemporaryDirectory() as tmp:
            server = FrameServer(BINARY, Certificates(tmp), port=0)
            try:
                self.assertGreater(server.port, 0)
                self.assertTrue(server.wait_for_log("Mervanto server listening"))
                self.assertNotIn("preferred port unavailable", server.log())
            finally:
                server.stop()

    def test_stop_closes_the_listener_and_keeps_open_connections(self):
        with tempfile.TemporaryDirectory() as tmp:
            certs = Certificates(tmp)
            server = FrameServer(BINARY, certs, paired=[certs.client_a["fingerprint"]])
            try:
                open_conn = tls_connect(server.port, client=certs.client_a)
                server.proc.stdin.write("stop\nstop\n")
                server.proc.stdin.flush()
                self.assertTrue(server.wait_for_log("Mervanto server stopped"))
                deadline = time.monotonic() + 5
                refused = False
                while time.monotonic() < deadline and not refused:
                    try:
                        socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
                        time.sleep(0.05)
                    except OSError:
                        refused = True
                self.assertTrue(refused, "listener still open after stop")
                open_conn.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertTrue(read_until_closed(open_conn).startswith(b"HTTP/1.1 200 "))
                open_conn.close()
                self.assertEqual(server.log().count("Mervanto server stopped"), 1)
            finally:
                server.stop()

    def test_accept_failures_back_off_and_recover(self):
        # With few file handles the accepts fail (EMFILE): the loop logs,
        # pauses and goes on, and serves again once handles are free.
        with tempfile.TemporaryDirectory() as tmp:
            certs = Certificates(tmp)
            server = FrameServer(BINARY, certs, paired=[certs.client_a["fingerprint"]], open_files=40)
            try:
                held = []
                try:
                    for _ in range(60):
                        held.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
                    self.assertTrue(server.wait_for_log("accept failed error=Too many open files"))
                    time.sleep(0.5)
                    failures = server.log().count("accept failed")
                    # One attempt per 100 ms pause, not a busy loop.
                    self.assertLess(failures, 30, failures)
                finally:
                    for s in held:
                        s.close()
                self.assertEqual(status_once_served(server.port, certs.client_a), 200)
            finally:
                server.stop()

    def test_connection_caps(self):
        """Past a cap, the connection idle longest gives way to the newcomer;
        a newcomer is refused only when every connection is in a request."""
        with tempfile.TemporaryDirectory() as tmp:
            certs = Certificates(tmp)
            server = FrameServer(BINARY, certs, paired=[certs.client_a["fingerprint"]], max_connections=3,
                                 max_connections_per_peer=2)
            held = []
            try:
                def connect(source):
                    sock = tls_connect(server.port, client=certs.client_a, source=source)
                    held.append(sock)
                    return sock

                def closed(sock):
                    sock.settimeout(5)
                    try:
                        return sock.recv(1) == b""
                    except (socket.timeout, TimeoutError):
                        return False
                    except (ssl.SSLError, ConnectionResetError, OSError):
                        return True

                # The per-address cap: the address's own oldest goes.
                first, second = connect("127.0.0.2"), connect("127.0.0.2")
                other = connect("127.0.0.3")
                connect("127.0.0.2")
                self.assertTrue(closed(first))
                # The total cap: the oldest of any address goes.
                self.assertEqual(status_once_served(server.port, certs.client_a, within=5), 200)
                self.assertTrue(closed(second))

                # Requests in progress (bodies still to come) are not given up.
                busy = []
                for source in ("127.0.0.4", "127.0.0.5", "127.0.0.6"):
                    sock = connect(source)
                    sock.sendall(b"PATCH /uploads/u HTTP/1.1\r\nHost: x\r\nx-test-say-start: 1\r\n"
                                 b"Content-Length: 100\r\n\r\nxx")
                    busy.append(sock)
                self.assertTrue(closed(other))
                # Each request has reached its handler, however slowly the
                # server runs.
                for _ in busy:
                    self.assertEqual(server.next_line(timeout=20), "START")
                with self.assertRaises((ssl.SSLError, ConnectionResetError, OSError)):
                    extra = tls_connect(server.port, client=certs.client_a, timeout=5)
                    extra.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\n\r\n")
                    if not extra.recv(10):
                        raise ConnectionResetError("closed")
                self.assertTrue(server.wait_for_log("connection refused, too many open connections"))
                busy.pop().close()
                self.assertEqual(status_once_served(server.port, certs.client_a, within=5), 200)
            finally:
                for sock in held:
                    sock.close()
                server.stop()

if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
