"""The opener against GIO's real handler lookup: a private XDG_DATA_HOME with
recording handlers and a mimeapps.list that makes them the defaults."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

PROBE = os.path.abspath(sys.argv.pop(1))
DEADLINE = 15

RECORDER = textwrap.dedent("""\
    #!/usr/bin/python3
    import json, os, sys
    out = os.path.join(os.environ["OPENER_RECORDS"], "%d-%d.json" % (os.getpid(), len(os.listdir(os.environ["OPENER_RECORDS"]))))
    with open(out + ".tmp", "w") as f:
        json.dump(sys.argv[1:], f)
    os.rename(out + ".tmp", out)
    """)


class OpenerTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        root = self.temp.name
        self.records = os.path.join(root, "records")
        os.mkdir(self.records)
        data = os.path.join(root, "data")
        config = os.path.join(root, "config")
        apps = os.path.join(data, "applications")
        os.makedirs(apps)
        os.makedirs(config)
        recorder = os.path.join(root, "record.py")
        with open(recorder, "w") as f:
            f.write(RECORDER)
        os.chmod(recorder, 0o755)
        # %F hands local files over as paths, %u addresses as they are.
        entries = {
            "folder-recorder.desktop": ("folder %F", "inode/directory;"),
            "url-recorder.desktop": ("url %u", "x-scheme-handler/http;x-scheme-handler/https;"
                                               "x-scheme-handler/mailto;x-scheme-handler/tel;"),
        }
        for name, (args, mime) in entries.items():
            with open(os.path.join(apps, name), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %s\nMimeType=%s\n"
                        % (recorder, args, mime))
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=folder-recorder.desktop\n")
            for scheme in ("http", "https", "mailto", "tel"):
                f.write("x-scheme-handler/%s=url-recorder.desktop\n" % scheme)
        self.env = dict(os.environ, XDG_DATA_HOME=data, XDG_CONFIG_HOME=config,
                        XDG_DATA_DIRS=os.path.join(root, "no-system-data"), OPENER_RECORDS=self.records)
        self.env.pop("XDG_CURRENT_DESKTOP", None)

    def tearDown(self):
        self.temp.cleanup()

    def probe(self, command, target, env=None):
        done = subprocess.run([PROBE, command, target], env=env or self.env, capture_output=True, text=True,
                              timeout=DEADLINE)
        return done.stdout.strip(), done.returncode

    def recorded(self):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            names = [n for n in os.listdir(self.records) if n.endswith(".json")]
            if names:
                with open(os.path.join(self.records, names[0])) as f:
                    return json.load(f)
            time.sleep(0.02)
        raise AssertionError("the handler was not started")

    def test_a_folder_with_spaces_and_umlauts_arrives_intact(self):
        folder = os.path.join(self.temp.name, "Fotos von Anna 100% #1 ä ö ß 'x' [2024]")
        os.mkdir(folder)
        self.assertEqual(self.probe("open-path", folder), ("ok", 0))
        self.assertEqual(self.recorded(), ["folder", folder])

    def test_addresses_of_the_scope_reach_their_handler(self):
        for url in ("https://example.invalid/hilfe?q=a%20b#teil", "http://example.invalid/",
                    "mailto:anna@example.invalid?subject=Lumidock", "tel:+49301234567"):
            with self.subTest(url=url):
                for name in os.listdir(self.records):
                    os.remove(os.path.join(self.records, name))
                self.assertEqual(self.probe("open-url", url), ("ok", 0))
                self.assertEqual(self.recorded(), ["url", url])

    def test_a_file_address_is_refused_and_nothing_starts(self):
        out, code = self.probe("open-url", "file:///etc/passwd")
        self.assertEqual((out, code), ("error Not allowed to open url file:///etc/passwd", 1))
        time.sleep(0.3)
        self.assertEqual(os.listdir(self.records), [])

    def test_without_a_handler_the_error_comes_back(self):
        env = dict(self.env, XDG_DATA_HOME=os.path.join(self.temp.name, "empty"),
                   XDG_CONFIG_HOME=os.path.join(self.temp.name, "empty"))
        out, code = self.probe("open-path", self.temp.name, env)
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("error ") and len(out) > len("error "), out)
        out, code = self.probe("open-path", "relative/folder")
        self.assertEqual(code, 1, out)


if __name__ == "__main__":
    unittest.main()
