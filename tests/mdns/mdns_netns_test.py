#!/usr/bin/python3
"""The mDNS announcement seen by independent clients on a separate network.

Two network namespaces joined by veth pairs: the announcing program runs in
one ("server"), and in the other ("client") python-zeroconf resolves the
service and sees it go away, and dnspython checks the wire form of the
answers. For name conflicts zeroconf also holds names as another responder
would, and two of our announcements meet in the server namespace. Nothing
leaves the namespaces. Needs root; exits 77 (skipped) where namespaces
cannot be made.

    mdns_netns_test.py DRIVER [SERVICE]
                                      run every scenario (with SERVICE, the
                                      headless runner's announcement too)
    mdns_netns_test.py DRIVER [SERVICE] --only NAME...
                                      run the scenarios named
    mdns_netns_test.py DRIVER [SERVICE] --except NAME...
                                      run all others (two runs side by
                                      side share the wall time)
    mdns_netns_test.py client OP ...  (internal) one client step, run inside
                                      the client namespace
"""

import json
import os
import queue
import random
import select
import signal
import socket
import struct
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
SERVICE_TYPE = "_mervanto._tcp.local."
FINGERPRINT = "q3Jd0-x_Xb9vFkq2Yw7Zl1mN4oP5rS6tU8vW0yZaBcD"  # 43 characters
PORT = 8737
MDNS_GROUP = "224.0.0.251"
IP_PKTINFO = 8  # Linux
SO_TIMESTAMPNS = 35  # Linux


# ---------------------------------------------------------------------------
# Client steps (inside the client namespace)
# ---------------------------------------------------------------------------

def client_watch(interface_address, instance, timeout_s):
    """Resolves the instance with zeroconf, prints it, then waits for its removal."""
    from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

    added = threading.Event()
    removed = threading.Event()

    def on_change(zeroconf, service_type, name, state_change):
        if name != instance + "." + SERVICE_TYPE:
            return
        if state_change is ServiceStateChange.Added:
            added.set()
        elif state_change is ServiceStateChange.Removed:
            removed.set()

    zc = Zeroconf(interfaces=[interface_address], ip_version=IPVersion.V4Only)
    try:
        ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
        info = zc.get_service_info(SERVICE_TYPE, instance + "." + SERVICE_TYPE, timeout=int(timeout_s * 1000))
        # Only a browser that has the instance listed (its PTR record cached)
        # can see it withdrawn. A PTR answered a moment ago goes out again
        # only after a second, to the browser's next query.
        if info is not None and not added.wait(timeout_s):
            info = None
        if info is None:
            print(json.dumps({"resolved": None}), flush=True)
            return
        print(json.dumps({
            "resolved": {
                "server": info.server,
                "port": info.port,
                "addresses": sorted(info.parsed_addresses()),
                "properties": {k.decode(): (v.decode() if v is not None else None)
                               for k, v in info.properties.items()},
            }
        }), flush=True)
        print(json.dumps({"removed": removed.wait(timeout_s)}), flush=True)
    finally:
        zc.close()


def client_browse(interface_address, expected, timeout_s):
    """Browses the type until every expected instance has resolved (or the
    time is up) and prints each instance seen with its port and TXT."""
    from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

    seen = set()
    lock = threading.Lock()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is not ServiceStateChange.Removed:
            with lock:
                seen.add(name)

    zc = Zeroconf(interfaces=[interface_address], ip_version=IPVersion.V4Only)
    resolved = {}
    try:
        ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline and not all(e in resolved for e in expected):
            with lock:
                names = sorted(seen)
            for name in names:
                instance = name[:-len("." + SERVICE_TYPE)]
                info = zc.get_service_info(SERVICE_TYPE, name, timeout=500)
                if info is not None:
                    resolved[instance] = {
                        "port": info.port,
                        "server": info.server,
                        "fp": (info.properties.get(b"fp") or b"").decode(),
                    }
            time.sleep(0.1)
    finally:
        zc.close()
    print(json.dumps({"instances": resolved}), flush=True)


def client_hold(interface_address, instance, port, fingerprint, server, cooperating):
    """Registers an instance with zeroconf, as another responder of the
    network, and holds it until standard input ends. `cooperating` skips
    zeroconf's own probing: it then answers for a name that is taken."""
    from zeroconf import IPVersion, ServiceInfo, Zeroconf

    zc = Zeroconf(interfaces=[interface_address], ip_version=IPVersion.V4Only)
    info = ServiceInfo(SERVICE_TYPE, instance + "." + SERVICE_TYPE, port=port,
                       addresses=[socket.inet_aton(interface_address)],
                       properties={"v": "1", "fp": fingerprint}, server=server)
    try:
        zc.register_service(info, cooperating_responders=cooperating)
        print(json.dumps({"registered": info.name[:-len("." + SERVICE_TYPE)]}), flush=True)
        sys.stdin.readline()
        zc.unregister_service(info)
    finally:
        zc.close()


def describe_response(wire):
    import dns.message
    import dns.rdataclass
    import dns.rdatatype

    msg = dns.message.from_wire(wire)
    records = []
    for section, rrsets in (("answer", msg.answer), ("additional", msg.additional)):
        for rrset in rrsets:
            for rd in rrset:
                entry = {
                    "section": section,
                    "name": rrset.name.to_text(),
                    "type": dns.rdatatype.to_text(rrset.rdtype),
                    "class": int(rrset.rdclass),
                    "ttl": rrset.ttl,
                }
                # dnspython knows no cache-flush bit: a record that has it
                # comes in an unknown class with its data left unparsed.
                if rrset.rdclass != dns.rdataclass.IN:
                    pass
                elif rrset.rdtype == dns.rdatatype.PTR:
                    entry["target"] = rd.target.to_text()
                    entry["target_labels"] = [label.decode("latin-1") for label in rd.target.labels]
                elif rrset.rdtype == dns.rdatatype.SRV:
                    entry["target"] = rd.target.to_text()
                    entry["port"] = rd.port
                elif rrset.rdtype == dns.rdatatype.A:
                    entry["address"] = rd.address
                elif rrset.rdtype == dns.rdatatype.TXT:
                    entry["strings"] = [s.decode() for s in rd.strings]
                records.append(entry)
    return {
        "id": msg.id,
        "questions": [q.name.to_text() for q in msg.question],
        "records": records,
        "has_dotted_label": b"\x07Mein.PC" in wire,
    }


def client_legacy_query(interface_address, name, rdtype, timeout_s):
    """A one-shot query from an ephemeral port; the answer comes back to it."""
    import dns.message

    query = dns.message.make_query(name, rdtype)
    query.id = random.randrange(1, 65536)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface_address))
        s.bind((interface_address, 0))
        s.sendto(query.to_wire(), (MDNS_GROUP, 5353))
        s.settimeout(timeout_s)
        try:
            wire, source = s.recvfrom(9000)
        except socket.timeout:
            print(json.dumps({"response": None}), flush=True)
            return
    result = describe_response(wire)
    result["query_id"] = query.id
    result["source"] = source[0]
    print(json.dumps({"response": result}), flush=True)


