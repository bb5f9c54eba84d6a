#!/usr/bin/python3
"""A stand-in for PackageKit on a private bus: CreateTransaction and a
transaction's SetHints and InstallFiles, answered as packagekitd answers
them once polkit and the dependency check have spoken.

fake_packagekit.py MODE RECORD BUS_ADDRESS [PROGRAM NEW_PROGRAM]

MODE: "install" (Finished with success), "unsatisfiable" (ErrorCode
dep-resolution-failed, then Finished with failure; nothing installed),
"declined" (ErrorCode not-authorized, as when the administrator does not
give permission, then Finished with failure), "no-agent" (the same answer at
once, as packagekitd gives it when polkit has no agent to ask), "vanish"
(the daemon ends during the transaction, as when it crashes). RECORD gets one JSON line per
InstallFiles: the flags, the hints, the files, each file's SHA-256 and mode
and its folder's mode, read while the call runs, as the daemon reads them.
With PROGRAM and NEW_PROGRAM, a successful install puts a copy of
NEW_PROGRAM in PROGRAM's place, as dpkg puts the package's program in place.
Prints "ready" once it owns the name; ends when its standard input closes.
"""
import hashlib
import json
import os
import shutil
import stat
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.PackageKit"
PATH = "/org/freedesktop/PackageKit"
TRANSACTION = "org.freedesktop.PackageKit.Transaction"

# PackageKit's enumerations (pk-enum.h).
EXIT_SUCCESS = 1
EXIT_FAILED = 2
ERROR_DEP_RESOLUTION_FAILED = 13
ERROR_NOT_AUTHORIZED = 48


class Transaction(dbus.service.Object):
    def __init__(self, bus, path, mode, record, replace):
        super().__init__(bus, path)
        self.mode = mode
        self.record = record
        self.replace = replace
        self.hints = []

    @dbus.service.method(TRANSACTION, in_signature="as")
    def SetHints(self, hints):
        self.hints = [str(h) for h in hints]

    @dbus.service.method(TRANSACTION, in_signature="tas")
    def InstallFiles(self, flags, files):
        entry = {"flags": int(flags), "hints": self.hints, "files": []}
        for name in files:
            with open(name, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            entry["files"].append({
                "name": str(name), "sha256": digest,
                "mode": stat.S_IMODE(os.stat(name).st_mode),
                "folder_mode": stat.S_IMODE(os.stat(os.path.dirname(name)).st_mode)})
        with open(self.record, "a") as f:
            f.write(json.dumps(entry) + "\n")
        # The answer comes later, in signals, as the daemon's does; polkit
        # answers at once when it has nobody to ask.
        GLib.timeout_add(0 if self.mode == "no-agent" else 100, self.finish)

    def finish(self):
        if self.mode == "unsatisfiable":
            self.ErrorCode(ERROR_DEP_RESOLUTION_FAILED,
                           "The following packages have unmet dependencies:\n"
                           "  lumidock: Depends: libsodium99 but it is not installable")
            self.Finished(EXIT_FAILED, 20)
        elif self.mode in ("declined", "no-agent"):
            self.ErrorCode(ERROR_NOT_AUTHORIZED, "Failed to obtain authentication.")
            self.Finished(EXIT_FAILED, 5)
        elif self.mode == "vanish":
            # Gone without a word: its name leaves the bus with it.
            os._exit(3)
        else:
            if self.replace:
                program, new_program = self.replace
                shutil.copy2(new_program, program + ".dpkg-new")
                os.chmod(program + ".dpkg-new", 0o755)
                os.rename(program + ".dpkg-new", program)
            self.Finished(EXIT_SUCCESS, 900)
        return False

    @dbus.service.signal(TRANSACTION, signature="us")
    def ErrorCode(self, code, details):
        pass

    @dbus.service.signal(TRANSACTION, signature="uu")
    def Finished(self, exit, runtime):
        pass


class PackageKit(dbus.service.Object):
    def __init__(self, bus, mode, record, replace):
        super().__init__(bus, PATH)
        self.bus = bus
        self.mode = mode
        self.record = record
        self.replace = replace
        self.count = 0

    @dbus.service.method(BUS_NAME, out_signature="o")
    def CreateTransaction(self):
        self.count += 1
        path = f"/{self.count}_stand_in"
        Transaction(self.bus, path, self.mode, self.record, self.replace)
        return dbus.ObjectPath(path)


def main():
    mode, record, address = sys.argv[1:4]
    replace = tuple(sys.argv[4:6]) if len(sys.argv) == 6 else None
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    PackageKit(bus, mode, record, replace)
    bus.request_name(BUS_NAME)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
