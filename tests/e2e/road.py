"""Helpers of the upload-road suites: the real lumidock-service in a folder
of its own, phones with openssl-made client certificates, and the clients
that drive it (curl over HTTP/1.1 and HTTP/2, Python's ssl for bodies that
stop half-way, python3-h2 for stream-level control)."""

import base64
import json
import os
import queue
import random
import signal
import socket
import subprocess
import tempfile
import threading
import time

import h2.config
import h2.connection
import h2.events

from frame import curl, fingerprint_of, run, tls_connect

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, "..", "..", "core", "tests", "fixtures"))
B3SUM = "/usr/bin/b3sum"


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def pattern(n, seed=1):
    """Repeatable random bytes, so that a misplaced piece shows."""
    return random.Random(seed).randbytes(n)


def b3(path):
    """b3sum's hex digest of a file."""
    return subprocess.run([B3SUM, "--no-names", path], check=True, capture_output=True, text=True,
                          timeout=60).stdout.strip()


def announced_hash(content):
    """The content hash as a phone announces it: BLAKE3 by b3sum, base64url."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(content)
        f.flush()
        raw = subprocess.run([B3SUM, "--raw", f.name], check=True, capture_output=True, timeout=60).stdout
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def blake3_hex(content):
    return base64.urlsafe_b64decode(announced_hash(content) + "=").hex()


class Phone:
    """A phone: its own self-made client certificate."""

    def __init__(self, folder, name):
        self.name = name
        self.cert = os.path.join(folder, name + ".cert.pem")
        self.key = os.path.join(folder, name + ".key.pem")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=" + name])
        self.fingerprint = fingerprint_of(self.cert)

    def client(self):
        return {"cert": self.cert, "key": self.key, "fingerprint": self.fingerprint}


class Answer:
    def __init__(self, status, headers, body, http_version=None):
        self.status = status
        self.headers = headers  # dict, lower-case names
        self.body = body
        self.http_version = http_version

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Answer(%s, %r, %r)" % (self.status, self.headers, self.body[:300])


def parse_head(head):
    headers = {}
    for line in head.splitlines()[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return headers


class Service:
    """The real lumidock-service over a data directory and a target folder
    in `folder` (or the target folder `target`). `options` are extra
    command-line arguments."""

    def __init__(self, binary, folder, layout="month", options=(), server_name="Road-PC", log_level=None, target=None):
        self.binary = binary
        self.env = dict(os.environ)
        if log_level is not None:
            self.env["SPDLOG_LEVEL"] = log_level
        self.folder = folder
        self.options = list(options)
        self.data = os.path.join(folder, "data")
        self.target = os.path.join(folder, "target") if target is None else target
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.target, exist_ok=True)
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"target_dir": self.target, "server_name": server_name, "preferred_port": 0,
                       "folder_layout": layout}, f)
        self.proc = None
        self.logs = []
        self.start()

    # ---- process ---------------------------------------------------------

    def start(self):
        self.proc = subprocess.Popen([self.binary, "--json", "--data-dir", self.data] + self.options, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        self.lines = queue.Queue()
        self.log_lines = []
        self.logs.append(self.log_lines)
        self._log_lock = threading.Lock()
        self._err_done = threading.Event()
        proc, lines, log_lines, done = self.proc, self.lines, self.log_lines, self._err_done

        def pump_out():
            for line in proc.stdout:
                lines.put(line.rstrip("\n"))

        def pump_err():
            for line in proc.stderr:
                with self._log_lock:
                    log_lines.append(line.rstrip("\n"))
            done.set()

        threading.Thread(target=pump_out, daemon=True).start()
        threading.Thread(target=pump_err, daemon=True).start()
        self.info = self.next_info()
        self.port = self.info["port"]
        self.token = json.loads(self.info["payload_json"])["token"]
        self.known_phones = self.paired_fingerprints()

    def next_info(self, timeout=20):
        try:
            return json.loads(self.lines.get(timeout=timeout))
        except queue.Empty:
            raise AssertionError("no pairing information from the service; log:\n" + self.log())

    def paired_fingerprints(self):
        path = os.path.join(self.data, "paired_devices.json")
        if not os.path.exists(path):
            return set()
        with open(path) as f:
            return {device["fingerprint"] for device in json.load(f)}

    def new_token(self):
        """A fresh token, asked for with "pair". Each phone paired since the
        last look printed an offer by itself, before this one: the list of
        paired phones is saved before a pairing is answered, so it tells how
        many offers come first, and the last one printed holds the token."""
        paired = self.paired_fingerprints()
        offers = len(paired - self.known_phones) + 1
        self.known_phones = paired
        self.proc.stdin.write("pair\n")
        self.proc.stdin.flush()
        for _ in range(offers):
            self.token = json.loads(self.next_info()["payload_json"])["token"]
        return self.token

    def kill(self):
        """SIGKILL: nothing is flushed, nothing is cleaned up."""
        self.proc.kill()
        self.proc.wait(timeout=10)
        self._close_pipes()

    def restart(self):
        self.start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
                raise AssertionError("the service did not stop on SIGTERM; log:\n" + self.log())
        self._close_pipes()
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if mark in self.log():
                raise AssertionError("the service reported a fault:\n" + self.log())

    def _close_pipes(self):
        self._err_done.wait(10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:
                pass

    def log(self):
        with self._log_lock:
            return "\n".join(line for run_lines in self.logs for line in run_lines)

    def wait_for_log(self, text, timeout=15):
        return poll(lambda: text in self.log(), timeout)

    # ---- files on disk -----------------------------------------------------

    def sessions(self):
        path = os.path.join(self.data, "sessions.json")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return json.load(f)

    def index(self, phone):
        """The device's entries as the service reads them back: the index
        file, then the entries of its journal that the file lacks (complete
        lines only); None when neither exists."""
        path = self.index_path(phone)
        journal = path + ".journal"
        if not os.path.exists(path) and not os.path.exists(journal):
            return None
        entries = []
        if os.path.exists(path):
            with open(path) as f:
                entries = json.load(f)["entries"]
        if os.path.exists(journal):
            with open(journal, "rb") as f:
                lines = f.read().split(b"\n")[:-1]
            known = {(e["name"], e["size"], e["hash"]) for e in entries}
            for line in lines:
                e = json.loads(line)
                if (e["name"], e["size"], e["hash"]) not in known:
                    known.add((e["name"], e["size"], e["hash"]))
                    entries.append(e)
        return entries

    def index_path(self, phone):
        return os.path.join(self.data, "index", phone.fingerprint + ".json")

    def temp_file(self, upload_id):
        return os.path.join(self.target, ".lumidock-tmp", upload_id)

    def temp_files(self):
        """The temporary files of uploads (the folder's lock file is none)."""
        folder = os.path.join(self.target, ".lumidock-tmp")
        return sorted(n for n in os.listdir(folder) if n != "lumidock.lock") if os.path.isdir(folder) else []

    # ---- requests with curl -------------------------------------------------

    def call(self, phone, method, path, version="--http2", data=None, headers=(), timeout=60):
        """One request with curl; `data` (bytes) is the body."""
        data_file = None
        with tempfile.TemporaryDirectory() as tmp:
            if data is not None:
                data_file = os.path.join(tmp, "body")
                with open(data_file, "wb") as f:
                    f.write(data)
            status, http_version, head, body = curl(self.port, path, phone.client() if phone else None, version,
                                                    method=method, data_file=data_file, headers=headers,
                                                    timeout=timeout)
        expected = "2" if version == "--http2" else "1.1"
        if http_version != expected:
            raise AssertionError("curl spoke HTTP %s, not %s" % (http_version, expected))
        return Answer(status, parse_head(head), body, http_version)

    def pair(self, phone, token=None, device_name=None, version="--http2"):
        body = {"v": 1, "token": self.token if token is None else token,
                "device_name": phone.name if device_name is None else device_name}
        return self.call(phone, "POST", "/pair", version, json.dumps(body).encode())

    def announce(self, phone, name, content=None, size=None, hash=None, capture_time=None, album=None,
                 mime="image/jpeg", version="--http2"):
        body = {"name": name, "size": len(content) if size is None else size,
                "hash": announced_hash(content) if hash is None else hash, "mime": mime}
        if capture_time is not None:
            body["capture_time"] = capture_time
        if album is not None:
            body["album"] = album
        return self.call(phone, "POST", "/uploads", version, json.dumps(body).encode())

    def new_upload(self, phone, name, content, **kw):
        answer = self.announce(phone, name, content, **kw)
        if answer.status != 201:
            raise AssertionError("announcement refused: %r" % answer)
        return answer.json()["upload_id"]

    def patch(self, phone, upload_id, offset, data, version="--http2"):
        return self.call(phone, "PATCH", "/uploads/" + upload_id, version, data,
                         headers=["upload-offset: %s" % offset])

    def offset(self, phone, upload_id, version="--http2"):
        answer = self.call(phone, "GET", "/uploads/" + upload_id, version)
        if answer.status != 200:
            raise AssertionError("no upload status: %r" % answer)
        return answer.json()["offset"]

    def upload(self, phone, name, content, pieces=3, version="--http2", **kw):
        """Announces and sends `content` in `pieces` PATCHes; the last answer."""
        upload_id = self.new_upload(phone, name, content, version=version, **kw)
        cuts = [len(content) * i // pieces for i in range(pieces + 1)]
        answer = None
        for start, end in zip(cuts, cuts[1:]):
            answer = self.patch(phone, upload_id, start, content[start:end], version)
        return upload_id, answer


# ---- HTTP/1.1 by hand: a body that stops half-way ---------------------------------

def h1_start_patch(port, phone, upload_id, offset, content_length, first_bytes):
    """Opens a connection and sends a PATCH whose body is announced as
    `content_length` bytes but of which only `first_bytes` are sent."""
    sock = tls_connect(port, phone.client(), alpn=["http/1.1"])
    head = ("PATCH /uploads/%s HTTP/1.1\r\nHost: localhost\r\nupload-offset: %d\r\n"
            "Content-Length: %d\r\n\r\n" % (upload_id, offset, content_length))
    sock.sendall(head.encode() + first_bytes)
    return sock


def h1_read_answer(sock, timeout):
    """Reads one HTTP/1.1 answer within `timeout` seconds."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    data = b""
    while b"\r\n\r\n" not in data:
        if time.monotonic() > deadline:
            raise AssertionError("no answer within %s s" % timeout)
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed without an answer")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return Answer(status, headers, rest[:length], "1.1")


# ---- HTTP/2 by hand: streams that stay open, are reset or run side by side ----------

class H2Client:
    def __init__(self, port, phone, timeout=30):
        self.sock = tls_connect(port, phone.client(), alpn=["h2"], timeout=timeout)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.streams = {}
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, method, path, headers=(), body=b"", end=True):
        stream = self.conn.get_next_available_stream_id()
        self.streams[stream] = {"status": None, "headers": {}, "body": b"", "ended": False, "reset": None}
        self.conn.send_headers(stream, [(":method", method), (":path", path), (":scheme", "https"),
                                        (":authority", "localhost")] + list(headers),
                               end_stream=(end and not body))
        self.flush()
        if body:
            self.send(stream, body, end)
        return stream

    def patch(self, upload_id, offset, body=b"", end=True):
        return self.request("PATCH", "/uploads/" + upload_id, [("upload-offset", str(offset))], body, end)

    def send(self, stream, data, end=False, timeout=30):
        """Sends `data` on `stream` as flow control allows."""
        deadline = time.monotonic() + timeout
        view = memoryview(data)
        while view:
            window = min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
            if window <= 0:
                if time.monotonic() > deadline:
                    raise AssertionError("flow-control window stayed closed")
                self.pump(1.0)
                continue
            self.conn.send_data(stream, view[:window].tobytes())
            view = view[window:]
            self.flush()
        if end:
            self.conn.end_stream(stream)
            self.flush()

    def reset(self, stream):
        self.conn.reset_stream(stream)
        self.flush()

    def pump(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, TimeoutError):
            return
        if not data:
            raise ConnectionError("the server closed the connection")
        for event in self.conn.receive_data(data):
            stream = getattr(event, "stream_id", None)
            record = self.streams.get(stream)
            if isinstance(event, h2.events.ResponseReceived):
                headers = dict(event.headers)
                record["status"] = int(headers[":status"])
                record["headers"] = headers
            elif isinstance(event, h2.events.DataReceived):
                record["body"] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, stream)
            elif isinstance(event, h2.events.StreamEnded):
                record["ended"] = True
            elif isinstance(event, h2.events.StreamReset) and record is not None:
                record["reset"] = event.error_code
        self.flush()

    def answer(self, stream, timeout=30):
        """The answer on `stream` once it has ended (or was reset)."""
        deadline = time.monotonic() + timeout
        record = self.streams[stream]
        while not record["ended"] and record["reset"] is None:
            if time.monotonic() > deadline:
                raise AssertionError("no answer on stream %d within %s s" % (stream, timeout))
            self.pump(min(1.0, max(0.05, deadline - time.monotonic())))
        return Answer(record["status"], {k: v for k, v in record["headers"].items() if not k.startswith(":")},
                      record["body"], "2")

    def close(self):
        try:
            self.conn.close_connection()
            self.flush()
        except Exception:
            pass
        self.sock.close()


def poll(condition, timeout):
    """Whether `condition` became true within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def wait_until(condition, timeout, what):
    if not poll(condition, timeout):
        raise AssertionError("timed out waiting for " + what)
