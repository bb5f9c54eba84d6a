#!/usr/bin/python3
"""firewalld as the program sees it on the (private) system bus: one active
zone "public" with the firewall on (target "default"), the run-time and
permanent services, the zone's enabled services, and the configuration
objects through which a permanent service is added. Each change is one JSON
line on standard output; "state" lines show the whole run-time state."""

import copy
import json

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.fedoraproject.FirewallD1"
PATH = "/org/fedoraproject/FirewallD1"
CONFIG_PATH = PATH + "/config"

MAIN_XML = """<node>
<interface name="org.fedoraproject.FirewallD1">
  <method name="getDefaultZone"><arg type="s" direction="out"/></method>
  <method name="listServices"><arg type="as" direction="out"/></method>
  <method name="getServiceSettings2"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  <method name="reload"/>
</interface>
<interface name="org.fedoraproject.FirewallD1.zone">
  <method name="getActiveZones"><arg type="a{sa{sas}}" direction="out"/></method>
  <method name="getZoneSettings2"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  <method name="addService"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="i" direction="in"/>
    <arg type="s" direction="out"/></method>
  <method name="removeService"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
</interface>
</node>"""

CONFIG_XML = """<node><interface name="org.fedoraproject.FirewallD1.config">
  <method name="getServiceNames"><arg type="as" direction="out"/></method>
  <method name="getZoneNames"><arg type="as" direction="out"/></method>
  <method name="addService2"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="getZoneByName"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  <method name="getServiceByName"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
</interface></node>"""

CONFIG_ZONE_XML = """<node><interface name="org.fedoraproject.FirewallD1.config.zone">
  <method name="getServices"><arg type="as" direction="out"/></method>
  <method name="addService"><arg type="s" direction="in"/></method>
  <method name="removeService"><arg type="s" direction="in"/></method>
</interface></node>"""

CONFIG_SERVICE_XML = """<node><interface name="org.fedoraproject.FirewallD1.config.service">
  <method name="remove"/>
</interface></node>"""


def say(**record):
    print(json.dumps(record), flush=True)