def client_mdns_query(interface_address, questions, known_answers, timeout_s):
    """A query from port 5353 with the unicast-response bit on every question
    and optional known answers; reports the first response with answers and
    whether it came unicast."""
    import dns.message
    import dns.name
    import dns.rdataclass
    import dns.rdatatype
    import dns.rrset

    query = dns.message.Message(id=0)
    for name, rdtype in questions:
        query.question.append(dns.rrset.RRset(dns.name.from_text(name), 0x8000 | dns.rdataclass.IN,
                                              dns.rdatatype.from_text(rdtype)))
    for name, ttl, target in known_answers:
        query.answer.append(dns.rrset.from_text(name, ttl, "IN", "PTR", target))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface_address))
        s.bind(("", 5353))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(MDNS_GROUP) + socket.inet_aton(interface_address))
        s.sendto(query.to_wire(), (MDNS_GROUP, 5353))
        deadline = time.monotonic() + timeout_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                print(json.dumps({"response": None}), flush=True)
                return
            s.settimeout(left)
            try:
                wire, ancillary, _, source = s.recvmsg(9000, socket.CMSG_SPACE(12))
            except socket.timeout:
                continue
            if source[0] == interface_address:
                continue  # our own query looped back
            destination = None
            for level, kind, data in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    destination = socket.inet_ntoa(data[8:12])
            result = describe_response(wire)
            if not any(r["section"] == "answer" for r in result["records"]):
                continue
            result["destination"] = destination
            print(json.dumps({"response": result}), flush=True)
            return


def client_resolve(interface_address, instance, timeout_s, wait_for_go=False):
    """A fresh resolve, as a phone that has never seen the PC makes it:
    prints the addresses (or null) and the monotonic time it finished. With
    wait_for_go, it says "ready" once loaded and resolves when a line comes
    on standard input, so that its own start is not timed."""
    from zeroconf import IPVersion, Zeroconf

    if wait_for_go:
        print(json.dumps({"ready": True}), flush=True)
        sys.stdin.readline()
    zc = Zeroconf(interfaces=[interface_address], ip_version=IPVersion.V4Only)
    try:
        info = zc.get_service_info(SERVICE_TYPE, instance + "." + SERVICE_TYPE, timeout=int(timeout_s * 1000))
        addresses = sorted(info.parsed_addresses()) if info is not None else None
        print(json.dumps({"addresses": addresses, "at": time.monotonic()}), flush=True)
    finally:
        zc.close()


