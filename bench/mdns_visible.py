#!/usr/bin/python3
"""How long a phone waits for the PC to show up: from the start of an
announcement (probing included) until a python-zeroconf browser on another
host has the new instance resolved. The goal is 1.5 s at most.

    bench/mdns_visible.py DRIVER [--runs N]

DRIVER is the test rig's mdns_announce_driver (build/ci/tests/). It runs in
a network namespace of its own, the browser in a second one joined to it by
a veth pair, as in tests/mdns/mdns_netns_test.py, so nothing reaches the real
network; needs root and ip(8). Each run announces a new name, so that no
cache of an earlier run helps. Prints each run and the median and the
slowest."""

import argparse
import json
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "mdns"))

from mdns_netns_test import FINGERPRINT, PORT, SERVICE_TYPE, LineReader, Network, namespaces_available  # noqa: E402

GOAL_S = 1.5


def browse(interface_address):
    """Inside the client namespace: prints the monotonic time at which each
    instance is first resolved. Both namespaces share the kernel's monotonic
    clock, so the times compare with the orchestrator's."""
    from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

    zc = Zeroconf(interfaces=[interface_address], ip_version=IPVersion.V4Only)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is not ServiceStateChange.Added:
            return

        def resolve():
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            if info is not None and info.port:
                print(json.dumps({"resolved": name, "at": time.monotonic()}), flush=True)

        threading.Thread(target=resolve, daemon=True).start()

    ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    print(json.dumps({"browsing": True}), flush=True)
    sys.stdin.readline()
    zc.close()


def main(argv):
    if argv[:1] == ["--client"]:
        browse(argv[1])
        return 0
    parser = argparse.ArgumentParser(description="announce-to-visible time of the mDNS announcement")
    parser.add_argument("driver")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args(argv)
    reason = namespaces_available()
    if reason:
        sys.exit("network namespaces unavailable: " + reason)
    driver = os.path.abspath(args.driver)
    times = []
    with Network([("10.213.9.1/24", "10.213.9.2/24")]) as net:
        browser = net.spawn(net.client, sys.executable, os.path.abspath(__file__), "--client", "10.213.9.2")
        events = LineReader(browser)
        events.next(15, "browser start")
        for run in range(1, args.runs + 1):
            name = "Bench PC %d" % run
            start = time.monotonic()
            p, out, _ = net.spawn_driver(driver, name, FINGERPRINT, PORT)
            announced = out.next(10, "announcement")
            returned = time.monotonic() - start
            while True:
                event = json.loads(events.next(10, "resolution of " + name))
                if event["resolved"] == name + "." + SERVICE_TYPE:
                    break
            visible = event["at"] - start
            times.append(visible)
            print("run %2d: announce_mdns returned after %.3f s, visible after %.3f s (%s)"
                  % (run, returned, visible, announced), flush=True)
            p.stdin.write("release\n")
            p.stdin.flush()
            p.wait(timeout=10)
        browser.stdin.close()
    median, slowest = statistics.median(times), max(times)
    print("median %.3f s, slowest %.3f s; goal at most %.1f s: %s"
          % (median, slowest, GOAL_S, "met" if slowest <= GOAL_S else "missed"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
