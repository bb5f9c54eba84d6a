"""A disk that refuses to sync an upload's temporary file, against the real
lumidock-service: the PATCH whose bytes could not be synced is answered
with an error instead of an offset, the file keeps only the bytes
acknowledged before, and once the disk syncs again the upload resumes and
completes.

The refusal comes from a small library loaded with LD_PRELOAD
(failing_sync.c) that fails fsync or fdatasync with EIO, as a failing disk
does, for the temporary files only and only while a flag file exists.

The same library fails stat or open of one temporary file with a chosen
errno, as a failing drive or a dead mount answers: the upload is then a
storage failure, never an unknown upload, and it goes on from the
acknowledged offset once the drive answers again.

And it fails the move of a record file onto its name, as a failing drive
does: the save is an error, the record keeps its old content, and the next
save once the drive is back succeeds."""

import errno
import json
import os
import sys
import tempfile
import unittest

import road

BINARY = None
FAILING_SYNC = None
MIB = 1024 * 1024


class FailingSync(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.flag = os.path.join(cls.tmp.name, "refuse")
        cls.failing_path = os.path.join(cls.tmp.name, "failing-path")
        cls.anna = road.Phone(cls.tmp.name, "Anna")
        saved = dict(os.environ)
        os.environ.update({"LD_PRELOAD": FAILING_SYNC, "LUMIDOCK_FAILING_SYNC": cls.flag,
                           "LUMIDOCK_FAILING_PATH": cls.failing_path})
        try:
            cls.service = road.Service(BINARY, os.path.join(cls.tmp.name, "svc"))
        finally:
            os.environ.clear()
            os.environ.update(saved)
        assert cls.service.pair(cls.anna).status == 200

    @classmethod
    def tearDownClass(cls):
        try:
            cls.service.stop()
        finally:
            cls.tmp.cleanup()

    def refuse(self, call):
        with open(self.flag, "w") as f:
            f.write(call)

    def allow(self):
        for flag in (self.flag, self.failing_path):
            if os.path.exists(flag):
                os.remove(flag)

    def fail_path(self, call, code, path):
        with open(self.failing_path, "w") as f:
            f.write("%s %d\n=%s\n" % (call, code, path))

    @staticmethod
    def content_of(path):
        """The file's bytes; None when it is gone."""
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def tearDown(self):
        self.allow()

    def test_an_unsynced_body_is_not_acknowledged(self):
        # fsync: the sync before the answer; fdatasync: the syncs made while
        # a long body arrives, whose failure the last sync is not told of.
        for version in ("--http1.1", "--http2"):
            for call in ("fsync", "fdatasync"):
                with self.subTest(version=version, call=call):
                    self.refused_then_resumed(version, call)

    def refused_then_resumed(self, version, call):
        svc = self.service
        content = road.pattern(6 * MIB, seed=len(version) + len(call))
        upload_id = svc.new_upload(self.anna, "VID_%s_%s.mp4" % (call, version.strip("-")), content)
        acknowledged = MIB
        self.assertEqual(svc.patch(self.anna, upload_id, 0, content[:acknowledged], version).status, 204)

        self.refuse(call)
        answer = svc.patch(self.anna, upload_id, acknowledged, content[acknowledged:acknowledged + 3 * MIB], version)
        self.allow()
        self.assertEqual(answer.status, 500, answer)
        body = json.loads(answer.body)
        self.assertEqual(body["error"], "storage_unavailable", body)
        self.assertIn("Input/output error", body["message"])
        with open(svc.temp_file(upload_id), "rb") as f:
            self.assertEqual(f.read(), content[:acknowledged])
        self.assertEqual(svc.offset(self.anna, upload_id, version), acknowledged)

        done = svc.patch(self.anna, upload_id, acknowledged, content[acknowledged:], version)
        self.assertEqual(done.status, 201, done)
        self.assertEqual(done.json(), {"stored": True})

    def test_a_temporary_file_that_cannot_be_read_is_a_storage_failure(self):
        for call in ("stat", "open"):
            for code in (errno.EIO, errno.ENOTCONN, errno.ENODEV, errno.ESTALE, errno.EACCES):
                with self.subTest(call=call, errno=errno.errorcode[code]):
                    self.failing_then_resumed(call, code)

    def failing_then_resumed(self, call, code):
        svc = self.service
        name = "IMG_%s_%s.jpg" % (call, errno.errorcode[code])
        content = road.pattern(2 * MIB, seed=code + len(call))
        upload_id = svc.new_upload(self.anna, name, content)
        acknowledged = MIB
        self.assertEqual(svc.patch(self.anna, upload_id, 0, content[:acknowledged]).status, 204)
        errors_before = svc.log().count("service status status=error")

        self.fail_path(call, code, svc.temp_file(upload_id))
        expected = {"error": "storage_unavailable",
                    "message": "Zielordner nicht beschreibbar: %s (os error %d)" % (os.strerror(code), code)}
        answer = svc.patch(self.anna, upload_id, acknowledged, content[acknowledged:])
        self.assertEqual(answer.status, 500, answer)
        self.assertEqual(answer.json(), expected)
        if call == "stat":
            # The phone's other two ways back to its upload say the same.
            status = svc.call(self.anna, "GET", "/uploads/" + upload_id)
            self.assertEqual((status.status, status.json()), (500, expected))
            again = svc.announce(self.anna, name, content)
            self.assertEqual((again.status, again.json()), (500, expected))
        self.assertTrue(road.poll(lambda: svc.log().count("service status status=error") > errors_before, 10),
                        svc.log())
        self.allow()

        self.assertIn(upload_id, [s["id"] for s in svc.sessions()])
        with open(svc.temp_file(upload_id), "rb") as f:
            self.assertEqual(f.read(), content[:acknowledged])
        self.assertEqual(svc.offset(self.anna, upload_id), acknowledged)
        done = svc.patch(self.anna, upload_id, acknowledged, content[acknowledged:])
        self.assertEqual(done.status, 201, done)
        self.assertNotIn(upload_id, [s["id"] for s in svc.sessions()])

    def test_only_a_temporary_file_that_is_not_there_is_an_unknown_upload(self):
        svc = self.service
        content = road.pattern(2 * MIB, seed=3)
        upload_id = svc.new_upload(self.anna, "IMG_gone.jpg", content)
        self.assertEqual(svc.patch(self.anna, upload_id, 0, content[:MIB]).status, 204)
        self.fail_path("stat", errno.ENOENT, svc.temp_file(upload_id))
        answer = svc.patch(self.anna, upload_id, MIB, content[MIB:])
        self.allow()
        self.assertEqual((answer.status, answer.json()["error"]), (404, "unknown_upload"), answer)
        self.assertNotIn(upload_id, [s["id"] for s in svc.sessions()])

    def test_a_record_the_drive_cannot_replace_keeps_its_old_content(self):
        # A long upload's session is written down before its first body.
        svc = self.service
        for code in (errno.EIO, errno.ENOTCONN, errno.ENOSPC, errno.EROFS, errno.EACCES):
            with self.subTest(errno=errno.errorcode[code]):
                content = road.pattern(5 * MIB, seed=code)
                kept = svc.new_upload(self.anna, "VID_kept_%s.mp4" % errno.errorcode[code], content)
                self.assertEqual(svc.patch(self.anna, kept, 0, content[:MIB]).status, 204)
                record = os.path.join(svc.data, "sessions.json")
                before = self.content_of(record)
                self.assertIn(kept, [s["id"] for s in svc.sessions()])

                upload_id = svc.new_upload(self.anna, "VID_new_%s.mp4" % errno.errorcode[code], content)
                self.fail_path("rename", code, record)
                answer = svc.patch(self.anna, upload_id, 0, content[:MIB])
                after, unmoved = self.content_of(record), self.content_of(record + ".tmp")
                self.allow()
                self.assertEqual(answer.status, 500, answer)
                self.assertEqual(answer.json()["message"], "%s (os error %d)" % (os.strerror(code), code))
                self.assertEqual(after, before)
                self.assertIn(upload_id.encode(), unmoved)

                self.assertEqual(svc.patch(self.anna, upload_id, 0, content[:MIB]).status, 204)
                self.assertLessEqual({kept, upload_id}, {s["id"] for s in svc.sessions()})

    def test_a_list_of_paired_phones_the_drive_cannot_replace_keeps_every_phone(self):
        svc = self.service
        bert = road.Phone(self.tmp.name, "Bert")
        record = os.path.join(svc.data, "paired_devices.json")
        before = self.content_of(record)
        self.assertIn(b"Anna", before)
        token = svc.new_token()
        self.fail_path("rename", errno.EIO, record)
        answer = svc.pair(bert, token)
        after = self.content_of(record)
        self.allow()
        self.assertEqual(answer.status, 500, answer)
        self.assertEqual(answer.json()["message"], "Geräteliste nicht speicherbar: Input/output error (os error 5)")
        self.assertEqual(after, before)

        # The next save writes the whole list in memory, which kept Bert.
        carl = road.Phone(self.tmp.name, "Carl")
        self.assertEqual(svc.pair(carl, svc.new_token()).status, 200)
        self.assertEqual(svc.paired_fingerprints(), {self.anna.fingerprint, bert.fingerprint, carl.fingerprint})


if __name__ == "__main__":
    FAILING_SYNC = sys.argv.pop(2)
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
