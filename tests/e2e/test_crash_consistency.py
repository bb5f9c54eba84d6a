"""Crash consistency of the real lumidock-service: a phone uploads 50 files
of random sizes (0 B to 20 MiB) in random chunk sizes over HTTP/1.1 and
HTTP/2 with curl, three at a time, while the service is killed with SIGKILL
at random moments and started again. The phone resumes every upload from
GET "/uploads/{upload_id}" (announcing the file again when the server no
longer knows the id), as a phone does. At the end every file is stored
exactly once with its content, every record file reads, no session or
temporary file is left, and the manifest lists every file.

A second run sends many small files, each announced and sent in one PATCH
(some in two), while the service is killed every fraction of a second: every
file answered 201 must be stored and synced, and be answered as a duplicate
after the last restart; every offset acknowledged with a 204 must still be
there after the kills that follow it; every record file must read.

The seed is printed; LUMIDOCK_CRASH_SEED=<seed> replays the same files,
chunks, protocols and kill delays (the interleaving of threads may still
differ).

A third part runs the service on a disk that fails, through the library
named by LUMIDOCK_FAILING_SYNC_LIBRARY (failing_sync.c, loaded with
LD_PRELOAD), which refuses chosen syncs with EIO and records every sync of a
folder: a save of "sessions.json" that fails must never let an offset be
acknowledged that a kill then takes back; every folder made on the way of an
upload must be synced into its parent before the answer that depends on it;
and announcements at the same moment must each probe the target folder with
a file of their own."""

import concurrent.futures
import ctypes
import ctypes.util
import json
import math
import os
import struct
import queue
import random
import sys
import tempfile
import threading
import time
import unittest

import peers
import road
from frame import CurlError

BINARY = None
MIB = 1024 * 1024
FILES = 50
WORKERS = 3
KILLS = 25
DEADLINE = 420  # seconds for the whole run


class Upload:
    def __init__(self, number, name, content):
        self.number = number
        self.name = name
        self.content = content
        self.hash = road.announced_hash(content)
        self.rng = None
        self.outcome = None  # "stored" or "duplicate"
        self.events = []


