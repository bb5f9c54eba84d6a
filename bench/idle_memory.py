#!/usr/bin/python3
"""What the tray program holds while the user does nothing: the proportional
set size (PSS) of the real `lumidock` and of every process it started,
read from /proc/PID/smaps_rollup at three moments:

  at rest       15 s after a configured start with --autostart (no window)
  window open   the settings window open (a second start hands over to the
                first), its page loaded
  closed        30 s after that window closed

    bench/idle_memory.py LUMIDOCK [--rest S] [--open S] [--after-close S] [--mappings N]

The program runs with a fresh home on a private X server (Xvfb) and private
session and system buses with the desktop suite's tray host, inside a
network namespace of its own (its mDNS announcement stays there), so it
needs root and ip(8). Prints each figure with the processes behind it."""

import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))

from desktop_rig import ENGINE_PROCESSES, process_name, process_tree  # noqa: E402

SETTINGS_TITLE = "Lumidock settings"


def in_namespace(argv):
    if os.geteuid() != 0 or shutil.which("ip") is None:
        sys.exit("a network namespace of its own needs root and ip(8)")
    name = "lumidock-bench-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        # A "LAN" of its own, as the desktop suite has: the announcement
        # runs as it would at home and goes nowhere.
        for cmd in (["link", "set", "lo", "up"],
                    ["link", "add", "lan0", "type", "veth", "peer", "name", "lan1"],
                    ["link", "set", "lan1", "up"],
                    ["addr", "add", "10.77.0.2/24", "dev", "lan0"],
                    ["link", "set", "lan0", "multicast", "on", "up"]):
            subprocess.run(["ip", "-n", name] + cmd, check=True, capture_output=True, timeout=30)
        return subprocess.run(["ip", "netns", "exec", name, sys.executable, os.path.abspath(__file__), "--inside"]
                              + argv).returncode
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


# ---- processes and their memory ----------------------------------------------

def memory_of(pid):
    """(PSS, anonymous PSS, RSS) in KiB, or None for a process that has ended."""
    values = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] in ("Rss:", "Pss:", "Pss_Anon:"):
                    values[parts[0]] = int(parts[1])
    except OSError:
        return None
    if "Pss:" not in values:
        return None
    return values["Pss:"], values.get("Pss_Anon:", 0), values.get("Rss:", 0)


def mappings_of(pid):
    """{mapping name: PSS KiB} of one process, anonymous memory as "[anon]"."""
    found = {}
    name = None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                parts = line.split()
                if "-" in parts[0] and not parts[0].endswith(":"):
                    name = parts[5] if len(parts) > 5 else "[anon]"
                elif parts[0] == "Pss:":
                    found[name] = found.get(name, 0) + int(parts[1])
    except OSError:
        pass
    return found


