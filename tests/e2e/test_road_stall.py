"""The real 30-second stall of a PATCH body, against lumidock-service with
its own time-outs: a phone that sends part of a file over HTTP/2 and then
goes silent gets 204 with the new offset after 30 s, and the upload resumes
from there. (The other suites shorten the time-out.)"""

import os
import sys
import tempfile
import time
import unittest

import road

BINARY = None


class RealStall(unittest.TestCase):
    def wait_for_length(self, svc, phone, upload_id, length):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            on_disk = os.path.getsize(svc.temp_file(upload_id))
            if on_disk == length and svc.offset(phone, upload_id) == length:
                return
            time.sleep(0.05)
        self.fail(f"the file did not reach {length} bytes while the body was open (it holds {on_disk})")

    def test_silent_body_is_released_after_thirty_seconds(self):
        with tempfile.TemporaryDirectory() as tmp:
            phone = road.Phone(tmp, "Anna")
            svc = road.Service(BINARY, os.path.join(tmp, "svc"))
            try:
                self.assertEqual(svc.pair(phone).status, 200)
                content = road.pattern(10000, seed=30)
                upload_id = svc.new_upload(phone, "slow.jpg", content)

                client = road.H2Client(svc.port, phone, timeout=60)
                # A phone on a slow link: every piece it sends is in the
                # file, and in the offset a status request answers, while
                # the body is still open.
                stream = client.patch(upload_id, 0, content[:1000], end=False)
                self.wait_for_length(svc, phone, upload_id, 1000)
                started = time.monotonic()
                client.send(stream, content[1000:2000])
                self.wait_for_length(svc, phone, upload_id, 2000)
                answer = client.answer(stream, timeout=45)
                elapsed = time.monotonic() - started
                client.close()

                self.assertEqual(answer.status, 204, answer)
                self.assertEqual(answer.headers["upload-offset"], "2000")
                self.assertGreaterEqual(elapsed, 29.5)
                self.assertLess(elapsed, 40)
                self.assertIn("chunk stream stalled, releasing session id=" + upload_id, svc.log())

                self.assertEqual(svc.offset(phone, upload_id), 2000)
                done = svc.patch(phone, upload_id, 2000, content[2000:])
                self.assertEqual(done.status, 201, done)
            finally:
                svc.stop()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
