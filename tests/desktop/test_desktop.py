#!/usr/bin/python3
"""The whole desktop program as a user meets it: the real `lumidock` on an X
server (Xvfb) with a tray host, a notification server and a folder-chooser
portal on a private session bus, a fresh home, its pages driven in its own
WebKitGTK windows through WebKitWebDriver, and a phone (curl over HTTP/2,
Python's ssl) that pairs from the QR code read off the screen's SVG and
uploads photos with EXIF dates.

    test_desktop.py LUMIDOCK SHOTS_DIR [en|de [LUMIDOCK_SERVICE]]

Everything runs inside a network namespace of its own (loopback and a veth
"LAN" pair), so the program's mDNS announcement never reaches a real
network. Needs root for the namespace; exits 77 (skipped) where it cannot
be made. Screenshots of each step go to SHOTS_DIR, with steps.txt saying
what each one shows."""

import base64
import hashlib
import json
import os
import shutil
import ssl
import stat
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
LAN_ADDRESS = "10.77.0.2"


# ---------------------------------------------------------------------------
# Outside: the network namespace
# ---------------------------------------------------------------------------

def in_namespace(argv):
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("skipped: a network namespace needs root and ip(8)")
        return SKIP
    name = "lumidock-desk-%d" % os.getpid()
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if made.returncode != 0:
        print("skipped: no network namespace: " + made.stderr.strip())
        return SKIP
    try:
        # A "LAN" of its own: a veth pair whose both ends stay inside.
        for cmd in (["link", "set", "lo", "up"],
                    ["link", "add", "lan0", "type", "veth", "peer", "name", "lan1"],
                    ["link", "set", "lan1", "up"],
                    ["addr", "add", LAN_ADDRESS + "/24", "dev", "lan0"],
                    ["link", "set", "lan0", "multicast", "on", "up"]):
            subprocess.run(["ip", "-n", name] + cmd, check=True, capture_output=True, timeout=30)
        from desktop_rig import die_with_parent
        return subprocess.run(["ip", "netns", "exec", name, sys.executable, os.path.abspath(__file__), "--inside"]
                              + argv, preexec_fn=die_with_parent).returncode
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


# ---------------------------------------------------------------------------
# Inside
# ---------------------------------------------------------------------------

TEXTS = {
    "en": {
        "wizard_title": "Set up Lumidock",
        "settings_title": "Lumidock settings",
        "heading": "Set up Lumidock",
        "error_server_name": "Please enter a name for this PC.",
        "error_target_dir": "Please choose a target folder.",
        "error_target_create": "The target folder could not be created: ",
        "paired": "✓ “{name}” is now connected.",
        "receiving_title": "Lumidock is backing up",
        "receiving_body": "“{device}” → {path}",
        "done_title": "Backup finished",
        "done_body": "{count} new files from “{device}” · {path}",
        "ready": "Ready",
        "tooltip_receiving": "Lumidock – Receiving from {device} … ",
        "status_receiving": "Receiving from {device} … ",
        "status_receiving_file": "Receiving {file} … ",
        "last_run": " · {count} new files from “{device}”",
        "menu_settings": "Settings…",
        "menu_pair": "Connect a new device…",
        "menu_quit": "Quit",
        "saved": "Saved – the server is now running with the new settings.",
        "layout_result": "Done: {moved} moved, {unchanged} already in place, {missing} no longer at the old location.",
        "wizard_hint": "Lumidock then runs in the background – you will find it in the system tray of the panel.",
        "wizard_hint_no_tray": "Lumidock then runs in the background – start Lumidock again from the application menu "
                               "to open its window.",
        "pair_hint": "“Close” only closes this window – Lumidock keeps running in the system tray of the panel.",
        "pair_hint_no_tray": "“Close” only closes this window – Lumidock keeps running in the background; start it "
                             "again from the application menu to open its window.",
    },
    "de": {
        "wizard_title": "Lumidock einrichten",
        "settings_title": "Lumidock-Einstellungen",
        "heading": "Lumidock einrichten",
        "error_server_name": "Bitte einen Namen für diesen PC angeben.",
        "error_target_dir": "Bitte einen Zielordner wählen.",
        "error_target_create": "Zielordner nicht anlegbar: ",
        "paired": "✓ „{name}“ ist jetzt verbunden.",
        "receiving_title": "Lumidock sichert gerade",
        "receiving_body": "„{device}“ → {path}",
        "done_title": "Sicherung abgeschlossen",
        "done_body": "{count} neue Dateien von „{device}“ · {path}",
        "ready": "Bereit",
        "tooltip_receiving": "Lumidock – Empfange von {device} … ",
        "status_receiving": "Empfange von {device} … ",
        "status_receiving_file": "Empfange {file} … ",
        "last_run": " · {count} neue Dateien von „{device}“",
        "menu_settings": "Einstellungen…",
        "menu_pair": "Neues Gerät verbinden…",
        "menu_quit": "Beenden",
        "saved": "Gespeichert – der Server läuft jetzt mit den neuen Einstellungen.",
        "layout_result": "Fertig: {moved} verschoben, {unchanged} schon richtig, {missing} nicht mehr am alten Ort.",
        "wizard_hint": "Lumidock läuft danach im Hintergrund – du findest es im Infobereich der Kontrollleiste.",
        "wizard_hint_no_tray": "Lumidock läuft danach im Hintergrund – starte Lumidock im Anwendungsmenü erneut, um "
                               "sein Fenster zu öffnen.",
        "pair_hint": "„Schließen“ schließt nur dieses Fenster – Lumidock läuft im Infobereich der Kontrollleiste "
                     "weiter.",
        "pair_hint_no_tray": "„Schließen“ schließt nur dieses Fenster – Lumidock läuft im Hintergrund weiter; starte "
                             "es im Anwendungsmenü erneut, um sein Fenster zu öffnen.",
    },
}