class CrashConsistency(unittest.TestCase):
    def setUp(self):
        self.seed = int(os.environ.get("LUMIDOCK_CRASH_SEED", "20261216"))
        print("\ncrash consistency seed: %d (replay with LUMIDOCK_CRASH_SEED=%d)" % (self.seed, self.seed),
              flush=True)
        self.tmp = tempfile.TemporaryDirectory()
        self.anna = road.Phone(self.tmp.name, "Anna")
        self.service = road.Service(BINARY, os.path.join(self.tmp.name, "svc"))
        self.assertEqual(self.service.pair(self.anna).status, 200)
        self.restart_lock = threading.Lock()
        self.failures = []

    def tearDown(self):
        try:
            self.service.stop()
        finally:
            self.tmp.cleanup()

    def make_uploads(self):
        rng = random.Random(self.seed)
        sizes = [0, 20 * MIB] + [int(math.exp(rng.uniform(0, math.log(20 * MIB)))) for _ in range(FILES - 2)]
        rng.shuffle(sizes)
        uploads = []
        for number, size in enumerate(sizes):
            name = "IMG_%04d.%s" % (number, rng.choice(["jpg", "heic", "mp4"]))
            uploads.append(Upload(number, name, rng.randbytes(size)))
        # The phone offers two files a second time, as after a reinstall.
        for number in (FILES, FILES + 1):
            first = uploads[rng.randrange(FILES)]
            uploads.append(Upload(number, first.name, first.content))
        for u in uploads:
            u.rng = random.Random(self.seed * 1000 + u.number)
        return uploads

    # ---- the phone ----------------------------------------------------------------

    def call(self, method, path, version, data=None, headers=()):
        """One request; None when the service was not there to answer."""
        try:
            return self.service.call(self.anna, method, path, version, data, headers, timeout=60)
        except CurlError:
            return None

    def send(self, u, deadline):
        svc = self.service
        upload_id = None
        offset = None  # None: ask the server
        while time.monotonic() < deadline:
            version = u.rng.choice(["--http1.1", "--http2"])
            if upload_id is None:
                body = ('{"name":"%s","size":%d,"hash":"%s","capture_time":"2024-02-03T04:05:06Z"}'
                        % (u.name, len(u.content), u.hash)).encode()
                answer = self.call("POST", "/uploads", version, body)
                if answer is None:
                    self.wait_for_service()
                    continue
                u.events.append(("announce", answer.status, answer.body[:120]))
                if answer.status == 200 and answer.json() == {"duplicate": True}:
                    u.outcome = "duplicate"
                    return
                if answer.status not in (200, 201):
                    self.failures.append("%s: announcement answered %r" % (u.name, answer))
                    return
                upload_id, offset = answer.json()["upload_id"], answer.json()["offset"]
            if offset is None:
                answer = self.call("GET", "/uploads/" + upload_id, version)
                if answer is None:
                    self.wait_for_service()
                    continue
                u.events.append(("status", answer.status, answer.body[:120]))
                if answer.status == 404:
                    upload_id = None
                    continue
                if answer.status != 200:
                    self.failures.append("%s: status answered %r" % (u.name, answer))
                    return
                offset = answer.json()["offset"]
            chunk = int(math.exp(u.rng.uniform(0, math.log(8 * MIB))))
            piece = u.content[offset:offset + chunk]
            answer = self.call("PATCH", "/uploads/" + upload_id, version, piece, ["upload-offset: %d" % offset])
            if answer is None:
                offset = None
                self.wait_for_service()
                continue
            u.events.append(("patch", offset, len(piece), answer.status, answer.body[:120]))
            if answer.status == 204:
                offset = int(answer.headers["upload-offset"])
            elif answer.status == 201:
                u.outcome = "stored"
                return
            elif answer.status == 409 and answer.json()["error"] == "offset_mismatch":
                offset = answer.json()["offset"]
            elif answer.status == 409:  # busy: a request of before the kill is still being ended
                offset = None
                time.sleep(0.05)
            elif answer.status == 404:
                upload_id = None
            else:
                self.failures.append("%s: PATCH answered %r" % (u.name, answer))
                return
        self.failures.append("%s: not finished in time" % u.name)

    def wait_for_service(self):
        with self.restart_lock:
            pass
        time.sleep(0.05)

    def worker(self, work, deadline):
        while True:
            try:
                u = work.get_nowait()
            except queue.Empty:
                return
            try:
                self.send(u, deadline)
            except Exception as failure:  # noqa: BLE001 - reported with the file
                self.failures.append("%s: %r" % (u.name, failure))

    def killer(self, done, kills):
        rng = random.Random(self.seed + 1)
        for _ in range(KILLS):
            if done.wait(rng.uniform(0.1, 1.5)):
                return
            with self.restart_lock:
                self.service.kill()
                kills.append(time.monotonic())
                try:
                    self.service.restart()
                except Exception as failure:  # noqa: BLE001 - a start that fails after a kill is the finding
                    self.failures.append("no restart after kill %d: %s" % (len(kills), failure))
                    done.set()
                    return

    # ---- the run ---------------------------------------------------------------------

    def test_uploads_survive_sigkill(self):
        svc = self.service
        uploads = self.make_uploads()
        work = queue.Queue()
        for u in uploads:
            work.put(u)
        deadline = time.monotonic() + DEADLINE
        done = threading.Event()
        kills = []
        killer = threading.Thread(target=self.killer, args=(done, kills), daemon=True)
        workers = [threading.Thread(target=self.worker, args=(work, deadline), daemon=True) for _ in range(WORKERS)]
        killer.start()
        for w in workers:
            w.start()
        for w in workers:
            w.join(DEADLINE + 60)
        done.set()
        killer.join(60)
        print("killed %d times; %d stored, %d answered as duplicates"
              % (len(kills), sum(u.outcome == "stored" for u in uploads),
                 sum(u.outcome == "duplicate" for u in uploads)), flush=True)
        self.assertEqual(self.failures, [], "seed %d" % self.seed)
        self.assertGreater(len(kills), 0)

        # Every file once in the index, with its content on disk.
        files = {}
        for u in uploads:
            files[(u.name, u.hash)] = u
        entries = svc.index(self.anna)
        self.assertEqual(sorted((e["name"], e["hash"]) for e in entries), sorted(files))
        for e in entries:
            self.assertEqual(e["size"], len(files[(e["name"], e["hash"])].content))
            self.assertEqual(road.b3(e["stored_path"]), road.blake3_hex(files[(e["name"], e["hash"])].content),
                             e["stored_path"])
        # Stored exactly once: no other file in the device's folders.
        device = os.path.join(svc.target, "Anna")
        stored = sorted(os.path.join(device, p) for p in peers.files_below(device))
        self.assertEqual(stored, sorted(e["stored_path"] for e in entries))

        # No session and no temporary file is left; every record reads.
        self.assertEqual(svc.sessions(), [])
        self.assertEqual(svc.temp_files(), [])
        peers.check_records_read(self, svc)
        leftovers = [p for p in peers.files_below(svc.data) if p.endswith(".tmp")]
        self.assertEqual(leftovers, [])

        # The manifest lists every file, over both protocols.
        for version in ("--http1.1", "--http2"):
            manifest = svc.call(self.anna, "GET", "/manifest", version)
            self.assertEqual(manifest.status, 200)
            lines = [json.loads(line) for line in manifest.body.splitlines()]
            self.assertEqual(sorted((m["name"], m["hash"]) for m in lines), sorted(files))
            self.assertEqual(manifest.headers["x-manifest-count"], str(len(files)))