def mdns_listener(interface_address):
    """A socket that hears the mDNS traffic of one link."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface_address))
    s.bind(("", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(MDNS_GROUP) + socket.inet_aton(interface_address))
    return s


def address_records(wire, host):
    """(address, ttl) of each A record of `host` in a response; dnspython
    leaves the data of a record with the cache-flush bit unparsed."""
    import dns.message
    import dns.name
    import dns.rdatatype

    try:
        # One record per set: a set has one lifetime, and a goodbye beside a
        # live record of the same name would otherwise merge with it.
        msg = dns.message.from_wire(wire, one_rr_per_rrset=True)
    except Exception:
        return []
    if not msg.flags & 0x8000:
        return []
    wanted = dns.name.from_text(host)
    out = []
    for rrset in msg.answer + msg.additional:
        if rrset.rdtype != dns.rdatatype.A or rrset.name != wanted:
            continue
        for rd in rrset:
            data = getattr(rd, "data", None)
            out.append((socket.inet_ntoa(data) if data is not None else rd.address, rrset.ttl))
    return out


def client_hear(interface_address, host, until, timeout_s):
    """Listens on a link for the A records of `host` until one with the
    address `until` is heard ("live" with a lifetime, "goodbye" with TTL 0),
    then prints every address heard live and every goodbye, and the time."""
    live, goodbyes = set(), set()
    print(json.dumps({"listening": True}), flush=True)
    with mdns_listener(interface_address) as s:
        deadline = time.monotonic() + timeout_s
        done = False
        while not done and time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                wire, _ = s.recvfrom(9000)
            except socket.timeout:
                break
            for address, ttl in address_records(wire, host):
                (live if ttl else goodbyes).add(address)
                done = done or (address == until["address"] and (ttl == 0) == (until["kind"] == "goodbye"))
    print(json.dumps({"heard": done, "live": sorted(live), "goodbyes": sorted(goodbyes), "at": time.monotonic()}),
          flush=True)


def client_claim_everything(interface_address):
    """A host that answers every probe for a name of the service type or a
    "mervanto-" host, at once, as holding it; until standard input ends.
    Then prints every record with TTL 0 it heard from others."""
    import dns.message
    import dns.name
    import dns.rdataclass
    import dns.rdatatype
    import dns.rrset

    goodbyes = []
    answered = 0
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    with mdns_listener(interface_address) as s:
        s.settimeout(0.1)
        print(json.dumps({"claiming": True}), flush=True)
        while not stop.is_set():
            try:
                wire, source = s.recvfrom(9000)
            except socket.timeout:
                continue
            if source[0] == interface_address:
                continue
            try:
                msg = dns.message.from_wire(wire)
            except Exception:
                continue
            if msg.flags & 0x8000:
                for rrset in msg.answer:
                    if rrset.ttl == 0:
                        goodbyes.append(rrset.name.to_text())
                continue
            reply = dns.message.Message(id=0)
            reply.flags = 0x8400
            for q in msg.question:
                text = q.name.to_text()
                if text.endswith("." + SERVICE_TYPE):
                    reply.answer.append(dns.rrset.from_text(q.name, 120, "IN", "SRV", "0 0 9 other-host.local."))
                elif text.startswith("mervanto") and text.endswith(".local."):
                    reply.answer.append(dns.rrset.from_text(q.name, 120, "IN", "A", interface_address))
            if reply.answer:
                s.sendto(reply.to_wire(), (MDNS_GROUP, 5353))
                answered += 1
    print(json.dumps({"answered": answered, "goodbyes": goodbyes}), flush=True)


def client_stale_answers(interface_address, instance):
    """A host that multicasts a response for the instance name every 20 ms,
    as stale packets of an earlier claim would arrive, until it hears the
    first probe for an instance of the type; then reports how many it sent
    and the name probed."""
    import dns.message
    import dns.rrset

    name = instance + "." + SERVICE_TYPE
    response = dns.message.Message(id=0)
    response.flags = 0x8400
    response.answer.append(dns.rrset.from_text(name, 120, "IN", "SRV", "0 0 9 stale-host.local."))
    wire = response.to_wire()
    sent, probed = 0, None
    deadline = time.monotonic() + 30
    next_at = time.monotonic()
    with mdns_listener(interface_address) as s:
        s.setblocking(False)
        while probed is None and time.monotonic() < deadline:
            select.select([s], [], [], max(0.0, next_at - time.monotonic()))
            # Whatever came is read before each response, so that none
            # leaves after the probe has arrived.
            while True:
                try:
                    packet, source = s.recvfrom(9000)
                except BlockingIOError:
                    break
                if source[0] == interface_address:
                    continue
                message = parse_dns(packet)
                for r in message["records"] if message and not message["response"] else []:
                    if r["section"] == "authority" and r["name"].endswith("." + SERVICE_TYPE.lower()):
                        probed = probed or r["name"]
            if probed is not None or time.monotonic() < next_at:
                continue
            s.sendto(wire, (MDNS_GROUP, 5353))
            sent += 1
            next_at = time.monotonic() + 0.02
            if sent == 1:
                print(json.dumps({"answering": True}), flush=True)
    print(json.dumps({"sent": sent, "probed": probed}), flush=True)


def encode_query(questions):
    """A multicast DNS query: (name, type, unicast-response bit) each."""
    wire = struct.pack("!6H", 0, 0, len(questions), 0, 0, 0)
    for name, rdtype, unicast in questions:
        for label in name.rstrip(".").split("."):
            wire += bytes([len(label.encode())]) + label.encode()
        wire += b"\0" + struct.pack("!HH", rdtype, 0x8001 if unicast else 1)
    return wire


def client_capture(interface, interface_address, queries):
    """Captures every mDNS packet that reaches the link from elsewhere (an
    AF_PACKET socket sees them all, unicast ones to any socket too, with the
    source address as sent), one JSON line each with the kernel's receive
    time, until standard input ends. Meanwhile asks each query of
    `queries` ({name, type, unicast, every, for}) from port 5353 at its
    pace, for its time (seconds from the start; null: throughout)."""
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    raw.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    raw.bind((interface, 0x0800))
    asker = mdns_listener(interface_address)
    started = time.monotonic()
    due = [started] * len(queries)
    print(json.dumps({"capturing": True}), flush=True)
    while not stop.is_set():
        now = time.monotonic()
        for i, q in enumerate(queries):
            if q.get("for") is not None and now - started > q["for"]:
                due[i] = now + 3600
            elif now >= due[i]:
                asker.sendto(encode_query([(q["name"], q["type"], q["unicast"])]), (MDNS_GROUP, 5353))
                due[i] = now + q["every"]
        wait = max(0.0, min(due, default=now + 0.1) - time.monotonic())
        if not select.select([raw], [], [], min(wait, 0.1))[0]:
            continue
        data, ancillary, _, address = raw.recvmsg(65536, socket.CMSG_SPACE(16))
        if address[2] == 4:  # PACKET_OUTGOING: sent from here
            continue
        at = time.time()
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                at = seconds + nanoseconds / 1e9
        header = (data[0] & 0x0F) * 4
        if len(data) < header + 8 or data[9] != 17:
            continue
        source_port, destination_port = struct.unpack("!HH", data[header:header + 4])
        if 5353 not in (source_port, destination_port):
            continue
        print(json.dumps({"at": at, "src": socket.inet_ntoa(data[12:16]), "dst": socket.inet_ntoa(data[16:20]),
                          "sport": source_port, "wire": data[header + 8:].hex()}), flush=True)
    asker.close()
    raw.close()


def client_quiet_holder(interface_address, host):
    """A host on a network that the PC is about to come to, where it has long
    held the host name: from a line on standard input on, it answers every
    query or probe for the name with its own address, as Avahi defends it.
    Until standard input ends; then reports how often it defended."""
    import dns.message
    import dns.rrset

    answer = dns.message.Message(id=0)
    answer.flags = 0x8400
    answer.answer.append(dns.rrset.from_text(host, 120, "IN", "A", interface_address))
    wire = answer.to_wire()
    armed, ended = threading.Event(), threading.Event()

    def read_input():
        sys.stdin.readline()
        armed.set()
        sys.stdin.read()
        ended.set()
    threading.Thread(target=read_input, daemon=True).start()
    defended = 0
    with mdns_listener(interface_address) as s:
        s.settimeout(0.05)
        print(json.dumps({"holding": True}), flush=True)
        while not ended.is_set():
            try:
                packet, source = s.recvfrom(9000)
            except socket.timeout:
                continue
            if source[0] == interface_address or not armed.is_set():
                continue
            message = parse_dns(packet)
            if message and not message["response"] and any(q[0] == host.lower() for q in message["questions"]):
                s.sendto(wire, (MDNS_GROUP, 5353))
                defended += 1
    print(json.dumps({"defended": defended}), flush=True)


def parse_dns(wire):
    """The parts of a DNS message the checks look at, cache-flush bit and
    all (which dnspython does not know): None where it does not parse."""
    def read_name(offset):
        labels, end = [], None
        for _ in range(128):
            length = wire[offset]
            if length & 0xC0 == 0xC0:
                if end is None:
                    end = offset + 2
                offset = ((length & 0x3F) << 8) | wire[offset + 1]
                continue
            offset += 1
            if length == 0:
                return ".".join(labels).lower() + ".", end if end is not None else offset
            labels.append(wire[offset:offset + length].decode("utf-8", "replace"))
            offset += length
        raise ValueError("name loop")

    try:
        _, flags, qd, an, ns, ar = struct.unpack("!6H", wire[:12])
        offset, questions, records = 12, [], []
        for _ in range(qd):
            name, offset = read_name(offset)
            rdtype, rdclass = struct.unpack("!HH", wire[offset:offset + 4])
            offset += 4
            questions.append((name, rdtype, bool(rdclass & 0x8000)))
        for section, count in (("answer", an), ("authority", ns), ("additional", ar)):
            for _ in range(count):
                name, offset = read_name(offset)
                rdtype, rdclass, ttl, length = struct.unpack("!HHIH", wire[offset:offset + 10])
                offset += 10
                data = wire[offset:offset + length].hex()
                if rdtype == 1 and length == 4:
                    data = socket.inet_ntoa(wire[offset:offset + 4])
                elif rdtype == 12:
                    data = read_name(offset)[0]
                elif rdtype == 33:
                    data = read_name(offset + 6)[0]
                records.append({"section": section, "name": name, "type": rdtype, "flush": bool(rdclass & 0x8000),
                                "ttl": ttl, "data": data})
                offset += length
    except (ValueError, IndexError, struct.error):
        return None
    return {"response": bool(flags & 0x8000), "questions": questions, "records": records}


def client_main(argv):
    op, args = argv[0], json.loads(argv[1])
    if op == "watch":
        client_watch(**args)
    elif op == "legacy-query":
        client_legacy_query(**args)
    elif op == "mdns-query":
        client_mdns_query(**args)
    elif op == "browse":
        client_browse(**args)
    elif op == "hold":
        client_hold(**args)
    elif op == "resolve":
        client_resolve(**args)
    elif op == "hear":
        client_hear(**args)
    elif op == "claim-everything":
        client_claim_everything(**args)
    elif op == "stale-answers":
        client_stale_answers(**args)
    elif op == "capture":
        client_capture(**args)
    elif op == "quiet-holder":
        client_quiet_holder(**args)
    else:
        raise SystemExit("unknown client step " + op)


# ---------------------------------------------------------------------------
# The orchestration (outside the namespaces)
# ---------------------------------------------------------------------------

class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok -", what, flush=True)


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, text=True, timeout=20)


class LineReader:
    """Lines of a child's standard output, each awaited with a deadline."""

    def __init__(self, process, stream=None):
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, args=(stream or process.stdout,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout_s, what):
        try:
            line = self.lines.get(timeout=timeout_s)
        except queue.Empty:
            raise Failure(f"no {what} within {timeout_s} s")
        if line is None:
            raise Failure(f"output ended before {what}")
        return line


