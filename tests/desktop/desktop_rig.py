"""The rig of the desktop end-to-end suite: an X server (Xvfb), a private
session bus with the desktop host stand-in (tray host, notification server,
folder-chooser portal), a private "system" bus, a fresh home, the real
`lumidock` with its log, WebKitWebDriver attached to the program's own
windows, screenshots, and the tray item read over D-Bus like a panel does."""

import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

DEADLINE = 30
FAKE_FIREWALLD = os.path.join(HERE, "..", "..", "desktop", "app", "tests", "fake_firewalld.py")
_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """For Popen's preexec_fn: the child gets SIGKILL when the test process
    ends, however it ends (a ctest time-out included), so nothing is left
    running."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def poll(condition, timeout, step=0.1):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= end:
            return value
        time.sleep(step)


def wait_until(condition, timeout, what):
    value = poll(condition, timeout)
    if not value:
        raise AssertionError("timed out after %s s waiting for %s" % (timeout, what))
    return value


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


ENGINE_PROCESSES = ("WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess")


def process_tree(root):
    """`root` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The name may hold spaces and parentheses: the parent follows the last ")".
        children.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def process_name(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0].decode(errors="replace")) or "?"
    except OSError:
        return "?"


def engine_processes(root):
    """Names of the web engine's processes that `root` runs."""
    return [name for name in map(process_name, process_tree(root)) if name in ENGINE_PROCESSES]


class Lines:
    """A child's output stream collected line by line in a thread."""

    def __init__(self, stream, copy_to=None):
        self.lines = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.copy_to = copy_to
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            with self.lock:
                self.lines.append(line)
            if self.copy_to:
                with open(self.copy_to, "a", encoding="utf-8") as f:
                    f.write(line + "\n")
        self.done.set()

    def text(self):
        with self.lock:
            return "\n".join(self.lines)

    def snapshot(self):
        with self.lock:
            return list(self.lines)


