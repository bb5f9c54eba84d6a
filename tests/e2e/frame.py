"""Helpers of the HTTPS end-to-end suites: certificates made by openssl, the
stub frame server as a subprocess, TLS client sockets and curl."""

import base64
import hashlib
import os
import queue
import resource
import socket
import ssl
import subprocess
import tempfile
import threading
import time

CURL = "/usr/bin/curl"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, timeout=30, **kw)


class Certificates:
    """A server identity (DER, as the server loads it) and two client
    certificates (PEM, as curl and Python present them)."""

    def __init__(self, folder):
        self.folder = folder
        self.server_cert_der, self.server_key_der = self._server()
        self.client_a = self._client("a")
        self.client_b = self._client("b")

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _keypair(self, name, cn):
        key, cert = self._path(name + ".key.pem"), self._path(name + ".cert.pem")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + cn])
        return cert, key

    def _server(self):
        cert, key = self._keypair("server", "frame-test")
        cert_der, key_der = self._path("server.cert.der"), self._path("server.key.der")
        run(["openssl", "x509", "-in", cert, "-outform", "der", "-out", cert_der])
        run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "der", "-out", key_der])
        return cert_der, key_der

    def expired_client(self):
        """A self-signed client certificate that expired in 2001."""
        folder = self._path("expired")
        os.makedirs(folder)
        key, csr, cert = (os.path.join(folder, n) for n in ("key.pem", "csr.pem", "cert.pem"))
        run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/CN=old-phone"])
        with open(os.path.join(folder, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                    "default_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n")
        open(os.path.join(folder, "index.txt"), "w").close()
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write("01\n")
        run(["openssl", "ca", "-batch", "-notext", "-config", "ca.cnf", "-selfsign", "-keyfile", key, "-in", csr, "-out", cert,
             "-startdate", "20000101000000Z", "-enddate", "20010101000000Z"], cwd=folder)
        return {"cert": cert, "key": key, "fingerprint": fingerprint_of(cert)}

    def _client(self, name):
        cert, key = self._keypair("client-" + name, "phone-" + name)
        return {"cert": cert, "key": key, "fingerprint": fingerprint_of(cert)}


def fingerprint_of(cert_pem_path):
    with open(cert_pem_path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return base64.urlsafe_b64encode(hashlib.sha256(der).digest()).rstrip(b"=").decode()


class FrameServer:
    """The stub frame server. `lines` collects its standard output, `log`
    its standard error."""

    def __init__(self, binary, certs, paired=(), port=0, open_files=None, **limits):
        args = [binary, "--cert", certs.server_cert_der, "--key", certs.server_key_der, "--port", str(port)]
        for fp in paired:
            args += ["--paired", fp]
        for name, value in limits.items():
            args += ["--" + name.replace("_", "-"), str(value)]
        def limit_open_files():
            if open_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, preexec_fn=limit_open_files)
        self.lines = queue.Queue()
        self._log = []
        self._log_lock = threading.Lock()
        self._err_done = threading.Event()
        threading.Thread(target=self._pump_out, daemon=True).start()
        threading.Thread(target=self._pump_err, daemon=True).start()
        first = self.next_line(10)
        if not first or not first.startswith("LISTENING "):
            self.stop()
            raise RuntimeError("frame server did not start: %r %s" % (first, self.log()))
        self.port = int(first.split()[1])

    def _pump_out(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def _pump_err(self):
        for line in self.proc.stderr:
            with self._log_lock:
                self._log.append(line.rstrip("\n"))
        self._err_done.set()

    def next_line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def body_line(self, timeout=10):
        """The next "BODY how bytes" line as (how, bytes)."""
        line = self.next_line(timeout)
        if line is None or not line.startswith("BODY "):
            raise AssertionError("no BODY line: %r" % line)
        how, count = line[len("BODY "):].rsplit(" ", 1)
        return how, int(count)

    def log(self):
        with self._log_lock:
            return "\n".join(self._log)

    def wait_for_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._err_done.wait(10)
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:
                pass
        # A server built with sanitizers reports there; such a report fails
        # the suite even when every answer was right.
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if mark in self.log():
                raise AssertionError("frame server reported a fault:\n" + self.log())


def client_context(client=None, alpn=None, maximum_version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if client is not None:
        ctx.load_cert_chain(client["cert"], client["key"])
    if alpn is not None:
        ctx.set_alpn_protocols(alpn)
    if maximum_version is not None:
        ctx.maximum_version = maximum_version
    return ctx


def tls_connect(port, client=None, alpn=None, maximum_version=None, timeout=10, source=None):
    """`source`: the local address to connect from (another loopback
    address, 127.0.0.x, is another peer to the server)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                   source_address=(source, 0) if source else None)
    try:
        return client_context(client, alpn, maximum_version).wrap_socket(raw, server_hostname="localhost")
    except Exception:
        raw.close()
        raise


def read_until_closed(sock, timeout=10):
    """Everything the server sends until it closes the connection."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    data = b""
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except (ssl.SSLError, ConnectionResetError, ssl.SSLEOFError):
            break
        except socket.timeout:
            raise AssertionError("server did not close within %s s" % timeout)
        if not chunk:
            break
        data += chunk
    return data


def curl(port, path, client, version="--http1.1", method=None, data_file=None, headers=(), timeout=30):
    """Runs curl; answers (status, http_version, headers text, body bytes)."""
    with tempfile.TemporaryDirectory() as tmp:
        body_path, head_path = os.path.join(tmp, "body"), os.path.join(tmp, "head")
        cmd = [CURL, "-sS", "-k", version, "--max-time", str(timeout), "-o", body_path, "-D", head_path,
               "-w", "%{http_code} %{http_version}", "https://127.0.0.1:%d%s" % (port, path)]
        if client is not None:
            cmd += ["--cert", client["cert"], "--key", client["key"]]
        if method == "HEAD":
            cmd += ["-I"]
        elif method is not None:
            cmd += ["-X", method]
        if data_file is not None:
            cmd += ["--data-binary", "@" + data_file]
        for h in headers:
            cmd += ["-H", h]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10)
        if done.returncode != 0:
            raise CurlError(done.returncode, done.stderr)
        status, http_version = done.stdout.split()
        body = b""
        if method != "HEAD":  # with -I, curl writes the headers there too
            with open(body_path, "rb") as f:
                body = f.read()
        with open(head_path) as f:
            head = f.read()
        return int(status), http_version, head, body


class CurlError(Exception):
    def __init__(self, code, stderr):
        super().__init__("curl exit %d: %s" % (code, stderr))
        self.code = code


def header_value(head, name):
    """The value of a header in curl's dump of the last answer."""
    value = None
    for line in head.splitlines():
        if line.lower().startswith(name.lower() + ":"):
            value = line.split(":", 1)[1].strip()
    return value
