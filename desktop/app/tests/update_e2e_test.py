#!/usr/bin/python3
"""End-to-end update: a copied test executable checks a local HTTPS feed
(test CA that only this test trusts), downloads the new version signed with a
minisign key made here, is replaced by it, the new one starts and finds the
fresh marker. A package signed with another key is not installed."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
PROBE = sys.argv[1]
SERVER = sys.argv[2]


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(d):
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=Lumidock Test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", d + "/server.key", "-out", d + "/server.csr")
    with open(d + "/server.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-days", "2", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
        d + "/ca.key", "-CAcreateserial", "-extfile", d + "/server.ext", "-out", d + "/server.pem")


def make_keys(d, name):
    run("minisign", "-G", "-W", "-f", "-p", f"{d}/{name}.pub", "-s", f"{d}/{name}.key")
    with open(f"{d}/{name}.pub", "rb") as f:
        return base64.b64encode(f.read()).decode()


def sign(d, name, path):
    run("minisign", "-S", "-s", f"{d}/{name}.key", "-m", path, "-x", path + ".minisig", "-t", "lumidock 9.9.9")
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def wait_for_lines(path, count, deadline_s=60):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                lines = f.read().splitlines()
            if len(lines) >= count:
                return lines
        time.sleep(0.05)
    raise AssertionError(f"{path} did not reach {count} lines: " +
                         (open(path).read() if os.path.exists(path) else "missing"))


def platform_key():
    machine = os.uname().machine
    return {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(machine, "linux-" + machine)


def main():
    with tempfile.TemporaryDirectory(prefix="lumidock-update-e2e-") as d:
        make_ca(d)
        pubkey = make_keys(d, "release")
        make_keys(d, "other")
        www = os.path.join(d, "www")
        install = os.path.join(d, "opt")
        data = os.path.join(d, "data")
        for p in (www, install, data):
            os.makedirs(p)

        exe = os.path.join(install, "lumidock")
        shutil.copy2(PROBE, exe)
        # The new version: the same program with a tail that marks it apart.
        package = os.path.join(www, "lumidock-9.9.9")
        shutil.copy2(PROBE, package)
        with open(package, "ab") as f:
            f.write(b"\nLUMIDOCK-TEST-PACKAGE-9.9.9\n")
        os.chmod(package, 0o644)

        server = subprocess.Popen(["/usr/bin/python3", SERVER, "--root", www, "--cert", d + "/server.pem",
                                   "--key", d + "/server.key"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            port = int(server.stdout.readline())
            feed_url = f"https://127.0.0.1:{port}/latest.json"

            def write_feed(signature):
                with open(os.path.join(www, "latest.json"), "w") as f:
                    json.dump({"version": "9.9.9", "platforms": {platform_key(): {
                        "url": f"https://127.0.0.1:{port}/lumidock-9.9.9", "signature": signature}}}, f)

            args = [data, None, feed_url, d + "/ca.pem", pubkey, "0.2.23"]

            # Signed with another key: the check fails, nothing changes, the
            # marker written before the download is gone again.
            record = os.path.join(d, "record-bad")
            args[1] = record
            write_feed(sign(d, "other", package))
            done = subprocess.run([exe] + args, timeout=60)
            assert done.returncode == 1, done.returncode
            lines = wait_for_lines(record, 2)
            assert lines[0] == "start version=0.2.23 recent=no", lines
            assert lines[1].startswith("error ") and "configured key" in lines[1], lines
            with open(exe, "rb") as f, open(PROBE, "rb") as g:
                assert f.read() == g.read(), "the executable changed after a bad signature"
            assert not os.path.exists(os.path.join(data, "update-relaunch"))
            assert os.listdir(install) == ["lumidock"], os.listdir(install)

            # Signed with the configured key: replaced, restarted, the new
            # start finds the fresh marker and deletes it.
            record = os.path.join(d, "record-good")
            args[1] = record
            write_feed(sign(d, "release", package))
            first = subprocess.run([exe] + args, timeout=60)
            assert first.returncode == 0, first.returncode
            lines = wait_for_lines(record, 2)
            assert lines == ["start version=0.2.23 recent=no", "start version=0.2.23 recent=yes"], lines
            with open(exe, "rb") as f:
                assert f.read().endswith(b"LUMIDOCK-TEST-PACKAGE-9.9.9\n"), "the executable was not replaced"
            assert os.stat(exe).st_mode & 0o111, "the new executable is not executable"
            deadline = time.monotonic() + 10
            while os.path.exists(os.path.join(data, "update-relaunch")) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert not os.path.exists(os.path.join(data, "update-relaunch")), "the marker was not consumed"
            assert os.listdir(install) == ["lumidock"], os.listdir(install)
        finally:
            server.stdin.close()
            server.terminate()
            server.wait(timeout=10)
    print("update end-to-end: ok")


if __name__ == "__main__":
    main()
