"""A target folder whose volume fills up while an upload runs, against the
real lumidock-service: the PATCH is answered with an error, the temporary
file keeps only the whole bytes that were acknowledged before, the session
stays resumable, the failing write probe shows as the service's error status,
and once space is free again the probe clears the error and the upload
completes.

The target folder is a small tmpfs that the test mounts, so it needs root;
where mounting is refused the suite is skipped (exit code 77)."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import road

BINARY = None
MIB = 1024 * 1024
VOLUME_MIB = 600  # new uploads must leave 500 MiB free
SKIP = 77


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class FullDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.target = os.path.join(cls.tmp.name, "svc", "target")
        os.makedirs(cls.target)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % VOLUME_MIB, "tmpfs", cls.target],
                       check=True, capture_output=True, text=True)
        cls.anna = road.Phone(cls.tmp.name, "Anna")
        cls.service = road.Service(BINARY, os.path.join(cls.tmp.name, "svc"), log_level="debug")
        assert cls.service.pair(cls.anna).status == 200
        cls.filler = os.path.join(cls.target, "filler.bin")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.service.stop()
        finally:
            subprocess.run(["umount", cls.target], check=False)
            cls.tmp.cleanup()

    def fill(self, leave):
        """Takes all the volume's free space but `leave` bytes."""
        with open(self.filler, "ab") as f:
            os.posix_fallocate(f.fileno(), os.path.getsize(self.filler),
                               max(0, free_bytes(self.target) - leave))
        self.assertLessEqual(free_bytes(self.target), leave + 4096)

    def free(self):
        if os.path.exists(self.filler):
            os.remove(self.filler)

    def tearDown(self):
        self.free()

    def status_lines(self):
        return [line for line in self.service.log().splitlines() if "service status status=" in line
                and "status=receiving" not in line]

    def temp_content(self, upload_id):
        with open(self.service.temp_file(upload_id), "rb") as f:
            return f.read()

    def test_volume_fills_while_an_upload_runs(self):
        for version in ("http1.1", "http2"):
            with self.subTest(version=version):
                try:
                    self.fill_during_upload(version)
                finally:
                    self.free()

    def fill_during_upload(self, version):
        svc = self.service
        content = road.pattern(40 * MIB, seed=len(version))
        name = "VID_%s.mp4" % version.replace(".", "")
        upload_id = svc.new_upload(self.anna, name, content, capture_time="2024-08-09T10:11:12Z")
        acknowledged = 6 * MIB
        self.assertEqual(svc.patch(self.anna, upload_id, 0, content[:acknowledged]).status, 204)

        # A body that is on its way when the volume fills: its first part is
        # written (the service writes the bytes as they arrive), the rest
        # finds no room.
        first = 5 * MIB
        if version == "http2":
            client = road.H2Client(svc.port, self.anna)
            stream = client.patch(upload_id, acknowledged, content[acknowledged:acknowledged + first], end=False)
        else:
            client = road.h1_start_patch(svc.port, self.anna, upload_id, acknowledged, len(content) - acknowledged,
                                         content[acknowledged:acknowledged + first])
        road.wait_until(lambda: os.path.getsize(svc.temp_file(upload_id)) == acknowledged + first, 30,
                        "the first part on disk")
        errors_before = len([line for line in self.status_lines() if "status=error" in line])
        self.fill(leave=256 * 1024)
        rest = content[acknowledged + first:acknowledged + first + 8 * MIB]
        try:
            if version == "http2":
                client.send(stream, rest, end=True)
                answer = client.answer(stream)
            else:
                client.sendall(rest)
                answer = road.h1_read_answer(client, timeout=30)
        except (BrokenPipeError, ConnectionResetError):
            answer = road.h1_read_answer(client, timeout=30)
        client.close()

        self.assertEqual(answer.status, 500, answer)
        body = json.loads(answer.body)
        self.assertEqual(body["error"], "storage_unavailable")
        self.assertTrue(body["message"].startswith("Zielordner nicht beschreibbar: "), body)
        self.assertIn("No space left on device", body["message"])
        # Only the bytes acknowledged before this request are kept.
        self.assertEqual(self.temp_content(upload_id), content[:acknowledged])
        self.assertEqual(svc.offset(self.anna, upload_id), acknowledged)
        # The failed write shows as the status, naming the file.
        road.wait_until(lambda: len([line for line in self.status_lines() if "status=error" in line])
                        > errors_before, 10, "the write failure as the status")
        self.assertIn(upload_id + ": No space left on device", self.status_lines()[-1])

        # Full to the last byte, an announcement finds the probe failing.
        self.fill(leave=0)
        probe = svc.announce(self.anna, name, content)
        self.assertEqual(probe.status, 500, probe)
        self.assertEqual(probe.json()["error"], "storage_unavailable")
        self.assertIn(".lumidock-tmp", probe.json()["message"])
        road.wait_until(lambda: "target folder not available: " in self.status_lines()[-1], 10,
                        "the probe's failure as the status")
        self.assertIn("No space left on device", self.status_lines()[-1])
        self.assertEqual(svc.offset(self.anna, upload_id), acknowledged)

        # Space again: the next announcement probes, clears the error and
        # resumes; the upload completes.
        self.free()
        resumed = svc.announce(self.anna, name, content)
        self.assertEqual(resumed.status, 200, resumed)
        self.assertEqual(resumed.json(), {"upload_id": upload_id, "offset": acknowledged})
        road.wait_until(lambda: "status=ready" in self.status_lines()[-1], 10, "the error cleared")
        done = svc.patch(self.anna, upload_id, acknowledged, content[acknowledged:])
        self.assertEqual(done.status, 201, done)
        stored = os.path.join(svc.target, "Anna", "2024", "2024-08", name)
        self.assertEqual(road.b3(stored), road.blake3_hex(content))
        self.assertEqual(svc.temp_files(), [])
        os.remove(stored)


def can_mount():
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder], capture_output=True,
                              text=True)
        if done.returncode != 0:
            return done.stderr.strip() or "mount failed"
        subprocess.run(["umount", folder], check=False)
    return None


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    refused = can_mount()
    if refused:
        print("skipped: this machine does not let the test mount a small tmpfs (needs root): " + refused)
        sys.exit(SKIP)
    unittest.main(verbosity=2)