class Network:
    """A server and a client namespace with veth links; removed on exit."""

    def __init__(self, links):
        tag = f"{os.getpid():x}{random.randrange(1 << 16):04x}"
        self.server = "lmds-" + tag
        self.client = "lmdc-" + tag
        self.links = links
        self.processes = []

    def __enter__(self):
        try:
            ip("netns", "add", self.server)
            ip("netns", "add", self.client)
            for ns in (self.server, self.client):
                ip("-n", ns, "link", "set", "lo", "up")
            for i, link in enumerate(self.links):
                self.add_link(i, *link)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def add_link(self, i, server_cidr, client_cidr, server_index=None):
        """A veth pair lan<i>, up on both ends; no server address when
        server_cidr is None. The server's end gets the interface index given:
        where it differs from its peer's, the kernel tells at once that the
        link is running again after it went down, as for a real network
        card, rather than up to a second later."""
        # Made inside the server namespace with the peer placed in the
        # client's, so that no interface ever shows in the host's.
        index = ["index", str(server_index)] if server_index is not None else []
        ip("-n", self.server, "link", "add", f"lan{i}", *index, "type", "veth",
           "peer", "name", f"lan{i}", "netns", self.client)
        if server_cidr is not None:
            ip("-n", self.server, "addr", "add", server_cidr, "dev", f"lan{i}")
        ip("-n", self.client, "addr", "add", client_cidr, "dev", f"lan{i}")
        ip("-n", self.server, "link", "set", f"lan{i}", "up")
        ip("-n", self.client, "link", "set", f"lan{i}", "up")

    def __exit__(self, *exc):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for ns in (self.server, self.client):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=20)

    def spawn(self, ns, *command, log=False):
        """With log, standard error is read too (p.log, a LineReader of it)."""
        p = subprocess.Popen(["ip", "netns", "exec", ns, *command], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE if log else None, text=True)
        self.processes.append(p)
        if log:
            p.log = LineReader(p, p.stderr)
        return p

    def spawn_driver(self, driver, name, fingerprint=FINGERPRINT, port=PORT, log=False):
        p = self.spawn(self.server, driver, "--name", name, "--fingerprint", fingerprint, "--port", str(port), log=log)
        out = LineReader(p)
        return p, out, out.next(10, "address line")

    def start_driver(self, driver, name, fingerprint=FINGERPRINT, port=PORT):
        p, out, addresses = self.spawn_driver(driver, name, fingerprint, port)
        return p, out, addresses, announced_name(out)

    def client_step(self, op, **args):
        p = self.spawn(self.client, sys.executable, os.path.abspath(__file__), "client", op, json.dumps(args))
        return p, LineReader(p)


def announced_name(out, timeout_s=10):
    """The name under which the claim ended: the driver says "started" at
    once, and "announced" after probing (and a rename and new probes where
    the name is taken)."""
    deadline = time.monotonic() + timeout_s
    while True:
        line = out.next(max(0.1, deadline - time.monotonic()), "announcement")
        if line.startswith("announced "):
            return line[len("announced "):]
        if not line.startswith("started "):
            raise Failure("announcement failed: " + line)


def current_name(driver, out):
    driver.stdin.write("name\n")
    driver.stdin.flush()
    line = out.next(5, "name")
    while line.startswith("announced "):  # told when a claim ends, at any time
        line = out.next(5, "name")
    return line[len("name "):]


def browse(net, expected, timeout_s=10):
    _, client_out = net.client_step("browse", interface_address="10.213.1.2", expected=expected, timeout_s=timeout_s)
    return json.loads(client_out.next(timeout_s + 10, "browse result"))["instances"]


def release(driver, out):
    driver.stdin.write("release\n")
    driver.stdin.flush()
    line = out.next(5, "release")
    while line.startswith("announced "):
        line = out.next(5, "release")
    check(line.startswith("released "), "the driver reports the release")
    took_ms = int(line.split()[1])
    # Half a second at most for the confirmation, plus the shutdown.
    check(took_ms < 1500, f"release returned within about 500 ms ({took_ms} ms)")
    check(driver.wait(timeout=5) == 0, "the driver ends cleanly")


def scenario_resolve_and_remove(driver):
    name = "B\u00fcro-PC 2"
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        p, out, addresses, fullname = net.start_driver(driver, name)
        check(addresses == "addresses: 10.213.1.1", "the LAN address is listed (" + addresses + ")")
        check(fullname == name + "._mervanto._tcp.local.", "full name " + fullname)
        client, client_out = net.client_step("watch", interface_address="10.213.1.2", instance=name,
                                             timeout_s=10)
        resolved = json.loads(client_out.next(15, "resolution"))["resolved"]
        check(resolved is not None, "zeroconf resolves the service")
        check(resolved["server"] == "mervanto-b-ro-pc-2.local.", "host " + resolved["server"])
        check(resolved["port"] == PORT, "port %d" % resolved["port"])
        check(resolved["addresses"] == ["10.213.1.1"], "address %s" % resolved["addresses"])
        check(resolved["properties"] == {"v": "1", "fp": FINGERPRINT}, "TXT %s" % resolved["properties"])
        release(p, out)
        removed = json.loads(client_out.next(15, "removal"))["removed"]
        check(removed, "zeroconf sees the service removed")


def scenario_wire_form(driver):
    name = "Mein.PC"
    instance = "Mein\\.PC._mervanto._tcp.local."
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        p, out, _, fullname = net.start_driver(driver, name)
        check(fullname == instance, "the dot is escaped in the full name " + fullname)

        _, legacy_out = net.client_step("legacy-query", interface_address="10.213.1.2",
                                        name=SERVICE_TYPE, rdtype="PTR", timeout_s=5)
        legacy = json.loads(legacy_out.next(10, "legacy answer"))["response"]
        check(legacy is not None, "a one-shot query from another port is answered")
        check(legacy["id"] == legacy["query_id"], "the legacy answer carries the query's id")
        check(legacy["questions"] == [SERVICE_TYPE], "the legacy answer repeats the question")
        ptr = [r for r in legacy["records"] if r["type"] == "PTR" and r["section"] == "answer"]
        check(len(ptr) == 1 and ptr[0]["target_labels"][0] == "Mein.PC",
              "the instance is one label 'Mein.PC' on the wire")
        check(ptr[0]["target"] == instance, "dnspython reads the name as " + ptr[0]["target"])
        check(legacy["has_dotted_label"], "the raw packet holds the label as \\x07Mein.PC")
        check(all(r["ttl"] <= 10 and r["class"] == 1 for r in legacy["records"]),
              "legacy answers have short lifetimes and no cache-flush bit")
        srv = [r for r in legacy["records"] if r["type"] == "SRV"]
        check(len(srv) == 1 and srv[0]["target"] == "mervanto-mein-pc.local." and srv[0]["port"] == PORT,
              "the SRV record comes along with host and port")
        check(any(r["type"] == "A" and r["address"] == "10.213.1.1" for r in legacy["records"]),
              "the address comes along")

        # The PTR is known with its full lifetime, so only the SRV is answered;
        # the records were multicast moments ago, so the answer comes unicast.
        _, mdns_out = net.client_step(
            "mdns-query", interface_address="10.213.1.2",
            questions=[[SERVICE_TYPE, "PTR"], [instance, "SRV"]],
            known_answers=[[SERVICE_TYPE, 4500, instance]], timeout_s=5)
        response = json.loads(mdns_out.next(10, "mDNS answer"))["response"]
        check(response is not None, "a query with the unicast-response bit is answered")
        answer_types = sorted(r["type"] for r in response["records"] if r["section"] == "answer")
        check(answer_types == ["SRV"], "the known PTR answer is left out (%s)" % answer_types)
        check(response["destination"] == "10.213.1.2", "the answer comes unicast (%s)" % response["destination"])
        release(p, out)


def scenario_two_links(driver):
    with Network([("10.213.1.1/24", "10.213.1.2/24"), ("10.213.2.1/24", "10.213.2.2/24")]) as net:
        p, out, addresses, _ = net.start_driver(driver, "Two Links")
        check(addresses == "addresses: 10.213.1.1 10.213.2.1", "both LAN addresses are listed")
        for client_address, server_address in (("10.213.1.2", "10.213.1.1"), ("10.213.2.2", "10.213.2.1")):
            client, client_out = net.client_step("watch", interface_address=client_address,
                                                 instance="Two Links", timeout_s=8)
            resolved = json.loads(client_out.next(15, "resolution"))["resolved"]
            check(resolved is not None and resolved["addresses"] == [server_address],
                  f"announced on the link of {server_address} with that address ({resolved})")
            client.kill()
            client.wait(timeout=5)
        release(p, out)


