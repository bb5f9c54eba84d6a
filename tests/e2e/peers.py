"""Helpers of the reliability suites: a well-behaved phone that keeps
uploading in the background while something else goes wrong, raw HTTP/2
frames for what no real client sends (floods, resets, oversized header
blocks), and checks over everything a service left on disk."""

import json
import os
import random
import re
import socket
import ssl
import threading
import time

import hpack
import hyperframe.frame as frames

import road
from frame import tls_connect

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


class BackgroundPhone:
    """Uploads small files one after the other, over HTTP/1.1 and HTTP/2 in
    turn, in one to three PATCHes each, until stopped. `check()` stops it
    and fails unless every upload was stored whole."""

    def __init__(self, service, phone, label, seed=7, max_size=512 * 1024, resumes=False):
        self.service = service
        # Resumes a request whose connection the service closed, as a
        # phone's app does: where a flood of newcomers may take the place of
        # this phone's connection while it is still in its handshake.
        self.resumes = resumes
        self.phone = phone
        self.label = label
        self.rng = random.Random(seed)
        self.max_size = max_size
        self.done = []  # (name, content)
        self.errors = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(120)

    def _run(self):
        n = 0
        while not self._stop.is_set():
            n += 1
            size = self.rng.choice([0, self.rng.randrange(1, 4096), self.rng.randrange(4096, self.max_size)])
            content = self.rng.randbytes(size)
            name = "%s-%03d.bin" % (self.label, n)
            version = ("--http1.1", "--http2")[n % 2]
            try:
                pieces = self.rng.randint(1, 3) if size else 1
                if self.resumes:
                    answer = self._resumed_upload(name, content, pieces, version)
                else:
                    _, answer = self.service.upload(self.phone, name, content, pieces=pieces, version=version,
                                                    capture_time="2021-06-07T08:09:10Z")
                if answer.status != 201 or answer.json() != {"stored": True}:
                    self.errors.append("%s over %s: %r" % (name, version, answer))
                else:
                    self.done.append((name, content))
            except Exception as failure:  # noqa: BLE001 - every failure of the phone counts
                self.errors.append("%s over %s: %s" % (name, version, failure))

    def _again(self, call, tries=20):
        """`call` once more for each closed connection (curl's transport
        errors), at most `tries` times."""
        for attempt in range(tries):
            try:
                return call()
            except Exception as failure:  # noqa: BLE001 - only transport failures are tried again
                if "curl exit" not in str(failure) or attempt == tries - 1:
                    raise
                time.sleep(0.1)

    def _resumed_upload(self, name, content, pieces, version):
        upload_id = self._again(lambda: self.service.new_upload(self.phone, name, content, version=version,
                                                                capture_time="2021-06-07T08:09:10Z"))
        cuts = [len(content) * i // pieces for i in range(pieces + 1)]
        answer = None
        for start, end in zip(cuts, cuts[1:]):
            offset = start
            for _ in range(20):
                try:
                    answer = self.service.patch(self.phone, upload_id, offset, content[offset:end], version)
                except Exception as failure:  # noqa: BLE001
                    if "curl exit" not in str(failure):
                        raise
                    answer = None
                # 409: the closed connection still holds the upload for a moment.
                if answer is not None and answer.status != 409:
                    break
                time.sleep(0.1)
                offset = self._again(lambda: self.service.offset(self.phone, upload_id, version))
        return answer

    def check(self, test, at_least=2):
        """Stops the phone; every upload it made was answered 201 and is
        stored with its content, and at least `at_least` were made."""
        road.poll(lambda: len(self.done) >= at_least or self.errors, 60)
        self.__exit__()
        test.assertEqual(self.errors, [], "the well-behaved phone failed")
        test.assertGreaterEqual(len(self.done), at_least, "the well-behaved phone made too few uploads")
        entries = {e["name"]: e for e in self.service.index(self.phone) or []}
        for name, content in self.done:
            test.assertIn(name, entries)
            path = entries[name]["stored_path"]
            test.assertEqual(road.b3(path), road.blake3_hex(content), path)


def headers_frame(encoder, stream, method, path, extra=(), end_stream=True, end_headers=True):
    """The bytes of one HEADERS frame of a request."""
    block = encoder.encode([(":method", method), (":path", path), (":scheme", "https"),
                            (":authority", "localhost")] + list(extra))
    frame = frames.HeadersFrame(stream, block)
    if end_stream:
        frame.flags.add("END_STREAM")
    if end_headers:
        frame.flags.add("END_HEADERS")
    return frame.serialize()


class RawH2:
    """An HTTP/2 connection driven frame by frame, for what a well-behaved
    client never sends. The server's frames are read with `read`."""

    def __init__(self, port, phone, timeout=10):
        self.sock = tls_connect(port, phone.client(), alpn=["h2"], timeout=timeout)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder(max_header_list_size=1 << 20)
        self.buffer = b""
        self.closed = False
        # What the server said so far: answer status by stream, reset codes
        # by stream, GOAWAY error codes.
        self.statuses = {}
        self.resets = {}
        self.goaways = []
        self.sock.sendall(H2_PREFACE + frames.SettingsFrame(0).serialize())

    def headers_frame(self, stream, method, path, extra=(), end_stream=True, end_headers=True):
        return headers_frame(self.encoder, stream, method, path, extra, end_stream, end_headers)

    def data_frame(self, stream, data, end_stream=False):
        frame = frames.DataFrame(stream, data)
        if end_stream:
            frame.flags.add("END_STREAM")
        return frame.serialize()

    def reset_frame(self, stream, code=8):  # CANCEL
        return frames.RstStreamFrame(stream, code).serialize()

    def send(self, data):
        """False when the server has closed the connection meanwhile."""
        try:
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.closed = True
            return False

    def read(self, timeout, until=None):
        """Reads for `timeout` seconds, or until `until()` holds or the
        server closes. Acknowledges SETTINGS and gives back DATA windows so
        that answers keep coming."""
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline and not (until and until()):
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                break
            except (ConnectionResetError, ssl.SSLError, OSError):
                self.closed = True
                break
            if not chunk:
                self.closed = True
                break
            self.buffer += chunk
            while len(self.buffer) >= 9:
                frame, length = frames.Frame.parse_frame_header(memoryview(self.buffer[:9]))
                if len(self.buffer) < 9 + length:
                    break
                frame.parse_body(memoryview(self.buffer[9:9 + length]))
                self.buffer = self.buffer[9 + length:]
                if isinstance(frame, frames.HeadersFrame):
                    self.statuses[frame.stream_id] = int(dict(self.decoder.decode(frame.data))[":status"])
                elif isinstance(frame, frames.RstStreamFrame):
                    self.resets[frame.stream_id] = frame.error_code
                elif isinstance(frame, frames.GoAwayFrame):
                    self.goaways.append(frame.error_code)
                if isinstance(frame, frames.SettingsFrame) and "ACK" not in frame.flags:
                    self.send(frames.SettingsFrame(0, flags=["ACK"]).serialize())
                elif isinstance(frame, frames.DataFrame) and length:
                    self.send(frames.WindowUpdateFrame(0, length).serialize()
                              + frames.WindowUpdateFrame(frame.stream_id, length).serialize())

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def h1_exchange(port, phone, request, timeout=10):
    """Sends raw HTTP/1.1 bytes and returns everything the server sends
    until it closes (or `timeout`)."""
    sock = tls_connect(port, phone.client(), alpn=["http/1.1"], timeout=timeout)
    try:
        sock.sendall(request)
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = sock.recv(65536)
            except (socket.timeout, TimeoutError):
                break
            except (ConnectionResetError, ssl.SSLError, OSError):
                break
            if not chunk:
                break
            data += chunk
        return data
    finally:
        sock.close()


def h1_conversation(port, phone, request, quiet=2, timeout=10):
    """Sends raw HTTP/1.1 bytes; answers (everything the server sent,
    whether it closed the connection). Reading stops at the close, once
    nothing more came for `quiet` seconds after the first answer, or at
    `timeout`."""
    sock = tls_connect(port, phone.client(), alpn=["http/1.1"], timeout=timeout)
    try:
        sock.sendall(request)
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            wait = deadline - time.monotonic()
            if data:
                wait = min(wait, quiet)
            sock.settimeout(max(0.05, wait))
            try:
                chunk = sock.recv(65536)
            except (socket.timeout, TimeoutError):
                if data:
                    return data, False
                continue
            except (ConnectionResetError, ssl.SSLError, OSError):
                return data, True
            if not chunk:
                return data, True
            data += chunk
        return data, False
    finally:
        sock.close()


def status_lines(data):
    """The status codes of every answer in raw HTTP/1.1 bytes, in order."""
    return [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", data)]


def status_line(data):
    """The status code of the first answer in raw HTTP/1.1 bytes, or None."""
    if not data.startswith(b"HTTP/1.1 "):
        return None
    return int(data[9:12])


def files_below(folder):
    """Every regular file below `folder`, as paths relative to it."""
    found = set()
    for root, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(root, name), folder))
    return found


def check_records_read(test, service):
    """Every record file of the data directory is valid JSON of its form."""
    for name in ("config.json", "paired_devices.json", "sessions.json"):
        path = os.path.join(service.data, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                value = json.loads(f.read())
            test.assertIsInstance(value, dict if name == "config.json" else list, name)
    index = os.path.join(service.data, "index")
    if os.path.isdir(index):
        for name in os.listdir(index):
            if name.endswith(".json"):
                with open(os.path.join(index, name), "rb") as f:
                    test.assertIsInstance(json.loads(f.read())["entries"], list, name)
            elif name.endswith(".json.journal"):
                # Every complete line is one entry; a last line without its
                # line end was cut short by a crash and is not read.
                with open(os.path.join(index, name), "rb") as f:
                    for line in f.read().split(b"\n")[:-1]:
                        test.assertIsInstance(json.loads(line)["name"], str, name)
