#!/usr/bin/python3
"""How long a phone goes on with a stale address after the PC's address
changed (a new DHCP lease, another network): from the change until a
python-zeroconf browser on another host, which had the service resolved all
along, has the new address. The goal is a median of 2 s at most.

    bench/mdns_address_change.py DRIVER [--runs N]

DRIVER is the test rig's mdns_announce_driver (build/ci/tests/). It runs in
a network namespace of its own, the browser in a second one joined to it by
a veth pair, as in tests/mdns/mdns_netns_test.py, so nothing reaches the real
network; needs root and ip(8). Each run moves the announcing side to an
address not used before (the old one removed, then the new one added, as a
DHCP client does) and waits for the browser to be told. Prints each run,
whether the old address was gone from the browser's cache by then, and the
median and the slowest."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "mdns"))

from mdns_netns_test import FINGERPRINT, PORT, SERVICE_TYPE, LineReader, Network, namespaces_available  # noqa: E402

GOAL_S = 2.0
NAME = "Roaming PC"


def browse(interface_address):
    """Inside the client namespace: prints the monotonic time and the
    addresses of the instance each time the browser is told of a change
    (added, or updated by a new address record). Both namespaces share the
    kernel's monotonic clock, so the times compare with the orchestrator's."""
    from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

    zc = Zeroconf(interfaces=[interface_address], ip_version=IPVersion.V4Only)
    wanted = NAME + "." + SERVICE_TYPE

    def on_change(zeroconf, service_type, name, state_change):
        if name != wanted or state_change is ServiceStateChange.Removed:
            return
        info = ServiceInfo(service_type, name)
        if state_change is ServiceStateChange.Added:
            zeroconf.get_service_info(service_type, name, timeout=3000)
        info.load_from_cache(zeroconf)
        print(json.dumps({"at": time.monotonic(), "addresses": sorted(info.parsed_addresses())}), flush=True)

    ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    print(json.dumps({"browsing": True}), flush=True)
    sys.stdin.readline()
    zc.close()


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, text=True, timeout=20)


def main(argv):
    if argv[:1] == ["--client"]:
        browse(argv[1])
        return 0
    parser = argparse.ArgumentParser(description="address change to browser update time of the mDNS announcement")
    parser.add_argument("driver")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args(argv)
    reason = namespaces_available()
    if reason:
        sys.exit("network namespaces unavailable: " + reason)
    driver = os.path.abspath(args.driver)
    times = []
    with Network([("10.213.9.10/24", "10.213.9.2/24")]) as net:
        browser = net.spawn(net.client, sys.executable, os.path.abspath(__file__), "--client", "10.213.9.2")
        events = LineReader(browser)
        events.next(15, "browser start")
        p, out, _ = net.spawn_driver(driver, NAME, FINGERPRINT, PORT)
        while not out.next(10, "announcement").startswith("announced "):
            pass
        while json.loads(events.next(10, "first resolution"))["addresses"] != ["10.213.9.10"]:
            pass
        old = "10.213.9.10"
        for run in range(1, args.runs + 1):
            new = "10.213.9.%d" % (10 + run)
            start = time.monotonic()
            ip("-n", net.server, "addr", "del", old + "/24", "dev", "lan0")
            ip("-n", net.server, "addr", "add", new + "/24", "dev", "lan0")
            while True:
                event = json.loads(events.next(10, "the browser told of " + new))
                if new in event["addresses"]:
                    break
            took = event["at"] - start
            times.append(took)
            print("run %2d: %s -> %s seen after %.3f s (browser has %s)"
                  % (run, old, new, took, " ".join(event["addresses"])), flush=True)
            old = new
        p.stdin.write("release\n")
        p.stdin.flush()
        p.wait(timeout=10)
        browser.stdin.close()
    median, slowest = statistics.median(times), max(times)
    print("median %.3f s, slowest %.3f s; goal: median at most %.1f s: %s"
          % (median, slowest, GOAL_S, "met" if median <= GOAL_S else "missed"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