class Desktop:
    """Xvfb, the two private buses and the desktop host, all under `folder`."""

    def __init__(self, folder, firewalld=False):
        self.folder = folder
        self.procs = []
        self.display = self._start_xvfb()
        self.session_address = self._start_bus("session")
        self.system_address = self._start_bus("system")
        self.firewalld_state_file = None
        if firewalld:
            # The firewall helper's own firewalld stand-in, over a state file:
            # one active zone "public" with the firewall on (target
            # "default") and no rule for this program yet.
            self.firewalld_state_file = os.path.join(folder, "firewalld.json")
            ssh = {"short": "SSH", "description": "", "ports": [["22", "tcp"]]}
            with open(self.firewalld_state_file, "w") as f:
                json.dump({"default_zone": "public",
                           "zones": {"public": {"target": "default", "services": ["ssh"], "interfaces": ["lan0"]}},
                           "permanent": {"zones": {"public": {"services": ["ssh"]}}, "services": {"ssh": ssh}},
                           "runtime_services": {"ssh": ssh}, "fail": []}, f)
            fw = subprocess.Popen([sys.executable, FAKE_FIREWALLD, self.firewalld_state_file, self.system_address],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  preexec_fn=die_with_parent)
            self.procs.append(fw)
            lines = Lines(fw.stdout, os.path.join(folder, "firewalld.log"))
            wait_until(lambda: "ready" in lines.snapshot(), DEADLINE, "the firewalld stand-in on the system bus")
        # Same-user stand-in for polkit's pkexec, first on the program's PATH:
        # it notes its arguments and runs the program as it is.
        self.bin = os.path.join(folder, "bin")
        os.makedirs(self.bin)
        self.pkexec_calls = os.path.join(folder, "pkexec.calls")
        with open(os.path.join(self.bin, "pkexec"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec "$@"\n' % self.pkexec_calls)
        os.chmod(os.path.join(self.bin, "pkexec"), 0o755)
        self.answer_file = os.path.join(folder, "folder-dialog-answer")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.session_address)
        self.host = subprocess.Popen([sys.executable, os.path.join(HERE, "desktop_host.py"), self.answer_file],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                                     preexec_fn=die_with_parent)
        self.procs.append(self.host)
        self.host_lines = Lines(self.host.stdout, os.path.join(folder, "desktop-host.log"))
        wait_until(lambda: any('"ready"' in line for line in self.host_lines.snapshot()), DEADLINE,
                   "the desktop host on the session bus")
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.session_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def _start_xvfb(self):
        proc, display = self.start_x_server("xvfb.log")
        return display

    def start_x_server(self, log_name):
        """One more X server (Xvfb): (process, display)."""
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                 "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, preexec_fn=die_with_parent,
                                stderr=open(os.path.join(self.folder, log_name), "w"))
        self.procs.append(proc)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        return proc, ":" + number

    def _start_bus(self, name):
        socket_path = os.path.join(self.folder, name + "-bus")
        proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                                 "--address=unix:path=" + socket_path], stdout=subprocess.PIPE, text=True,
                                stderr=open(os.path.join(self.folder, name + "-bus.log"), "w"),
                                preexec_fn=die_with_parent)
        self.procs.append(proc)
        return proc.stdout.readline().strip()

    # ---- what the stand-ins saw -------------------------------------------

    def host_records(self, key):
        records = []
        for line in self.host_lines.snapshot():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if key in record:
                records.append(record[key])
        return records

    def firewalld_state(self):
        """What the firewalld stand-in holds: {"state": run time,
        "permanent": configuration}, each {"zones": {zone: {"services"}},
        "services": {service: [[port, protocol]]}}."""
        with open(self.firewalld_state_file) as f:
            d = json.load(f)
        return {
            "state": {"zones": d["zones"],
                      "services": {k: v["ports"] for k, v in d.get("runtime_services", {}).items()}},
            "permanent": {"zones": d["permanent"]["zones"],
                          "services": {k: v["ports"] for k, v in d["permanent"]["services"].items()}},
        }

    def firewalld_calls(self):
        """The stand-in's methods called so far, in order."""
        with open(self.firewalld_state_file) as f:
            return json.load(f).get("calls", [])

    def notifications(self):
        return self.host_records("notification")

    def answer_folder_dialog(self, folder):
        with open(self.answer_file, "w", encoding="utf-8") as f:
            f.write(folder)

    # ---- the tray item, as a panel reads it ----------------------------------

    def tray_item(self):
        names = self.host_records("tray_registered")
        return names[-1] if names else None

    def _call(self, name, path, iface, method, args, reply):
        return self.bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def tray_property(self, prop):
        return self._call(self.tray_item(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), "(v)")[0]

    def tray_tooltip(self):
        return self.tray_property("ToolTip")[2]

    def tray_menu(self):
        """[(id, label, enabled)] of the menu's entries (separators left out)."""
        menu_path = self.tray_property("Menu")
        _, layout = self._call(self.tray_item(), menu_path, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in layout[2]:
            ident, props = child[0], child[1]
            if props.get("type") == "separator":
                continue
            entries.append((ident, props.get("label", "").replace("__", "\0").replace("_", "").replace("\0", "_"),
                            props.get("enabled", True)))
        return entries

    def tray_click_menu(self, label):
        entries = self.tray_menu()
        for ident, text, _ in entries:
            if text == label:
                menu_path = self.tray_property("Menu")
                self._call(self.tray_item(), menu_path, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("s", ""), 0)), None)
                return
        raise AssertionError("no menu entry %r in %r" % (label, entries))

    def set_tray_host(self, present):
        """A panel's tray ends (the watcher stays) or starts again."""
        before = len(self.host_records("tray_host"))
        self.host.send_signal(signal.SIGUSR2 if present else signal.SIGUSR1)
        wait_until(lambda: self.host_records("tray_host")[before:] == [present], DEADLINE,
                   "the tray host to be %s" % ("back" if present else "gone"))

    def tray_activate(self):
        self._call(self.tray_item(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                   GLib.Variant("(ii)", (0, 0)), None)

    # ---- the screen ------------------------------------------------------------

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True, timeout=60,
                       capture_output=True)
        return path

    def window_ids(self, title):
        """The X ids of the mapped top-level windows titled `title`."""
        tree = subprocess.run(["xwininfo", "-display", self.display, "-root", "-children"], capture_output=True,
                              text=True, timeout=30).stdout
        found = []
        for line in tree.splitlines():
            line = line.strip()
            if not line.startswith("0x") or '"' not in line:
                continue
            ident, rest = line.split(" ", 1)
            if rest.split('"')[1] != title:
                continue
            info = subprocess.run(["xwininfo", "-display", self.display, "-id", ident], capture_output=True,
                                  text=True, timeout=30).stdout
            if "IsViewable" in info:
                found.append(int(ident, 16))
        return found

    def close_window(self, title):
        """Asks the window titled `title` to close, as a window manager's close
        button does (WM_DELETE_WINDOW); False when no such window is mapped."""
        ids = self.window_ids(title)
        if not ids:
            return False

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(self.display.encode())
        if not display:
            raise AssertionError("cannot open the display " + self.display)
        try:
            for window in ids:
                event = Event()
                event.xclient.type = 33  # ClientMessage
                event.xclient.window = window
                event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
                event.xclient.format = 32
                event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
                event.xclient.data[1] = 0  # CurrentTime
                x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
            x11.XFlush(display)
        finally:
            x11.XCloseDisplay(display)
        return True

    def visible_windows(self, display=None):
        """Names of the mapped top-level windows on the screen (of `display`,
        when another X server's)."""
        display = display or self.display
        tree = subprocess.run(["xwininfo", "-display", display, "-root", "-children"], capture_output=True,
                              text=True, timeout=30).stdout
        found = []
        for line in tree.splitlines():
            line = line.strip()
            if not line.startswith("0x") or "(has no name)" in line:
                continue
            ident, rest = line.split(" ", 1)
            info = subprocess.run(["xwininfo", "-display", display, "-id", ident], capture_output=True,
                                  text=True, timeout=30).stdout
            if "IsViewable" in info:
                found.append(rest.split('"')[1] if '"' in rest else rest)
        return found

    def window_icons(self, title):
        """The images of the _NET_WM_ICON of the window titled `title`, as
        the window manager reads them: (width, height, RGBA bytes) each."""
        out = subprocess.run(["xprop", "-display", self.display, "-notype", "-name", title, "32c", "_NET_WM_ICON"],
                             capture_output=True, text=True, timeout=30).stdout
        values = [int(n) for n in re.findall(r"\d+", out.partition("=")[2])]
        icons = []
        while len(values) >= 2:
            width, height = values[0], values[1]
            pixels = values[2:2 + width * height]
            values = values[2 + width * height:]
            rgba = bytearray()
            for argb in pixels:
                rgba += bytes(((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, (argb >> 24) & 255))
            icons.append((width, height, bytes(rgba)))
        return icons

    @staticmethod
    def save_rgba(width, height, rgba, path, scale=4):
        subprocess.run(["convert", "-size", "%dx%d" % (width, height), "-depth", "8", "rgba:-", "-filter", "point",
                        "-resize", "%d%%" % (100 * scale), path], input=rgba, check=True, timeout=60,
                       capture_output=True)
        return path

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=10)