class Firewalld:
    def __init__(self, bus):
        self.bus = bus
        self.permanent = {
            "zones": {"public": {"target": "default", "services": ["ssh", "dhcpv6-client"]}},
            "services": {"ssh": [["22", "tcp"]], "dhcpv6-client": [["546", "udp"]]},
        }
        self.runtime = copy.deepcopy(self.permanent)
        self.zone_paths = {"public": CONFIG_PATH + "/zone/0"}
        self.service_paths = {}
        self.registrations = []
        for path, xml, handler in ((PATH, MAIN_XML, self.main_call), (CONFIG_PATH, CONFIG_XML, self.config_call),
                                   (self.zone_paths["public"], CONFIG_ZONE_XML, self.zone_config_call)):
            self.export(path, xml, handler)
        Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, lambda *_: say(ready=True), None)

    def export(self, path, xml, handler):
        for info in Gio.DBusNodeInfo.new_for_xml(xml).interfaces:
            self.registrations.append(self.bus.register_object(path, info, handler, None, None))

    def state(self):
        say(state=self.runtime, permanent=self.permanent)

    @staticmethod
    def fail(invocation, text):
        invocation.return_dbus_error("org.fedoraproject.FirewallD1.Exception", text)

    @staticmethod
    def zone_settings(zone):
        return GLib.Variant("(a{sv})", ({"target": GLib.Variant("s", zone["target"]),
                                         "services": GLib.Variant("as", zone["services"])},))

    def main_call(self, _connection, _sender, _path, interface, method, params, invocation):
        args = params.unpack()
        say(call=method, args=list(args))
        rt = self.runtime
        if method == "getDefaultZone":
            invocation.return_value(GLib.Variant("(s)", ("public",)))
        elif method == "listServices":
            invocation.return_value(GLib.Variant("(as)", (sorted(rt["services"]),)))
        elif method == "getServiceSettings2":
            if args[0] not in rt["services"]:
                return self.fail(invocation, "INVALID_SERVICE: " + args[0])
            invocation.return_value(GLib.Variant("(a{sv})", ({"ports": GLib.Variant(
                "a(ss)", [tuple(p) for p in rt["services"][args[0]]])},)))
        elif method == "reload":
            self.runtime = copy.deepcopy(self.permanent)
            self.state()
            invocation.return_value(None)
        elif method == "getActiveZones":
            invocation.return_value(GLib.Variant("(a{sa{sas}})", ({"public": {"interfaces": ["lan0"]}},)))
        elif method == "getZoneSettings2":
            if args[0] not in rt["zones"]:
                return self.fail(invocation, "INVALID_ZONE: " + args[0])
            invocation.return_value(self.zone_settings(rt["zones"][args[0]]))
        elif method == "addService":
            zone, service, _timeout = args
            if service not in rt["services"]:
                return self.fail(invocation, "INVALID_SERVICE: " + service)
            if service in rt["zones"][zone]["services"]:
                return self.fail(invocation, "ALREADY_ENABLED: " + service)
            rt["zones"][zone]["services"].append(service)
            self.state()
            invocation.return_value(GLib.Variant("(s)", (zone,)))
        elif method == "removeService":
            zone, service = args
            if service not in rt["zones"][zone]["services"]:
                return self.fail(invocation, "NOT_ENABLED: " + service)
            rt["zones"][zone]["services"].remove(service)
            self.state()
            invocation.return_value(GLib.Variant("(s)", (zone,)))

    def config_call(self, _connection, _sender, _path, _interface, method, params, invocation):
        args = params.unpack()
        say(call="config." + method, args=[a if not isinstance(a, dict) else {k: str(v) for k, v in a.items()}
                                           for a in args])
        perm = self.permanent
        if method == "getServiceNames":
            invocation.return_value(GLib.Variant("(as)", (sorted(perm["services"]),)))
        elif method == "getZoneNames":
            invocation.return_value(GLib.Variant("(as)", (sorted(perm["zones"]),)))
        elif method == "addService2":
            name, settings = args
            if name in perm["services"]:
                return self.fail(invocation, "NAME_CONFLICT: " + name)
            perm["services"][name] = [list(p) for p in settings.get("ports", [])]
            path = CONFIG_PATH + "/service/%d" % (len(self.service_paths) + 1)
            self.service_paths[name] = path
            self.export(path, CONFIG_SERVICE_XML, lambda *a, name=name: self.service_config_call(name, *a))
            self.state()
            invocation.return_value(GLib.Variant("(o)", (path,)))
        elif method == "getZoneByName":
            if args[0] not in self.zone_paths:
                return self.fail(invocation, "INVALID_ZONE: " + args[0])
            invocation.return_value(GLib.Variant("(o)", (self.zone_paths[args[0]],)))
        elif method == "getServiceByName":
            if args[0] not in self.service_paths:
                return self.fail(invocation, "INVALID_SERVICE: " + args[0])
            invocation.return_value(GLib.Variant("(o)", (self.service_paths[args[0]],)))

    def zone_config_call(self, _connection, _sender, _path, _interface, method, params, invocation):
        args = params.unpack()
        say(call="config.zone." + method, args=list(args))
        services = self.permanent["zones"]["public"]["services"]
        if method == "getServices":
            invocation.return_value(GLib.Variant("(as)", (services,)))
            return
        if method == "addService":
            if args[0] in services:
                return self.fail(invocation, "ALREADY_ENABLED: " + args[0])
            services.append(args[0])
        elif method == "removeService":
            if args[0] not in services:
                return self.fail(invocation, "NOT_ENABLED: " + args[0])
            services.remove(args[0])
        self.state()
        invocation.return_value(None)

    def service_config_call(self, name, _connection, _sender, _path, _interface, method, _params, invocation):
        say(call="config.service." + method, args=[name])
        self.permanent["services"].pop(name, None)
        self.service_paths.pop(name, None)
        self.state()
        invocation.return_value(None)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    Firewalld(bus)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
