#!/usr/bin/python3
"""A stand-in for firewalld on a private bus: the D-Bus methods that
Lumidock's firewall check and helper call, over a state kept in a JSON file.

The file holds {"default_zone", "zones": {name: {"target", "services",
"ports", "protocols", "rules_str", "interfaces", "sources"}}, "permanent":
{"zones": {name: {"services"}}, "services": {name: {"short", "description",
"ports"}}}, "runtime_services": {...}, "fail": [method names that answer an
error], "fail_text": {method name: the error's text}}, and "calls", every
method called in order. A zone is active while an interface or a source is
bound to it; targets are written as firewalld answers them ("default",
"ACCEPT", "DROP", "%%REJECT%%"). Every change is written back, so the test reads what
the program did. As in firewalld, the run time knows only the services of
the last start or reload; `reload` puts the permanent configuration in force
and drops every change made at run time alone.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.fedoraproject.FirewallD1"
PATH = "/org/fedoraproject/FirewallD1"
CONFIG_PATH = PATH + "/config"
MAIN = "org.fedoraproject.FirewallD1"
ZONE = MAIN + ".zone"
CONFIG = MAIN + ".config"
CONFIG_ZONE = CONFIG + ".zone"
CONFIG_SERVICE = CONFIG + ".service"


class FirewallError(dbus.DBusException):
    _dbus_error_name = "org.fedoraproject.FirewallD1.Exception"


class State:
    def __init__(self, path):
        self.path = path
        with open(path) as f:
            self.data = json.load(f)
        self.data.setdefault("fail", [])
        self.data.setdefault("fail_text", {})
        self.data.setdefault("calls", [])

    def save(self):
        with open(self.path, "w") as f:
            json.dump(self.data, f, indent=1, sort_keys=True)

    def enter(self, method):
        self.data["calls"].append(method)
        self.save()
        if method in self.data["fail_text"]:
            raise FirewallError(self.data["fail_text"][method])
        if method in self.data["fail"]:
            raise FirewallError("COMMAND_FAILED: injected failure of " + method)


class Firewalld(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, PATH)
        self.state = state
        self.bus = bus
        self.config_objects = {}

    @property
    def d(self):
        return self.state.data

    @dbus.service.method(MAIN, out_signature="s")
    def getDefaultZone(self):
        self.state.enter("getDefaultZone")
        return self.d["default_zone"]

    @dbus.service.method(MAIN, out_signature="as")
    def listServices(self):
        self.state.enter("listServices")
        return dbus.Array(sorted(self.d["runtime_services"]), signature="s")

    @dbus.service.method(MAIN, in_signature="s", out_signature="a{sv}")
    def getServiceSettings2(self, name):
        self.state.enter("getServiceSettings2")
        if name not in self.d["runtime_services"]:
            raise FirewallError("INVALID_SERVICE: " + name)
        s = self.d["runtime_services"][name]
        return dbus.Dictionary({
            "short": dbus.String(s.get("short", "")),
            "description": dbus.String(s.get("description", "")),
            "ports": dbus.Array([dbus.Struct(p, signature="ss") for p in s.get("ports", [])], signature="(ss)"),
        }, signature="sv")

    @dbus.service.method(MAIN)
    def reload(self):
        self.state.enter("reload")
        perm = self.d["permanent"]
        self.d["runtime_services"] = json.loads(json.dumps(perm["services"]))
        for name, zone in self.d["zones"].items():
            zone["services"] = list(perm["zones"].get(name, {}).get("services", []))
            zone["ports"] = list(perm["zones"].get(name, {}).get("ports", []))
        self.state.save()

    @dbus.service.method(ZONE, out_signature="a{sa{sas}}")
    def getActiveZones(self):
        self.state.enter("getActiveZones")
        out = {}
        for name, zone in self.d["zones"].items():
            bound = {key: zone[key] for key in ("interfaces", "sources") if zone.get(key)}
            if bound:
                out[name] = dbus.Dictionary(bound, signature="sas")
        return dbus.Dictionary(out, signature="sa{sas}")

    @dbus.service.method(ZONE, in_signature="s", out_signature="a{sv}")
    def getZoneSettings2(self, name):
        self.state.enter("getZoneSettings2")
        if name not in self.d["zones"]:
            raise FirewallError("INVALID_ZONE: " + name)
        z = self.d["zones"][name]
        return dbus.Dictionary({
            "target": dbus.String(z.get("target", "default")),
            "services": dbus.Array(z.get("services", []), signature="s"),
            "ports": dbus.Array([dbus.Struct(p, signature="ss") for p in z.get("ports", [])], signature="(ss)"),
            "protocols": dbus.Array(z.get("protocols", []), signature="s"),
            "rules_str": dbus.Array(z.get("rules_str", []), signature="s"),
        }, signature="sv")

    @dbus.service.method(ZONE, in_signature="ss", out_signature="s")
    def removeService(self, zone, service):
        self.state.enter("zone.removeService")
        services = self.d["zones"][zone]["services"]
        if service not in services:
            raise FirewallError("NOT_ENABLED: " + service)
        services.remove(service)
        self.state.save()
        return zone

    @dbus.service.method(ZONE, in_signature="sssi", out_signature="s")
    def addPort(self, zone, port, protocol, timeout):
        self.state.enter("zone.addPort")
        if zone not in self.d["zones"]:
            raise FirewallError("INVALID_ZONE: " + zone)
        ports = self.d["zones"][zone].setdefault("ports", [])
        if [str(port), str(protocol)] in ports:
            raise FirewallError("ALREADY_ENABLED: %s:%s" % (port, protocol))
        ports.append([str(port), str(protocol)])
        self.state.save()
        return zone

    @dbus.service.method(ZONE, in_signature="sss", out_signature="s")
    def removePort(self, zone, port, protocol):
        self.state.enter("zone.removePort")
        ports = self.d["zones"][zone].setdefault("ports", [])
        if [str(port), str(protocol)] not in ports:
            raise FirewallError("NOT_ENABLED: %s:%s" % (port, protocol))
        ports.remove([str(port), str(protocol)])
        self.state.save()
        return zone


class Config(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, CONFIG_PATH)
        self.state = state
        self.bus = bus
        self.objects = {}
        self.counter = 0

    @property
    def perm(self):
        return self.state.data["permanent"]

    def object_for(self, kind, name):
        key = (kind, name)
        if key not in self.objects:
            self.counter += 1
            path = "%s/%s/%d" % (CONFIG_PATH, kind, self.counter)
            cls = ConfigZone if kind == "zone" else ConfigService
            self.objects[key] = cls(self.bus, path, self, name)
        return self.objects[key].path

    @dbus.service.method(CONFIG, out_signature="as")
    def getServiceNames(self):
        self.state.enter("config.getServiceNames")
        return dbus.Array(sorted(self.perm["services"]), signature="s")

    @dbus.service.method(CONFIG, out_signature="as")
    def getZoneNames(self):
        self.state.enter("config.getZoneNames")
        return dbus.Array(sorted(self.perm["zones"]), signature="s")

    @dbus.service.method(CONFIG, in_signature="s", out_signature="o")
    def getServiceByName(self, name):
        self.state.enter("config.getServiceByName")
        if name not in self.perm["services"]:
            raise FirewallError("INVALID_SERVICE: " + name)
        return dbus.ObjectPath(self.object_for("service", name))

    @dbus.service.method(CONFIG, in_signature="s", out_signature="o")
    def getZoneByName(self, name):
        self.state.enter("config.getZoneByName")
        if name not in self.perm["zones"]:
            raise FirewallError("INVALID_ZONE: " + name)
        return dbus.ObjectPath(self.object_for("zone", name))

    @dbus.service.method(CONFIG, in_signature="sa{sv}", out_signature="o")
    def addService2(self, name, settings):
        self.state.enter("config.addService2")
        if name in self.perm["services"]:
            raise FirewallError("NAME_CONFLICT: " + name)
        if not name or not all(c.isalnum() or c in "_-" for c in name):
            raise FirewallError("INVALID_NAME: " + name)
        self.perm["services"][name] = {
            "short": str(settings.get("short", "")),
            "description": str(settings.get("description", "")),
            "ports": [[str(p), str(q)] for p, q in settings.get("ports", [])],
        }
        self.state.save()
        return dbus.ObjectPath(self.object_for("service", name))


class ConfigZone(dbus.service.Object):
    def __init__(self, bus, path, config, name):
        super().__init__(bus, path)
        self.path = path
        self.config = config
        self.name = name

    def services(self):
        return self.config.perm["zones"][self.name].setdefault("services", [])

    @dbus.service.method(CONFIG_ZONE, out_signature="as")
    def getServices(self):
        self.config.state.enter("config.zone.getServices")
        return dbus.Array(self.services(), signature="s")

    @dbus.service.method(CONFIG_ZONE, in_signature="s")
    def addService(self, service):
        self.config.state.enter("config.zone.addService")
        if service in self.services():
            raise FirewallError("ALREADY_ENABLED: " + service)
        self.services().append(service)
        self.config.state.save()

    @dbus.service.method(CONFIG_ZONE, in_signature="s")
    def removeService(self, service):
        self.config.state.enter("config.zone.removeService")
        if service not in self.services():
            raise FirewallError("NOT_ENABLED: " + service)
        self.services().remove(service)
        self.config.state.save()


class ConfigService(dbus.service.Object):
    def __init__(self, bus, path, config, name):
        super().__init__(bus, path)
        self.path = path
        self.config = config
        self.name = name

    @dbus.service.method(CONFIG_SERVICE, out_signature="a(ss)")
    def getPorts(self):
        self.config.state.enter("config.service.getPorts")
        ports = self.config.perm["services"][self.name].get("ports", [])
        return dbus.Array([dbus.Struct(p, signature="ss") for p in ports], signature="(ss)")

    @dbus.service.method(CONFIG_SERVICE)
    def remove(self):
        self.config.state.enter("config.service.remove")
        del self.config.perm["services"][self.name]
        del self.config.objects[("service", self.name)]
        self.config.state.save()
        self.remove_from_connection()


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[2])
    state = State(sys.argv[1])
    Firewalld(bus, state)
    Config(bus, state)
    bus.request_name(BUS_NAME)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    # Ends with the test: its standard input closes then.
    GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
