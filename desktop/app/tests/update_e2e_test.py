#!/usr/bin/python3
"""End-to-end update: a copied test executable checks a local HTTPS feed
(test CA that only this test trusts) and downloads the new version signed
with a minisign key made here. The cases come in groups, one CTest entry
each, so that they run side by side; every group has its own folder, feed
server, keys and (for the installed package) private system bus:

  update_e2e_test.py GROUP PROBE FEED_SERVER FAKE_PACKAGEKIT

- refused: nothing changes and nothing is left behind for a package signed
  with another key, a feed whose version is not the one the signature names,
  a signed file that is no program.
- not-runnable: the same for signed programs that do not run here (one
  needing GLIBC_2.99, one needing a missing libsodium.so.99, a shared object,
  the first 64 KiB of a program).
- slow-download: the same for a server too slow to keep the floor speed,
  with or without a length.
- quit: quitting during a download leaves no update files in the program's
  folder and no marker: the next start opens its window.
- put-back: a new version that does not come up is replaced by the previous
  one again, which starts, says why and remembers that version, which is not
  tried again.
- replaced: the new version replaces the program, starts with the start's
  arguments and finds the fresh marker; files an earlier run left are gone.
- package-installed: a copy that the package manager installed hands the
  signed .deb to a PackageKit stand-in on a private system bus: installed, it
  restarts into the new version with the start's arguments and without a
  window; without PackageKit the check says to install it by hand.
- package-not-permitted (declined, no agent) and package-not-installed
  (daemon gone, a success that installed nothing, unmet dependencies): for
  each answer that installs nothing, nothing changes, the dialog says why in
  English and German, and only unmet dependencies are remembered: the next
  automatic check passes over that version and tries every other one again,
  a check from the tray tries it and says why it failed before."""
import base64
import json
import os
import shutil
import subprocess
import sys
import signal
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
GROUP = sys.argv[1]
PROBE = sys.argv[2]
SERVER = sys.argv[3]
FAKE_PACKAGEKIT = sys.argv[4]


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


def wait_until(condition, deadline_s, what):
    """Polls `condition` until it holds; fails with `what` after
    `deadline_s`."""
    deadline = time.monotonic() + deadline_s
    while not condition():
        assert time.monotonic() < deadline, f"timed out after {deadline_s} s waiting for {what}"
        time.sleep(0.05)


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


def logged_install(data):
    """Asserts that the program's log file in DATA/logs says "update
    installed" for 9.9.9 after its last hand-over to the installer: the
    process ends right after that line, and the line must reach the file
    first."""
    folder = os.path.join(data, "logs")
    lines = []
    for name in sorted(os.listdir(folder)):
        if name.startswith("desktop.log."):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                lines += f.read().splitlines()
    installed = [n for n, line in enumerate(lines) if 'update installed version="9.9.9"' in line]
    handed = [n for n, line in enumerate(lines) if "update downloaded, handing over to the installer" in line]
    assert installed and handed and installed[-1] > handed[-1], "\n".join(lines[-20:])


def patched(program, path, old, new):
    """A copy of `program` with the bytes `old` replaced by `new` (same
    length) where they first occur."""
    assert len(old) == len(new)
    with open(program, "rb") as f:
        data = f.read()
    at = data.find(old)
    assert at >= 0, (old, program)
    with open(path, "wb") as f:
        f.write(data[:at] + new + data[at + len(old):])


def glibc_version_of(program):
    """A symbol version of the C library that `program` needs, with two
    digits after "2." (as GLIBC_2.34), so that GLIBC_2.99 fits in its
    place."""
    with open(program, "rb") as f:
        data = f.read()
    for minor in range(99, 9, -1):
        name = f"GLIBC_2.{minor}\0".encode()
        if name in data:
            return name
    raise AssertionError("no two-digit GLIBC version in " + program)


def loaded_library(name):
    """The file of a shared library this process can load."""
    import ctypes
    ctypes.CDLL(name)
    with open("/proc/self/maps") as f:
        for line in f:
            if line.rstrip().endswith(name) or ("/" + name) in line:
                return line.split()[-1]
    raise AssertionError(name + " not mapped")