class SmallFilesCrashConsistency(CrashConsistency):
    """Small files at full speed, killed at random moments."""

    SMALL_FILES = 240
    SMALL_KILLS = 30
    test_uploads_survive_sigkill = None  # the large files' run is the base class's own

    def send_small(self, u, deadline, acknowledged):
        upload_id = None
        offset = None
        # A quarter of the files is sent in two requests, so that offsets
        # are acknowledged before the file is finished.
        split = len(u.content) // 2 if u.number % 4 == 0 else None
        lost = None  # an acknowledged session that the server no longer knows
        while time.monotonic() < deadline:
            version = u.rng.choice(["--http1.1", "--http2"])
            if upload_id is None:
                body = ('{"name":"%s","size":%d,"hash":"%s"}' % (u.name, len(u.content), u.hash)).encode()
                answer = self.call("POST", "/uploads", version, body)
                if answer is None:
                    self.wait_for_service()
                    continue
                if answer.status == 200 and answer.json() == {"duplicate": True}:
                    # A session may only be gone because its file was
                    # stored (a 201 lost to the kill).
                    u.outcome = "duplicate"
                    return
                if answer.status not in (200, 201):
                    self.failures.append("%s: announcement answered %r" % (u.name, answer))
                    return
                if lost is not None:
                    self.failures.append("%s: session %s with acknowledged offset %d lost"
                                         % (u.name, lost, acknowledged[lost]))
                    lost = None
                upload_id, offset = answer.json()["upload_id"], answer.json()["offset"]
                self.check_offset(u, upload_id, offset, acknowledged, "resumed")
            if offset is None:
                answer = self.call("GET", "/uploads/" + upload_id, version)
                if answer is None:
                    self.wait_for_service()
                    continue
                if answer.status == 404:
                    lost = upload_id if acknowledged.get(upload_id, 0) > 0 else None
                    upload_id = None
                    continue
                if answer.status != 200:
                    self.failures.append("%s: status answered %r" % (u.name, answer))
                    return
                offset = answer.json()["offset"]
                self.check_offset(u, upload_id, offset, acknowledged, "status")
            end = split if split is not None and offset < split else len(u.content)
            answer = self.call("PATCH", "/uploads/" + upload_id, version, u.content[offset:end],
                               ["upload-offset: %d" % offset])
            if answer is None:
                offset = None
                self.wait_for_service()
                continue
            if answer.status == 204:
                offset = int(answer.headers["upload-offset"])
                acknowledged[upload_id] = max(acknowledged.get(upload_id, 0), offset)
            elif answer.status == 201:
                u.outcome = "stored"
                return
            elif answer.status == 409 and answer.json()["error"] == "offset_mismatch":
                offset = answer.json()["offset"]
                self.check_offset(u, upload_id, offset, acknowledged, "offset_mismatch")
            elif answer.status == 409:
                offset = None
                time.sleep(0.05)
            elif answer.status == 404:
                lost = upload_id if acknowledged.get(upload_id, 0) > 0 else None
                upload_id = None
            else:
                self.failures.append("%s: PATCH answered %r" % (u.name, answer))
                return
        self.failures.append("%s: not finished in time" % u.name)

    def check_offset(self, u, upload_id, offset, acknowledged, how):
        if offset < acknowledged.get(upload_id, 0):
            self.failures.append("%s: %s offset %d of %s below the acknowledged %d"
                                 % (u.name, how, offset, upload_id, acknowledged[upload_id]))

    def test_small_files_survive_sigkill(self):
        svc = self.service
        rng = random.Random(self.seed + 2)
        uploads = [Upload(n, "SMALL_%04d.jpg" % n, rng.randbytes(rng.randrange(1, 300 * 1024)))
                   for n in range(self.SMALL_FILES)]
        for u in uploads:
            u.rng = random.Random(self.seed * 1000 + 500 + u.number)
        work = queue.Queue()
        for u in uploads:
            work.put(u)
        acknowledged = {}
        deadline = time.monotonic() + DEADLINE
        done = threading.Event()
        kills = []

        def worker():
            while True:
                try:
                    u = work.get_nowait()
                except queue.Empty:
                    return
                try:
                    self.send_small(u, deadline, acknowledged)
                except Exception as failure:  # noqa: BLE001 - reported with the file
                    self.failures.append("%s: %r" % (u.name, failure))

        def killer():
            krng = random.Random(self.seed + 3)
            for _ in range(self.SMALL_KILLS):
                if done.wait(krng.uniform(0.05, 0.6)):
                    return
                with self.restart_lock:
                    svc.kill()
                    kills.append(time.monotonic())
                    try:
                        svc.restart()
                    except Exception as failure:  # noqa: BLE001 - a start that fails after a kill is the finding
                        self.failures.append("no restart after kill %d: %s" % (len(kills), failure))
                        done.set()
                        return

        killing = threading.Thread(target=killer, daemon=True)
        workers = [threading.Thread(target=worker, daemon=True) for _ in range(WORKERS)]
        killing.start()
        for w in workers:
            w.start()
        for w in workers:
            w.join(DEADLINE + 60)
        done.set()
        killing.join(60)
        print("small files: killed %d times; %d stored, %d answered as duplicates, %d offsets acknowledged"
              % (len(kills), sum(u.outcome == "stored" for u in uploads),
                 sum(u.outcome == "duplicate" for u in uploads), len(acknowledged)), flush=True)
        self.assertEqual(self.failures, [], "seed %d" % self.seed)
        self.assertGreater(len(kills), 0)

        # One more kill right after the last answer: whatever was answered
        # 201 must have been on the disk already.
        svc.kill()
        svc.restart()
        for u in uploads:
            again = self.call("POST", "/uploads", "--http2",
                              ('{"name":"%s","size":%d,"hash":"%s"}' % (u.name, len(u.content), u.hash)).encode())
            self.assertIsNotNone(again, u.name)
            self.assertEqual((again.status, again.json()), (200, {"duplicate": True}), u.name)
        svc.stop()

        entries = svc.index(self.anna)
        self.assertEqual(sorted(e["name"] for e in entries), sorted(u.name for u in uploads))
        by_name = {u.name: u for u in uploads}
        for e in entries:
            self.assertEqual(road.b3(e["stored_path"]), road.blake3_hex(by_name[e["name"]].content), e["stored_path"])
        device = os.path.join(svc.target, "Anna")
        self.assertEqual(sorted(os.path.join(device, p) for p in peers.files_below(device)),
                         sorted(e["stored_path"] for e in entries))
        self.assertEqual(svc.sessions(), [])
        self.assertEqual(svc.temp_files(), [])
        peers.check_records_read(self, svc)
        self.assertEqual([p for p in peers.files_below(svc.data) if p.endswith(".tmp")], [])