def scenario_link_local_only(driver):
    with Network([("169.254.10.1/16", "169.254.10.2/16")]) as net:
        p, out, addresses, _ = net.start_driver(driver, "Link Local")
        check(addresses == "addresses: automatic", "no LAN address: automatic mode")
        _, client_out = net.client_step("watch", interface_address="169.254.10.2", instance="Link Local",
                                        timeout_s=8)
        resolved = json.loads(client_out.next(15, "resolution"))["resolved"]
        check(resolved is not None and resolved["addresses"] == ["169.254.10.1"],
              f"the responder gives the link's own address ({resolved})")
        release(p, out)


def scenario_service_runner(service):
    """lumidock-service --mdns announces the port it bound and withdraws the
    service when it stops."""
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        folder = tempfile.mkdtemp(prefix="lumidock-mdns-")
        try:
            os.makedirs(os.path.join(folder, "data"))
            os.makedirs(os.path.join(folder, "target"))
            with open(os.path.join(folder, "data", "config.json"), "w") as f:
                json.dump({"target_dir": os.path.join(folder, "target"), "server_name": "Runner PC",
                           "preferred_port": 8737, "folder_layout": "month"}, f)
            p = net.spawn(net.server, service, "--json", "--data-dir", os.path.join(folder, "data"), "--mdns")
            info = json.loads(LineReader(p).next(30, "pairing information"))
            _, client_out = net.client_step("watch", interface_address="10.213.1.2", instance="Runner PC",
                                            timeout_s=10)
            resolved = json.loads(client_out.next(15, "resolution"))["resolved"]
            check(resolved is not None, "zeroconf resolves the running service")
            check(resolved["port"] == info["port"], "it announces the port it bound (%d)" % resolved["port"])
            check(resolved["server"] == "mervanto-runner-pc.local." and resolved["addresses"] == ["10.213.1.1"],
                  "with its host and address")
            check(resolved["properties"] == {"v": "1", "fp": info["fingerprint"]}, "and its certificate's fingerprint")
            p.send_signal(signal.SIGTERM)
            check(p.wait(timeout=10) == 0, "the service stops on SIGTERM")
            check(json.loads(client_out.next(15, "removal"))["removed"], "the stop withdraws the service")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


OTHER_FINGERPRINT = "Zz9Yy8Xx7Ww6Vv5Uu4Tt3Ss2Rr1Qq0Pp9Oo8Nn7Mm6L"  # 43 characters
TYPE = "._mervanto._tcp.local."


def scenario_two_of_ours(driver):
    """A second program with the same server name on the same host takes the
    next instance name; each instance keeps its own port and fingerprint."""
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        first, first_out, _, first_name = net.start_driver(driver, "Home PC")
        check(first_name == "Home PC" + TYPE, "the first keeps the name (%s)" % first_name)
        second, second_out, _, second_name = net.start_driver(driver, "Home PC", OTHER_FINGERPRINT, PORT + 1)
        check(second_name == "Home PC (2)" + TYPE, "the second is renamed (%s)" % second_name)
        seen = browse(net, ["Home PC", "Home PC (2)"])
        check(seen.get("Home PC", {}).get("port") == PORT and seen["Home PC"]["fp"] == FINGERPRINT,
              "zeroconf resolves the first with its port and fingerprint (%s)" % seen)
        check(seen.get("Home PC (2)", {}).get("port") == PORT + 1 and seen["Home PC (2)"]["fp"] == OTHER_FINGERPRINT,
              "and the second with its own")
        release(second, second_out)
        release(first, first_out)


def scenario_name_held_by_another_responder(driver):
    """python-zeroconf on another host holds the name first, and our host
    name with its own address, as a second computer with the same name
    would: ours renames both."""
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        holder, holder_out = net.client_step("hold", interface_address="10.213.1.2", instance="Office PC",
                                             port=9000, fingerprint=OTHER_FINGERPRINT,
                                             server="mervanto-office-pc.local.", cooperating=False)
        held = json.loads(holder_out.next(15, "registration"))["registered"]
        check(held == "Office PC", "zeroconf holds the name")
        p, out, _, fullname = net.start_driver(driver, "Office PC")
        check(fullname == "Office PC (2)" + TYPE, "ours is announced under the next name (%s)" % fullname)
        seen = browse(net, ["Office PC", "Office PC (2)"])
        check(seen.get("Office PC", {}).get("port") == 9000, "theirs keeps its name and port (%s)" % seen)
        check(seen.get("Office PC (2)", {}).get("port") == PORT and seen["Office PC (2)"]["fp"] == FINGERPRINT,
              "ours resolves with our port and fingerprint")
        check(seen["Office PC"]["server"] == "mervanto-office-pc.local."
              and seen["Office PC (2)"]["server"] == "mervanto-office-pc-2.local.",
              "and on the next host name (%s)" % seen["Office PC (2)"]["server"])
        release(p, out)
        holder.stdin.close()
        check(holder.wait(timeout=10) == 0, "zeroconf lets go of its name")


def scenario_late_conflict(driver):
    """Another responder starts answering for our name after we announced:
    we probe again, rename, and browsers find us under the new name."""
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        p, out, _, fullname = net.start_driver(driver, "Den PC")
        check(fullname == "Den PC" + TYPE, "announced under the server name")
        # Without probing of its own, as a responder that missed ours would.
        holder, holder_out = net.client_step("hold", interface_address="10.213.1.2", instance="Den PC",
                                             port=9000, fingerprint=OTHER_FINGERPRINT, server="other-pc.local.",
                                             cooperating=True)
        check(json.loads(holder_out.next(15, "registration"))["registered"] == "Den PC",
              "zeroconf starts answering for the name")
        deadline = time.monotonic() + 8
        name = current_name(p, out)
        while name == fullname and time.monotonic() < deadline:
            time.sleep(0.2)
            name = current_name(p, out)
        check(name == "Den PC (2)" + TYPE, "ours renames within a few seconds (%s)" % name)
        seen = browse(net, ["Den PC", "Den PC (2)"])
        check(seen.get("Den PC (2)", {}).get("port") == PORT, "browsers see ours under the new name (%s)" % seen)
        check(seen.get("Den PC", {}).get("port") == 9000, "and the other responder under the old one")
        _, watch_out = net.client_step("watch", interface_address="10.213.1.2", instance="Den PC (2)", timeout_s=8)
        check(json.loads(watch_out.next(15, "resolution"))["resolved"] is not None, "a watcher resolves the new name")
        release(p, out)
        check(json.loads(watch_out.next(15, "removal"))["removed"], "the release withdraws the new name")
        holder.stdin.close()
        holder.wait(timeout=10)


def scenario_simultaneous_start(driver):
    """Two of ours start together with one name: the probes settle who keeps it."""
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        first, first_out, _ = net.spawn_driver(driver, "Twin PC")
        second, second_out, _ = net.spawn_driver(driver, "Twin PC", OTHER_FINGERPRINT, PORT + 1)
        names = sorted([announced_name(first_out), announced_name(second_out)])
        check(names == ["Twin PC (2)" + TYPE, "Twin PC" + TYPE], "exactly one keeps the name (%s)" % names)
        seen = browse(net, ["Twin PC", "Twin PC (2)"])
        check(sorted(v["port"] for v in seen.values()) == [PORT, PORT + 1],
              "both are found, each with its own port (%s)" % seen)
        release(first, first_out)
        release(second, second_out)