def threads_of(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def measure(root):
    rows = []
    for pid in process_tree(root):
        memory = memory_of(pid)
        if memory:
            rows.append((process_name(pid), pid, memory[0], memory[1], memory[2], threads_of(pid)))
    return rows


def report_mappings(root, count):
    for pid in process_tree(root):
        top = sorted(mappings_of(pid).items(), key=lambda item: -item[1])[:count]
        if top:
            print("  %s %d, largest mappings by PSS:" % (process_name(pid), pid))
            for name, pss in top:
                print("    %8.1f MiB  %s" % (pss / 1024.0, name))


def report(what, rows):
    mib = lambda kib: kib / 1024.0  # noqa: E731
    print("\n%s" % what)
    print("  %-24s %8s %10s %10s %10s %8s" % ("process", "pid", "PSS MiB", "anon MiB", "RSS MiB", "threads"))
    for name, pid, pss, anon, rss, threads in rows:
        print("  %-24s %8d %10.1f %10.1f %10.1f %8d" % (name, pid, mib(pss), mib(anon), mib(rss), threads))
    total, anon, rss = (sum(r[i] for r in rows) for i in (2, 3, 4))
    engine = [r[0] for r in rows if r[0] in ENGINE_PROCESSES]
    print("  %-24s %8s %10.1f %10.1f %10.1f" % ("total", "", mib(total), mib(anon), mib(rss)))
    print("  web engine processes: %s" % (", ".join(engine) if engine else "none"))
    sys.stdout.flush()
    return "%6.1f MiB  (RSS %6.1f MiB)" % (mib(total), mib(rss)), engine


# ---- the window --------------------------------------------------------------

def window_id(display, title):
    done = subprocess.run(["xwininfo", "-display", display, "-name", title], capture_output=True, text=True,
                          timeout=30)
    for line in done.stdout.splitlines():
        if "Window id:" in line:
            return int(line.split("Window id:")[1].split()[0], 16)
    return None


def close_window(display, xid):
    """Asks the window to close as a window manager's close button does
    (WM_DELETE_WINDOW); Xvfb has no window manager to do it."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open display " + display)
    try:
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = xid
        event.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, xid, 0, 0, ctypes.byref(event))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


# ---- the run -------------------------------------------------------------------

def main_inside(argv):
    from desktop_rig import Desktop, die_with_parent, engine_processes, poll, wait_until

    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--rest", type=float, default=15, help="seconds after the start (default 15)")
    parser.add_argument("--open", type=float, default=10, help="seconds the window is open (default 10)")
    parser.add_argument("--after-close", type=float, default=30, help="seconds after the close (default 30)")
    parser.add_argument("--mappings", type=int, default=0, help="also list each process's N largest mappings")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for the program, to compare settings")
    args = parser.parse_args(argv)
    binary = os.path.abspath(args.binary)

    folder = tempfile.mkdtemp(prefix="lumidock-idle-")
    desktop = Desktop(folder)
    program = None
    try:
        home = os.path.join(folder, "home")
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "DISPLAY": desktop.display,
            "GDK_BACKEND": "x11",
            "DBUS_SESSION_BUS_ADDRESS": desktop.session_address,
            "DBUS_SYSTEM_BUS_ADDRESS": desktop.system_address,
            "NO_COLOR": "1",
            "NO_AT_BRIDGE": "1",
            "MERVANTO_LANG": "en",
            "LANG": "C.UTF-8",
            # No update check may reach the network.
            "MERVANTO_UPDATE_ENDPOINT": "https://127.0.0.1:9/feed.json",
        }
        env.update(item.split("=", 1) for item in args.env)
        for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME"):
            os.makedirs(env[key])
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        # Configured as after the wizard, so the backend runs as it does all day.
        data_dir = os.path.join(env["XDG_CONFIG_HOME"], "Lumidock")
        target = os.path.join(folder, "Photos")
        os.makedirs(data_dir)
        os.makedirs(target)
        with open(os.path.join(data_dir, "config.json"), "w") as f:
            json.dump({"target_dir": target, "server_name": "Bench-PC", "preferred_port": 8737,
                       "folder_layout": "month"}, f)
        # One phone paired, so a second start opens the settings window (with
        # none it opens the pairing window).
        with open(os.path.join(data_dir, "paired_devices.json"), "w") as f:
            json.dump([{"fingerprint": "A" * 43, "display_name": "Phone", "folder_name": "Phone",
                        "paired_at": "2026-01-01T00:00:00Z"}], f)

        console = open(os.path.join(folder, "console.log"), "wb")
        started = time.monotonic()
        program = subprocess.Popen([binary, "--autostart"], env=env, cwd=home, stdout=console,
                                   stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        wait_until(lambda: desktop.tray_item(), 30, "the tray item")
        time.sleep(max(0.0, started + args.rest - time.monotonic()))
        if program.poll() is not None:
            raise RuntimeError("lumidock ended with %s" % program.returncode)
        rest, rest_engine = report("at rest, %.0f s after the start with --autostart" % args.rest,
                                   measure(program.pid))
        report_mappings(program.pid, args.mappings)

        second = subprocess.run([binary], env=env, cwd=home, capture_output=True, timeout=60)
        if second.returncode != 0:
            raise RuntimeError("the second start ended with %d" % second.returncode)
        xid = wait_until(lambda: window_id(desktop.display, SETTINGS_TITLE), 30,
                         "the settings window; on the screen: %r" % desktop.visible_windows())
        time.sleep(args.open)
        opened, _ = report("settings window open (%.0f s)" % args.open, measure(program.pid))
        report_mappings(program.pid, args.mappings)

        close_window(desktop.display, xid)
        wait_until(lambda: window_id(desktop.display, SETTINGS_TITLE) is None, 30, "the window to close")
        closed_at = time.monotonic()
        # When the engine's processes end on their own, note how long it took.
        gone = poll(lambda: not engine_processes(program.pid), args.after_close, 0.5)
        gone_after = time.monotonic() - closed_at if gone else None
        time.sleep(max(0.0, closed_at + args.after_close - time.monotonic()))
        after, after_engine = report("%.0f s after the window closed" % args.after_close, measure(program.pid))
        report_mappings(program.pid, args.mappings)
        if gone_after is not None:
            print("  the web engine's processes were gone %.1f s after the close" % gone_after)

        # PSS shares a page among the processes that map it: other programs
        # on the machine that use the same libraries lower it; RSS does not.
        print("\nsummary (PSS over lumidock and its children)")
        print("  at rest:      %s  web engine: %s" % (rest, ", ".join(rest_engine) or "none"))
        print("  window open:  %s" % opened)
        print("  after close:  %s  web engine: %s" % (after, ", ".join(after_engine) or "none"))
        return 0
    except Exception:
        with open(os.path.join(folder, "console.log"), errors="replace") as f:
            print("the program's output:\n" + f.read()[-6000:])
        raise
    finally:
        if program and program.poll() is None:
            program.send_signal(signal.SIGTERM)
            try:
                program.wait(timeout=15)
            except subprocess.TimeoutExpired:
                program.kill()
                program.wait(timeout=10)
        desktop.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.exit(main_inside(sys.argv[2:]))
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        sys.exit(2)
    sys.exit(in_namespace(sys.argv[1:]))
