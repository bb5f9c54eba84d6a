"""Connection and stream behaviour that needs control over single bytes and
frames: HTTP/1.1 over a raw TLS socket, HTTP/2 with the h2 state machine.
Early answers, stalls, dropped bodies, header limits, 100-continue, the
HTTP/2 stream limit, manual flow control and idle connections."""

import hashlib
import json
import os
import re
import socket
import sys
import tempfile
import time
import unittest

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

from frame import Certificates, FrameServer, read_until_closed, tls_connect

BINARY = None


def http1_responses(data):
    """The status lines of every answer in `data` (an answer may follow the
    previous body on the same line)."""
    return re.findall(rb"HTTP/1\.1 \d{3} [^\r]*", data)


class H2Client:
    """A client connection driven frame by frame."""

    def __init__(self, port, client, settings=None, send_preface=True):
        self.sock = tls_connect(port, client=client, alpn=["h2"])
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        if settings:
            self.conn.local_settings.update(settings)
        self.events = []
        self.closed = False
        if send_preface:
            self.conn.initiate_connection()
            self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, method, path, headers=(), end_stream=True, stream_id=None):
        sid = stream_id or self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", method), (":path", path), (":scheme", "https"),
                                     (":authority", "localhost")] + list(headers), end_stream=end_stream)
        self.flush()
        return sid

    def pump(self, timeout):
        """Reads once (at most `timeout` seconds); False when the server closed."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return True
        except (ConnectionResetError, OSError):
            self.closed = True
            return False
        if not data:
            self.closed = True
            return False
        try:
            self.events += self.conn.receive_data(data)
        except h2.exceptions.ProtocolError:
            self.closed = True
            return False
        self.flush()
        return True

    def wait_for(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [e for e in self.events if predicate(e)]
            if found:
                return found[0]
            if not self.pump(min(0.2, max(0.01, deadline - time.monotonic()))):
                found = [e for e in self.events if predicate(e)]
                return found[0] if found else None
        return None

    def answer(self, sid, timeout=10):
        """(status, headers dict, body) once the stream ended."""
        ended = self.wait_for(lambda e: isinstance(e, h2.events.StreamEnded) and e.stream_id == sid, timeout)
        if ended is None:
            raise AssertionError("stream %d did not end; events: %r" % (sid, self.events))
        headers, body = {}, b""
        for e in self.events:
            if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
                headers = dict(e.headers)
            if isinstance(e, h2.events.DataReceived) and e.stream_id == sid:
                body += e.data
                self.conn.acknowledge_received_data(e.flow_controlled_length, sid)
        self.flush()
        return int(headers[":status"]), headers, body

    def send_body(self, sid, data, end_stream=True):
        """Sends as flow control allows, reading meanwhile."""
        offset = 0
        deadline = time.monotonic() + 60
        while offset < len(data):
            if time.monotonic() > deadline:
                raise AssertionError("flow control never opened")
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0:
                if not self.pump(0.2):
                    raise AssertionError("connection closed while sending")
                continue
            piece = data[offset:offset + window]
            offset += len(piece)
            self.conn.send_data(sid, piece, end_stream=end_stream and offset == len(data))
            self.flush()
        if end_stream and not data:
            self.conn.end_stream(sid)
            self.flush()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Streams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certs = Certificates(cls.tmp.name)
        cls.a, cls.b = cls.certs.client_a, cls.certs.client_b
        cls.server = FrameServer(BINARY, cls.certs, paired=[cls.a["fingerprint"]], stall_timeout_ms=1000,
                                 header_timeout_ms=2000, max_streams=4, stream_window=131072,
                                 connection_window=262144)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def setUp(self):
        while self.server.next_line(0) is not None:
            pass

    # ---- HTTP/1.1 ----------------------------------------------------------

    def test_http1_keep_alive_and_head_without_body(self):
        s = tls_connect(self.server.port, client=self.a)
        body = b'{"v":1,"token":"t","device_name":"P"}'
        s.sendall(b"POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body) +
                  b"HEAD /info HTTP/1.1\r\nHost: x\r\n\r\n" +
                  b"GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = read_until_closed(s)
        s.close()
        self.assertEqual(http1_responses(data), [b"HTTP/1.1 200 OK"] * 3)
        # The HEAD answer has a length but no body, so the GET answer follows
        # its blank line directly.
        head_part = data.split(b"HTTP/1.1 200 OK")[2]
        self.assertIn(b"Content-Length: ", head_part)
        self.assertTrue(head_part.endswith(b"\r\n\r\n"), head_part)

    def test_http1_answer_before_body_end_closes_the_connection(self):
        # The unread rest of a body carries a complete second request: it
        # must never be answered.
        smuggled = b"GET /info HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            # The handler stops reading after 10 bytes; the request announces
            # more than is sent, so its body cannot have ended.
            ("early answer by the handler", self.a,
             b"PATCH /uploads/u HTTP/1.1\r\nHost: x\r\nx-test-answer-after: 10\r\nContent-Length: %d\r\n\r\n",
             b"0123456789" + smuggled, b"HTTP/1.1 409 Conflict", "answered-early"),
            ("refused by the guard", self.b,
             b"POST /uploads HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", smuggled, b"HTTP/1.1 403 Forbidden",
             None),
            ("unknown path", self.a, b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", smuggled,
             b"HTTP/1.1 404 Not Found", None),
        ]
        for name, client, head, body, status, body_line in cases:
            with self.subTest(name):
                s = tls_connect(self.server.port, client=client)
                s.sendall((head % (len(body) + 1000)) + body)
                data = read_until_closed(s)
                s.close()
                self.assertEqual(http1_responses(data), [status])
                self.assertIn(b"Connection: close", data)
                if body_line:
                    self.assertEqual(self.server.body_line()[0], body_line)

    def test_http1_stalled_body_answers_and_closes(self):
        s = tls_connect(self.server.port, client=self.a)
        # Taken before sending: the server's stall limit cannot start sooner,
        # however late this process runs after the send.
        start = time.monotonic()
        s.sendall(b"PATCH /uploads/u HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100)
        data = read_until_closed(s)
        s.close()
        self.assertGreater(time.monotonic() - start, 0.8)
        self.assertEqual(http1_responses(data), [b"HTTP/1.1 204 No Content"])
        self.assertIn(b"upload-offset: 100\r\n", data)
        self.assertEqual(self.server.body_line(), ("stalled", 100))

    def test_http1_dropped_connection_reaches_the_handler(self):
        s = tls_connect(self.server.port, client=self.a)
        s.sendall(b"PATCH /uploads/u HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"x" * 5000)
        time.sleep(0.2)
        s.close()
        how, count = self.server.body_line()
        self.assertTrue(how.startswith("failed:"), how)
        self.assertEqual(count, 5000)

    def test_http1_chunked_body_and_100_continue(self):
        s = tls_connect(self.server.port, client=self.a)
        s.sendall(b"PATCH /uploads/u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        s.settimeout(5)
        self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
        s.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = read_until_closed(s)
        s.close()
        self.assertEqual(http1_responses(data), [b"HTTP/1.1 201 Created", b"HTTP/1.1 200 OK"])
        self.assertIn(hashlib.sha256(b"hello world").hexdigest().encode(), data)
        self.assertEqual(self.server.body_line(), ("end", 11))

    def test_http1_long_body_then_the_next_request_in_the_same_bytes(self):
        # A body longer than the read buffer is read past the parser; the
        # request right behind it, in the same TLS records, must still be
        # parsed and answered, and no byte of either may be lost or shared.
        body = os.urandom(1200 * 1024 + 7)
        after = b"GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        cases = [
            # The handler waits before its first read, so the whole body and
            # the next request are already there when the body is read.
            ("all arrived first", b"x-test-hold-ms: 300\r\n", False),
            ("after 100-continue", b"Expect: 100-continue\r\n", True),
        ]
        for name, extra, wait_for_continue in cases:
            with self.subTest(name):
                s = tls_connect(self.server.port, client=self.a)
                head = b"PATCH /uploads/u HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n" % (extra, len(body))
                if wait_for_continue:
                    s.sendall(head)
                    s.settimeout(5)
                    self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
                    s.sendall(body + after)
                else:
                    s.sendall(head + body + after)
                data = read_until_closed(s)
                s.close()
                self.assertEqual(http1_responses(data), [b"HTTP/1.1 201 Created", b"HTTP/1.1 200 OK"])
                self.assertIn(hashlib.sha256(body).hexdigest().encode(), data)
                self.assertEqual(self.server.body_line(), ("end", len(body)))

    def test_http1_refused_request_never_asks_for_the_body(self):
        s = tls_connect(self.server.port, client=self.b)
        s.sendall(b"PATCH /uploads/u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 50\r\n\r\n")
        data = read_until_closed(s)
        s.close()
        self.assertEqual(http1_responses(data), [b"HTTP/1.1 403 Forbidden"])
        self.assertNotIn(b"100 Continue", data)

    def test_http1_header_limit(self):
        s = tls_connect(self.server.port, client=self.a)
        s.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
        data = read_until_closed(s)
        s.close()
        self.assertEqual(http1_responses(data), [b"HTTP/1.1 431 Request Header Fields Too Large"])

    def test_http1_malformed_requests(self):
        # Refused with 400 and the connection ends; in particular nothing
        # that frames a body two ways gets a second request through.
        cases = [
            b"GET /info HTTP/1.1\r\nHost x\r\n\r\n",
            b"POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"0\r\n\r\nGET /info HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
            b"abcdefGET /info HTTP/1.1\r\nHost: x\r\n\r\n",
        ]
        for request in cases:
            with self.subTest(request=request[:60]):
                s = tls_connect(self.server.port, client=self.a)
                s.sendall(request)
                data = read_until_closed(s)
                s.close()
                self.assertEqual(http1_responses(data), [b"HTTP/1.1 400 Bad Request"])

    # ---- HTTP/2 ------------------------------------------------------------

    def test_http2_request_and_settings(self):
        c = H2Client(self.server.port, self.a)
        try:
            sid = c.request("GET", "/info")
            status, headers, body = c.answer(sid)
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["server_name"], self.a["fingerprint"])
            settings = c.conn.remote_settings
            self.assertEqual(settings.max_concurrent_streams, 4)
            self.assertEqual(settings.initial_window_size, 131072)
            self.assertEqual(settings.max_header_list_size, 16384)
        finally:
            c.close()

    def test_http2_stream_limit(self):
        # Six streams before the server's SETTINGS arrive: the two beyond the
        # limit of four are refused, the others are served.
        c = H2Client(self.server.port, self.a)
        try:
            sids = [c.request("PATCH", "/uploads/s%d" % i, end_stream=False) for i in range(6)]
            refused = set()
            deadline = time.monotonic() + 10
            while len(refused) < 2 and time.monotonic() < deadline:
                c.pump(0.2)
                refused = {e.stream_id for e in c.events if isinstance(e, h2.events.StreamReset)
                           and e.error_code == h2.errors.ErrorCodes.REFUSED_STREAM}
            self.assertEqual(refused, set(sids[4:]))
            for sid in sids[:4]:
                c.send_body(sid, b"abc")
                self.assertEqual(c.answer(sid)[0], 201)
            for _ in range(4):
                self.assertEqual(self.server.body_line(), ("end", 3))
        finally:
            c.close()

    def test_http2_flow_control_waits_for_the_handler(self):
        # The handler holds off reading for 3 s: the peer can send one
        # stream window and no more until it reads.
        c = H2Client(self.server.port, self.a)
        try:
            content = os.urandom(1024 * 1024)
            # The hold cannot begin before the request is sent: the window is
            # used up, and the server watched for a second from here, well
            # inside the hold however late this process runs.
            start = time.monotonic()
            sid = c.request("PATCH", "/uploads/f", headers=[("x-test-hold-ms", "3000")], end_stream=False)
            c.wait_for(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
            sent = 0
            while True:
                window = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size,
                             len(content) - sent)
                if window > 0:
                    c.conn.send_data(sid, content[sent:sent + window])
                    sent += window
                    c.flush()
                elif time.monotonic() - start >= 1.0:
                    break
                else:
                    c.pump(0.05)
            self.assertEqual(sent, 131072, "more than the stream window went out before the handler read")
            c.send_body(sid, content[sent:])
            status, _, body = c.answer(sid, timeout=30)
            self.assertEqual(status, 201)
            self.assertEqual(json.loads(body), {"bytes": len(content), "sha256": hashlib.sha256(content).hexdigest()})
            self.assertEqual(self.server.body_line(), ("end", len(content)))
        finally:
            c.close()

    def test_http2_early_answers_leave_the_connection_usable(self):
        # Bodies that nobody reads must not eat the connection window: ten
        # streams of 200 KiB each with a 256 KiB connection window.
        c = H2Client(self.server.port, self.a)
        try:
            for i in range(10):
                sid = c.request("PATCH", "/uploads/e%d" % i, headers=[("x-test-answer-after", "1000")],
                                end_stream=False)
                try:
                    c.send_body(sid, b"y" * 200 * 1024)
                except h2.exceptions.StreamClosedError:
                    pass
                status, _, body = c.answer(sid)
                self.assertEqual(status, 409)
                self.assertEqual(self.server.body_line()[0], "answered-early")
            sid = c.request("GET", "/info")
            self.assertEqual(c.answer(sid)[0], 200)
        finally:
            c.close()

    def test_http2_long_rest_of_body_is_reset_short_rest_drained(self):
        c = H2Client(self.server.port, self.b)
        try:
            # Unpaired: refused before the body is read.
            long_sid = c.request("PATCH", "/uploads/x", headers=[("content-length", str(64 * 1024 * 1024))],
                                 end_stream=False)
            self.assertEqual(c.answer(long_sid)[0], 403)
            reset = c.wait_for(lambda e: isinstance(e, h2.events.StreamReset) and e.stream_id == long_sid)
            self.assertIsNotNone(reset)
            self.assertEqual(reset.error_code, h2.errors.ErrorCodes.NO_ERROR)

            short_sid = c.request("PATCH", "/uploads/x", headers=[("content-length", "100000")], end_stream=False)
            self.assertEqual(c.answer(short_sid)[0], 403)
            c.send_body(short_sid, b"z" * 100000)
            sid = c.request("GET", "/info")
            self.assertEqual(c.answer(sid)[0], 403)
            self.assertFalse(any(isinstance(e, h2.events.StreamReset) and e.stream_id == short_sid
                                 for e in c.events))
        finally:
            c.close()

    def test_http2_data_after_a_reset_does_not_eat_the_connection_window(self):
        # Each refused stream gets a full stream window (128 KiB) sent before
        # the client learns of the reset; four of them exceed the 256 KiB
        # connection window unless data for reset streams is given back.
        c = H2Client(self.server.port, self.b)
        try:
            c.wait_for(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
            for i in range(4):
                sid = c.request("PATCH", "/uploads/r%d" % i, headers=[("content-length", str(64 * 1024 * 1024))],
                                end_stream=False)
                window = c.conn.local_flow_control_window(sid)
                while window > 0:
                    piece = min(window, c.conn.max_outbound_frame_size)
                    c.conn.send_data(sid, b"w" * piece)
                    window -= piece
                c.flush()
                self.assertEqual(c.answer(sid)[0], 403)
                self.assertIsNotNone(c.wait_for(lambda e, sid=sid: isinstance(e, h2.events.StreamReset)
                                                and e.stream_id == sid))
            body = b'{"v":1,"token":"' + b"t" * 300000 + b'","device_name":"B"}'
            sid = c.request("POST", "/pair", end_stream=False)
            c.send_body(sid, body)
            status, _, answer = c.answer(sid)
            self.assertEqual(status, 200, answer)
        finally:
            c.close()

    def test_http2_stall_and_reset_reach_the_handler(self):
        c = H2Client(self.server.port, self.a)
        try:
            sid = c.request("PATCH", "/uploads/s", end_stream=False)
            c.send_body(sid, b"x" * 100, end_stream=False)
            status, headers, _ = c.answer(sid, timeout=10)
            self.assertEqual(status, 204)
            self.assertEqual(headers["upload-offset"], "100")
            self.assertEqual(self.server.body_line(), ("stalled", 100))

            sid = c.request("PATCH", "/uploads/r", end_stream=False)
            c.send_body(sid, b"x" * 700, end_stream=False)
            time.sleep(0.2)
            c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
            c.flush()
            how, count = self.server.body_line()
            self.assertTrue(how.startswith("failed:"), how)
            self.assertEqual(count, 700)
            # The connection goes on.
            sid = c.request("GET", "/info")
            self.assertEqual(c.answer(sid)[0], 200)
        finally:
            c.close()

    def test_http2_dropped_connection_reaches_the_handler(self):
        c = H2Client(self.server.port, self.a)
        sid = c.request("PATCH", "/uploads/d", end_stream=False)
        c.send_body(sid, b"x" * 3000, end_stream=False)
        time.sleep(0.2)
        c.close()
        how, count = self.server.body_line()
        self.assertTrue(how.startswith("failed:"), how)
        self.assertEqual(count, 3000)

    def test_http2_header_list_limit(self):
        c = H2Client(self.server.port, self.a)
        try:
            c.wait_for(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
            # h2 itself refuses to send more than the announced limit; lift it.
            c.conn.remote_settings._settings[h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE] = [10 ** 6]
            sid = c.request("GET", "/info", headers=[("x-big", "a" * 20000)])
            status, _, _ = c.answer(sid)
            self.assertEqual(status, 431)
            sid = c.request("GET", "/info")
            self.assertEqual(c.answer(sid)[0], 200)
        finally:
            c.close()

    def test_http2_idle_connection_is_closed_despite_pings(self):
        c = H2Client(self.server.port, self.a)
        try:
            sid = c.request("GET", "/info")
            self.assertEqual(c.answer(sid)[0], 200)
            start = time.monotonic()
            goaway = None
            while time.monotonic() - start < 8 and not c.closed and goaway is None:
                c.conn.ping(b"12345678")
                c.flush()
                c.pump(0.3)
                goaway = next((e for e in c.events if isinstance(e, h2.events.ConnectionTerminated)), None)
            elapsed = time.monotonic() - start
            self.assertIsNotNone(goaway)
            self.assertEqual(goaway.error_code, h2.errors.ErrorCodes.NO_ERROR)
            self.assertGreater(elapsed, 1.5)
            self.assertLess(elapsed, 8)
        finally:
            c.close()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
