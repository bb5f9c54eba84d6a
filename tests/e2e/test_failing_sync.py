"""A disk that refuses to sync an upload's temporary file, against the real
lumidock-service: the PATCH whose bytes could not be synced is answered
with an error instead of an offset, the file keeps only the bytes
acknowledged before, and once the disk syncs again the upload resumes and
completes.

The refusal comes from a small library loaded with LD_PRELOAD
(failing_sync.c) that fails fsync or fdatasync with EIO, as a failing disk
does, for the temporary files only and only while a flag file exists."""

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
        cls.anna = road.Phone(cls.tmp.name, "Anna")
        saved = dict(os.environ)
        os.environ.update({"LD_PRELOAD": FAILING_SYNC, "LUMIDOCK_FAILING_SYNC": cls.flag})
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
        if os.path.exists(self.flag):
            os.remove(self.flag)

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


if __name__ == "__main__":
    FAILING_SYNC = sys.argv.pop(2)
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