def scenario_service_runner_renamed(service):
    """Where another responder holds the server name, the headless runner's
    start-up text names the instance it announced instead."""
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        folder = tempfile.mkdtemp(prefix="lumidock-mdns-")
        try:
            os.makedirs(os.path.join(folder, "data"))
            os.makedirs(os.path.join(folder, "target"))
            with open(os.path.join(folder, "data", "config.json"), "w") as f:
                json.dump({"target_dir": os.path.join(folder, "target"), "server_name": "Runner PC",
                           "preferred_port": 8737, "folder_layout": "month"}, f)
            holder, holder_out = net.client_step("hold", interface_address="10.213.1.2", instance="Runner PC",
                                                 port=9000, fingerprint=OTHER_FINGERPRINT, server="other-pc.local.",
                                                 cooperating=False)
            check(json.loads(holder_out.next(15, "registration"))["registered"] == "Runner PC", "zeroconf holds the name")
            p = net.spawn(net.server, service, "--data-dir", os.path.join(folder, "data"), "--mdns")
            out = LineReader(p)
            fields = {}
            while "Announced as" not in fields:
                key, _, value = out.next(30, "the start-up text").partition(":")
                fields.setdefault(key, value.strip())
            check(fields.get("PC name") == "Runner PC", "the text gives the configured name (%s)" % fields.get("PC name"))
            check("Pairing address (for one phone, valid for 10 minutes)" in fields,
                  "the pairing code comes before the claim ends")
            check(fields.get("Announced as") == "Runner PC (2)",
                  "and then, on its own line, the name announced instead (%s)" % fields.get("Announced as"))
            p.send_signal(signal.SIGTERM)
            check(p.wait(timeout=10) == 0, "the service stops on SIGTERM")
            holder.stdin.close()
            holder.wait(timeout=10)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def resolve(net, client_address, instance, timeout_s=6):
    """A fresh resolve from the client namespace: (addresses or None, the
    monotonic time it finished)."""
    return prepare_resolve(net, client_address, instance, timeout_s)()


def prepare_resolve(net, client_address, instance, timeout_s=6):
    """A client loaded and ready to resolve afresh; returns the function
    that sets it off and gives what `resolve` gives."""
    p, out = net.client_step("resolve", interface_address=client_address, instance=instance, timeout_s=timeout_s,
                             wait_for_go=True)
    out.next(15, "resolver start")

    def go():
        p.stdin.write("go\n")
        p.stdin.flush()
        result = json.loads(out.next(timeout_s + 10, "resolve result"))
        return result["addresses"], result["at"]
    return go


def hear(net, client_address, host, address, kind, timeout_s):
    """Starts listening on a link for an A record of `host` (kind "live" or
    "goodbye"); returns a function that waits for the outcome."""
    _, out = net.client_step("hear", interface_address=client_address, host=host,
                             until={"address": address, "kind": kind}, timeout_s=timeout_s)
    out.next(10, "listener start")
    return lambda: json.loads(out.next(timeout_s + 10, "what the listener heard"))


def scenario_address_change(driver):
    """A new lease while the service runs: the links hear the new address at
    once, and a fresh resolve gives it, and not the old one, within 3 s."""
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        p, out, _, fullname = net.start_driver(driver, "Moving PC")
        check(fullname == "Moving PC" + TYPE, "announced")
        heard = hear(net, "10.213.1.2", "mervanto-moving-pc.local.", "10.213.1.7", "live", 5)
        resolve_afresh = prepare_resolve(net, "10.213.1.2", "Moving PC")
        changed_at = time.monotonic()
        ip("-n", net.server, "addr", "del", "10.213.1.1/24", "dev", "lan0")
        ip("-n", net.server, "addr", "add", "10.213.1.7/24", "dev", "lan0")
        update = heard()
        check(update["heard"], "the new address is announced (after %.2f s)" % (update["at"] - changed_at))
        check("10.213.1.1" in update["goodbyes"], "with a goodbye for the old one (%s)" % update)
        # Asked only now: a query before the change is applied would rightly
        # be answered with the old address.
        addresses, at = resolve_afresh()
        check(addresses == ["10.213.1.7"], "a fresh resolve gives the new address only (%s)" % addresses)
        check(at - changed_at <= 3.0, "within 3 s of the change (%.2f s)" % (at - changed_at))
        check(current_name(p, out) == fullname, "under the same name")
        release(p, out)


def scenario_address_comes_late(driver):
    """Started before the network: the announcement waits (said once in the
    log) and is made when an address comes."""
    with Network([(None, "10.213.1.2/24")]) as net:
        p, out, addresses = net.spawn_driver(driver, "Early PC", log=True)
        check(addresses == "addresses: automatic", "no address at start (%s)" % addresses)
        started = out.next(10, "start")
        check(started == "started Early PC" + TYPE, "the announcement starts all the same (%s)" % started)
        line = p.log.next(10, "log line")
        while "mDNS announcement waits for a network" not in line:
            line = p.log.next(10, "the log line on the wait")
        check(" INFO " in line.upper().replace("[", " ").replace("]", " "), "logged at INFO: " + line)
        # The network comes a few seconds later, as Wi-Fi after the login.
        time.sleep(3)
        resolve_afresh = prepare_resolve(net, "10.213.1.2", "Early PC")
        came_at = time.monotonic()
        ip("-n", net.server, "addr", "add", "10.213.1.1/24", "dev", "lan0")
        addresses, at = resolve_afresh()
        check(addresses == ["10.213.1.1"], "a fresh resolve gives the address (%s)" % addresses)
        check(at - came_at <= 3.0, "within 3 s of its coming (%.2f s)" % (at - came_at))
        check(announced_name(out) == "Early PC" + TYPE, "the driver hears the claim end")
        release(p, out)
        p.stderr.close()
        log = []
        while True:
            try:
                line = p.log.next(5, "log")
            except Failure:
                break
            log.append(line)
        check(not any("waits for a network" in line for line in log), "the wait is logged once")
        check(not any("failed" in line for line in log), "and nothing failed (%s)" % log)


def scenario_second_link(driver):
    """A second interface comes: both addresses resolve, each on its link.
    It goes: the link that stays hears a goodbye for its address."""
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        p, out, _, fullname = net.start_driver(driver, "Two Way PC")
        # The client's end of the new link has its address before the server's
        # comes up, so that the resolver can be ready on it.
        ip("-n", net.server, "link", "add", "lan1", "type", "veth", "peer", "name", "lan1", "netns", net.client)
        ip("-n", net.client, "addr", "add", "10.213.2.2/24", "dev", "lan1")
        ip("-n", net.client, "link", "set", "lan1", "up")
        resolve_afresh = prepare_resolve(net, "10.213.2.2", "Two Way PC")
        came_at = time.monotonic()
        ip("-n", net.server, "addr", "add", "10.213.2.1/24", "dev", "lan1")
        ip("-n", net.server, "link", "set", "lan1", "up")
        addresses, at = resolve_afresh()
        check(addresses == ["10.213.2.1"], "the new link resolves its address (%s)" % addresses)
        check(at - came_at <= 3.0, "within 3 s (%.2f s)" % (at - came_at))
        addresses, _ = resolve(net, "10.213.1.2", "Two Way PC")
        check(addresses == ["10.213.1.1"], "the first link still resolves its own (%s)" % addresses)
        # Gone first as a cable pulled out (the far end goes down, the link
        # loses its carrier), then, after it came back, switched off.
        for how, side in (("unplugged", net.client), ("switched off", net.server)):
            heard = hear(net, "10.213.1.2", "mervanto-two-way-pc.local.", "10.213.2.1", "goodbye", 5)
            gone_at = time.monotonic()
            ip("-n", side, "link", "set", "lan1", "down")
            goodbye = heard()
            check(goodbye["heard"], "%s: the first link hears the goodbye of the second's address (after %.2f s)"
                  % (how, goodbye["at"] - gone_at))
            check("10.213.1.1" not in goodbye["goodbyes"], "and not of its own")
            addresses, _ = resolve(net, "10.213.1.2", "Two Way PC")
            check(addresses == ["10.213.1.1"], "which still resolves (%s)" % addresses)
            if side == net.client:
                resolve_afresh = prepare_resolve(net, "10.213.2.2", "Two Way PC")
                ip("-n", net.client, "link", "set", "lan1", "up")
                addresses, _ = resolve_afresh()
                check(addresses == ["10.213.2.1"], "plugged in again, it is probed and resolves (%s)" % addresses)
        check(current_name(p, out) == fullname, "under the same name")
        release(p, out)


