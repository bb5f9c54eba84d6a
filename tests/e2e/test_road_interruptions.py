"""Uploads that do not go to plan, against the real lumidock-service: the
service killed with SIGKILL in the middle of a body and started again, a
body that stalls, two PATCHes of one upload at once, and a PATCH accepted
again after an HTTP/2 stream reset or a dropped HTTP/1.1 connection, and a
second service with another data directory on the same target folder, at
the same time and after the first one stopped. Bodies
that stop half-way are sent with Python's ssl (HTTP/1.1) and python3-h2.

The stall time-out is shortened to 5 s here (shorter, and a loaded machine
lets a request stall between two steps of the test); the suite with the real
30 s time-out is test_road_stall.py."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import road

BINARY = None
STALL_SECONDS = 5
MIB = 1024 * 1024


class Interruptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.anna = road.Phone(cls.tmp.name, "Anna")
        cls.service = road.Service(BINARY, os.path.join(cls.tmp.name, "svc"),
                                   options=["--test-body-stall-ms", str(int(STALL_SECONDS * 1000))], log_level="debug")
        assert cls.service.pair(cls.anna).status == 200

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.tmp.cleanup()

    def temp_size(self, upload_id):
        try:
            return os.path.getsize(self.service.temp_file(upload_id))
        except FileNotFoundError:
            return -1

    def finish(self, upload_id, content, version="--http2", timeout=30):
        """Sends the rest from the offset the server reports, as a phone
        does; a request that meets the previous one still running is
        repeated. The final answer."""
        deadline = time.monotonic() + timeout
        while True:
            offset = self.service.offset(self.anna, upload_id, version)
            answer = self.service.patch(self.anna, upload_id, offset, content[offset:], version)
            if answer.status != 409 or time.monotonic() > deadline:
                return answer
            time.sleep(0.05)

    def assertStored(self, path, content):
        self.assertEqual(road.b3(path), road.blake3_hex(content), path)

    def test_resume_after_sigkill(self):
        svc = self.service
        for how in ("http2", "http1.1"):
            with self.subTest(how=how):
                content = road.pattern(12 * MIB, seed=len(how))
                name = "killed-%s.mov" % how
                upload_id = svc.new_upload(self.anna, name, content, capture_time="2024-05-06T07:08:09Z")
                sent = 9 * MIB
                if how == "http2":
                    client = road.H2Client(svc.port, self.anna)
                    client.patch(upload_id, 0, content[:sent], end=False)
                else:
                    client = road.h1_start_patch(svc.port, self.anna, upload_id, 0, len(content), content[:sent])
                road.wait_until(lambda: self.temp_size(upload_id) >= 4 * MIB, 30, "bytes on disk")

                svc.kill()
                client.close()
                svc.restart()

                offset = svc.offset(self.anna, upload_id)
                self.assertGreater(offset, 0)
                self.assertLessEqual(offset, sent)
                self.assertEqual(offset, self.temp_size(upload_id))
                done = svc.patch(self.anna, upload_id, offset, content[offset:], "--http1.1")
                self.assertEqual(done.status, 201, done)
                self.assertStored(os.path.join(svc.target, "Anna", "2024", "2024-05", name), content)
                self.assertEqual([s for s in svc.sessions() if s["id"] == upload_id], [])

    def test_sigterm_mid_body_keeps_what_came(self):
        # A short upload's session is written down only when a request ends
        # without finishing it; an orderly stop must end the body being
        # received as such a request, or the next start drops its bytes.
        svc = self.service
        for how in ("http1.1", "http2"):
            with self.subTest(how=how):
                if svc.proc.poll() is not None:
                    svc.restart()  # after a failed round
                content = road.pattern(4_000_000, seed=40 + len(how))
                name = "stopped-%s.jpg" % how
                upload_id = svc.new_upload(self.anna, name, content, capture_time="2024-03-04T05:06:07Z")
                sent = 1_500_000
                if how == "http2":
                    client = road.H2Client(svc.port, self.anna)
                    stream = client.patch(upload_id, 0, content[:sent], end=False)
                else:
                    client = road.h1_start_patch(svc.port, self.anna, upload_id, 0, len(content), content[:sent])
                road.wait_until(lambda: self.temp_size(upload_id) == sent, 30, "the bytes sent on disk")
                self.assertEqual([s for s in svc.sessions() if s["id"] == upload_id], [],
                                 "a short upload's session is in the file before its first request ends")

                svc.stop()
                self.assertEqual(svc.proc.returncode, 0, svc.log()[-3000:])
                # The request ended early and was answered as such.
                if how == "http2":
                    answer = client.answer(stream, timeout=10)
                else:
                    answer = road.h1_read_answer(client, timeout=10)
                client.close()
                self.assertEqual((answer.status, answer.headers.get("upload-offset")), (204, str(sent)), answer)
                self.assertIn("chunk stream interrupted id=" + upload_id, svc.log())
                self.assertIn("the server is stopping", svc.log())

                svc.restart()
                self.assertNotIn("orphaned temp file removed id=" + upload_id, svc.log())
                self.assertEqual(svc.offset(self.anna, upload_id, "--" + how), sent)
                done = svc.patch(self.anna, upload_id, sent, content[sent:], "--" + how)
                self.assertEqual(done.status, 201, done)
                self.assertStored(os.path.join(svc.target, "Anna", "2024", "2024-03", name), content)
        if svc.proc.poll() is not None:
            svc.restart()

    def test_stalled_body_is_answered_and_stays_resumable(self):
        svc = self.service
        for how in ("http1.1", "http2"):
            with self.subTest(how=how):
                content = road.pattern(10000, seed=20 + len(how))
                upload_id = svc.new_upload(self.anna, "stalled-%s.jpg" % how, content)
                started = time.monotonic()
                if how == "http2":
                    client = road.H2Client(svc.port, self.anna)
                    stream = client.patch(upload_id, 0, content[:2000], end=False)
                    answer = client.answer(stream, timeout=STALL_SECONDS + 20)
                else:
                    client = road.h1_start_patch(svc.port, self.anna, upload_id, 0, len(content), content[:2000])
                    answer = road.h1_read_answer(client, timeout=STALL_SECONDS + 20)
                elapsed = time.monotonic() - started
                client.close()

                self.assertEqual(answer.status, 204, answer)
                self.assertEqual(answer.headers["upload-offset"], "2000")
                self.assertGreaterEqual(elapsed, STALL_SECONDS - 0.2)
                self.assertTrue(svc.wait_for_log("chunk stream stalled, releasing session id=" + upload_id))
                # The bytes are on disk and the session answers for them.
                self.assertEqual(self.temp_size(upload_id), 2000)
                self.assertEqual(svc.offset(self.anna, upload_id), 2000)
                done = self.finish(upload_id, content)
                self.assertEqual(done.status, 201, done)

    def test_one_patch_at_a_time_and_release_after_reset_or_drop(self):
        svc = self.service
        for how in ("http2 stream reset", "http1.1 dropped connection"):
            with self.subTest(how=how):
                content = road.pattern(12 * MIB, seed=30 + len(how))
                name = "busy-%d.mov" % len(how)
                upload_id = svc.new_upload(self.anna, name, content, capture_time="2024-01-01T12:00:00Z")
                first_part = 5 * MIB
                if how.startswith("http2"):
                    client = road.H2Client(svc.port, self.anna)
                    stream = client.patch(upload_id, 0, content[:first_part], end=False)
                else:
                    client = road.h1_start_patch(svc.port, self.anna, upload_id, 0, len(content),
                                                 content[:first_part])
                # The first request is being received once its bytes reach the disk.
                road.wait_until(lambda: self.temp_size(upload_id) >= 4 * MIB, 30, "bytes on disk")

                for version in ("--http1.1", "--http2"):
                    second = svc.patch(self.anna, upload_id, self.temp_size(upload_id), b"x", version)
                    self.assertEqual(second.status, 409, second)
                    self.assertEqual(second.json(), {"error": "busy", "message": "F\u00fcr diese Upload-Session "
                                                     "l\u00e4uft bereits eine \u00dcbertragung."})
                # The same within one HTTP/2 connection.
                if how.startswith("http2"):
                    parallel = client.patch(upload_id, 0, b"x")
                    self.assertEqual(client.answer(parallel).status, 409)
                    client.reset(stream)
                    time.sleep(0.05)
                client.close()

                done = self.finish(upload_id, content)
                self.assertEqual(done.status, 201, done)
                self.assertStored(os.path.join(svc.target, "Anna", "2024", "2024-01", name), content)
        # The first requests ended by the failed body, not by a stall.
        self.assertIn("chunk stream interrupted", svc.log())

    def test_a_second_data_directory_after_the_first_stopped_leaves_its_uploads(self):
        svc = self.service
        content = road.pattern(2 * MIB, seed=22)
        upload_id = svc.new_upload(self.anna, "IMG_LATER.jpg", content, capture_time="2024-05-06T07:08:09Z")
        self.assertEqual(svc.patch(self.anna, upload_id, 0, content[:MIB]).status, 204)
        svc.stop()
        try:
            # The folder is free now: the second one starts, and sweeps.
            second = road.Service(BINARY, os.path.join(self.tmp.name, "second"), server_name="Other-PC",
                                  target=svc.target)
            try:
                bert = road.Phone(self.tmp.name, "Bert")
                self.assertEqual(second.pair(bert).status, 200)
                own = second.new_upload(bert, "IMG_BERT.jpg", road.pattern(1000, seed=23))
            finally:
                second.kill()
            self.assertEqual(self.temp_size(upload_id), MIB)
            # Its own leftover (its session was never written down) goes at
            # its next start; the first one's upload still stays.
            second.restart()
            self.assertTrue(second.wait_for_log("orphaned temp file removed id=" + own))
            second.stop()
            self.assertNotIn(upload_id, second.log())
            self.assertEqual(self.temp_size(upload_id), MIB)
        finally:
            svc.restart()
        self.assertEqual(svc.offset(self.anna, upload_id), MIB)
        answer = self.finish(upload_id, content)
        self.assertEqual(answer.status, 201, answer)
        self.assertStored(os.path.join(svc.target, "Anna", "2024", "2024-05", "IMG_LATER.jpg"), content)

    def test_a_second_data_directory_on_the_same_target_folder_stops_before_touching_it(self):
        svc = self.service
        content = road.pattern(3 * MIB, seed=21)
        upload_id = svc.new_upload(self.anna, "IMG_OTHER.jpg", content, capture_time="2024-05-06T07:08:09Z")
        self.assertEqual(svc.patch(self.anna, upload_id, 0, content[:MIB]).status, 204)
        temp = os.path.join(svc.target, ".lumidock-tmp")
        before = {name: os.stat(os.path.join(temp, name)).st_mtime_ns for name in os.listdir(temp)}

        other = os.path.join(self.tmp.name, "other-data")
        os.makedirs(other)
        with open(os.path.join(other, "config.json"), "w") as f:
            json.dump({"target_dir": svc.target, "server_name": "Other-PC", "preferred_port": 0}, f)
        second = subprocess.run([BINARY, "--json", "--data-dir", other], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 4, second.stderr)
        self.assertIn("the target folder %s is in use by another Lumidock (lumidock-service, process %d)"
                      % (svc.target, svc.proc.pid), second.stderr)
        self.assertIn(os.path.join(other, "config.json"), second.stderr)
        self.assertEqual(second.stdout, "")
        # Nothing swept, written or probed there: the first one's upload
        # goes on where it stopped.
        self.assertEqual({name: os.stat(os.path.join(temp, name)).st_mtime_ns for name in os.listdir(temp)}, before)
        self.assertEqual(self.temp_size(upload_id), MIB)
        answer = self.finish(upload_id, content)
        self.assertEqual(answer.status, 201, answer)
        self.assertStored(os.path.join(svc.target, "Anna", "2024", "2024-05", "IMG_OTHER.jpg"), content)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