def platform_key():
    machine = os.uname().machine
    return {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(machine, "linux-" + machine)


class Rig:
    """One group's world: a folder with the program's copy (`opt/lumidock`),
    its data directory, the served files (`www/`, with the new version
    `lumidock-9.9.9`), a test CA, the release key and another key, and the
    feed server on a port of its own."""

    def __init__(self, d, server):
        self.d = d
        self.www = os.path.join(d, "www")
        self.install = os.path.join(d, "opt")
        self.data = os.path.join(d, "data")
        self.exe = os.path.join(self.install, "lumidock")
        self.package = os.path.join(self.www, "lumidock-9.9.9")
        self.server = server
        self.port = int(server.stdout.readline())
        self.pubkey = None
        self.args = None

    def setup(self):
        d = self.d
        self.pubkey = make_keys(d, "release")
        make_keys(d, "other")
        shutil.copy2(PROBE, self.exe)
        # The new version: the same program with a tail that marks it apart.
        shutil.copy2(PROBE, self.package)
        with open(self.package, "ab") as f:
            f.write(b"\nLUMIDOCK-TEST-PACKAGE-9.9.9\n")
        os.chmod(self.package, 0o644)
        feed_url = f"https://127.0.0.1:{self.port}/latest.json"
        self.args = [self.data, None, feed_url, d + "/ca.pem", self.pubkey, "0.2.23"]

    def url(self, name):
        return f"https://127.0.0.1:{self.port}/{name}"

    def record(self, name):
        """The record file of the next start."""
        record = os.path.join(self.d, "record-" + name)
        self.args[1] = record
        return record

    def write_feed(self, signature, version="9.9.9", url=None, deb=None):
        platforms = {platform_key(): {"url": url or self.url("lumidock-9.9.9"), "signature": signature}}
        if deb:
            platforms[platform_key() + "-deb"] = deb
        with open(os.path.join(self.www, "latest.json"), "w") as f:
            json.dump({"version": version, "platforms": platforms}, f)

    def sign(self, path, version="9.9.9", key="release"):
        return sign(self.d, key, path, version)

    def unchanged(self, case):
        with open(self.exe, "rb") as f, open(PROBE, "rb") as g:
            assert f.read() == g.read(), case + ": the executable changed"
        assert os.access(self.exe, os.X_OK), case + ": the executable lost its mode"
        assert not os.path.exists(os.path.join(self.data, "update-relaunch")), case + ": the marker stayed"
        assert os.listdir(self.install) == ["lumidock"], (case, os.listdir(self.install))

    def only_the_program_left(self, deadline_s=10):
        wait_until(lambda: os.listdir(self.install) == ["lumidock"], deadline_s,
                   "only the program in its folder, not " + repr(os.listdir(self.install)))

    def refused(self, case, error_part, env=None, remembered=False):
        """The check fails with `error_part`, nothing changes. A verified
        package that did not install is remembered as a failed version
        (cleared again for the next case); a failed download or signature is
        not."""
        record = self.record(case)
        done = subprocess.run([self.exe] + self.args, timeout=90, env=env)
        assert done.returncode == 1, (case, done.returncode)
        lines = wait_for_lines(record, 2)
        assert lines[0] == "start version=0.2.23 recent=no", (case, lines)
        assert lines[1].startswith("error ") and error_part in lines[1], (case, lines)
        self.unchanged(case)
        failed = os.path.join(self.data, "update-failed")
        assert os.path.exists(failed) == remembered, case
        if remembered:
            with open(failed) as f:
                assert f.read().split("\n")[:2] == ["9.9.9", "not-runnable"], case
            os.remove(failed)


def refused(rig):
    # Signed with another key: the check fails, nothing changes.
    rig.write_feed(rig.sign(rig.package, key="other"))
    rig.refused("other-key", "configured key")

    # The same signed build offered as another version: the feed is not
    # signed, the version in the signature's trusted comment is.
    rig.write_feed(rig.sign(rig.package, "0.2.24"))
    rig.refused("version-mismatch", 'is for "lumidock 0.2.24", not for version 9.9.9')

    # A validly signed file that is no program never replaces it.
    html = os.path.join(rig.www, "page.html")
    with open(html, "wb") as f:
        f.write(b"<!doctype html><title>Lumidock 9.9.9</title><p>Download</p>\n")
    rig.write_feed(rig.sign(html), url=rig.url("page.html"))
    rig.refused("non-program", "is not a program for this machine", remembered=True)


def not_runnable(rig):
    # Signed programs that do not run here never replace the executable:
    # each is run with --version first. The version that failed is
    # remembered; the record is cleared between cases.
    unrunnable = {
        "needs-glibc-2.99": lambda path: patched(PROBE, path, glibc_version_of(PROBE), b"GLIBC_2.99\0"),
        "needs-libsodium.so.99": lambda path: patched(PROBE, path, b"libsodium.so.23\0", b"libsodium.so.99\0"),
        "shared-object": lambda path: shutil.copyfile(loaded_library("libsodium.so.23"), path),
        "first-64-KiB": lambda path: open(path, "wb").write(open(PROBE, "rb").read(64 * 1024)),
    }
    for case, make in unrunnable.items():
        path = os.path.join(rig.www, case)
        make(path)
        rig.write_feed(rig.sign(path), url=rig.url(case))
        rig.refused(case, "does not run on this machine", remembered=True)


def slow_download(rig):
    # A server that trickles (100 bytes every 0.2 s) falls below the floor
    # speed; the window is shortened to 3 s for the test.
    short_window = dict(os.environ, LUMIDOCK_TEST_SPEED_WINDOW_S="3")
    rig.write_feed(rig.sign(rig.package), url=rig.url("trickle"))
    started = time.monotonic()
    rig.refused("slow-server", "too slow", env=short_window)
    assert time.monotonic() - started < 60, "the slow download was not cut off in time"

    # Bursts that are fast in themselves, far apart and with no length
    # announced: the floor holds as an average.
    rig.write_feed(rig.sign(rig.package), url=rig.url("bursts"))
    started = time.monotonic()
    rig.refused("bursts-without-length", "too slow", env=short_window)
    assert time.monotonic() - started < 60, "the bursts were not cut off in time"


def quit_during_download(rig):
    # The shell's clean-up at quit takes the download's file out of the
    # program folder, and no marker is left: the next start opens its
    # window.
    rig.write_feed(rig.sign(rig.package), url=rig.url("trickle"))
    record = rig.record("quit")
    probe = subprocess.Popen([rig.exe] + rig.args)
    try:
        def downloading():
            assert probe.poll() is None, probe.returncode
            return any(n.startswith(".lumidock-update-") for n in os.listdir(rig.install))
        wait_until(downloading, 60, "the download to start")
        probe.send_signal(signal.SIGTERM)
        code = probe.wait(timeout=30)
        assert code == 0, code
    finally:
        if probe.poll() is None:
            probe.kill()
            probe.wait()
    assert wait_for_lines(record, 2)[1] == "quit"
    assert os.listdir(rig.install) == ["lumidock"], os.listdir(rig.install)
    assert not os.path.exists(os.path.join(rig.data, "update-relaunch")), "the marker outlived the download"
    rig.write_feed(rig.sign(rig.package, "0.2.23"), version="0.2.23")
    record = rig.record("after-quit")
    assert subprocess.run([rig.exe] + rig.args, timeout=60).returncode == 0
    assert wait_for_lines(record, 2) == ["start version=0.2.23 recent=no", "outcome none"]


def put_back(rig):
    # A new version that answers --version but does not come up (it crashes
    # at a real start): the previous one is put back and started with the
    # start's arguments, says why, and remembers the version; the next check
    # does not try it again.
    crashing = os.path.join(rig.www, "lumidock-crashing")
    shutil.copy2(PROBE, crashing)
    with open(crashing, "ab") as f:
        f.write(b"\nLUMIDOCK-TEST-PACKAGE-9.9.9 CRASH\n")
    record = rig.record("cannot-start")
    rig.write_feed(rig.sign(crashing), url=rig.url("lumidock-crashing"))
    first = subprocess.run([rig.exe] + rig.args + ["--autostart"], timeout=60,
                           env=dict(os.environ, LUMIDOCK_TEST_START_WINDOW_S="20"))
    assert first.returncode == 0, first.returncode
    lines = wait_for_lines(record, 3)
    assert lines == ["start version=0.2.23 recent=no autostart", "start version=0.2.23 recent=yes autostart",
                     "relaunch-failed 9.9.9: it was ended by signal SIGABRT before it came up"], lines
    rig.only_the_program_left()
    with open(os.path.join(rig.data, "update-failed")) as f:
        assert f.read().split("\n")[:2] == ["9.9.9", "did-not-start"]
    rig.unchanged("cannot-start")
    record = rig.record("tried-once")
    again = subprocess.run([rig.exe] + rig.args, timeout=60)
    assert again.returncode == 0, again.returncode
    assert wait_for_lines(record, 2) == ["start version=0.2.23 recent=no", "outcome failed-before 9.9.9"]
    rig.unchanged("tried-once")


def replaced(rig):
    # Files an earlier run left behind go at the next start.
    for name in (".lumidock-update-Stale1", ".lumidock-update-Stale1-previous"):
        with open(os.path.join(rig.install, name), "wb") as f:
            f.write(b"left over")

    # Signed with the configured key: replaced, restarted with the start's
    # arguments, the new start finds the fresh marker and deletes it.
    record = rig.record("good")
    rig.write_feed(rig.sign(rig.package))
    first = subprocess.run([rig.exe] + rig.args + ["--autostart"], timeout=60)
    assert first.returncode == 0, first.returncode
    lines = wait_for_lines(record, 2)
    assert lines == ["start version=0.2.23 recent=no autostart", "start version=9.9.9 recent=yes autostart"], lines
    with open(rig.exe, "rb") as f:
        assert f.read().endswith(b"LUMIDOCK-TEST-PACKAGE-9.9.9\n"), "the executable was not replaced"
    assert os.stat(rig.exe).st_mode & 0o111, "the new executable is not executable"
    marker = os.path.join(rig.data, "update-relaunch")
    wait_until(lambda: not os.path.exists(marker), 10, "the marker to be consumed")
    # The previous executable was kept until the new one came up.
    rig.only_the_program_left()
    logged_install(rig.data)


# PackageKit answers a refusal and a prompt nobody could answer alike.
NOT_PERMITTED = (
    "The update was not installed because the administrator's permission was not given. Lumidock asks again at "
    "its next check, or choose \u201cCheck for updates\u201d.",
    "Das Update wurde nicht installiert, weil die Erlaubnis des Administrators nicht erteilt wurde. Lumidock fragt "
    "bei der n\u00e4chsten Pr\u00fcfung erneut, oder \u201eNach Updates suchen\u201c w\u00e4hlen.",
    'update not installed; the next check tries again version="9.9.9" '
    'reason="the administrator\'s permission was not given"')


# What each answer of the package installer leaves behind: the dialog of a
# failed check in both languages, the log line, whether the version is
# remembered (and why), and whether the next automatic check and a check
# from the tray try it again. The installer's own text is in the log only.
PACKAGE_CASES = [
    # (name, stand-in mode, remembered reason or None, English dialog, German dialog, log line)
    ("declined", "declined", None) + NOT_PERMITTED,
    ("no agent", "no-agent", None) + NOT_PERMITTED,
    ("daemon gone", "vanish", None,
     "The update was not installed because the system's package installer stopped during the installation. "
     "Lumidock tries again at its next check, or choose \u201cCheck for updates\u201d.",
     "Das Update wurde nicht installiert, weil die Paketinstallation des Systems w\u00e4hrend der Installation "
     "beendet wurde. Lumidock versucht es bei der n\u00e4chsten Pr\u00fcfung erneut, oder \u201eNach Updates "
     "suchen\u201c w\u00e4hlen.",
     'update not installed; the next check tries again version="9.9.9" '
     'reason="the installer stopped during the installation"'),
    ("false success", "install-nothing", None,
     "The update was not installed: the system's package installer reported success, but Lumidock 9.9.9 is not "
     "in place. Lumidock tries again at its next check.",
     "Das Update wurde nicht installiert: Die Paketinstallation des Systems meldete Erfolg, aber Lumidock 9.9.9 "
     "ist nicht installiert. Lumidock versucht es bei der n\u00e4chsten Pr\u00fcfung erneut.",
     'update not installed; the next check tries again version="9.9.9" '
     'reason="the installer reported success, but nothing was installed"'),
    ("unmet dependencies", "unsatisfiable", "missing-dependencies",
     "The update was not installed because Lumidock 9.9.9 needs packages this system does not have. Lumidock "
     "tries it again by itself only once a newer version is offered.",
     "Das Update wurde nicht installiert, weil Lumidock 9.9.9 Pakete braucht, die dieses System nicht hat. "
     "Lumidock versucht es von selbst erst wieder, wenn eine neuere Version angeboten wird.",
     'update failed; this version is not tried again until another one is offered version="9.9.9" '
     'reason="the installer refused the package: unmet dependencies"'),
]


class PackageRig:
    """The copy the package manager installed: the feed offers the signed
    .deb too, and PackageKit stand-ins answer on a private system bus of
    this group's own."""

    def __init__(self, rig):
        self.rig = rig
        self.deb = os.path.join(rig.www, "lumidock_9.9.9.deb")
        with open(self.deb, "wb") as f:
            f.write(b"!<arch>\nstands in for the Debian package of 9.9.9\n")
        # What "dpkg" puts in the program's place: the new version.
        self.new_program = os.path.join(rig.d, "installed-9.9.9")
        shutil.copy2(PROBE, self.new_program)
        with open(self.new_program, "ab") as f:
            f.write(b"\nLUMIDOCK-TEST-PACKAGE-9.9.9\n")
        rig.write_feed(rig.sign(rig.package),
                       deb={"url": rig.url("lumidock_9.9.9.deb"), "signature": rig.sign(self.deb)})
        self.bus = subprocess.Popen(["/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.bus.stdout.readline().decode().strip()
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address, LUMIDOCK_TEST_INSTALLED_PACKAGE="1")
        self.failed = os.path.join(rig.data, "update-failed")
        self.runs = 0

    def close(self):
        self.bus.terminate()
        self.bus.wait(timeout=10)

    def packagekit(self, mode):
        # "install-nothing": reports success without putting the program in
        # place, as packagekitd does when its backend could not run.
        replace = [] if mode == "install-nothing" else [self.rig.exe, self.new_program]
        p = subprocess.Popen(["/usr/bin/python3", FAKE_PACKAGEKIT, "install" if mode == "install-nothing" else mode,
                              os.path.join(self.rig.d, "packagekit-" + mode), self.address] + replace,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert p.stdout.readline() == b"ready\n"
        return p

    @staticmethod
    def stop(p):
        p.stdin.close()
        p.wait(timeout=10)

    def handed_over(self, mode):
        path = os.path.join(self.rig.d, "packagekit-" + mode)
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return len(f.read().splitlines())

    def check(self, case, mode, origin, expected_code):
        """One check by a fresh start with a fresh stand-in; its record
        lines and its log."""
        rig = self.rig
        stand_in = self.packagekit(mode)
        self.runs += 1
        record = rig.record(f"package-{self.runs}-{origin}")
        log = record + ".log"
        with open(log, "wb") as out:
            done = subprocess.run([rig.exe] + rig.args, timeout=60, stdout=out, stderr=subprocess.STDOUT,
                                  env=dict(self.env, LUMIDOCK_TEST_CHECK_FROM=origin))
        self.stop(stand_in)
        assert done.returncode == expected_code, (case, origin, done.returncode)
        lines = wait_for_lines(record, 2)
        with open(log, encoding="utf-8") as f:
            return lines, f.read()


def dialog(lines, language):
    found = [line[len("dialog-" + language) + 1:] for line in lines if line.startswith("dialog-" + language + " ")]
    assert len(found) == 1, lines
    return found[0]


def package_installed(rig):
    packaged = PackageRig(rig)
    try:
        # No PackageKit on the bus: said, nothing downloaded or changed.
        record = rig.record("package-by-hand")
        assert subprocess.run([rig.exe] + rig.args, timeout=60, env=packaged.env).returncode == 0
        assert wait_for_lines(record, 2) == ["start version=0.2.23 recent=no", "outcome by-hand 9.9.9"]
        rig.unchanged("package-by-hand")

        # Installed: the new version starts, windowless, with --autostart,
        # and the old one said so before it ended.
        stand_in = packaged.packagekit("install")
        record = rig.record("package-installed")
        with open(record + ".log", "wb") as out:
            assert subprocess.run([rig.exe] + rig.args + ["--autostart"], timeout=60, env=packaged.env, stdout=out,
                                  stderr=subprocess.STDOUT).returncode == 0
        lines = wait_for_lines(record, 2)
        assert lines == ["start version=0.2.23 recent=no autostart", "start version=9.9.9 recent=yes autostart"], lines
        packaged.stop(stand_in)
        with open(record + ".log") as f:
            assert 'update installed version="9.9.9"' in f.read()
        logged_install(rig.data)
        with open(os.path.join(rig.d, "packagekit-install")) as f:
            calls = [json.loads(line) for line in f]
        assert len(calls) == 1 and calls[0]["flags"] == 0, calls
        assert os.listdir(os.path.join(rig.data, "cache")) == [], "the downloaded package stayed"
    finally:
        packaged.close()


def package_refused(rig, cases):
    packaged = PackageRig(rig)
    try:
        for case, mode, remembered, english, german, logged in PACKAGE_CASES:
            if case not in cases:
                continue
            lines, log = packaged.check(case, mode, "automatic", 1)
            assert lines[0] == "start version=0.2.23 recent=no", (case, lines)
            assert lines[1].startswith("error the system's package installer "), (case, lines)
            assert dialog(lines, "en") == english, (case, lines)
            assert dialog(lines, "de") == german, (case, lines)
            assert logged in log, (case, log)
            rig.unchanged(case)
            assert packaged.handed_over(mode) == 1, case
            if remembered:
                with open(packaged.failed) as f:
                    assert f.read().split("\n")[:2] == ["9.9.9", remembered], case
            else:
                assert not os.path.exists(packaged.failed), case

            # The next automatic check: a remembered version is passed over,
            # any other is tried again.
            if remembered:
                lines, log = packaged.check(case, mode, "automatic", 0)
                assert lines[1] == "outcome failed-before 9.9.9", (case, lines)
                assert packaged.handed_over(mode) == 1, case
            else:
                lines, log = packaged.check(case, mode, "automatic", 1)
                assert dialog(lines, "en") == english, (case, lines)
                assert packaged.handed_over(mode) == 2, case

            # From the tray: always tried, and a remembered version's dialog
            # says why it failed before. Any other version is tried as the
            # automatic check tries it: once is enough here.
            if not remembered and case != "declined":
                continue
            before = packaged.handed_over(mode)
            lines, log = packaged.check(case, mode, "tray", 1)
            assert packaged.handed_over(mode) == before + 1, case
            if remembered:
                assert dialog(lines, "en") == english + " This version failed here before: it needed packages this " \
                                                        "system does not have.", (case, lines)
                assert dialog(lines, "de").endswith(
                    "Diese Version ist hier schon einmal gescheitert: Sie brauchte Pakete, die dieses System nicht "
                    "hat."), (case, lines)
                assert "update failed here before; trying it again as asked from the tray" in log, (case, log)
                os.remove(packaged.failed)
            else:
                assert dialog(lines, "en") == english, (case, lines)
            rig.unchanged(case)
    finally:
        packaged.close()


GROUPS = {
    "refused": refused,
    "not-runnable": not_runnable,
    "slow-download": slow_download,
    "quit": quit_during_download,
    "put-back": put_back,
    "replaced": replaced,
    "package-installed": package_installed,
}
# The package cases in two groups of their own; each case in one of them.
PACKAGE_GROUPS = {
    "package-not-permitted": ("declined", "no agent"),
    "package-not-installed": ("daemon gone", "false success", "unmet dependencies"),
}
assert sorted(sum(PACKAGE_GROUPS.values(), ())) == sorted(case[0] for case in PACKAGE_CASES)
for name, cases in PACKAGE_GROUPS.items():
    GROUPS[name] = lambda rig, cases=cases: package_refused(rig, cases)


def main():
    if GROUP not in GROUPS:
        sys.exit(f"unknown group {GROUP!r}; the groups are: " + ", ".join(GROUPS))
    with tempfile.TemporaryDirectory(prefix=f"lumidock-update-e2e-{GROUP}-") as d:
        # The programs' clean-up looks at the user's cache folder too.
        os.environ["XDG_CACHE_HOME"] = os.path.join(d, "cache-home")
        make_ca(d)
        for p in ("www", "opt", "data"):
            os.makedirs(os.path.join(d, p))
        server = subprocess.Popen(["/usr/bin/python3", SERVER, "--root", os.path.join(d, "www"),
                                   "--cert", d + "/server.pem", "--key", d + "/server.key"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            rig = Rig(d, server)
            rig.setup()
            GROUPS[GROUP](rig)
        finally:
            server.stdin.close()
            server.terminate()
            server.wait(timeout=10)
    print(f"update end-to-end, {GROUP}: ok")


if __name__ == "__main__":
    main()