class Capture:
    """What reaches a client link from elsewhere, packet by packet, as the
    client step "capture" streams it (each with "msg", its parse)."""

    def __init__(self, net, address="10.213.1.2", interface="lan0", queries=()):
        self.process, self.out = net.client_step("capture", interface=interface, interface_address=address,
                                                 queries=list(queries))
        self.out.next(10, "capture start")
        self.packets = []

    def _take(self, line):
        packet = json.loads(line)
        packet["msg"] = parse_dns(bytes.fromhex(packet["wire"]))
        self.packets.append(packet)
        return packet

    def wait_for(self, predicate, timeout_s, what):
        """The first packet from now on for which the predicate holds."""
        deadline = time.monotonic() + timeout_s
        while True:
            packet = self._take(self.out.next(max(0.1, deadline - time.monotonic()), what))
            if packet["msg"] is not None and predicate(packet):
                return packet

    def read_past(self, at, timeout_s):
        """Reads on until a packet is stamped after `at` (time.time()), or
        for timeout_s: the link may be quiet."""
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline and not (self.packets and self.packets[-1]["at"] > at):
            try:
                self._take(self.out.next(max(0.1, deadline - time.monotonic()), "a packet"))
            except Failure:
                return

    def stop(self):
        self.process.stdin.close()
        while True:
            try:
                self._take(self.out.next(10, "the end of the capture"))
            except Failure:
                break
        return self.packets


def live_records(packet, name=None, rdtype=None):
    """The live records (TTL above 0) of a response, of a name and type."""
    msg = packet["msg"]
    if msg is None or not msg["response"]:
        return []
    return [r for r in msg["records"] if r["section"] != "authority" and r["ttl"] > 0
            and (name is None or r["name"] == name) and (rdtype is None or r["type"] == rdtype)]


def gives_address(packet, host, address):
    return any(r["data"] == address for r in live_records(packet, host, 1))


def is_probe(packet, host):
    msg = packet["msg"]
    return msg is not None and not msg["response"] and any(
        r["section"] == "authority" and r["name"] == host for r in msg["records"])


def multicast_twice_within_a_second(packets):
    """Each live record multicast again less than a second after the last
    time (30 ms of slack for the stamps of a busy machine), as text."""
    last, found = {}, []
    for packet in packets:
        if packet["dst"] != MDNS_GROUP:
            continue
        for r in live_records(packet):
            key = (r["name"], r["type"], r["data"])
            if key in last and packet["at"] - last[key] < 0.97:
                found.append("%s %d %s after %.3f s" % (r["name"], r["type"], r["data"], packet["at"] - last[key]))
            last[key] = packet["at"]
    return found


def scenario_stale_response_before_first_probe(driver):
    """A response for our name heard before our first probe (a stale packet
    of an earlier claim, still in flight) is ignored: the name is kept."""
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        stale, stale_out = net.client_step("stale-answers", interface_address="10.213.1.2", instance="Lumi Test")
        stale_out.next(10, "the first stale response")
        # From 0.3 s before the start on, as seen on the wire.
        time.sleep(0.3)
        p, out, _, fullname = net.start_driver(driver, "Lumi Test")
        report = json.loads(stale_out.next(15, "the stale responder's report"))
        check(report["sent"] >= 14, "responses came every 20 ms until the first probe (%s)" % report)
        check(report["probed"] == "lumi test" + TYPE, "the first probe is for the name itself (%s)" % report["probed"])
        check(fullname == "Lumi Test" + TYPE, "the name is kept (%s)" % fullname)
        release(p, out)


def scenario_changes_are_claimed(driver):
    """A new lease in the same subnet, another subnet, and the link dropped
    for 0.1 s: each time the host name is probed before the new address is
    announced, and a new network hears the whole set. A querier asks every
    20 ms throughout: no answer gives a deleted address once it is deleted,
    nothing leaves from 0.0.0.0, and no record is multicast twice within a
    second."""
    host = "mervanto-roaming-pc.local."
    # Every check is made and told, so that one run shows every fault.
    problems = []

    def expect(condition, what):
        print(("ok - " if condition else "not ok - ") + what, flush=True)
        if not condition:
            problems.append(what)
    with Network([("10.213.1.1/24", "10.213.1.2/24", 40)]) as net:
        ip("-n", net.client, "addr", "add", "10.213.2.2/24", "dev", "lan0")
        # Browsing while the service starts, so that answers to queries meet
        # the scheduled announcements; after that only the announcements
        # multicast the whole set.
        browsing_s = 5
        capture = Capture(net, queries=[{"name": host, "type": 1, "unicast": True, "every": 0.02},
                                        {"name": SERVICE_TYPE, "type": 12, "unicast": False, "every": 0.1,
                                         "for": browsing_s}])
        capture_start = time.time()
        p, out, _, fullname = net.start_driver(driver, "Roaming PC")
        capture.wait_for(lambda pk: gives_address(pk, host, "10.213.1.1"), 10, "the first announcement")
        capture.read_past(capture_start + browsing_s + 0.2, browsing_s + 5)

        def addresses(*changes):
            return lambda: [ip("-n", net.server, "addr", how, cidr, "dev", "lan0") for how, cidr in changes]

        def drop():
            ip("-n", net.server, "link", "set", "lan0", "down")
            time.sleep(0.1)
            ip("-n", net.server, "link", "set", "lan0", "up")
        changes = [
            ("a lease in the same subnet", addresses(("del", "10.213.1.1/24"), ("add", "10.213.1.7/24")),
             "10.213.1.1", "10.213.1.7", False),
            ("another subnet", addresses(("del", "10.213.1.7/24"), ("add", "10.213.2.1/24")),
             "10.213.1.7", "10.213.2.1", True),
            ("a link dropped for 0.1 s", drop, None, "10.213.2.1", True),
        ]
        for what, change, old, new, whole in changes:
            begun = time.time()
            change()
            done = time.time()
            announced = capture.wait_for(
                lambda pk: pk["at"] > begun and pk["dst"] == MDNS_GROUP and gives_address(pk, host, new), 10,
                what + ": the announcement of " + new)
            probes = [pk for pk in capture.packets if begun < pk["at"] < announced["at"] and is_probe(pk, host)]
            expect(len(probes) >= 3 and all(pk["src"] == new for pk in probes),
                  "%s: the host name is probed from %s before it is announced (%d probes, %.2f s after the change)"
                  % (what, new, len(probes), announced["at"] - begun))
            capture.read_past(announced["at"] + 1.1, 5)
            if whole:
                types = {r["type"] for pk in capture.packets if pk["dst"] == MDNS_GROUP
                         and announced["at"] <= pk["at"] <= announced["at"] + 1.1 for r in live_records(pk)}
                expect({1, 12, 16, 33} <= types, "%s: the whole set is announced (types %s)" % (what, sorted(types)))
            if old is not None:
                stale = [pk for pk in capture.packets if pk["at"] > done and gives_address(pk, host, old)]
                expect(not stale, "%s: nothing gives %s once it is deleted (%d packets)" % (what, old, len(stale)))
        check(current_name(p, out) == fullname, "under the same name")
        release(p, out)
        packets = capture.stop()
        unsourced = [pk for pk in packets if pk["src"] == "0.0.0.0"]
        expect(not unsourced, "nothing left from 0.0.0.0 (%d of %d packets)" % (len(unsourced), len(packets)))
        repeated = multicast_twice_within_a_second(packets)
        expect(not repeated, "no record was multicast twice within a second (%s)" % repeated[:5])
    check(not problems, "every change is claimed and told as it should be (%d faults)" % len(problems))


