"""Minimal HTTP/2 (Debian's python3-h2) and HTTP/1.1 (the standard library's
http.client) clients over one TLS connection each, for sending many small
uploads one after the other on the same connection. Neither turns Nagle's
algorithm off, as many phones' HTTP stacks do not: a receiver that delays its
acknowledgements then shows as a fixed wait on the last segment of a body."""

import http.client
import json
import socket
import ssl
import time

import h2.config
import h2.connection
import h2.events

from receivers import BenchError


class H2Connection:
    def __init__(self, port, cert, key, timeout_s=60):
        context = _client_context(cert, key, "h2")
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout_s)
        self.sock = context.wrap_socket(raw, server_hostname="localhost")
        self.authority = f"127.0.0.1:{port}"
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self._flush()
        self.answers = {}  # stream id -> [status, headers, body, ended]
        self.connections = 1

    def _flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def _receive(self):
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            raise BenchError("HTTP/2 connection: no data from the service within the time-out") from None
        if not data:
            raise BenchError("HTTP/2 connection closed by the service")
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                headers = dict(event.headers)
                self.answers.setdefault(event.stream_id, [0, {}, bytearray(), False])
                self.answers[event.stream_id][0] = int(headers[":status"])
                self.answers[event.stream_id][1] = headers
            elif isinstance(event, h2.events.DataReceived):
                self.answers.setdefault(event.stream_id, [0, {}, bytearray(), False])[2] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.answers.setdefault(event.stream_id, [0, {}, bytearray(), False])[3] = True
            elif isinstance(event, h2.events.StreamReset):
                raise BenchError(f"stream {event.stream_id} reset by the service (code {event.error_code})")
            elif isinstance(event, h2.events.ConnectionTerminated):
                raise BenchError(f"service ended the HTTP/2 connection (code {event.error_code})")
        self._flush()

    def request(self, method, path, headers, body):
        """Sends one request, honouring the peer's flow-control windows, and
        returns (status, headers, body) of its answer."""
        stream = self.conn.get_next_available_stream_id()
        head = [(":method", method), (":scheme", "https"), (":authority", self.authority), (":path", path)]
        head += [(k, v) for k, v in headers.items()]
        head.append(("content-length", str(len(body))))
        self.conn.send_headers(stream, head, end_stream=not body)
        view = memoryview(body)
        sent = 0
        while sent < len(body):
            room = min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size,
                       len(body) - sent)
            if room <= 0:
                self._flush()
                self._receive()
                continue
            self.conn.send_data(stream, view[sent:sent + room].tobytes(), end_stream=sent + room == len(body))
            sent += room
        self._flush()
        while not (stream in self.answers and self.answers[stream][3]):
            self._receive()
        status, answer_headers, answer_body, _ = self.answers.pop(stream)
        return status, answer_headers, bytes(answer_body)

    def close(self):
        try:
            self.conn.close_connection()
            self._flush()
        except Exception:  # closing is best effort; the socket goes anyway
            pass
        self.sock.close()


def _client_context(cert, key, alpn):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(str(cert), str(key))
    context.set_alpn_protocols([alpn])
    return context


class Http1Connection:
    """One kept-alive HTTP/1.1 connection; the same `request` as H2Connection."""

    def __init__(self, port, cert, key, timeout_s=60):
        self.conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout_s,
                                                context=_client_context(cert, key, "http/1.1"))
        self.conn.connect()

    def request(self, method, path, headers, body):
        try:
            self.conn.request(method, path, body=body, headers=headers)
            answer = self.conn.getresponse()
            data = answer.read()
        except (OSError, http.client.HTTPException) as error:
            raise BenchError(f"HTTP/1.1 connection: {error}") from None
        if answer.will_close:
            raise BenchError("HTTP/1.1 connection: the service closed it after an answer")
        return answer.status, dict(answer.getheaders()), data

    def close(self):
        self.conn.close()


CLIENTS = {"HTTP/1.1": Http1Connection, "HTTP/2": H2Connection}


def timed_small_uploads(port, cert, key, files, hashes, deadline_s, protocol="HTTP/2"):
    """Uploads every file (POST "/uploads", then one PATCH) on a single
    connection of `protocol`. Returns the seconds each file took, from its
    announcement to its 201, and the seconds of each PATCH alone."""
    conn = CLIENTS[protocol](port, cert, key)
    costs, patches = [], []
    start = time.monotonic()
    try:
        for path, digest in zip(files, hashes):
            if time.monotonic() - start > deadline_s:
                raise BenchError(f"small files: not done within {deadline_s} s ({len(costs)} stored)")
            body = path.read_bytes()
            began = time.perf_counter()
            announce = ('{"name":"%s","size":%d,"hash":"%s"}' % (path.name, len(body), digest)).encode()
            status, _, answer = conn.request("POST", "/uploads", {"content-type": "application/json"}, announce)
            if status != 201:
                raise BenchError(f"POST /uploads for {path.name} answered {status}: {answer[:200]!r}")
            upload_id = _json_field(answer, "upload_id")
            patch_began = time.perf_counter()
            status, _, answer = conn.request("PATCH", f"/uploads/{upload_id}", {"upload-offset": "0"}, body)
            if status != 201:
                raise BenchError(f"PATCH for {path.name} answered {status}: {answer[:200]!r}")
            done = time.perf_counter()
            costs.append(done - began)
            patches.append(done - patch_began)
    finally:
        conn.close()
    return costs, patches


def _json_field(body, key):
    try:
        return json.loads(body)[key]
    except (ValueError, KeyError, TypeError):
        raise BenchError(f"answer without {key}: {body[:200]!r}") from None