class Program:
    """One run of the real `lumidock` on the desktop, with a home of its own
    (`home`, shared by every run of one test)."""

    def __init__(self, binary, desktop, home, args=(), lang="en", automation=True, name="lumidock", display=None):
        self.desktop = desktop
        self.home = home
        self.inspector_port = free_port() if automation else None
        env = {
            "PATH": desktop.bin + ":/usr/bin:/bin",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "DISPLAY": display or desktop.display,
            "GDK_BACKEND": "x11",
            "DBUS_SESSION_BUS_ADDRESS": desktop.session_address,
            "DBUS_SYSTEM_BUS_ADDRESS": desktop.system_address,
            # GTK's folder chooser through the portal stand-in.
            "GTK_USE_PORTAL": "1",
            "NO_COLOR": "1",
            "NO_AT_BRIDGE": "1",
            "MERVANTO_LANG": lang,
            "LANG": "C.UTF-8",
            "LUMIDOCK_LOG": "debug,mdns=warn,http=warn",
            # No update check may reach the network from a test.
            "MERVANTO_UPDATE_ENDPOINT": "https://127.0.0.1:9/feed.json",
        }
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            os.makedirs(env[key], exist_ok=True)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        if automation:
            env["LUMIDOCK_AUTOMATION"] = "1"
            env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:%d" % self.inspector_port
        self.env = env
        self.console_path = os.path.join(home, "..", name + ".console.log")
        self.proc = subprocess.Popen([binary, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="replace", cwd=home, preexec_fn=die_with_parent)
        self.output = Lines(self.proc.stdout, self.console_path)

    @property
    def data_dir(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "Lumidock")

    def log(self):
        return self.output.text()

    def wait_for_log(self, text, timeout=DEADLINE):
        return wait_until(lambda: text in self.log(), timeout, "%r in the program's log:\n%s" % (text, self.log()[-4000:]))

    def wait(self, timeout=DEADLINE):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end within %s s; log:\n%s" % (timeout, self.log()[-4000:]))
        self.output.done.wait(10)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class Driver:
    """WebKitWebDriver attached to a running program's inspector server,
    driven with Selenium. The program's windows are its browsing contexts."""

    def __init__(self, program, folder):
        from selenium import webdriver
        from selenium.webdriver.common.options import ArgOptions

        class Options(ArgOptions):
            # No browser name: the session is with our program, not a browser.
            @property
            def default_capabilities(self):
                return {}

        from selenium.webdriver.remote.remote_connection import RemoteConnection
        # Without a limit a driver that waits for the program would hang the test.
        RemoteConnection.set_timeout(60)
        wait_until(lambda: self._listening(program.inspector_port), DEADLINE,
                   "the program's inspector server (automation on?); log:\n" + program.log()[-3000:])
        self.port = free_port()
        self.proc = subprocess.Popen(["/usr/bin/WebKitWebDriver", "--port=%d" % self.port,
                                      "--target=127.0.0.1:%d" % program.inspector_port],
                                     stdout=open(os.path.join(folder, "webdriver.log"), "a"), stderr=subprocess.STDOUT,
                                     preexec_fn=die_with_parent)
        wait_until(lambda: self._listening(self.port), DEADLINE, "WebKitWebDriver to listen")
        self.session = None
        end = time.monotonic() + DEADLINE
        error = None
        while time.monotonic() < end and self.session is None:
            try:
                self.session = webdriver.Remote(command_executor="http://127.0.0.1:%d" % self.port, options=Options())
            except Exception as e:  # the program's inspector server may not listen yet
                error = e
                time.sleep(0.5)
        if self.session is None:
            self.close()
            raise AssertionError("no WebDriver session with the program: %s" % error)
        self.session.set_script_timeout(30)

    @staticmethod
    def _listening(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def view_of_current(self):
        return self.session.execute_script(
            "for (const v of ['wizard', 'pair', 'settings']) {"
            "  const el = document.getElementById('view-' + v);"
            "  if (el && !el.hidden) return v; }"
            "return null;")

    def windows(self):
        """{view: handle} of the program's open windows."""
        found = {}
        current = None
        try:
            current = self.session.current_window_handle
        except Exception:
            pass
        for handle in self.session.window_handles:
            try:
                self.session.switch_to.window(handle)
                view = self.view_of_current()
            except Exception:
                continue
            if view:
                found[view] = handle
        if current in self.session.window_handles:
            self.session.switch_to.window(current)
        return found

    def switch_to(self, view, timeout=DEADLINE):
        handle = wait_until(lambda: self.windows().get(view), timeout, "a window that shows the %s view" % view)
        self.session.switch_to.window(handle)
        return handle

    def js(self, script, *args):
        return self.session.execute_script(script, *args)

    def text(self, element_id):
        return self.js("const el = document.getElementById(arguments[0]); return el ? el.textContent : null;",
                       element_id)

    def shown(self, element_id):
        return self.js("const el = document.getElementById(arguments[0]);"
                       "return !!el && !el.hidden && el.getClientRects().length > 0;", element_id)

    def value(self, element_id):
        return self.js("return document.getElementById(arguments[0]).value;", element_id)

    def set_value(self, element_id, text):
        from selenium.webdriver.common.by import By
        element = self.session.find_element(By.ID, element_id)
        element.clear()
        if text:
            element.send_keys(text)
        actual = self.value(element_id)
        if actual != text:
            raise AssertionError("typed %r into #%s, it holds %r" % (text, element_id, actual))

    def click(self, element_id):
        from selenium.webdriver.common.by import By
        self.session.find_element(By.ID, element_id).click()

    def click_closing(self, element_id):
        """A click that closes its own window: the driver may lose the window
        before it answers the click."""
        from selenium.common.exceptions import NoSuchWindowException
        try:
            self.click(element_id)
        except NoSuchWindowException:
            pass

    def screenshot(self, path):
        self.session.save_screenshot(path)
        return path

    def close(self):
        # The session is not deleted: ending an automation session may close
        # the program's windows, which would muddle what the test checks.
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
