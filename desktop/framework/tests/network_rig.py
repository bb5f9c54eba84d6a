#!/usr/bin/python3
"""Runs a program with loopback listeners that record every contact: a TCP
listener on 127.0.0.1 and, where a network namespace of our own can be made,
a DNS listener on 127.0.0.1:53 that the namespace's resolver points to (a
private mount of /etc/resolv.conf: the machine's own resolver is never
touched). The program learns the addresses it must never reach from
LUMIDOCK_PROBE_HOSTS ("host:port" pairs, comma-separated); the rig fails when
anything reached a listener.

    network_rig.py COMMAND [ARG...]

Without a namespace (no root, no unshare) only the TCP listener runs, and the
program is given loopback addresses alone, so that no name can leave the
machine."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

INSIDE = "--inside"


def in_namespace(argv):
    """Re-runs this rig in new network and mount namespaces; None when they
    cannot be made."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        return None
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        return None
    return subprocess.run(["unshare", "--net", "--mount", sys.executable, os.path.abspath(__file__), INSIDE]
                          + argv).returncode


class Listeners:
    def __init__(self, dns):
        self.lock = threading.Lock()
        self.contacts = []
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(16)
        self.port = self.tcp.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()
        self.udp = None
        if dns:
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind(("127.0.0.1", 53))
            threading.Thread(target=self.answer, daemon=True).start()

    def note(self, what):
        with self.lock:
            self.contacts.append(what)

    def accept(self):
        while True:
            conn, peer = self.tcp.accept()
            conn.settimeout(1)
            try:
                first = conn.recv(200)
            except OSError:
                first = b""
            self.note("tcp connection from %s:%d: %r" % (peer[0], peer[1], first[:80]))
            conn.close()

    def answer(self):
        while True:
            data, peer = self.udp.recvfrom(4096)
            name = query_name(data)
            self.note("dns query for %s" % name)
            if len(data) >= 12:
                # NXDOMAIN with the question echoed: the asker stops at once.
                flags = bytes([0x81, 0x83])
                self.udp.sendto(data[:2] + flags + data[4:6] + b"\0\0\0\0\0\0" + data[12:], peer)

    def take(self):
        with self.lock:
            taken, self.contacts = self.contacts, []
        return taken


def query_name(data):
    labels = []
    at = 12
    while at < len(data) and data[at] != 0 and len(labels) < 64:
        size = data[at]
        labels.append(data[at + 1:at + 1 + size].decode("ascii", "replace"))
        at += 1 + size
    return ".".join(labels)


def wait_for(listeners, check, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        seen = listeners.take()
        if check(seen):
            return True
        time.sleep(0.05)
    return False


def run(argv, namespace):
    if namespace:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        resolv = tempfile.NamedTemporaryFile("w", prefix="rig-resolv-", delete=False)
        resolv.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        resolv.close()
        try:
            subprocess.run(["mount", "--bind", resolv.name, "/etc/resolv.conf"], check=True, timeout=30)
        finally:
            os.unlink(resolv.name)  # the mount keeps what it shows
    listeners = Listeners(dns=namespace)
    hosts = ["127.0.0.1:%d" % listeners.port]
    if namespace:
        hosts.append("probe-%d.example:%d" % (os.getpid(), listeners.port))

    # The listeners hear what they should: a lookup and a connection made here.
    if namespace:
        try:
            socket.getaddrinfo("rig-check.example", 80)
        except OSError:
            pass
        if not wait_for(listeners, lambda seen: any("rig-check.example" in s for s in seen), 10):
            print("FAILED: the DNS listener heard no lookup of its own check")
            return 1
    socket.create_connection(("127.0.0.1", listeners.port), timeout=5).close()
    if not wait_for(listeners, lambda seen: any(s.startswith("tcp") for s in seen), 10):
        print("FAILED: the TCP listener heard no connection of its own check")
        return 1

    env = dict(os.environ, LUMIDOCK_PROBE_HOSTS=",".join(hosts))
    print("network rig: %s, listeners %s" % ("own namespace with DNS" if namespace else "loopback TCP only",
                                             ", ".join(hosts)))
    sys.stdout.flush()
    code = subprocess.run(argv, env=env).returncode
    time.sleep(0.5)
    contacts = listeners.take()
    for contact in contacts:
        print("FAILED: reached a listener: " + contact)
    return code if not contacts else 1


def main():
    argv = sys.argv[1:]
    if argv and argv[0] == INSIDE:
        return run(argv[1:], namespace=True)
    code = in_namespace(argv)
    if code is None:
        return run(argv, namespace=False)
    return code


if __name__ == "__main__":
    sys.exit(main())
