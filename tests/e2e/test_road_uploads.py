"""Files along the whole upload road against the real lumidock-service, with
curl over HTTP/1.1 and HTTP/2: announced, sent in several PATCHes, verified,
filed by their dates, recorded in the index and listed in the manifest; and
the refusals on the way (offset mismatch, overflow, wrong hash, a temporary
file changed between two requests, duplicates, foreign upload ids)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import road

BINARY = None
PROTOCOLS = ("--http1.1", "--http2")


class Uploads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.anna = road.Phone(cls.tmp.name, "Anna")
        cls.ben = road.Phone(cls.tmp.name, "Ben")
        cls.service = road.Service(BINARY, os.path.join(cls.tmp.name, "svc"))
        svc = cls.service
        assert svc.pair(cls.anna).status == 200
        assert svc.pair(cls.ben, token=svc.new_token()).status == 200

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.tmp.cleanup()

    def assertStored(self, path, content):
        """The file at `path` holds exactly `content`, checked with b3sum."""
        self.assertTrue(os.path.isfile(path), path)
        self.assertEqual(road.b3(path), road.blake3_hex(content), path)

    def assertNoSession(self, upload_id):
        self.assertNotIn(upload_id, [s["id"] for s in self.service.sessions()])
        self.assertFalse(os.path.exists(self.service.temp_file(upload_id)))

    def index_entry(self, phone, name):
        matches = [e for e in self.service.index(phone) or [] if e["name"] == name]
        self.assertEqual(len(matches), 1, name)
        return matches[0]

    def test_three_patches_over_each_protocol(self):
        svc = self.service
        for n, version in enumerate(PROTOCOLS):
            with self.subTest(version=version):
                content = road.pattern(10000, seed=10 + n)
                name = "IMG_%d.jpg" % n
                created = svc.announce(self.anna, name, content, capture_time="2022-03-04T05:06:07+01:00",
                                       version=version)
                self.assertEqual(created.status, 201, created)
                upload_id = created.json()["upload_id"]
                self.assertRegex(upload_id, "^[0-9a-f]{32}$")
                self.assertEqual(created.body, ('{"upload_id":"%s","offset":0}' % upload_id).encode())

                # The session has its empty temporary file; it stays in
                # memory until a PATCH ends without finishing the upload.
                self.assertEqual([s for s in svc.sessions() if s["id"] == upload_id], [])
                self.assertEqual(os.path.getsize(svc.temp_file(upload_id)), 0)
                self.assertEqual(svc.call(self.anna, "GET", "/uploads/" + upload_id, version).json(),
                                 {"offset": 0, "size": 10000})

                first = svc.patch(self.anna, upload_id, 0, content[:3000], version)
                self.assertEqual(first.status, 204, first)
                self.assertEqual(first.headers["upload-offset"], "3000")
                # Written down before the offset was acknowledged.
                self.assertEqual([s["name"] for s in svc.sessions() if s["id"] == upload_id], [name])
                self.assertEqual(svc.offset(self.anna, upload_id, version), 3000)
                # Announcing the same file again resumes it.
                resumed = svc.announce(self.anna, name, content, version=version)
                self.assertEqual((resumed.status, resumed.json()), (200, {"upload_id": upload_id, "offset": 3000}))

                second = svc.patch(self.anna, upload_id, 3000, content[3000:7000], version)
                self.assertEqual((second.status, second.headers["upload-offset"]), (204, "7000"))
                last = svc.patch(self.anna, upload_id, 7000, content[7000:], version)
                self.assertEqual(last.status, 201, last)
                self.assertEqual(last.body, b'{"stored":true}')

                stored = os.path.join(svc.target, "Anna", "2022", "2022-03", name)
                self.assertStored(stored, content)
                self.assertNoSession(upload_id)
                entry = self.index_entry(self.anna, name)
                self.assertEqual(entry["size"], 10000)
                self.assertEqual(entry["hash"], road.announced_hash(content))
                self.assertEqual(entry["stored_path"], stored)
                self.assertEqual(entry.get("capture_time"), "2022-03-04T05:06:07+01:00")
                self.assertTrue(svc.wait_for_log("file stored id=" + upload_id))

    def test_dates_and_albums_from_real_images(self):
        cases = [
            # (fixture, album, capture time, folders below the device folder by layout)
            ("exif-date.jpg", "Urlaub", "2019-01-01T10:00:00Z", ("Urlaub", "2021", "2021-06", "2021-06-15")),
            ("exif-date.heic", None, None, ("", "2023", "2023-07", "2023-07-07")),
            ("exif-date.png", "Familie & Feste", None, ("Familie & Feste", "2020", "2020-02", "2020-02-29")),
            ("exif-date.webp", None, None, ("", "2018", "2018-12", "2018-12-31")),
            ("exif-datetime-only.jpg", None, None, ("", "2019", "2019-11", "2019-11-03")),
            ("no-exif.jpg", None, "2017-08-09T23:30:00-05:00", ("", "2017", "2017-08", "2017-08-09")),
        ]
        for layout in ("month", "day"):
            svc = road.Service(BINARY, os.path.join(self.tmp.name, "dates-" + layout), layout=layout)
            try:
                self.assertEqual(svc.pair(self.ben).status, 200)
                for n, (fixture, album, capture_time, (album_folder, year, month, day)) in enumerate(cases):
                    with self.subTest(layout=layout, fixture=fixture):
                        content = road.fixture(fixture)
                        upload_id, last = svc.upload(self.ben, fixture, content, pieces=2, version=PROTOCOLS[n % 2],
                                                     album=album, capture_time=capture_time)
                        self.assertEqual(last.status, 201, last)
                        folder = os.path.join(svc.target, "Ben", album_folder, year, month if layout == "month" else day)
                        self.assertStored(os.path.join(folder, fixture), content)
                        self.assertEqual([s for s in svc.sessions() if s["id"] == upload_id], [])
                        entry = [e for e in svc.index(self.ben) if e["name"] == fixture][0]
                        self.assertEqual(entry.get("album"), album)
                        self.assertEqual(entry["stored_path"], os.path.join(folder, fixture))
            finally:
                svc.stop()

    def test_manifest_lists_what_was_stored(self):
        svc = self.service
        phone = road.Phone(self.tmp.name, "Carla")
        self.assertEqual(svc.pair(phone, token=svc.new_token()).status, 200)
        # Listed under the names they were stored under: the last one's
        # quotes are not allowed in file names.
        files = [("a.jpg", road.pattern(100, 1)), ("b.mov", road.pattern(5000, 2)), ("c _q_.jpg", b"")]
        for name, content in files:
            announced = name.replace("_q_", '"q"')
            self.assertEqual(svc.upload(phone, announced, content, pieces=1)[1].status, 201)
        for version in PROTOCOLS:
            manifest = svc.call(phone, "GET", "/manifest", version)
            self.assertEqual(manifest.status, 200)
            self.assertEqual(manifest.headers["x-manifest-count"], "3")
            expected = "".join(json.dumps({"name": n, "size": len(c), "hash": road.announced_hash(c)},
                                          separators=(",", ":"), ensure_ascii=False) + "\n" for n, c in files)
            self.assertEqual(manifest.body.decode(), expected)
        # The index file on disk holds the same, in the same order.
        self.assertEqual([e["name"] for e in svc.index(phone)], [n for n, _ in files])

    def test_empty_file(self):
        svc = self.service
        for version in PROTOCOLS:
            with self.subTest(version=version):
                name = "empty-%s.txt" % version.strip("-")
                upload_id = svc.new_upload(self.anna, name, b"", capture_time="2020-01-01T00:00:00Z", version=version)
                done = svc.patch(self.anna, upload_id, 0, b"", version)
                self.assertEqual(done.status, 201, done)
                self.assertStored(os.path.join(svc.target, "Anna", "2020", "2020-01", name), b"")

    def test_offset_mismatch_and_overflow(self):
        svc = self.service
        content = road.pattern(10000, seed=77)
        for version in PROTOCOLS:
            with self.subTest(version=version):
                upload_id = svc.new_upload(self.anna, "mismatch-%s.jpg" % version.strip("-"), content)
                self.assertEqual(svc.patch(self.anna, upload_id, 0, content[:5000], version).status, 204)

                mismatch = svc.patch(self.anna, upload_id, 4000, content[4000:6000], version)
                self.assertEqual(mismatch.status, 409, mismatch)
                self.assertEqual(mismatch.body, b'{"error":"offset_mismatch","message":"Server ist bei Offset 5000.",'
                                                b'"offset":5000}')
                for bad in ("-1", "4.2", "", "abc"):
                    refused = svc.patch(self.anna, upload_id, bad, b"x", version)
                    self.assertEqual(refused.status, 400, (bad, refused))
                    self.assertEqual(refused.json()["message"], "Header Upload-Offset fehlt oder ist ungültig")

                overflow = svc.patch(self.anna, upload_id, 5000, content[5000:] + b"surplus", version)
                self.assertEqual(overflow.status, 400, overflow)
                self.assertEqual(overflow.json()["message"],
                                 "Chunk \u00fcberschreitet die angek\u00fcndigte Gr\u00f6\u00dfe von 10000 Bytes")
                # Cut back to where the refused request began.
                self.assertEqual(os.path.getsize(svc.temp_file(upload_id)), 5000)
                self.assertEqual(svc.offset(self.anna, upload_id, version), 5000)
                self.assertEqual(svc.patch(self.anna, upload_id, 5000, content[5000:], version).status, 201)

    def test_wrong_hash_and_changed_temporary_file(self):
        svc = self.service
        content = road.pattern(10000, seed=5)
        for version in PROTOCOLS:
            with self.subTest(version=version, case="wrong hash"):
                upload_id = svc.new_upload(self.anna, "wrong-%s.jpg" % version.strip("-"), content,
                                           hash=road.announced_hash(b"something else"))
                self.assertEqual(svc.patch(self.anna, upload_id, 0, content[:6000], version).status, 204)
                refused = svc.patch(self.anna, upload_id, 6000, content[6000:], version)
                self.assertEqual(refused.status, 422, refused)
                self.assertEqual(refused.json()["error"], "hash_mismatch")
                self.assertEqual(svc.call(self.anna, "GET", "/uploads/" + upload_id, version).status, 404)
                self.assertNoSession(upload_id)

            with self.subTest(version=version, case="changed between requests"):
                name = "tampered-%s.jpg" % version.strip("-")
                upload_id = svc.new_upload(self.anna, name, content)
                self.assertEqual(svc.patch(self.anna, upload_id, 0, content[:6000], version).status, 204)
                # The bytes on disk change, their length does not.
                with open(svc.temp_file(upload_id), "r+b") as f:
                    f.seek(100)
                    f.write(bytes([content[100] ^ 0xFF]))
                refused = svc.patch(self.anna, upload_id, 6000, content[6000:], version)
                self.assertEqual(refused.status, 422, refused)
                self.assertNoSession(upload_id)
                self.assertIsNone(next((e for e in svc.index(self.anna) if e["name"] == name), None))

    def test_duplicates(self):
        svc = self.service
        content = road.pattern(3000, seed=9)
        upload_id, done = svc.upload(self.anna, "dup.jpg", content, capture_time="2021-01-02T03:04:05Z")
        self.assertEqual(done.status, 201)
        # Known from the index: answered at once, nothing recorded.
        for version in PROTOCOLS:
            again = svc.announce(self.anna, "dup.jpg", content, version=version)
            self.assertEqual((again.status, again.body), (200, b'{"duplicate":true}'))
        self.assertEqual([s for s in svc.sessions() if s["name"] == "dup.jpg"], [])

        # The same bytes already lying where the file would go (an index that
        # was lost): stored as a duplicate of that file.
        other = road.pattern(2000, seed=11)
        place = os.path.join(svc.target, "Anna", "2021", "2021-01", "there.jpg")
        os.makedirs(os.path.dirname(place), exist_ok=True)
        with open(place, "wb") as f:
            f.write(other)
        upload_id, done = svc.upload(self.anna, "there.jpg", other, capture_time="2021-01-02T03:04:05Z")
        self.assertEqual(done.status, 201, done)
        self.assertEqual(done.body, b'{"stored":true,"duplicate":true}')
        self.assertEqual(self.index_entry(self.anna, "there.jpg")["stored_path"], place)
        self.assertEqual(sorted(os.listdir(os.path.dirname(place))), ["dup.jpg", "there.jpg"])
        self.assertNoSession(upload_id)

    def test_foreign_and_malformed_upload_ids(self):
        svc = self.service
        content = road.pattern(500, seed=3)
        upload_id = svc.new_upload(self.anna, "mine.jpg", content)
        for version in PROTOCOLS:
            for who, path in [(self.ben, "/uploads/" + upload_id),
                              (self.anna, "/uploads/" + upload_id.upper()),
                              (self.anna, "/uploads/" + upload_id[:31]),
                              (self.anna, "/uploads/%2e%2e"),
                              (self.anna, "/uploads/.lumidock-tmp")]:
                with self.subTest(version=version, path=path, who=who.name):
                    for method, data, headers in [("GET", None, ()), ("PATCH", b"x", ("upload-offset: 0",))]:
                        answer = svc.call(who, method, path, version, data, headers)
                        self.assertEqual(answer.status, 404, answer)
                        self.assertEqual(answer.json()["error"], "unknown_upload")
        self.assertEqual(svc.offset(self.anna, upload_id), 0)


class SmallVolume(unittest.TestCase):
    """A target folder on a volume with less free space than the 500 MiB that
    new uploads must leave: only empty files are accepted, and "/info"
    reports the free space as it is."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.volume = os.path.join(self.tmp.name, "small")
        os.makedirs(self.volume)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", self.volume],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.tmp.cleanup()
            self.skipTest("cannot mount a small tmpfs here (needs root): " + mounted.stderr.strip())
        self.service = None

    def tearDown(self):
        try:
            if self.service is not None:
                self.service.stop()
        finally:
            subprocess.run(["umount", self.volume], check=False)
            self.tmp.cleanup()

    def test_only_empty_files_fit(self):
        phone = road.Phone(self.tmp.name, "Anna")
        self.service = svc = road.Service(BINARY, self.volume)
        self.assertEqual(svc.pair(phone).status, 200)

        info = svc.call(phone, "GET", "/info").json()
        self.assertLess(info["free_space_bytes"], 64 * 1024 * 1024 + 1)
        self.assertGreater(info["free_space_bytes"], 0)

        for version in PROTOCOLS:
            refused = svc.announce(phone, "one-%s.jpg" % version.strip("-"), b"x", version=version)
            self.assertEqual(refused.status, 507, refused)
            self.assertEqual(refused.json(), {"error": "no_space",
                                              "message": "Auf dem PC ist nicht genug freier Speicherplatz."})
            empty = svc.announce(phone, "empty-%s.txt" % version.strip("-"), b"", version=version)
            self.assertEqual(empty.status, 201, empty)
        self.assertEqual(len(svc.temp_files()), 2)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