def scenario_held_host_name_on_new_network(driver):
    """Moved without a link event to a network, in the same subnet, where a
    host has long held our host name: the name is probed there, the other
    host keeps it, and the old name is never announced after the move, not
    even by a repeat."""
    host = "mervanto-studio-pc.local."
    with Network([("10.213.7.5/24", "10.213.7.2/24")]) as net:
        capture = Capture(net, address="10.213.7.2")
        p, out, _, fullname = net.start_driver(driver, "Studio PC")
        holder, holder_out = net.client_step("quiet-holder", interface_address="10.213.7.2", host=host)
        holder_out.next(10, "the holder's start")
        holder.stdin.write("go\n")
        holder.stdin.flush()
        moved = time.time()
        ip("-n", net.server, "addr", "del", "10.213.7.5/24", "dev", "lan0")
        ip("-n", net.server, "addr", "add", "10.213.7.12/24", "dev", "lan0")
        renamed_host = "mervanto-studio-pc-2.local."
        first = capture.wait_for(lambda pk: pk["at"] > moved and (live_records(pk, host) or live_records(pk, renamed_host)),
                                 10, "an address announced after the move")
        check(not live_records(first, host), "the first address announced after the move is not under the held name (%s)"
              % [(r["name"], r["data"]) for r in live_records(first, rdtype=1)])
        announced = first if gives_address(first, renamed_host, "10.213.7.12") else capture.wait_for(
            lambda pk: gives_address(pk, renamed_host, "10.213.7.12"), 10, "the announcement under another host name")
        capture.read_past(announced["at"] + 1.5, 5)
        held = [pk for pk in capture.packets if pk["at"] > moved and live_records(pk, host)]
        check(not held, "the held host name is never announced after the move (%d packets)" % len(held))
        targets = {r["data"] for pk in capture.packets if pk["at"] > moved for r in live_records(pk, rdtype=33)}
        check(targets == {renamed_host}, "the service names the new host (%s)" % targets)
        withdrawn = [r for pk in capture.packets if pk["at"] > moved and pk["msg"]["response"]
                     for r in pk["msg"]["records"] if r["type"] == 33 and r["ttl"] == 0 and r["data"] == host]
        check(withdrawn and not any(r["flush"] for r in withdrawn),
              "the SRV record that named the old host gets a goodbye, without the cache-flush bit")
        check(current_name(p, out) == fullname, "the instance keeps its name")
        holder.stdin.close()
        report = json.loads(holder_out.next(10, "the holder's report"))
        check(report["defended"] >= 1, "the other host defended its name (%d times)" % report["defended"])
        release(p, out)
        capture.stop()


def scenario_stop_during_claim(service):
    """Against a host that answers for every name the claim never ends; the
    start-up text does not wait for it, and SIGTERM in its slowest state
    (five seconds between attempts after many conflicts) ends the service at
    once, with no goodbye for names that were only probed."""
    with Network([("10.213.1.1/24", "10.213.1.2/24")]) as net:
        folder = tempfile.mkdtemp(prefix="lumidock-mdns-")
        try:
            os.makedirs(os.path.join(folder, "data"))
            os.makedirs(os.path.join(folder, "target"))
            with open(os.path.join(folder, "data", "config.json"), "w") as f:
                json.dump({"target_dir": os.path.join(folder, "target"), "server_name": "Contested PC",
                           "preferred_port": 8737, "folder_layout": "month"}, f)
            claimer, claimer_out = net.client_step("claim-everything", interface_address="10.213.1.2")
            claimer_out.next(10, "the claimer's start")
            p = net.spawn(net.server, service, "--data-dir", os.path.join(folder, "data"), "--mdns", log=True)
            out = LineReader(p)
            line = out.next(30, "the start-up text")
            while not line.startswith("Pairing address"):
                line = out.next(10, "the pairing address")
            check(True, "the pairing code is printed while the names are contested")
            renames = 0
            while renames < 15:
                line = p.log.next(10, "a rename")
                renames += "mDNS instance name taken; renamed" in line
            # Fifteen conflicts within ten seconds: the next attempt waits 5 s.
            check(True, "the names are renamed on and on, into the slowed pace")
            stopped_at = time.monotonic()
            p.send_signal(signal.SIGTERM)
            code = p.wait(timeout=10)
            took = time.monotonic() - stopped_at
            check(code == 0 and took <= 1.0, "SIGTERM ends the service with 0 within 1 s (%d after %.2f s)" % (code, took))
            rest = []
            while True:
                try:
                    rest.append(out.next(2, "output"))
                except Failure:
                    break
            check(not any(r.startswith("Announced as") for r in rest), "no name was ever announced")
            claimer.stdin.close()
            report = json.loads(claimer_out.next(10, "the claimer's report"))
            check(report["answered"] >= 15, "the claimer answered every probe (%d)" % report["answered"])
            check(report["goodbyes"] == [], "and heard no goodbye for names only probed (%s)" % report["goodbyes"])
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def namespaces_available():
    if os.geteuid() != 0:
        return "not root"
    probe = f"lmdp-{os.getpid():x}{random.randrange(1 << 16):04x}"
    try:
        r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True, timeout=20)
    except FileNotFoundError:
        return "ip (iproute2) not installed"
    if r.returncode != 0:
        return "ip netns add refused: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=20)
    return None


def main(argv):
    if len(argv) >= 2 and argv[0] == "client":
        client_main(argv[1:])
        return 0
    driver = os.path.abspath(argv[0])
    reason = namespaces_available()
    if reason:
        print("SKIP: network namespaces unavailable (" + reason + ")", flush=True)
        return SKIP
    # A termination (ctest's time-out) still removes the namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    scenarios = [scenario_resolve_and_remove, scenario_wire_form, scenario_two_links, scenario_link_local_only,
                 scenario_two_of_ours, scenario_name_held_by_another_responder, scenario_late_conflict,
                 scenario_simultaneous_start, scenario_address_change, scenario_address_comes_late,
                 scenario_second_link, scenario_stale_response_before_first_probe, scenario_changes_are_claimed,
                 scenario_held_host_name_on_new_network]
    only = argv[argv.index("--only") + 1:] if "--only" in argv else None
    skipped = argv[argv.index("--except") + 1:] if "--except" in argv else []
    if len(argv) >= 2 and argv[1] not in ("--only", "--except"):
        service = os.path.abspath(argv[1])
        for runner in (scenario_service_runner, scenario_service_runner_renamed, scenario_stop_during_claim):
            scenarios.append(lambda _, runner=runner: runner(service))
            scenarios[-1].__name__ = runner.__name__
    if only is not None:
        scenarios = [s for s in scenarios if s.__name__ in only]
    scenarios = [s for s in scenarios if s.__name__ not in skipped]
    failed = 0
    for scenario in scenarios:
        name = scenario.__name__
        print("#", name, flush=True)
        try:
            scenario(driver)
        except Exception as e:  # one broken scenario must not hide the others
            print("FAILED -", name + ":", e, flush=True)
            failed += 1
    print(f"{len(scenarios) - failed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
