"""Hostile and broken peers against the real lumidock-service, each while a
well-behaved phone keeps uploading beside it without a single error: headers
sent a byte a second, hundreds of idle connections, header blocks and JSON
bodies over their limits, HTTP/2 rapid resets and stream floods, PATCH
bodies longer than announced, names that try to leave the target folder, and
a phone whose client certificate changes."""

import json
import os
import select
import socket
import sys
import tempfile
import threading
import time
import unittest
import zlib

import hpack
import hyperframe.frame as frames

import peers
import road
from frame import tls_connect

BINARY = None
PROTOCOLS = ("--http1.1", "--http2")
KIB = 1024
MIB = 1024 * 1024
HEADER_TIMEOUT = 30  # the service's wait for a request's headers
HANDSHAKE_TIMEOUT = 15
ENHANCE_YOUR_CALM = 0xB
PER_PEER_CAP = 32  # connections of one address
TOTAL_CAP = 256
# Other loopback addresses are other peers to the service; the phones use
# 127.0.0.1.
IDLE_PEER = "127.0.0.2"
SLOW_PEER = "127.0.0.3"


class HostilePeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = cls.tmp.name
        cls.phones = os.path.join(cls.root, "phones")
        os.makedirs(cls.phones)
        cls.anna = road.Phone(cls.root, "Anna")  # the well-behaved phone
        cls.mallory = road.Phone(cls.root, "Mallory")  # paired, and misbehaving
        cls.service = road.Service(BINARY, os.path.join(cls.root, "svc"), log_level="debug")
        svc = cls.service
        assert svc.pair(cls.anna).status == 200
        assert svc.pair(cls.mallory, token=svc.new_token()).status == 200

    @classmethod
    def tearDownClass(cls):
        try:
            cls.service.stop()
        finally:
            cls.tmp.cleanup()

    def setUp(self):
        self.assertIsNone(self.service.proc.poll(), "the service is gone")

    def tearDown(self):
        self.assertIsNone(self.service.proc.poll(), "the service died:\n" + self.service.log()[-4000:])

    def phone(self, label, resumes=False):
        return peers.BackgroundPhone(self.service, self.anna, label, seed=zlib.crc32(label.encode()), resumes=resumes)

    # ---- slow and idle peers --------------------------------------------------

    def test_slow_and_idle_peers(self):
        svc = self.service
        outcome = {}

        def trickle(label, connect, payload):
            """Sends `payload` one byte a second; records when and how the
            server ended the connection (or that it never did)."""
            started = time.monotonic()
            try:
                sock = connect()
            except OSError as failure:
                outcome[label] = ("connect failed", str(failure), 0)
                return
            answer = b""
            try:
                for byte in payload:
                    sock.sendall(bytes([byte]))
                    sock.settimeout(1.0)
                    try:
                        data = sock.recv(65536)
                        if not data:
                            break
                        answer += data
                    except (socket.timeout, TimeoutError):
                        pass
                    if time.monotonic() - started > HEADER_TIMEOUT + 20:
                        outcome[label] = ("still open", answer, time.monotonic() - started)
                        return
            except (OSError, ValueError):
                pass
            finally:
                sock.close()
            outcome[label] = ("closed", answer, time.monotonic() - started)

        # Slow peers come from an address of their own: the idle crowd of
        # another address can then not make them give way (the connection
        # idle longest of an address at its cap is closed for its newcomer).
        def tcp(source=SLOW_PEER):
            return socket.create_connection(("127.0.0.1", svc.port), timeout=5, source_address=(source, 0))

        def tls_h1():
            return tls_connect(svc.port, self.mallory.client(), alpn=["http/1.1"], source=SLOW_PEER)

        def tls_h2():
            sock = tls_connect(svc.port, self.mallory.client(), alpn=["h2"], source=SLOW_PEER)
            sock.sendall(peers.H2_PREFACE + frames.SettingsFrame(0).serialize())
            return sock

        slow_request = b"GET /info HTTP/1.1\r\nHost: localhost\r\nX-Padding: " + b"p" * 60 + b"\r\n\r\n"
        slow_h2 = peers.headers_frame(hpack.Encoder(), 1, "GET", "/info", [("x-padding", "p" * 60)])
        # A TLS ClientHello that never ends: its record header announces far
        # more than is sent.
        slow_hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 80

        with self.phone("slow") as phone:
            idle_tcp = [tcp(IDLE_PEER) for _ in range(150)]
            idle_tls = [tls_connect(svc.port, self.mallory.client(), source=IDLE_PEER) for _ in range(50)]
            workers = [threading.Thread(target=trickle, args=args, daemon=True) for args in [
                ("http/1.1 headers", tls_h1, slow_request),
                ("http/2 headers", tls_h2, slow_h2),
                ("tls handshake", tcp, slow_hello),
            ]]
            for w in workers:
                w.start()
            for w in workers:
                w.join(HEADER_TIMEOUT + 40)
            # Idle peers were let go: before the handshake after its limit,
            # after it once no request came within the header limit.
            for sock in idle_tcp + idle_tls:
                sock.settimeout(5)
                try:
                    self.assertIn(sock.recv(1), (b"",), "an idle connection stayed open")
                except (ConnectionResetError, OSError):
                    pass
                sock.close()
            phone.check(self)

        for label, limit in [("http/1.1 headers", HEADER_TIMEOUT), ("http/2 headers", HEADER_TIMEOUT),
                             ("tls handshake", HANDSHAKE_TIMEOUT)]:
            with self.subTest(peer=label):
                how, answer, elapsed = outcome[label]
                self.assertEqual(how, "closed", (label, answer))
                self.assertGreaterEqual(elapsed, limit - 1)
                self.assertLess(elapsed, limit + 10)
                # No request was ever complete, so none was answered; the
                # half request on HTTP/1.1 is told it timed out.
                self.assertNotIn(b"HTTP/1.1 200", answer)
                if label == "http/1.1 headers":
                    self.assertEqual(peers.status_line(answer), 408, answer)

    # ---- limits of headers and bodies ----------------------------------------------

    def test_oversized_header_blocks(self):
        svc = self.service
        with self.phone("headers") as phone:
            # HTTP/1.1: refused with 431, and the connection ends.
            big = b"GET /info HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"b" * (20 * KIB) + b"\r\n\r\n"
            answer = peers.h1_exchange(svc.port, self.mallory, big)
            self.assertEqual(peers.status_line(answer), 431, answer[:200])

            # HTTP/2, one block: 431 on that stream; the connection goes on.
            h2 = peers.RawH2(svc.port, self.mallory)
            h2.send(h2.headers_frame(1, "GET", "/info", [("x-big", "b" * (20 * KIB))]))
            h2.send(h2.headers_frame(3, "GET", "/info"))
            h2.read(10, until=lambda: 1 in h2.statuses and 3 in h2.statuses)
            self.assertEqual(h2.statuses.get(1), 431, (h2.statuses, h2.resets, h2.goaways))
            self.assertEqual(h2.statuses.get(3), 200)
            h2.close()

            # HTTP/2, a block continued without end: the server stops it
            # without keeping it all.
            h2 = peers.RawH2(svc.port, self.mallory)
            first = frames.HeadersFrame(1, h2.encoder.encode([(":method", "GET"), (":path", "/info"),
                                                                 (":scheme", "https"), (":authority", "x")]))
            first.flags.add("END_STREAM")
            h2.send(first.serialize())
            field = h2.encoder.encode([("x-more", "m" * 4000)])
            for _ in range(2000):
                if not h2.send(frames.ContinuationFrame(1, field).serialize()):
                    break
            h2.read(10, until=lambda: h2.goaways or 1 in h2.statuses)
            self.assertTrue(h2.closed or h2.goaways or h2.statuses.get(1) == 431,
                            (h2.statuses, h2.resets, h2.goaways))
            self.assertNotEqual(h2.statuses.get(1), 200)
            h2.close()
            phone.check(self)

    def test_json_bodies_over_two_mib(self):
        svc = self.service
        body = b'{"name":"' + b"n" * (2 * MIB) + b'","size":1,"hash":"x"}'
        with self.phone("json") as phone:
            for version in PROTOCOLS:
                for path in ("/uploads", "/pair"):
                    with self.subTest(version=version, path=path):
                        answer = svc.call(self.mallory, "POST", path, version, body)
                        self.assertEqual(answer.status, 413, answer)
                        self.assertEqual(answer.body, b"Failed to buffer the request body: length limit exceeded")
            # Without a length announced: the same, once 2 MiB have come.
            head = (b"POST /uploads HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunked = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 65536]), body[i:i + 65536])
                               for i in range(0, len(body), 65536)) + b"0\r\n\r\n"
            answer = peers.h1_exchange(svc.port, self.mallory, head + chunked)
            self.assertEqual(peers.status_line(answer), 413, answer[:200])
            h2 = peers.RawH2(svc.port, self.mallory)
            h2.send(h2.headers_frame(1, "POST", "/uploads", end_stream=False))
            for i in range(0, len(body), 16384):
                if not h2.send(h2.data_frame(1, body[i:i + 16384])) or 1 in h2.statuses:
                    break
                h2.read(0.01)
            h2.read(10, until=lambda: 1 in h2.statuses)
            self.assertEqual(h2.statuses.get(1), 413)
            h2.close()
            phone.check(self)
        # Nothing of these bodies became a session.
        self.assertEqual([s for s in svc.sessions() if s["device_fp"] == self.mallory.fingerprint], [])

    def test_patch_bodies_longer_than_announced(self):
        svc = self.service
        with self.phone("longer") as phone:
            # Longer than the announced file: refused, and the file is cut
            # back to where the request began.
            for version in PROTOCOLS:
                with self.subTest(version=version, case="past the file's size"):
                    content = road.pattern(5000, seed=41)
                    upload_id = svc.new_upload(self.mallory, "over-%s.bin" % version, content)
                    self.assertEqual(svc.patch(self.mallory, upload_id, 0, content[:1000], version).status, 204)
                    over = svc.patch(self.mallory, upload_id, 1000, content[1000:] + b"tail", version)
                    self.assertEqual(over.status, 400, over)
                    self.assertEqual(over.json()["message"],
                                     "Chunk \u00fcberschreitet die angek\u00fcndigte Gr\u00f6\u00dfe von 5000 Bytes")
                    self.assertEqual(svc.offset(self.mallory, upload_id, version), 1000)
                    done = svc.patch(self.mallory, upload_id, 1000, content[1000:], version)
                    self.assertEqual(done.status, 201, done)

            # HTTP/1.1, longer than its Content-Length: the handler takes the
            # announced bytes; the rest is no request and ends the connection.
            content = road.pattern(8000, seed=42)
            upload_id = svc.new_upload(self.mallory, "h1-length.bin", content)
            request = (b"PATCH /uploads/%s HTTP/1.1\r\nHost: localhost\r\nupload-offset: 0\r\n"
                       b"Content-Length: 3000\r\n\r\n" % upload_id.encode()) + content[:5000]
            answer = peers.h1_exchange(svc.port, self.mallory, request)
            self.assertEqual(peers.status_line(answer), 204, answer[:300])
            self.assertIn(b"upload-offset: 3000", answer.lower())
            self.assertEqual(svc.offset(self.mallory, upload_id), 3000)
            self.assertEqual(svc.patch(self.mallory, upload_id, 3000, content[3000:]).status, 201)

            # HTTP/2, DATA beyond its content-length: the stream is reset and
            # only whole bytes of the upload stay.
            content = road.pattern(8000, seed=43)
            upload_id = svc.new_upload(self.mallory, "h2-length.bin", content)
            h2 = peers.RawH2(svc.port, self.mallory)
            h2.send(h2.headers_frame(1, "PATCH", "/uploads/" + upload_id,
                                     [("upload-offset", "0"), ("content-length", "3000")], end_stream=False))
            h2.send(h2.data_frame(1, content[:2000]) + h2.data_frame(1, content[2000:5000], end_stream=True))
            h2.read(10, until=lambda: 1 in h2.resets or 1 in h2.statuses)
            self.assertTrue(1 in h2.resets or h2.statuses.get(1) in (204, 400), (h2.statuses, h2.resets))
            h2.close()
            offset = self.settled_offset(self.mallory, upload_id)
            self.assertLessEqual(offset, 3000)
            with open(svc.temp_file(upload_id), "rb") as f:
                self.assertEqual(f.read(), content[:offset])
            self.assertEqual(svc.patch(self.mallory, upload_id, offset, content[offset:]).status, 201)
            phone.check(self)

    def settled_offset(self, phone, upload_id, timeout=10):
        """The offset once no request of the upload is running any more: an
        empty PATCH from the reported offset is then taken (204)."""
        deadline = time.monotonic() + timeout
        while True:
            offset = self.service.offset(phone, upload_id)
            answer = self.service.patch(phone, upload_id, offset, b"")
            if answer.status != 409 or time.monotonic() > deadline:
                self.assertEqual(answer.status, 204, answer)
                return offset
            time.sleep(0.05)

    # ---- connections held by other peers --------------------------------------------

    def test_addresses_holding_hundreds_of_idle_connections(self):
        """One address opens hundreds of idle connections, then more
        addresses fill the whole table, while a new phone connects, pairs
        and uploads and the well-behaved phone goes on: the connection idle
        longest gives way to each newcomer. A connection of the phone that is
        still in its handshake counts as idle too, so the phone resumes what
        such a closed connection was sending, as a phone's app does."""
        svc = self.service
        dora = road.Phone(self.phones, "Dora")
        held = []

        def open_count(sockets):
            """Connections the service has not closed: no end of stream,
            hang-up or error is waiting on them."""
            alive = 0
            for sock in sockets:
                poller = select.poll()
                poller.register(sock.fileno(), select.POLLRDHUP)
                alive += 0 if poller.poll(0) else 1
            return alive

        def connect(source):
            sock = socket.create_connection(("127.0.0.1", svc.port), timeout=5, source_address=(source, 0))
            held.append(sock)
            return sock

        try:
            with self.phone("hog", resumes=True) as phone:
                hog = [connect(IDLE_PEER) for _ in range(300)]
                hog += [tls_connect(svc.port, self.mallory.client(), source=IDLE_PEER) for _ in range(20)]
                held.extend(hog[300:])
                # The address keeps no more than its cap: the oldest went.
                self.assertTrue(road.poll(lambda: open_count(hog) <= PER_PEER_CAP, 10), open_count(hog))
                self.assertGreaterEqual(open_count(hog[-PER_PEER_CAP:]), PER_PEER_CAP - 2)

                crowd = [connect("127.0.0.%d" % n) for n in range(10, 20) for _ in range(PER_PEER_CAP)]
                self.assertTrue(road.poll(lambda: open_count(hog + crowd) <= TOTAL_CAP, 10))

                # With every place taken by idle peers, the phone still gets in.
                self.assertEqual(svc.pair(dora, token=svc.new_token(), device_name="Dora").status, 200)
                content = road.pattern(300 * KIB, seed=81)
                _, answer = svc.upload(dora, "dora.jpg", content, capture_time="2022-02-02T02:02:02Z")
                self.assertEqual(answer.status, 201, answer)
                phone.check(self)
            self.assertIn("connection closed to make room", svc.log())
        finally:
            for sock in held:
                sock.close()
        stored = os.path.join(svc.target, "Dora", "2022", "2022-02", "dora.jpg")
        self.assertEqual(road.b3(stored), road.blake3_hex(content))

    # ---- HTTP/1.1 framing ------------------------------------------------------------

    def test_http1_framing(self):
        """Raw HTTP/1.1 requests, each with its answer and whether the
        connection ended; none may let a body run as a second request."""
        svc = self.service
        get = b"GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n"
        pair_body = json.dumps({"v": 1, "token": "x", "device_name": "Mallory"}).encode()
        chunked_body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(pair_body), pair_body)

        def post(coding_lines, body=b""):
            return b"POST /pair HTTP/1.1\r\nHost: localhost\r\n" + coding_lines + b"\r\n" + body

        cases = [
            # label, request, statuses of the answers, connection closed
            ("identity coding, a request in the body", post(b"Transfer-Encoding: identity\r\n", get), [400], True),
            ("gzip coding", post(b"Transfer-Encoding: gzip\r\n", get), [400], True),
            ("xchunked coding", post(b"Transfer-Encoding: xchunked\r\n", chunked_body + get), [400], True),
            ("chunked, identity", post(b"Transfer-Encoding: chunked, identity\r\n", chunked_body + get), [400], True),
            ("gzip coding with a length", post(b"Transfer-Encoding: gzip\r\nContent-Length: %d\r\n"
                                               % len(get), get), [400], True),
            ("gzip, chunked", post(b"Transfer-Encoding: gzip, chunked\r\n", chunked_body + get), [501], True),
            ("chunked in two fields", post(b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                                           chunked_body), [501], True),
            ("chunked, then the next request", post(b"Transfer-Encoding: chunked\r\n", chunked_body + get),
             [200, 200], False),
            ("no Host", b"GET /info HTTP/1.1\r\n\r\n" + get, [400], True),
            ("two Host fields", b"GET /info HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + get, [400], True),
            ("HTTP/1.0 without Host", b"GET /info HTTP/1.0\r\n\r\n", [200], True),
            ("HTTP/2.0 request line", b"GET /info HTTP/2.0\r\nHost: localhost\r\n\r\n", [505], True),
            ("HTTP/3.0 request line", b"GET /info HTTP/3.0\r\nHost: localhost\r\n\r\n", [505], True),
            ("HTTP/2 preface after ALPN http/1.1", peers.H2_PREFACE, [400], True),
            ("request line past the limit", b"GET /" + b"a" * (20 * KIB) + b" HTTP/1.1\r\nHost: x\r\n\r\n",
             [414], True),
            ("header field past the limit", b"GET /info HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * (20 * KIB)
             + b"\r\n\r\n", [431], True),
            ("half a request, then silence", b"GET /info HTTP/1.1\r\nHost: loc", [408], True),
        ]
        with self.phone("framing") as phone:
            results = {}

            def exchange(label, request):
                results[label] = peers.h1_conversation(svc.port, self.mallory, request,
                                                       quiet=2, timeout=HEADER_TIMEOUT + 15)

            workers = [threading.Thread(target=exchange, args=(label, request), daemon=True)
                       for label, request, _, _ in cases]
            for w in workers:
                w.start()
            for w in workers:
                w.join(HEADER_TIMEOUT + 30)
            for label, _, statuses, closed in cases:
                with self.subTest(case=label):
                    data, was_closed = results[label]
                    self.assertEqual(peers.status_lines(data), statuses, data[:400])
                    self.assertEqual(was_closed, closed, data[:400])
            # The service still serves, over both protocols.
            for version in PROTOCOLS:
                self.assertEqual(svc.call(self.mallory, "GET", "/info", version).status, 200)
            phone.check(self)

    # ---- HTTP/2 floods --------------------------------------------------------------

    def test_http2_rapid_resets(self):
        svc = self.service
        content = road.pattern(2 * MIB, seed=51)
        upload_id = svc.new_upload(self.mallory, "reset-target.bin", content)
        with self.phone("resets") as phone:
            for what in ("info", "patch"):
                with self.subTest(requests=what):
                    h2 = peers.RawH2(svc.port, self.mallory)
                    stream = 1
                    for _ in range(20):
                        batch = b""
                        for _ in range(250):
                            if what == "info":
                                batch += h2.headers_frame(stream, "GET", "/info")
                            else:
                                batch += h2.headers_frame(stream, "PATCH", "/uploads/" + upload_id,
                                                          [("upload-offset", "0")], end_stream=False)
                                batch += h2.data_frame(stream, b"")
                            batch += h2.reset_frame(stream)
                            stream += 2
                        if not h2.send(batch):
                            break
                        h2.read(0.02)
                    h2.read(3)
                    h2.close()
                    # A peer that resets streams this fast is sent away, and
                    # told why.
                    self.assertTrue(h2.goaways, (len(h2.statuses), len(h2.resets), h2.closed))
                    self.assertEqual(h2.goaways[0], ENHANCE_YOUR_CALM, h2.goaways)
            phone.check(self)
        # No reset left the upload marked as receiving.
        self.assertEqual(self.settled_offset(self.mallory, upload_id), 0)
        self.assertEqual(svc.patch(self.mallory, upload_id, 0, content).status, 201)

    def test_http2_resets_of_finished_streams_are_not_counted(self):
        # Some clients (curl among them) reset every stream once its answer
        # is in, although the stream is closed by then. That costs the
        # service nothing, and a long run of uploads must not be sent away
        # for it.
        svc = self.service
        h2 = peers.RawH2(svc.port, self.mallory)
        h2.read(1)
        for i in range(250):
            stream = 1 + 2 * i
            self.assertTrue(h2.send(h2.headers_frame(stream, "GET", "/info")))
            h2.read(5, until=lambda: stream in h2.statuses or h2.closed)
            self.assertEqual(h2.statuses.get(stream), 200, (i, h2.goaways, h2.closed))
            self.assertTrue(h2.send(h2.reset_frame(stream, code=5)))  # STREAM_CLOSED
        h2.read(0.2)
        self.assertFalse(h2.goaways)
        self.assertFalse(h2.closed)
        h2.close()

    def test_http2_stream_flood(self):
        svc = self.service
        with self.phone("flood") as phone:
            h2 = peers.RawH2(svc.port, self.mallory)
            h2.read(1)  # the server's SETTINGS, acknowledged
            # Announcements whose bodies never come keep their streams open.
            flood = b"".join(h2.headers_frame(1 + 2 * i, "POST", "/uploads", end_stream=False) for i in range(200))
            h2.send(flood)
            h2.read(5)
            accepted = 200 - len([s for s, code in h2.resets.items() if code == 7])  # REFUSED_STREAM
            self.assertTrue(h2.goaways or accepted <= 32, (len(h2.resets), h2.goaways, h2.statuses))
            # A well-behaved stream on a fresh connection is served at once.
            self.assertEqual(svc.call(self.mallory, "GET", "/info").status, 200)
            h2.close()
            phone.check(self)

    # ---- names -------------------------------------------------------------------------

    def test_names_that_try_to_leave_the_target_folder(self):
        svc = self.service
        outside_before = self.files_outside_target()
        hostile = [
            "../../escape.jpg", "..\\..\\escape.jpg", "/etc/passwd", "C:\\Windows\\win.ini", "..", ".", "...",
            "a/../../b.jpg", "\u0000\u0001ctl\u007f\u0085.jpg", "new\nline.jpg", "\u202eexe.jpg", "CON", "nul.txt",
            ".lumidock-tmp", ".lumidock-tmp/x", "x" * 10000, "\u00e9" * 5000 + ".jpg", "\ud800lone.jpg",
            "trailing. . .", "   ",
        ]
        raw_invalid = [b"\xff\xfe.jpg", b"\xc0\xaf..\xc0\xaf.jpg", b"ok\xed\xa0\x80.jpg"]
        with self.phone("names") as phone:
            for n, text in enumerate(hostile + raw_invalid):
                for f, field in enumerate(("name", "album", "device_name")):
                    with self.subTest(field=field, text=repr(text)[:60]):
                        self.hostile_name(3 * n + f, field, text)
            phone.check(self)
        self.assertEqual(self.files_outside_target(), outside_before)
        target = os.path.realpath(svc.target)
        for relative in peers.files_below(svc.target):
            path = os.path.realpath(os.path.join(svc.target, relative))
            self.assertTrue(path.startswith(target + os.sep), path)
            for part in relative.split(os.sep):
                self.assertLessEqual(len(part.encode()), 255, relative)

    def files_outside_target(self):
        """Files anywhere else than where the service keeps its own."""
        own = [os.path.join("svc", "target") + os.sep, os.path.join("svc", "data") + os.sep, "phones" + os.sep]
        return {p for p in peers.files_below(self.root) if not any(p.startswith(o) for o in own)}

    def raw_body(self, fields):
        """A JSON body whose text values may hold bytes that are not UTF-8."""
        parts = []
        for key, value in fields.items():
            if isinstance(value, bytes):
                text = b'"' + value.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'
            else:
                text = json.dumps(value).encode()
            parts.append(json.dumps(key).encode() + b":" + text)
        return b"{" + b",".join(parts) + b"}"

    def hostile_name(self, n, field, text):
        svc = self.service
        content = road.pattern(300 + n, seed=60 + n)
        phone = self.mallory
        if field == "device_name":
            phone = road.Phone(self.phones, "hostile-%d" % n)
            body = self.raw_body({"v": 1, "token": svc.new_token(), "device_name": text})
            paired = svc.call(phone, "POST", "/pair", "--http2", body)
            if paired.status == 400:
                self.assertEqual(paired.json()["error"], "bad_request")
                return
            self.assertEqual(paired.status, 200, paired)
            folder = paired.json()["device_name"]
            self.assertNotIn("/", folder)
            self.assertNotIn(folder, ("", ".", ".."))
            self.assertLessEqual(len(folder.encode()), 64)
        fields = {"name": "file-%d.jpg" % n, "size": len(content), "hash": road.announced_hash(content),
                  "capture_time": "2020-01-02T03:04:05Z"}
        if field in ("name", "album"):
            fields[field] = text
        created = svc.call(phone, "POST", "/uploads", "--http1.1", self.raw_body(fields))
        if created.status == 400:
            self.assertEqual(created.json()["error"], "bad_request")
            return
        self.assertEqual(created.status, 201, created)
        upload_id = created.json()["upload_id"]
        done = svc.patch(phone, upload_id, 0, content)
        self.assertEqual(done.status, 201, done)
        stored = [e for e in svc.index(phone) if e["hash"] == fields["hash"]]
        self.assertEqual(len(stored), 1)
        path = os.path.realpath(stored[0]["stored_path"])
        self.assertTrue(path.startswith(os.path.realpath(svc.target) + os.sep), path)
        self.assertNotIn(os.sep + ".lumidock-tmp" + os.sep, path)
        self.assertEqual(road.b3(path), road.blake3_hex(content))

    # ---- a changed certificate ----------------------------------------------------------

    def test_certificate_changed_between_connections(self):
        svc = self.service
        old = road.Phone(self.root, "Carla")
        new = road.Phone(self.root, "Carla-new")
        self.assertEqual(svc.pair(old, token=svc.new_token(), device_name="Carla").status, 200)
        kept = road.pattern(3000, seed=71)
        _, answer = svc.upload(old, "kept.jpg", kept, capture_time="2023-03-03T03:03:03Z")
        self.assertEqual(answer.status, 201)
        half = road.pattern(6000, seed=72)
        open_id = svc.new_upload(old, "half.jpg", half, capture_time="2023-03-03T03:03:03Z")
        self.assertEqual(svc.patch(old, open_id, 0, half[:2500]).status, 204)

        with self.phone("cert") as phone:
            # The new certificate is a stranger until it pairs.
            for version in PROTOCOLS:
                for method, path, data, headers in [
                        ("GET", "/info", None, ()), ("GET", "/manifest", None, ()),
                        ("GET", "/uploads/" + open_id, None, ()),
                        ("PATCH", "/uploads/" + open_id, half[2500:], ("upload-offset: 2500",)),
                        ("POST", "/uploads", json.dumps({"name": "x", "size": 1,
                                                         "hash": road.announced_hash(b"x")}).encode(), ())]:
                    with self.subTest(version=version, method=method, path=path):
                        answer = svc.call(new, method, path, version, data, headers)
                        self.assertEqual(answer.status, 403, answer)
                        self.assertEqual(answer.json()["error"], "not_paired")
            self.assertEqual(svc.offset(old, open_id), 2500)

            # Paired again under the same name, it takes the device's folder
            # and its index over; the old certificate is out.
            self.assertEqual(svc.pair(new, token=svc.new_token(), device_name="Carla").status, 200)
            self.assertEqual(svc.call(old, "GET", "/info").status, 403)
            manifest = svc.call(new, "GET", "/manifest")
            self.assertEqual([json.loads(line)["name"] for line in manifest.body.splitlines()], ["kept.jpg"])
            self.assertEqual(svc.announce(new, "kept.jpg", kept).json(), {"duplicate": True})
            # The old certificate's open upload is not the new one's.
            self.assertEqual(svc.call(new, "GET", "/uploads/" + open_id).status, 404)
            upload_id, answer = svc.upload(new, "half.jpg", half, capture_time="2023-03-03T03:03:03Z")
            self.assertNotEqual(upload_id, open_id)
            self.assertEqual(answer.status, 201, answer)
            phone.check(self)
        stored = os.path.join(svc.target, "Carla", "2023", "2023-03")
        self.assertEqual(sorted(os.listdir(stored)), ["half.jpg", "kept.jpg"])
        self.assertEqual(road.b3(os.path.join(stored, "half.jpg")), road.blake3_hex(half))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