# A phone name with markup: the pages must show it as text.
PHONE_NAME = '<img src=x onerror="document.title=1">Anna & <b>Ben</b>'
PHOTOS = (  # fixture, name, the capture day its EXIF data gives
    ("exif-date.jpg", "IMG_0001.jpg", ("2021", "2021-06", "2021-06-15")),
    ("exif-date.heic", "IMG_0002.heic", ("2023", "2023-07", "2023-07-07")),
    ("exif-date.png", "IMG_0003.png", ("2020", "2020-02", "2020-02-29")),
)


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class DesktopRoad(unittest.TestCase):
    """One user's road, step by step; each step builds on the one before."""

    binary = None
    service = None
    shots = None
    lang = "en"

    @classmethod
    def setUpClass(cls):
        from desktop_rig import Desktop
        cls.t = TEXTS[cls.lang]
        cls.tmp = tempfile.mkdtemp(prefix="lumidock-desktop-")
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)
        cls.target = os.path.join(cls.tmp, "Fotos Ä")
        os.makedirs(cls.shots, exist_ok=True)
        cls.steps_path = os.path.join(cls.shots, "steps.txt")
        open(cls.steps_path, "w").close()
        cls.shot_number = 0
        # The English run has firewalld with the firewall on (the wizard's
        # firewall step); the German run has none (nothing to allow).
        cls.firewalld = cls.lang == "en"
        cls.desktop = Desktop(cls.tmp, firewalld=cls.firewalld)
        cls.program = None
        cls.driver = None
        cls.others = []

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.close()
        for program in [cls.program] + cls.others:
            if program:
                program.kill()
        cls.desktop.close()
        for name in os.listdir(cls.tmp):
            if name.endswith(".log"):
                shutil.copy(os.path.join(cls.tmp, name), cls.shots)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- helpers ----------------------------------------------------------------

    def note(self, text):
        with open(self.steps_path, "a", encoding="utf-8") as f:
            f.write(text + "\n")
        print(text, flush=True)

    def shot(self, name, what):
        """A screenshot of the whole screen and, when a window is driven, of
        its page; `what` says what it is meant to show."""
        cls = type(self)
        cls.shot_number += 1
        base = os.path.join(self.shots, "%02d-%s" % (cls.shot_number, name))
        files = []
        if self.driver:
            try:
                # The engine paints a frame or two after the page changed;
                # a shot taken at once can show the state before.
                self.driver.session.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));")
                self.driver.screenshot(base + "-page.png")
                files.append(os.path.basename(base) + "-page.png")
            except Exception as e:  # the window may just have closed
                self.note("  (no page screenshot: %s)" % e)
        self.desktop.screenshot(base + "-screen.png")
        files.append(os.path.basename(base) + "-screen.png")
        self.note("  screenshot %s: %s" % (", ".join(files), what))

    def start(self, *args, automation=True, name="lumidock", display=None):
        from desktop_rig import Program
        return Program(self.binary, self.desktop, self.home, args=args, lang=self.lang, automation=automation,
                       name=name, display=display)

    def attach(self):
        from desktop_rig import Driver
        if type(self).driver:
            type(self).driver.close()
        type(self).driver = Driver(self.program, self.tmp)
        return self.driver

    def drive(self, view, timeout=30):
        """The driver on the window that shows `view`. The web engine ends a
        little after the last window closed, and the driver's session with
        it: a window opened after that needs a new session."""
        from selenium.common.exceptions import WebDriverException
        try:
            self.driver.switch_to(view, timeout=timeout)
        except (WebDriverException, AssertionError):
            self.attach().switch_to(view, timeout=timeout)
        return self.driver

    def config(self):
        path = os.path.join(self.program.data_dir, "config.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def devices(self):
        path = os.path.join(self.program.data_dir, "paired_devices.json")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return json.load(f)

    def wait_text(self, element_id, predicate, what, timeout=30):
        from desktop_rig import wait_until
        return wait_until(lambda: (lambda text: text if text is not None and predicate(text) else None)(
            self.driver.text(element_id)), timeout, what)

    def assert_in_sight(self, element_ids, what):
        """The windows cannot be resized: each element lies inside the window
        as it stands, without scrolling, and nothing covers its middle."""
        for element_id in element_ids:
            sight = self.driver.js(
                "const el = document.getElementById(arguments[0]);"
                "const r = el.getBoundingClientRect();"
                "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                "return [r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,"
                "        !!hit && el.contains(hit), Math.round(r.top), Math.round(r.bottom), innerWidth, innerHeight];",
                element_id)
            self.assertTrue(sight[0] and sight[1], "%s: %s out of sight %r" % (what, element_id, sight))
        self.note("  checked: %s in sight in the %s window: %s" % (what, self.driver.session.title, ", ".join(element_ids)))

    def hint_follows_the_tray(self, element_id, key, shot_name, window):
        """The hint `element_id` names the panel's tray while a tray host
        shows the icon; without one it speaks of a new start, and back."""
        self.wait_text(element_id, lambda t: t == self.t[key], "the hint that names the tray")
        self.desktop.set_tray_host(False)
        self.wait_text(element_id, lambda t: t == self.t[key + "_no_tray"], "the hint without a tray")
        self.driver.js("document.getElementById(arguments[0]).scrollIntoView({block: 'nearest'});", element_id)
        self.shot(shot_name, "the %s window while no panel's tray shows the icon: the hint below speaks of a new "
                             "start, not of the tray" % window)
        self.desktop.set_tray_host(True)
        self.wait_text(element_id, lambda t: t == self.t[key], "the hint that names the tray again")
        self.note("  checked: the %s window's hint followed the tray host: tray -> gone (%r) -> back"
                  % (window, self.t[key + "_no_tray"]))

    def wait_notification(self, summary, count=1, timeout=30):
        from desktop_rig import wait_until
        return wait_until(lambda: (lambda seen: seen if len(seen) >= count else None)(
            [n for n in self.desktop.notifications() if n["summary"] == summary]), timeout,
            "a notification %r; seen %r" % (summary, self.desktop.notifications()))

    # ---- the phone ---------------------------------------------------------------

    def phone_call(self, host_port, phone, method, path, body=None, headers=()):
        """One request as the phone makes it: curl over HTTP/2 with the
        phone's certificate, to the address the QR code gave."""
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            cmd = ["curl", "-sS", "-k", "--http2", "--max-time", "60", "-o", out, "-w", "%{http_code} %{http_version}",
                   "-X", method, "--cert", phone.cert, "--key", phone.key, "https://%s%s" % (host_port, path)]
            if body is not None:
                data = os.path.join(tmp, "body")
                with open(data, "wb") as f:
                    f.write(body if isinstance(body, bytes) else json.dumps(body).encode())
                cmd += ["--data-binary", "@" + data]
            for header in headers:
                cmd += ["-H", header]
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=90)
            self.assertEqual(done.returncode, 0, done.stderr)
            status, version = done.stdout.split()
            self.assertEqual(version, "2", "the phone did not speak HTTP/2")
            with open(out, "rb") as f:
                raw = f.read()
        return int(status), (json.loads(raw) if raw else None)

    def server_fingerprint(self, host_port, phone):
        host, port = host_port.rsplit(":", 1)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.load_cert_chain(phone.cert, phone.key)
        with socket.create_connection((host, int(port)), timeout=10) as raw:
            with context.wrap_socket(raw) as tls:
                der = tls.getpeercert(binary_form=True)
        return base64.urlsafe_b64encode(hashlib.sha256(der).digest()).rstrip(b"=").decode()

    def resolve_by_mdns(self, fingerprint, timeout=20):
        """The announced instance whose TXT "fp" is `fingerprint`, resolved
        with zeroconf on the namespace's LAN interface."""
        from zeroconf import IPVersion, ServiceBrowser, Zeroconf
        service_type = "_mervanto._tcp.local."
        names = set()
        zc = Zeroconf(interfaces=[LAN_ADDRESS], ip_version=IPVersion.V4Only)
        try:
            ServiceBrowser(zc, service_type, handlers=[lambda zeroconf, service_type, name, state_change:
                                                       names.add(name)])
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                for name in list(names):
                    info = zc.get_service_info(service_type, name, timeout=2000)
                    if info and info.properties.get(b"fp") == fingerprint.encode():
                        return {"name": name, "address": info.parsed_addresses()[0], "port": info.port}
                time.sleep(0.2)
        finally:
            zc.close()
        raise AssertionError("no mDNS announcement with fp %s; seen %r" % (fingerprint, names))

    # ---- the road ------------------------------------------------------------------

    def test_01_first_start_opens_the_wizard(self):
        from desktop_rig import wait_until
        self.note("step 1: first start with a fresh data directory (MERVANTO_LANG=%s)" % self.lang)
        type(self).program = self.start()
        self.program.wait_for_log("Lumidock desktop starting")
        driver = self.attach()
        driver.switch_to("wizard")
        self.assertIn(self.t["heading"], driver.text("view-wizard"))
        wait_until(lambda: self.t["wizard_title"] in self.desktop.visible_windows(), 30,
                   "the wizard window titled %r" % self.t["wizard_title"])
        self.assertTrue(driver.value("target-dir"), "the wizard proposes no target folder")
        self.assertTrue(driver.value("server-name"), "the wizard proposes no PC name")
        self.assertIsNone(self.config(), "the first start wrote a configuration")
        # The product's 64 × 64 icon, not the framework's 16 × 16 placeholder.
        icons = self.desktop.window_icons(self.t["wizard_title"])
        self.assertEqual([(w, h) for w, h, _ in icons], [(64, 64)], "the wizard window's _NET_WM_ICON")
        width, height, rgba = icons[0]
        self.assertEqual(rgba[3], 0, "the icon's top left corner is transparent")
        self.desktop.save_rgba(width, height, rgba, os.path.join(self.shots, "wizard-window-icon.png"))
        self.assertEqual(stat.S_IMODE(os.stat(self.program.data_dir).st_mode), 0o700, "the data directory's mode")
        wait_until(self.desktop.tray_item, 30, "the tray item to register with the tray host")
        tooltip = self.desktop.tray_tooltip()
        self.assertTrue(tooltip.startswith("Lumidock"), tooltip)
        labels = [label for _, label, _ in self.desktop.tray_menu()]
        self.assertIn(self.t["menu_quit"], labels)
        # The image the tray host gets keeps the drawn colours: the grey badge
        # of "starting" and "unpaired" and the mark's blue.
        width, height, argb = self.desktop.tray_property("IconPixmap")[0]
        argb = bytes(argb)
        rgba = b"".join(argb[i + 1:i + 4] + argb[i:i + 1] for i in range(0, len(argb), 4))
        pixel = lambda x, y: tuple(rgba[(y * width + x) * 4:(y * width + x) * 4 + 4])  # noqa: E731
        self.assertEqual((width, height, pixel(22, 17), pixel(7, 1)),
                         (32, 32, (0x6B, 0x72, 0x80, 255), (0x0D, 0x5E, 0xAF, 255)), "the tray image's colours")
        self.desktop.save_rgba(width, height, rgba, os.path.join(self.shots, "tray-icon.png"), scale=8)
        self.note("  checked: log line, one window %r showing the wizard view with proposed folder %r and name %r, "
                  "no config.json, tray item registered (tooltip %r, menu %r)"
                  % (self.t["wizard_title"], driver.value("target-dir"), driver.value("server-name"), tooltip, labels))
        self.shot("wizard", "the wizard's first step (target folder, PC name, Next)")

    def test_02_bad_inputs_give_the_errors(self):
        driver = self.driver
        self.note("step 2: bad inputs in the wizard")
        driver.set_value("server-name", "   ")
        driver.click("wizard-next")
        self.wait_text("wizard-error", lambda t: t == self.t["error_server_name"], "the empty-name error")
        self.assertTrue(driver.shown("wizard-error"))
        self.shot("wizard-empty-name", "the wizard with the empty-name error under the fields")

        a_file = os.path.join(self.tmp, "a-file")
        with open(a_file, "w") as f:
            f.write("not a folder")
        driver.set_value("server-name", "Büro-PC")
        driver.set_value("target-dir", os.path.join(a_file, "Fotos"))
        driver.click("wizard-next")
        error = self.wait_text("wizard-error", lambda t: t.startswith(self.t["error_target_create"]),
                               "the target-folder error")
        self.assertIsNone(self.config(), "a refused save wrote a configuration")
        with open(a_file) as f:
            self.assertEqual(f.read(), "not a folder")
        driver.set_value("target-dir", "  ")
        driver.click("wizard-next")
        self.wait_text("wizard-error", lambda t: t == self.t["error_target_dir"], "the empty-folder error")
        self.note("  checked: empty name -> %r; a file as target -> %r; empty target -> %r; no config.json written, "
                  "the file untouched" % (self.t["error_server_name"], error, self.t["error_target_dir"]))
        self.shot("wizard-bad-target", "the wizard with the empty-target error")

    def test_03_save_and_start(self):
        from desktop_rig import wait_until
        driver = self.driver
        self.note("step 3: choose the folder in the folder dialog, name the PC, day folders, save and start")
        self.desktop.answer_folder_dialog(self.target)
        os.makedirs(self.target, exist_ok=True)
        driver.click("pick-dir")
        # The stand-in's record of the dialog comes through its own pipe, and
        # may follow the field's new value.
        wait_until(lambda: driver.value("target-dir") == self.target and self.desktop.host_records("folder_dialog"), 30,
                   "the chosen folder in the field and the dialog's record; dialogs seen: %r"
                   % self.desktop.host_records("folder_dialog"))
        dialog = self.desktop.host_records("folder_dialog")[-1]
        self.assertTrue(dialog["directory"], dialog)
        driver.set_value("server-name", "  Büro-PC  ")
        driver.js("document.querySelector('#wizard-step-1 details').open = true;")
        driver.click("day-folders")
        self.assertTrue(driver.js("return document.getElementById('day-folders').checked;"))
        self.shot("wizard-filled", "the wizard filled in: chosen folder, PC name, Advanced open with day folders ticked")
        driver.click("wizard-next")
        wait_until(lambda: driver.shown("wizard-step-2") or driver.shown("wizard-step-firewall"), 60,
                   "the next wizard step")
        firewall_note = "no firewall step (no firewalld: nothing to allow)"
        if self.firewalld:
            self.assertTrue(driver.shown("wizard-step-firewall"), "firewalld blocks: the firewall step comes")
            self.shot("wizard-firewall", "the wizard's firewall step (Skip, Allow)")
            driver.click("wizard-firewall-allow")
            wait_until(lambda: driver.shown("wizard-step-2") or driver.shown("wizard-firewall-error"), 150,
                       "the connect step after Allow")
            self.assertFalse(driver.shown("wizard-firewall-error"), driver.text("wizard-firewall-error"))
            with open(self.desktop.pkexec_calls) as f:
                calls = f.read().splitlines()
            self.assertEqual(len(calls), 1, calls)
            self.assertTrue(calls[0].startswith(self.binary + " --firewall-allow"), calls)
            state = self.desktop.firewalld_state()
            # Permanently the service; at run time, without a reload, its port.
            self.assertIn("lumidock", state["permanent"]["zones"]["public"]["services"], state)
            ports = state["permanent"]["services"]["lumidock"]
            self.assertEqual([p[1] for p in ports], ["tcp"], state)
            self.assertIn(ports[0], state["state"]["zones"]["public"].get("ports", []), state)
            self.assertNotIn("reload", self.desktop.firewalld_calls())
            # The helper ran as "root" (here the same user): its lines are in
            # this program's log, marked as the helper's.
            self.assertIn('firewall helper line="', self.program.log())
            self.assertIn("firewall allow rule added", self.program.log())
            firewall_note = ("firewall step shown (firewalld blocks); Allow ran %r through the pkexec stand-in; "
                             "firewalld now has the service lumidock %r enabled in zone public permanently, and its "
                             "port open there at run time, with no reload" % (calls[0], ports))
        self.assertTrue(driver.shown("wizard-step-2"), "the connect step with the QR code")
        config = self.config()
        self.assertEqual(config["target_dir"], self.target)
        self.assertEqual(config["server_name"], "Büro-PC")
        self.assertEqual(config["folder_layout"], "day")
        self.assertEqual(config["preferred_port"], 8737)
        wait_until(lambda: driver.js("return !!document.querySelector('#wizard-qr svg');"), 60, "the QR code")
        # The started backend enables the login entry: this executable, --autostart.
        entry_path = os.path.join(self.home, ".config", "autostart", "app.lumidock.desktop")
        wait_until(lambda: os.path.exists(entry_path), 30, "the autostart entry")
        with open(entry_path, encoding="utf-8") as f:
            entry = f.read()
        exec_line = [line for line in entry.splitlines() if line.startswith("Exec=")]
        self.assertTrue(exec_line and exec_line[0].endswith(" --autostart") and self.binary in exec_line[0], entry)
        self.note("  checked: the portal's folder dialog (directory mode) answered %r and the page took it; "
                  "config.json %r; %s; the QR code shown; autostart entry %r"
                  % (self.target, config, firewall_note, exec_line[0]))
        self.assert_in_sight(["wizard-qr", "wizard-later"], "the whole code and Connect later")
        self.shot("wizard-qr", "the wizard's connect step with the QR code and Connect later")
        self.hint_follows_the_tray("wizard-background-hint", "wizard_hint", "wizard-no-tray", "wizard")

    def test_04_pair_from_the_qr_code(self):
        from desktop_rig import wait_until
        from road import Phone
        driver = self.driver
        self.note("step 4: pair the phone with what the QR code holds")
        svg = driver.js("return document.querySelector('#wizard-qr svg').outerHTML;")
        svg_path, png_path = os.path.join(self.shots, "qr.svg"), os.path.join(self.shots, "qr.png")
        with open(svg_path, "w") as f:
            f.write(svg)
        subprocess.run(["rsvg-convert", "-w", "600", "-b", "white", "-o", png_path, svg_path], check=True, timeout=60)
        read = subprocess.run(["zbarimg", "--raw", "-q", png_path], capture_output=True, text=True, timeout=60)
        self.assertEqual(read.returncode, 0, read.stderr)
        url = read.stdout.strip()
        self.assertIn("/pair#", url)
        payload_text = b64url_decode(url.split("#", 1)[1]).decode()
        payload = json.loads(payload_text)
        self.assertEqual(list(payload), ["v", "name", "fp", "token", "hints"])
        self.assertEqual(payload["name"], "Büro-PC")
        hints = [h for h in payload["hints"] if h.startswith(LAN_ADDRESS + ":")]
        self.assertTrue(hints, payload["hints"])
        type(self).address = hints[0]
        type(self).fingerprint = payload["fp"]
        shown_payload = driver.value("wizard-payload")
        # The copyable line under the code is the code's own text.
        self.assertEqual(shown_payload, url)

        phones = os.path.join(self.tmp, "phones")
        os.makedirs(phones, exist_ok=True)
        type(self).phone = Phone(phones, "anna")
        self.assertEqual(self.server_fingerprint(self.address, self.phone), payload["fp"],
                         "the server's certificate is not the one the QR code names")
        status, answer = self.phone_call(self.address, self.phone, "POST", "/pair",
                                         {"v": 1, "token": payload["token"], "device_name": PHONE_NAME})
        self.assertEqual(status, 200, answer)
        paired_text = self.t["paired"].format(name=PHONE_NAME)
        self.wait_text("wizard-paired", lambda t: t.startswith(paired_text), "the paired line in the wizard")
        self.assertIsNone(driver.js("return document.querySelector('#wizard-paired img, #wizard-paired b');"))
        self.assertEqual(driver.session.title, "Lumidock")
        # The used code goes at once: a fresh one replaces it for a second phone.
        fresh_url = wait_until(lambda: (lambda v: v if v and v != url else None)(driver.value("wizard-payload")),
                               30, "a fresh code in the wizard after the pairing")
        fresh_token = json.loads(b64url_decode(fresh_url.split("#", 1)[1]).decode())["token"]
        self.assertNotEqual(fresh_token, payload["token"])

        # The same token again, from another phone: refused, nothing changes.
        other = Phone(phones, "ben")
        status, refused = self.phone_call(self.address, other, "POST", "/pair",
                                          {"v": 1, "token": payload["token"], "device_name": "Ben"})
        self.assertEqual((status, refused["error"]), (403, "bad_token"), refused)
        devices = self.devices()
        self.assertEqual([d["display_name"] for d in devices], [PHONE_NAME])
        type(self).device = devices[0]
        for name in ("config.json", "paired_devices.json"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.program.data_dir, name)).st_mode)
            self.assertEqual(mode, 0o600, "the mode of %s" % name)
        self.note("  checked: QR (rsvg-convert + zbarimg) -> %s; payload keys in order, name, LAN hint %s; the "
                  "server's certificate matches fp; pairing 200; the page shows the markup name as text; a second "
                  "pairing with the used token -> %s %r; paired_devices.json holds one device (folder %r)"
                  % (url.split("#")[0] + "#…", self.address, status, refused, self.device["folder_name"]))
        self.assert_in_sight(["wizard-paired", "wizard-done"], "the connected line and Done")
        self.shot("wizard-paired", "the wizard after pairing: the connected line with the name as plain text, Done")
        driver.click_closing("wizard-done")
        wait_until(lambda: self.t["wizard_title"] not in self.desktop.visible_windows(), 30, "the wizard to close")
        self.shot("wizard-closed", "the screen with no window: the program keeps running in the tray")

    def test_05_upload_notifications_and_settings(self):
        from desktop_rig import poll, wait_until
        from road import announced_hash, fixture
        self.note("step 5: the settings window from the tray menu, then an upload over HTTP/2")
        self.desktop.tray_click_menu(self.t["menu_settings"])
        self.drive("settings")
        wait_until(lambda: self.t["settings_title"] in self.desktop.visible_windows(), 30, "the settings window")
        self.wait_text("settings-status", lambda t: t == self.t["ready"], "the status line Ready")
        self.shot("settings", "the settings window: server name, status Ready, folder, device list")

        tooltips = []
        stop = threading.Event()

        def watch_tooltip():
            while not stop.is_set():
                try:
                    text = self.desktop.tray_tooltip()
                    if not tooltips or tooltips[-1] != text:
                        tooltips.append(text)
                except Exception:
                    pass
                time.sleep(0.05)
        watcher = threading.Thread(target=watch_tooltip, daemon=True)
        watcher.start()

        for fixture_name, name, _ in PHOTOS:
            content = fixture(fixture_name)
            status, answer = self.phone_call(self.address, self.phone, "POST", "/uploads",
                                             {"name": name, "size": len(content), "hash": announced_hash(content),
                                              "mime": "image/jpeg"})
            self.assertEqual(status, 201, answer)
            upload_id = answer["upload_id"]
            half = len(content) // 2
            status, _ = self.phone_call(self.address, self.phone, "PATCH", "/uploads/" + upload_id, content[:half],
                                        headers=["upload-offset: 0"])
            self.assertEqual(status, 204)
            status, answer = self.phone_call(self.address, self.phone, "PATCH", "/uploads/" + upload_id,
                                             content[half:], headers=["upload-offset: %d" % half])
            self.assertEqual((status, answer["stored"]), (201, True), answer)
        # The service names a sending device by its folder name, in the tray,
        # the notifications and the last run alike.
        sender = self.device["folder_name"]
        receiving = self.t["tooltip_receiving"].format(device=sender)
        poll(lambda: any(t.startswith(receiving) for t in tooltips), 10)
        self.shot("settings-receiving", "the settings window while the run is on: status line receiving")
        stop.set()
        watcher.join(5)
        self.assertTrue(any(t.startswith(receiving) for t in tooltips), tooltips)

        folder = os.path.join(self.target, self.device["folder_name"])
        for fixture_name, name, (year, _, day) in PHOTOS:
            placed = os.path.join(folder, year, day, name)
            self.assertTrue(os.path.exists(placed), "%s not at %s" % (name, placed))
            with open(placed, "rb") as f:
                self.assertEqual(f.read(), fixture(fixture_name))

        first = self.wait_notification(self.t["receiving_title"])[0]
        self.assertEqual(first["app"], "Lumidock")
        self.assertEqual(first["body"], self.t["receiving_body"].format(device=sender, path=folder))
        self.note("  checked: 3 photos announced and sent in two PATCHes each over HTTP/2, each stored at its EXIF "
                  "day (%s); tray tooltips seen %r; notification %r / %r"
                  % (", ".join("/".join(p[2][::2]) for p in PHOTOS), tooltips, first["summary"], first["body"]))

        # The run ends at the first check 120 s or more after its last activity.
        done = self.wait_notification(self.t["done_title"], timeout=200)[0]
        self.assertEqual(done["body"], self.t["done_body"].format(count=3, device=sender, path=folder))
        self.assertEqual(len(self.desktop.notifications()), 2, self.desktop.notifications())
        last = self.wait_text("settings-last-run",
                              lambda t: t.endswith(self.t["last_run"].format(count=3, device=sender)),
                              "the last run in the settings window")
        self.wait_text("settings-status", lambda t: t == self.t["ready"], "the status line Ready again")
        self.assertTrue(self.desktop.tray_tooltip() == "Lumidock – " + self.t["ready"], self.desktop.tray_tooltip())
        self.note("  checked: after the quiet time the notification %r / %r (two notifications in all); the "
                  "settings window got run-finished (%r) and status (Ready); tooltip %r"
                  % (done["summary"], done["body"], last, self.desktop.tray_tooltip()))
        self.shot("settings-last-run", "the settings window with the last-run line after the run")

    def test_06_settings_rename_and_layout(self):
        driver = self.driver
        self.note("step 6: settings: empty name refused, rename, switch to month folders")
        driver.set_value("settings-name", " ")
        driver.click("settings-save")
        self.wait_text("settings-error", lambda t: t == self.t["error_server_name"], "the empty-name error")
        self.assertEqual(self.config()["server_name"], "Büro-PC")
        driver.set_value("settings-name", "Büro-PC 2")
        driver.click("settings-save")
        self.wait_text("settings-saved", lambda t: t == self.t["saved"], "the saved line", timeout=60)
        self.assertEqual(self.config()["server_name"], "Büro-PC 2")
        self.wait_text("settings-server-name", lambda t: t == "Büro-PC 2", "the new name in the header")
        self.program.wait_for_log("Mervanto server stopped")
        self.shot("settings-renamed", "the settings window after saving the new name")

        # The phone finds the restarted server as it would on the LAN: by
        # its mDNS announcement (inside this namespace only).
        found = self.resolve_by_mdns(self.fingerprint)
        self.assertEqual(found["port"], self.config()["preferred_port"])
        status, info = self.phone_call("%s:%d" % (found["address"], found["port"]), self.phone, "GET", "/info")
        self.assertEqual(status, 200, info)
        self.note("  checked: empty name -> %r, config unchanged; rename saved (config, header, the old server "
                  "stopped); mDNS gives %r; the phone reaches the restarted server there: /info %r"
                  % (self.t["error_server_name"], found, info))

        driver.js("document.querySelector('#view-settings input[name=layout][value=month]').click();")
        expected = self.t["layout_result"].format(moved=3, unchanged=0, missing=0)
        result = self.wait_text("layout-result", lambda t: t == expected, "the re-sort report", timeout=120)
        self.assertEqual(self.config()["folder_layout"], "month")
        folder = os.path.join(self.target, self.device["folder_name"])
        for _, name, (year, month, day) in PHOTOS:
            self.assertTrue(os.path.exists(os.path.join(folder, year, month, name)), name)
            self.assertFalse(os.path.exists(os.path.join(folder, year, day)), "%s/%s left behind" % (year, day))
        self.note("  checked: month folders -> report %r; the files moved to YEAR/YEAR-MM, the empty day folders "
                  "removed" % result)
        self.shot("settings-month", "the settings window with the re-sort report")

    def test_07_second_start_brings_up_settings(self):
        from desktop_rig import wait_until
        driver = self.driver
        self.note("step 7: close the settings window, start the program again")
        driver.click_closing("settings-close")
        wait_until(lambda: self.t["settings_title"] not in self.desktop.visible_windows(), 30,
                   "the settings window to close")
        second = self.start(automation=False, name="second")
        self.others.append(second)
        self.assertEqual(second.wait(timeout=30), 0, second.log())
        wait_until(lambda: self.t["settings_title"] in self.desktop.visible_windows(), 30,
                   "the settings window of the first instance")
        self.drive("settings")
        self.note("  checked: the second start ended with 0, the running one opened its settings window; "
                  "windows now %r" % self.desktop.visible_windows())
        self.shot("second-start", "the settings window opened again by the second start")

    def test_08_remove_device(self):
        from desktop_rig import wait_until
        driver = self.driver
        self.note("step 8: remove the device")
        driver.js("document.querySelector('#device-list button').click();")
        wait_until(lambda: not self.devices(), 30, "paired_devices.json without the device")
        wait_until(lambda: driver.js("return document.querySelectorAll('#device-list button').length;") == 0, 30,
                   "the device list without the device")
        status, refused = self.phone_call(self.address_now(), self.phone, "GET", "/info")
        self.assertEqual((status, refused["error"]), (403, "not_paired"))
        folder = os.path.join(self.target, self.device["folder_name"])
        self.assertEqual(len([n for _, _, names in os.walk(folder) for n in names]), 3, "backed-up files lost")
        self.note("  checked: the device is gone from the list and paired_devices.json, the phone is refused "
                  "(403 not_paired), its three files stay")
        self.shot("settings-no-device", "the settings window with an empty device list")

    def test_09_pairing_window(self):
        from desktop_rig import wait_until
        from road import Phone
        self.note("step 9: the pairing window from the tray menu: pair a phone there, then close it")
        self.desktop.tray_click_menu(self.t["menu_pair"])
        driver = self.driver
        driver.switch_to("pair", timeout=30)
        wait_until(lambda: driver.js("return !!document.querySelector('#pair-qr svg');"), 30, "the pairing QR code")
        first_url = wait_until(lambda: driver.value("pair-payload") or None, 30, "the code as text")
        self.assert_in_sight(["pair-qr", "pair-close"], "the whole code and Close")
        self.shot("pair-window", "the pairing window: server name, status, the QR code, Close")
        self.hint_follows_the_tray("pair-background-hint", "pair_hint", "pair-no-tray", "pairing")
        token = json.loads(b64url_decode(first_url.split("#", 1)[1]).decode())["token"]

        phones = os.path.join(self.tmp, "phones")
        carla = type(self).carla = Phone(phones, "carla")
        status, answer = self.phone_call(self.address_now(), carla, "POST", "/pair",
                                         {"v": 1, "token": token, "device_name": "Carla"})
        self.assertEqual(status, 200, answer)
        paired_text = self.t["paired"].format(name="Carla")
        self.wait_text("pair-paired", lambda t: t.startswith(paired_text), "the paired line in the pairing window")
        # A fresh code follows a pairing, for the next phone.
        next_url = wait_until(lambda: (lambda v: v if v and v != first_url else None)(driver.value("pair-payload")),
                              30, "a fresh code after the pairing")
        self.assert_in_sight(["pair-paired", "pair-close"], "the connected line and Close")
        self.shot("pair-paired", "the pairing window after a phone paired: the connected line, a fresh code, Close")
        next_token = json.loads(b64url_decode(next_url.split("#", 1)[1]).decode())["token"]

        driver.click_closing("pair-close")
        wait_until(lambda: "pair" not in driver.windows(), 30, "the pairing window to close")
        # Closing the window withdraws the code it showed.
        status, refused = self.phone_call(self.address_now(), Phone(phones, "dora"), "POST", "/pair",
                                          {"v": 1, "token": next_token, "device_name": "Dora"})
        self.assertEqual((status, refused["error"]), (403, "bad_token"), refused)
        self.assertEqual([d["display_name"] for d in self.devices()], ["Carla"])
        self.note("  checked: the tray's menu entry opened the pairing window with a code; Carla paired with it "
                  "(200, the connected line, a fresh code); Close closed the window and withdrew the fresh code "
                  "(a pairing with it -> %s %r); paired_devices.json holds Carla only" % (status, refused["error"]))

    def address_now(self):
        return "%s:%d" % (LAN_ADDRESS, self.config()["preferred_port"])

    def test_10_window_after_the_engine_ended(self):
        from desktop_rig import engine_processes, wait_until
        from road import announced_hash, fixture
        self.note("step 10: close every window, let the web engine end, open the settings window again")
        driver = self.driver
        driver.switch_to("settings")
        driver.click_closing("settings-close")
        wait_until(lambda: not self.desktop.visible_windows(), 30, "every window to close")
        closed = time.monotonic()
        wait_until(lambda: not engine_processes(self.program.proc.pid), 60,
                   "the web engine's processes to end; running: %r" % engine_processes(self.program.proc.pid))
        ended_after = time.monotonic() - closed
        self.assertIsNone(self.program.proc.poll(), "the program ended with its last window")

        self.desktop.tray_click_menu(self.t["menu_settings"])
        wait_until(lambda: self.t["settings_title"] in self.desktop.visible_windows(), 30, "the settings window")
        engine = engine_processes(self.program.proc.pid)
        # The old driver's session went with the engine: a new one.
        driver = self.attach()
        driver.switch_to("settings")
        self.wait_text("settings-status", lambda t: t == self.t["ready"], "the status line Ready")
        wait_until(lambda: driver.js("return document.querySelectorAll('#device-list button').length;") == 1, 30,
                   "Carla in the device list")

        # An upload's status reaches the page as an event.
        carla = self.carla
        content = fixture(PHOTOS[0][0])
        status, answer = self.phone_call(self.address_now(), carla, "POST", "/uploads",
                                         {"name": "IMG_0100.jpg", "size": len(content),
                                          "hash": announced_hash(content), "mime": "image/jpeg"})
        self.assertEqual(status, 201, answer)
        status, answer = self.phone_call(self.address_now(), carla, "PATCH", "/uploads/" + answer["upload_id"],
                                         content, headers=["upload-offset: 0"])
        self.assertEqual((status, answer["stored"]), (201, True), answer)
        carla_folder = [d for d in self.devices() if d["display_name"] == "Carla"][0]["folder_name"]
        receiving = (self.t["status_receiving"].format(device=carla_folder),
                     self.t["status_receiving_file"].format(file="IMG_0100.jpg"))
        shown = self.wait_text("settings-status", lambda t: t.startswith(receiving), "the receiving status")
        self.note("  checked: with every window closed the web engine's processes ended after %.1f s and the "
                  "program ran on; the tray's Settings opened the window again (engine processes %r), its page "
                  "answered (Ready, Carla listed) and got the status event of Carla's upload (%r)"
                  % (ended_after, engine, shown))
        self.shot("settings-reopened", "the settings window opened after the engine had ended, receiving from Carla")

    def test_11_quit_from_the_menu(self):
        self.note("step 11: Quit from the tray menu")
        self.desktop.tray_click_menu(self.t["menu_quit"])
        code = self.program.wait(timeout=30)
        self.assertEqual(code, 0, self.program.log()[-3000:])
        self.driver.close()
        type(self).driver = None
        self.note("  checked: exit code %d" % code)
        self.shot("quit", "the empty screen after Quit")

    def test_12_autostart_opens_no_window(self):
        from desktop_rig import engine_processes, wait_until
        self.note("step 12: a start with --autostart")
        before = len(self.desktop.host_records("tray_registered"))
        program = self.start("--autostart", automation=False, name="autostart")
        self.others.append(program)
        program.wait_for_log("Lumidock desktop starting")
        wait_until(lambda: len(self.desktop.host_records("tray_registered")) > before, 30, "the tray item")
        time.sleep(5)
        self.assertEqual(self.desktop.visible_windows(), [])
        self.assertEqual(engine_processes(program.proc.pid), [], "a web engine without a window")
        self.shot("autostart", "the empty screen: --autostart opened no window")
        self.desktop.tray_click_menu(self.t["menu_quit"])
        self.assertEqual(program.wait(timeout=30), 0)
        self.note("  checked: the tray item came, no window and no web engine process in 5 s, Quit ended it with 0")

    def listen_for_goodbyes(self):
        """Every mDNS record of the service sent with TTL 0 (a goodbye) on
        the namespace's LAN from now on: (list, stop event)."""
        from zeroconf import DNSIncoming
        heard, stop = [], threading.Event()
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        listener.bind(("", 5353))
        listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                            socket.inet_aton("224.0.0.251") + socket.inet_aton(LAN_ADDRESS))
        listener.settimeout(0.2)

        def receive():
            with listener:
                while not stop.is_set():
                    try:
                        data = listener.recv(9000)
                    except socket.timeout:
                        continue
                    try:
                        answers = DNSIncoming(data).answers
                    except Exception as e:  # a failure here must fail the wait, not end it silently
                        heard.append("unreadable packet: %r" % e)
                        continue
                    for record in answers:
                        if record.ttl == 0 and "._mervanto._tcp.local." in record.name:
                            heard.append(record.name)
        threading.Thread(target=receive, daemon=True).start()
        return heard, stop

    def stop_by_signal(self, program, stop, then=()):
        """Sends `stop` to the running program, and right after it each of
        `then` a millisecond apart: it ends with 0 after its announcement's
        goodbye, and leaves no socket behind."""
        from desktop_rig import wait_until
        self.resolve_by_mdns(self.fingerprint)  # announced: there is something to withdraw
        heard, done = self.listen_for_goodbyes()
        try:
            program.proc.send_signal(stop)
            for more in then:
                time.sleep(0.001)
                if program.proc.poll() is None:
                    program.proc.send_signal(more)
            code = program.wait(timeout=30)
            self.assertEqual(code, 0, program.log()[-3000:])
            wait_until(lambda: heard, 10, "the goodbye (TTL 0) of the announcement after %s" % stop.name)
        finally:
            done.set()
        self.assertFalse([h for h in heard if h.startswith("unreadable")], heard)
        self.assertIn("stopping on signal signal=%d" % stop.value, program.log())
        self.assertEqual(program.log().count("stopping on signal"), 1, "one stop, for the first signal only")
        self.assertIn("stopping the service", program.log())
        runtime = program.env["XDG_RUNTIME_DIR"]
        self.assertNotIn("app.lumidock-sim.socket", os.listdir(runtime), "the single-instance socket stayed")
        return sorted(set(heard))

    def test_13_stop_signals(self):
        import signal
        from road import announced_hash, fixture
        self.note("step 13: SIGTERM mid-upload, then SIGINT and SIGHUP, each to a program started with --autostart")
        carla = self.carla
        content = fixture(PHOTOS[0][0]) + os.urandom(1_500_000)
        program = self.start("--autostart", automation=False, name="sigterm")
        self.others.append(program)
        program.wait_for_log("Lumidock desktop starting")
        self.resolve_by_mdns(self.fingerprint)
        status, answer = self.phone_call(self.address_now(), carla, "POST", "/uploads",
                                         {"name": "IMG_0300.jpg", "size": len(content),
                                          "hash": announced_hash(content), "mime": "image/jpeg"})
        self.assertEqual(status, 201, answer)
        upload_id = answer["upload_id"]
        # The whole file in one PATCH at 32 KiB/s, its first: a file this
        # short has its session written down only when a request of it ends,
        # so the stop must end this one as cut short.
        body = os.path.join(self.tmp, "whole.bin")
        with open(body, "wb") as f:
            f.write(content)
        sending = subprocess.Popen(["curl", "-sS", "-k", "--http2", "--max-time", "120", "--limit-rate", "32K",
                                    "-o", "/dev/null", "-X", "PATCH", "--cert", carla.cert, "--key", carla.key,
                                    "-H", "upload-offset: 0", "--data-binary", "@" + body,
                                    "https://%s/uploads/%s" % (self.address_now(), upload_id)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(2)
            self.assertIsNone(sending.poll(), "the slow PATCH ended before the signal")
            heard = self.stop_by_signal(program, signal.SIGTERM)
            sending.wait(timeout=30)
        finally:
            if sending.poll() is None:
                sending.kill()

        # After a restart the bytes the PATCH brought are there, and the
        # upload goes on from where the server says.
        program = self.start("--autostart", automation=False, name="sigint")
        self.others.append(program)
        program.wait_for_log("Lumidock desktop starting")
        self.resolve_by_mdns(self.fingerprint)
        status, answer = self.phone_call(self.address_now(), carla, "GET", "/uploads/" + upload_id)
        self.assertEqual(status, 200, "the upload cut short by the stop was forgotten: %r" % (answer,))
        offset = answer["offset"]
        self.assertGreater(offset, 0, "the bytes of the PATCH cut by the stop were lost")
        status, answer = self.phone_call(self.address_now(), carla, "PATCH", "/uploads/" + upload_id,
                                         content[offset:], headers=["upload-offset: %d" % offset])
        self.assertEqual((status, answer["stored"]), (201, True), answer)
        self.note("  checked: SIGTERM during the first PATCH of a %d-byte file -> exit 0, goodbye heard for %r, no "
                  "socket left; after a restart the upload resumed at %d, what that PATCH brought, and was stored"
                  % (len(content), heard, offset))
        heard = self.stop_by_signal(program, signal.SIGINT)
        self.note("  checked: SIGINT -> exit 0, goodbye heard for %r, no socket left" % heard)
        program = self.start("--autostart", automation=False, name="sighup")
        self.others.append(program)
        program.wait_for_log("Lumidock desktop starting")
        heard = self.stop_by_signal(program, signal.SIGHUP)
        self.note("  checked: SIGHUP -> exit 0, goodbye heard for %r, no socket left" % heard)


    def test_14a_logout_sends_sigterm_then_sighup(self):
        import signal
        self.note("step 14a: a session's end: SIGTERM, then at once SIGHUPs a millisecond apart, to a program that "
                  "serves")
        program = self.start("--autostart", automation=False, name="logout")
        self.others.append(program)
        program.wait_for_log("Lumidock desktop starting")
        heard = self.stop_by_signal(program, signal.SIGTERM, then=[signal.SIGHUP] * 30)
        self.note("  checked: SIGTERM + 30 SIGHUPs 1 ms apart -> exit 0 (not 129), one stop logged, goodbye heard "
                  "for %r, no socket left" % heard)

    def test_14b_ctrl_c_twice_cuts_a_hanging_stop_short(self):
        import signal
        self.note("step 14b: Ctrl-C while a connection that has not begun its TLS handshake holds the stop: again "
                  "at once is ignored, again after a second ends it")
        program = self.start("--autostart", automation=False, name="ctrl-c-twice")
        self.others.append(program)
        program.wait_for_log("Lumidock desktop starting")
        self.resolve_by_mdns(self.fingerprint)
        # A body in flight no longer holds the stop (it ends as one cut
        # short); a peer that connected and sends nothing does, for the
        # stop's 2 s.
        host, port = self.address_now().rsplit(":", 1)
        silent = socket.create_connection((host, int(port)), timeout=10)
        try:
            time.sleep(0.2)
            program.proc.send_signal(signal.SIGINT)
            program.wait_for_log("stopping the service")
            time.sleep(0.1)
            program.proc.send_signal(signal.SIGINT)
            time.sleep(1.0)
            self.assertIsNone(program.proc.poll(), "a second Ctrl-C at once cut the stop short")
            program.proc.send_signal(signal.SIGINT)
            code = program.wait(timeout=30)
        finally:
            silent.close()
        self.assertEqual(code, -signal.SIGINT, program.log()[-3000:])
        self.note("  checked: a second SIGINT 0.1 s into the stop changed nothing; a third 1.1 s later ended the "
                  "program at once by SIGINT (status %d) while the stop still waited for the silent connection" % code)

    def test_15_the_display_goes_first(self):
        from desktop_rig import wait_until
        self.note("step 15: the X server ends under a program with its settings window open (logout on X)")
        x_server, display = self.desktop.start_x_server("xvfb-lost.log")
        program = self.start(automation=False, name="display-lost", display=display)
        self.others.append(program)
        program.wait_for_log("Lumidock desktop starting")
        wait_until(lambda: self.t["settings_title"] in self.desktop.visible_windows(display), 60,
                   "the settings window on the second X server")
        self.resolve_by_mdns(self.fingerprint)
        heard, done = self.listen_for_goodbyes()
        try:
            x_server.kill()
            x_server.wait(timeout=30)
            code = program.wait(timeout=30)
            self.assertEqual(code, 0, program.log()[-3000:])
            wait_until(lambda: heard, 10, "the goodbye (TTL 0) of the announcement after the display went")
        finally:
            done.set()
        log = program.log()
        self.assertIn("display lost; stopping", log)
        self.assertIn("stopping the service", log)
        runtime = program.env["XDG_RUNTIME_DIR"]
        self.assertNotIn("app.lumidock-sim.socket", os.listdir(runtime), "the single-instance socket stayed")
        line = [l for l in log.splitlines() if "display lost; stopping" in l][0]
        self.note("  checked: the X server killed -> exit 0, %r, goodbye heard for %r, no socket left"
                  % (line[line.index("display lost"):], sorted(set(heard))))

    def test_16_autostart_beside_the_service(self):
        from desktop_rig import die_with_parent, wait_until
        self.note("step 16: the service serves the data directory; the login entry starts lumidock --autostart")
        if not self.service:
            self.skipTest("no lumidock-service given")
        env = dict(self.program.env)
        lock_file = os.path.join(self.program.data_dir, "lumidock.lock")
        log_path = os.path.join(self.tmp, "service.console.log")
        with open(log_path, "w") as log:
            service = subprocess.Popen([self.service, "--data-dir", self.program.data_dir], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        try:
            def held_by_service():
                try:
                    with open(lock_file) as f:
                        return f.read().startswith("lumidock-service %d" % service.pid)
                except FileNotFoundError:
                    return False
            wait_until(lambda: held_by_service() or service.poll() is not None, 60, "the service's lock file")
            self.assertIsNone(service.poll(), "the service ended")
            program = self.start("--autostart", automation=False, name="autostart-beside")
            self.others.append(program)
            code = program.wait(timeout=60)
            self.assertEqual(code, 0, program.log()[-3000:])
            self.assertIn("data directory served by lumidock-service; Lumidock ends", program.log())
            self.assertNotIn("data directory in use", program.log())
            self.assertEqual(self.desktop.visible_windows(), [])
            self.assertIsNone(service.poll(), "the service ended")
            self.shot("autostart-beside-service", "the empty screen: --autostart beside the service showed nothing")
            line = [l for l in program.log().splitlines() if "served by lumidock-service" in l][0]
            self.note("  checked: --autostart beside the service -> exit 0, no window, no message; log: %r"
                      % line[line.index("data directory"):])
        finally:
            service.terminate()
            service.wait(timeout=30)


def main_inside(argv):
    binary, shots = os.path.abspath(argv[0]), os.path.abspath(argv[1])
    lang = argv[2] if len(argv) > 2 else "en"
    DesktopRoad.service = os.path.abspath(argv[3]) if len(argv) > 3 else None
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
    DesktopRoad.binary, DesktopRoad.shots, DesktopRoad.lang = binary, os.path.join(shots, lang), lang
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(DesktopRoad)
    result = unittest.TextTestRunner(verbosity=2, failfast=True).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.exit(main_inside(sys.argv[2:]))
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    if not os.path.exists(sys.argv[1]):
        print("skipped: no desktop program at " + sys.argv[1])
        sys.exit(SKIP)
    sys.exit(in_namespace(sys.argv[1:]))
