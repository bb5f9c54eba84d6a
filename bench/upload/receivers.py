"""The two receivers of the upload benchmark and what they share: the
certificates, the processes and their clean-up.

`Service` runs the real lumidock-service on a fresh data directory and pairs
the benchmark's client certificate with it; `Nginx` runs Debian's nginx as a
plain TLS 1.3 receiver that writes each request body to a file (WebDAV PUT).
Both are started as children of this process and always stopped by the
caller's `finally`.
"""

import base64
import json
import os
import signal
import socket
import subprocess
import time

NGINX = "/usr/sbin/nginx"
CURL = "/usr/bin/curl"
OPENSSL = "/usr/bin/openssl"
B3SUM = "/usr/bin/b3sum"


class BenchError(Exception):
    """A step of the benchmark that could not be done; ends the run."""


def run_checked(args, timeout, what):
    """Runs a short helper command and returns its standard output."""
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{what}: no answer within {timeout} s") from None
    if done.returncode != 0:
        raise BenchError(f"{what} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, deadline_s, what):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise BenchError(f"{what} ended at start with exit code {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise BenchError(f"{what} did not listen on port {port} within {deadline_s} s")


def stop_process(process, grace_s=10):
    """SIGTERM, then SIGKILL after `grace_s`; never waits without a bound."""
    if process is None or process.poll() is not None:
        return
    try:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=grace_s)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=grace_s)
    except ProcessLookupError:
        pass


def proc_status(pid):
    """VmHWM and VmRSS of a running process, in bytes."""
    values = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                values[key] = int(rest.split()[0]) * 1024
    return values


def cpu_seconds(pid):
    """User plus system CPU time of a process (all its threads)."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rpartition(")")[2].split()
    ticks = int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def blake3_b64url(paths, timeout=600):
    """BLAKE3 of each file as base64url without padding, by b3sum."""
    out = run_checked([B3SUM, "--", *map(str, paths)], timeout, "b3sum")
    hashes = []
    for line in out.splitlines():
        digest = bytes.fromhex(line.split(" ", 1)[0])
        hashes.append(base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii"))
    if len(hashes) != len(paths):
        raise BenchError(f"b3sum gave {len(hashes)} hashes for {len(paths)} files")
    return hashes


def make_certificate(folder, name, subject):
    """A self-signed ECDSA P-256 certificate and its key, made by openssl."""
    key = folder / f"{name}.key"
    cert = folder / f"{name}.pem"
    run_checked([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={subject}",
                 "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], 30, "openssl req")
    return cert, key


class Nginx:
    """Debian's nginx on its own prefix and port, TLS 1.3 only, asking for a
    client certificate like the service does, storing every PUT body under
    /up/ as a file. A single process (no master), so that stopping it by its
    id leaves nothing behind."""

    def __init__(self, folder, cert, key):
        self.folder = folder
        self.store = folder / "store"
        self.port = free_port()
        for sub in ("store/up", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (folder / sub).mkdir(parents=True, exist_ok=True)
        user = "user root root;\n" if os.geteuid() == 0 else ""
        conf = folder / "nginx.conf"
        conf.write_text(f"""{user}daemon off;
master_process off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    server {{
        listen 127.0.0.1:{self.port} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.3;
        ssl_verify_client optional_no_ca;
        client_max_body_size 0;
        root {self.store};
        location /up/ {{
            dav_methods PUT;
        }}
    }}
}}
""")
        self.process = subprocess.Popen([NGINX, "-p", str(folder), "-c", str(conf), "-e", str(folder / "error.log")],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(folder / "stderr.log", "wb"))
        try:
            wait_for_port(self.port, self.process, 10, "nginx")
        except BaseException:
            self.stop()
            raise

    def url(self, name):
        return f"https://127.0.0.1:{self.port}/up/{name}"

    def clear(self):
        for stored in (self.store / "up").iterdir():
            stored.unlink()

    def stop(self):
        stop_process(self.process)


class Service:
    """The real lumidock-service on a fresh data directory and target folder,
    with the benchmark's client certificate paired."""

    def __init__(self, binary, folder, cert, key, extra_env=None):
        self.folder = folder
        self.data_dir = folder / "data"
        self.target = folder / "target"
        self.data_dir.mkdir(parents=True)
        self.target.mkdir()
        self.cert, self.key = cert, key
        self.port = free_port()
        (self.data_dir / "config.json").write_text(json.dumps({
            "target_dir": str(self.target),
            "server_name": "Lumidock bench",
            "preferred_port": self.port,
            "folder_layout": "month",
        }, indent=2))
        self.stdout_path = folder / "stdout.log"
        env = dict(os.environ)
        env.update(extra_env or {})
        self.process = subprocess.Popen([str(binary), "--json", "--data-dir", str(self.data_dir)],
                                        stdin=subprocess.DEVNULL, stdout=open(self.stdout_path, "wb"),
                                        stderr=open(folder / "stderr.log", "wb"), env=env)
        try:
            info = self._pairing_info(20)
            self.port = int(info.get("port", self.port))
            self._pair(info["token"])
        except BaseException:
            self.stop()
            raise

    def _pairing_info(self, deadline_s):
        """Token and port from the first pairing line on standard output."""
        deadline = time.monotonic() + deadline_s
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise BenchError(f"lumidock-service ended at start with exit code {self.process.returncode}; "
                                 f"see {self.folder / 'stderr.log'}")
            for line in self.stdout_path.read_text(errors="replace").splitlines():
                try:
                    info = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(info, dict) or "payload_json" not in info:
                    continue
                payload = json.loads(info["payload_json"])
                return {"token": payload["token"], "port": info["port"]}
            time.sleep(0.05)
        raise BenchError(f"lumidock-service printed no pairing line within {deadline_s} s")

    def _pair(self, token):
        body = json.dumps({"v": 1, "token": token, "device_name": "Bench phone"})
        out = run_checked([CURL, "-sS", "-k", "--max-time", "20", "--cert", str(self.cert), "--key", str(self.key),
                           "-H", "content-type: application/json", "--data-binary", body,
                           "-w", "\n%{http_code}", self.url("/pair")], 30, "pairing")
        answer, _, code = out.rpartition("\n")
        if code != "200":
            raise BenchError(f"pairing answered {code}: {answer}")

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def stored_files(self):
        return [p for p in self.target.rglob("*") if p.is_file() and ".lumidock-tmp" not in p.parts]

    def memory(self):
        return proc_status(self.process.pid)

    def cpu(self):
        return cpu_seconds(self.process.pid)

    def stop(self):
        stop_process(self.process)