class FailingDisk(unittest.TestCase):
    """The real service on a disk that refuses chosen syncs."""

    def setUp(self):
        library = os.environ.get("LUMIDOCK_FAILING_SYNC_LIBRARY")
        self.assertTrue(library and os.path.exists(library), "LUMIDOCK_FAILING_SYNC_LIBRARY names no library")
        self.tmp = tempfile.TemporaryDirectory()
        self.flag = os.path.join(self.tmp.name, "refuse")
        self.sync_log = os.path.join(self.tmp.name, "folder-syncs")
        self.anna = road.Phone(self.tmp.name, "Anna")
        saved = dict(os.environ)
        os.environ.update({"LD_PRELOAD": library, "LUMIDOCK_FAILING_SYNC": self.flag,
                           "LUMIDOCK_SYNC_LOG": self.sync_log})
        try:
            self.service = road.Service(BINARY, os.path.join(self.tmp.name, "svc"))
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.assertEqual(self.service.pair(self.anna).status, 200)

    def tearDown(self):
        try:
            self.service.stop()
        finally:
            self.tmp.cleanup()

    def refuse(self, call, where):
        with open(self.flag, "w") as f:
            f.write("%s\n%s\n" % (call, where))

    def allow(self):
        if os.path.exists(self.flag):
            os.remove(self.flag)

    def folder_syncs(self):
        """The folders synced since the last call, in order."""
        if not os.path.exists(self.sync_log):
            return []
        with open(self.sync_log) as f:
            lines = f.read().splitlines()
        os.remove(self.sync_log)
        return [line.split(" ", 1)[1] for line in lines]

    def expect_error(self, answer, key, what):
        self.assertIsNotNone(answer, what)
        self.assertEqual(answer.status, 500, "%s: %r" % (what, answer))
        self.assertEqual(answer.json()["error"], key, "%s: %r" % (what, answer))
        self.assertIn("Input/output error", answer.json()["message"], what)

    def kill_and_resume(self, name, content, acknowledged, version):
        """SIGKILL, start again, announce the file again: the offset it
        resumes from; the upload is then finished and checked."""
        svc = self.service
        svc.kill()
        svc.restart()
        again = svc.announce(self.anna, name, content, version=version)
        self.assertIn(again.status, (200, 201), again)
        offset = again.json()["offset"]
        self.assertGreaterEqual(offset, acknowledged, "%s: an acknowledged offset was lost in the kill" % name)
        done = svc.patch(self.anna, again.json()["upload_id"], offset, content[offset:], version)
        self.assertEqual(done.status, 201, done)
        return offset

    @staticmethod
    def next_second():
        """Waits for the wall clock's next second (at most one): the
        session's last progress then changes, and its record is saved."""
        time.sleep(1.0 - math.modf(time.time())[0] + 0.01)

    def test_a_failed_session_save_acknowledges_nothing(self):
        svc = self.service
        cases = []
        for version in ("--http1.1", "--http2"):
            for size in (300 * 1024, 6 * MIB):  # recorded at the end of a request, or before its body
                for when in ("first", "later"):
                    cases.append((version, size, when))
        for number, (version, size, when) in enumerate(cases):
            with self.subTest(version=version, size=size, save=when):
                content = road.pattern(size, seed=number + 11)
                name = "IMG_%d_%s_%d.jpg" % (number, when, size)
                upload_id = svc.new_upload(self.anna, name, content, version=version)
                acknowledged = 0
                part = size // 4
                if when == "later":
                    first = svc.patch(self.anna, upload_id, 0, content[:part], version)
                    self.assertEqual(first.status, 204, first)
                    acknowledged = part
                    self.next_second()

                self.refuse("fsync", "/sessions.json.tmp")
                refused = svc.patch(self.anna, upload_id, acknowledged, content[acknowledged:2 * part], version)
                self.allow()
                self.expect_error(refused, "internal", "PATCH while the record can not be saved")

                # The disk takes the record again: the next offset answered
                # is one that a kill can not take back.
                offset = svc.offset(self.anna, upload_id, version)
                self.assertGreaterEqual(offset, acknowledged)
                kept = svc.patch(self.anna, upload_id, offset, content[offset:3 * part], version)
                self.assertEqual(kept.status, 204, kept)
                acknowledged = int(kept.headers["upload-offset"])
                self.assertEqual(acknowledged, 3 * part)
                self.kill_and_resume(name, content, acknowledged, version)

        self.assertEqual(svc.sessions(), [])
        self.assertEqual(svc.temp_files(), [])
        peers.check_records_read(self, svc)

    def test_new_folders_are_synced_into_their_parents_before_the_answer(self):
        svc = self.service
        target, data = svc.target, svc.data
        temp = os.path.join(target, ".lumidock-tmp")
        device = os.path.join(target, "Anna")
        self.assertFalse(os.path.exists(os.path.join(data, "index")), "the index folder is made by the first file")

        # Each case: the folder whose sync is refused, what to do, the
        # answer's error while the sync fails, and the answer once it syncs
        # (None: the next case goes on from there).
        album, year, month = "Summer", "2019", "2019-07"
        placed_in = os.path.join(device, album, year, month)
        content = road.pattern(200 * 1024, seed=5)
        state = {}

        def announce():
            return svc.announce(self.anna, "IMG_1.jpg", content, album=album, capture_time="2019-07-14T10:00:00Z")

        def first_part():
            upload_id = state["upload_id"]
            offset = svc.offset(self.anna, upload_id)
            return svc.patch(self.anna, upload_id, offset, content[offset:offset + 1000])

        def rest():
            upload_id = state["upload_id"]
            offset = svc.offset(self.anna, upload_id)
            return svc.patch(self.anna, upload_id, offset, content[offset:])

        # No upload is under way: only the service's lock file is in it. The
        # folder then has to be made again, as by a first upload.
        os.remove(os.path.join(temp, "lumidock.lock"))
        os.rmdir(temp)
        new_folders = [temp, device, os.path.join(device, album), os.path.join(device, album, year), placed_in,
                       os.path.join(data, "index")]
        new_folders = [f for f in new_folders if not os.path.isdir(f)]
        cases = [
            # The temporary folder, made again by an announcement after it
            # was deleted, goes into the target folder.
            ("temporary folder", target, announce, "storage_unavailable", 201),
            # A temporary file's name, before the first offset is answered.
            ("temporary file", temp, first_part, "internal", 204),
            # Every level of the place, and the index folder in the data
            # directory with the first file recorded.
            ("album folder", device, rest, "storage_unavailable", None),
            ("year folder", os.path.join(device, album), rest, "storage_unavailable", None),
            ("month folder", os.path.join(device, album, year), rest, "storage_unavailable", None),
            ("index folder", data, rest, "internal", 201),
        ]
        synced = []
        for what, parent, action, error, success in cases:
            with self.subTest(what):
                synced += self.folder_syncs()
                self.refuse("fsync", "=" + parent)
                refused = action()
                self.allow()
                # The answer waited for the sync: its failure is the answer.
                self.expect_error(refused, error, what)
                synced += self.folder_syncs()
                self.assertIn(parent, synced, what)
                if success is None:
                    continue
                done = action()
                self.assertEqual(done.status, success, "%s: %r" % (what, done))
                if what == "temporary folder":
                    state["upload_id"] = done.json()["upload_id"]
        synced += self.folder_syncs()
        self.assertTrue(os.path.isfile(os.path.join(placed_in, "IMG_1.jpg")))
        self.assertEqual([e["name"] for e in svc.index(self.anna)], ["IMG_1.jpg"])
        for folder in new_folders:
            self.assertTrue(os.path.isdir(folder), folder)
            self.assertIn(os.path.dirname(folder), synced, "%s: never synced into its parent" % folder)

        # Folders that exist already cost no sync: the next file of the
        # month syncs none of the levels above the one it lands in.
        _, done = svc.upload(self.anna, "IMG_2.jpg", road.pattern(1000, seed=6), pieces=1, album=album,
                             capture_time="2019-07-15T10:00:00Z")
        self.assertEqual(done.status, 201, done)
        above = {target, device, os.path.join(device, album), os.path.join(device, album, year)}
        self.assertEqual([f for f in self.folder_syncs() if f in above], [])

    def test_announcements_at_the_same_moment_probe_with_files_of_their_own(self):
        svc = self.service
        temp = os.path.join(svc.target, ".lumidock-tmp")
        seen = FolderWatch(temp)
        try:
            files = [("IMG_%03d.jpg" % n, road.pattern(100 + n, seed=n)) for n in range(48)]

            def announce(numbered):
                n, (name, content) = numbered
                return svc.announce(self.anna, name, content, version=("--http1.1", "--http2")[n % 2])

            with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
                answers = list(pool.map(announce, enumerate(files)))
            events = seen.events(deadline=time.monotonic() + 5)
        finally:
            seen.close()
        for (name, _), answer in zip(files, answers):
            self.assertEqual(answer.status, 201, "%s: %r" % (name, answer))
        probes_made = [name for kind, name in events if kind == "create" and name.startswith(".write-probe")]
        probes_gone = [name for kind, name in events if kind == "delete" and name.startswith(".write-probe")]
        self.assertGreaterEqual(len(probes_made), len(files))
        self.assertEqual(len(set(probes_made)), len(probes_made), "two announcements shared a probe")
        self.assertEqual(sorted(probes_gone), sorted(probes_made))
        self.assertEqual([n for n in os.listdir(temp) if n.startswith(".write-probe")], [])



class FolderWatch:
    """Names created and deleted in one folder, from the kernel's inotify."""

    IN_CREATE = 0x100
    IN_DELETE = 0x200
    IN_NONBLOCK = 0o4000

    def __init__(self, folder):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if self.libc.inotify_add_watch(self.fd, os.fsencode(folder), self.IN_CREATE | self.IN_DELETE) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.buffer = b""

    def events(self, deadline):
        """Every event so far: reads until the queue has stayed empty for a
        moment, or until the deadline."""
        found = []
        quiet_since = time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - quiet_since < 0.3:
            try:
                self.buffer += os.read(self.fd, 65536)
                quiet_since = time.monotonic()
            except BlockingIOError:
                time.sleep(0.02)
                continue
            while len(self.buffer) >= 16:
                _, mask, _, length = struct.unpack_from("iIII", self.buffer)
                if len(self.buffer) < 16 + length:
                    break
                name = self.buffer[16:16 + length].rstrip(b"\0").decode()
                self.buffer = self.buffer[16 + length:]
                if mask & self.IN_CREATE:
                    found.append(("create", name))
                if mask & self.IN_DELETE:
                    found.append(("delete", name))
        return found

    def close(self):
        os.close(self.fd)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
