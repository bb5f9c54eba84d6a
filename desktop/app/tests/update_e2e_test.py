#!/usr/bin/python3
"""End-to-end update: a copied test executable checks a local HTTPS feed
(test CA that only this test trusts), downloads the new version signed with a
minisign key made here, is replaced by it, the new one starts and finds the
fresh marker. Refused, with the program left as it was and nothing left
behind: a package signed with another key, a feed whose version is not the
one the signature names, a signed file that is no program, a server too slow
to keep the floor speed. A new version that cannot start is replaced by the
previous one again, which starts and says why. Quitting during a download
and starting again leave no update files in the program's folder."""
import base64
import json
import os
import shutil
import subprocess
import sys
import signal
import struct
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


def sign(d, name, path, version="9.9.9"):
    run("minisign", "-S", "-s", f"{d}/{name}.key", "-m", path, "-x", path + ".minisig", "-t", "lumidock " + version)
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


def without_its_loader(program, path):
    """A copy of `program` whose ELF interpreter names a file that does not
    exist: a valid header, but execve fails (ENOENT), as for a build for
    another C library."""
    with open(program, "rb") as f:
        data = bytearray(f.read())
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "a 64-bit little-endian ELF"
    phoff = struct.unpack_from("<Q", data, 0x20)[0]
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        p_type, = struct.unpack_from("<I", data, phoff + i * phentsize)
        if p_type == 3:  # PT_INTERP
            offset, = struct.unpack_from("<Q", data, phoff + i * phentsize + 8)
            end = data.index(b"\0", offset)
            data[end - 1:end] = b"X"
            break
    else:
        raise AssertionError("no interpreter in " + program)
    with open(path, "wb") as f:
        f.write(data)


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

            def write_feed(signature, version="9.9.9", url=None):
                with open(os.path.join(www, "latest.json"), "w") as f:
                    json.dump({"version": version, "platforms": {platform_key(): {
                        "url": url or f"https://127.0.0.1:{port}/lumidock-9.9.9", "signature": signature}}}, f)

            args = [data, None, feed_url, d + "/ca.pem", pubkey, "0.2.23"]

            def unchanged(case):
                with open(exe, "rb") as f, open(PROBE, "rb") as g:
                    assert f.read() == g.read(), case + ": the executable changed"
                assert os.access(exe, os.X_OK), case + ": the executable lost its mode"
                assert not os.path.exists(os.path.join(data, "update-relaunch")), case + ": the marker stayed"
                assert os.listdir(install) == ["lumidock"], (case, os.listdir(install))

            def refused(case, error_part, env=None):
                record = os.path.join(d, "record-" + case)
                args[1] = record
                done = subprocess.run([exe] + args, timeout=90, env=env)
                assert done.returncode == 1, (case, done.returncode)
                lines = wait_for_lines(record, 2)
                assert lines[0] == "start version=0.2.23 recent=no", (case, lines)
                assert lines[1].startswith("error ") and error_part in lines[1], (case, lines)
                unchanged(case)

            # Signed with another key: the check fails, nothing changes.
            write_feed(sign(d, "other", package))
            refused("other-key", "configured key")

            # The same signed build offered as another version: the feed is
            # not signed, the version in the signature's trusted comment is.
            write_feed(sign(d, "release", package, "0.2.24"))
            refused("version-mismatch", 'is for "lumidock 0.2.24", not for version 9.9.9')

            # A validly signed file that is no program never replaces it.
            html = os.path.join(www, "page.html")
            with open(html, "wb") as f:
                f.write(b"<!doctype html><title>Lumidock 9.9.9</title><p>Download</p>\n")
            write_feed(sign(d, "release", html), url=f"https://127.0.0.1:{port}/page.html")
            refused("non-program", "is not a program for this machine")

            # A server that trickles (100 bytes every 0.2 s) falls below the
            # floor speed; the window is shortened to 3 s for the test.
            write_feed(sign(d, "release", package), url=f"https://127.0.0.1:{port}/trickle")
            started = time.monotonic()
            refused("slow-server", "too slow", env=dict(os.environ, LUMIDOCK_TEST_SPEED_WINDOW_S="3"))
            assert time.monotonic() - started < 60, "the slow download was not cut off in time"

            # Quit during the download: the shell's clean-up at quit takes
            # the download's file out of the program folder.
            record = os.path.join(d, "record-quit")
            args[1] = record
            probe = subprocess.Popen([exe] + args)
            try:
                deadline = time.monotonic() + 60
                while not any(n.startswith(".lumidock-update-") for n in os.listdir(install)):
                    assert time.monotonic() < deadline, "no download started"
                    assert probe.poll() is None, probe.returncode
                    time.sleep(0.05)
                probe.send_signal(signal.SIGTERM)
                assert probe.wait(timeout=30) == 0
            finally:
                if probe.poll() is None:
                    probe.kill()
                    probe.wait()
            assert wait_for_lines(record, 2)[1] == "quit"
            assert os.listdir(install) == ["lumidock"], os.listdir(install)
            os.remove(os.path.join(data, "update-relaunch"))

            # A new version that cannot start (its loader is missing): the
            # previous one is put back and started, and says why.
            broken = os.path.join(www, "lumidock-broken")
            without_its_loader(PROBE, broken)
            record = os.path.join(d, "record-cannot-start")
            args[1] = record
            write_feed(sign(d, "release", broken), url=f"https://127.0.0.1:{port}/lumidock-broken")
            first = subprocess.run([exe] + args, timeout=60)
            assert first.returncode == 0, first.returncode
            lines = wait_for_lines(record, 3)
            assert lines == ["start version=0.2.23 recent=no", "start version=0.2.23 recent=yes",
                             "relaunch-failed No such file or directory"], lines
            deadline = time.monotonic() + 10
            while os.listdir(install) != ["lumidock"] and time.monotonic() < deadline:
                time.sleep(0.05)
            unchanged("cannot-start")

            # Files an earlier run left behind go at the next start.
            for name in (".lumidock-update-Stale1", ".lumidock-update-Stale1-previous"):
                with open(os.path.join(install, name), "wb") as f:
                    f.write(b"left over")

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
            # The previous executable was kept until the new one started.
            deadline = time.monotonic() + 10
            while os.listdir(install) != ["lumidock"] and time.monotonic() < deadline:
                time.sleep(0.05)
            assert os.listdir(install) == ["lumidock"], os.listdir(install)
        finally:
            server.stdin.close()
            server.terminate()
            server.wait(timeout=10)
    print("update end-to-end: ok")


if __name__ == "__main__":
    main()
