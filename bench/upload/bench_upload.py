#!/usr/bin/python3
"""Upload benchmark of the device service against nginx as a reference.

Uploads one large file with curl over TLS 1.3 and a client certificate, in
one PATCH and in 8 MiB PATCHes, over HTTP/1.1 and HTTP/2, to the real
lumidock-service (announcement, body, sync, BLAKE3 check from disk and
placement until the 201) and, with the same curl, to Debian's nginx storing
the body as a file. Prints our throughput as a ratio of nginx's and the
service's peak memory; then a larger upload for the memory bound, and many
small files through one connection of each protocol.

Run by scripts/bench-upload, which builds the service first.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from h2_client import timed_small_uploads  # noqa: E402
from receivers import (CURL, BenchError, Nginx, Service, blake3_b64url, make_certificate,  # noqa: E402
                       run_checked)

MIB = 1024 * 1024
CHUNK = 8 * MIB
CURL_TIMEOUT_S = 900
PROTOCOLS = (("HTTP/1.1", "--http1.1"), ("HTTP/2", "--http2"))
# Each mode with its goal, the ratio to nginx on either protocol.
MODES = (("one PATCH", None, 1.0), ("8 MiB PATCHes", CHUNK, 0.9))
MEMORY_GOAL = 64 * MIB
SMALL_FILES_GOAL = 150
# A PATCH of a small file this slow has most likely waited out a delayed
# acknowledgement (40 ms on Linux) rather than the disk.
SLOW_PATCH_S = 0.040
PHOTO_HEAD = Path(__file__).resolve().parents[2] / "core" / "tests" / "fixtures" / "exif-date.jpg"


def say(text=""):
    print(text, flush=True)


def write_random_file(path, size, chunk_folder=None):
    """Random bytes (nothing compresses or deduplicates them), optionally
    also cut into CHUNK-sized files for the PATCH-per-chunk runs."""
    chunks = []
    with open(path, "wb") as whole:
        left, index = size, 0
        while left:
            piece = os.urandom(min(CHUNK, left))
            whole.write(piece)
            if chunk_folder is not None:
                chunk = chunk_folder / f"part{index:05d}"
                chunk.write_bytes(piece)
                chunks.append(chunk)
            left -= len(piece)
            index += 1
    return chunks


class Curl:
    """The one curl command line used against both receivers."""

    def __init__(self, cert, key, workdir):
        self.cert, self.key, self.workdir = cert, key, workdir
        self.answer = workdir / "answer.txt"

    def operation(self, protocol_flag, method, url, upload, headers=()):
        lines = [protocol_flag.lstrip("-"), "insecure", f'cert = "{self.cert}"', f'key = "{self.key}"',
                 f'request = "{method}"', f'url = "{url}"', f'upload-file = "{upload}"',
                 f'output = "{self.answer}"', f"max-time = {CURL_TIMEOUT_S}",
                 'write-out = "%{http_code} %{http_version} %{num_connects}\\n"']
        lines += [f'header = "{h}"' for h in headers]
        return "\n".join(lines) + "\n"

    def run(self, operations):
        """Runs the operations in one curl process (which keeps its
        connection between them); returns [(status, version, new
        connections)] and the wall time."""
        config = self.workdir / "curl.conf"
        config.write_text("silent\nshow-error\n" + "next\n".join(operations))
        began = time.perf_counter()
        try:
            done = subprocess.run([CURL, "--config", str(config)], capture_output=True, text=True,
                                  timeout=CURL_TIMEOUT_S + 60)
        except subprocess.TimeoutExpired:
            raise BenchError(f"curl took longer than {CURL_TIMEOUT_S + 60} s") from None
        elapsed = time.perf_counter() - began
        if done.returncode != 0:
            raise BenchError(f"curl failed ({done.returncode}): {done.stderr.strip()}")
        results = [tuple(line.split()) for line in done.stdout.splitlines() if line.strip()]
        return results, elapsed

    def announce(self, protocol_flag, service, name, size, digest):
        """POST /uploads; returns the upload id and the announcement's time
        as curl measured it (connection, handshake, request and answer),
        which leaves out the start of a second curl process that nginx's
        runs do not have."""
        body = '{"name":"%s","size":%d,"hash":"%s"}' % (name, size, digest)
        out = run_checked([CURL, "-sS", "-k", protocol_flag, "--cert", str(self.cert), "--key", str(self.key),
                           "--max-time", "60", "-H", "content-type: application/json", "--data-binary", body,
                           "-w", "\n%{http_code} %{time_total}", service.url("/uploads")], 90, "POST /uploads")
        answer, _, status = out.rpartition("\n")
        code, seconds = status.split()
        if code != "201":
            raise BenchError(f"POST /uploads answered {code}: {answer}")
        return json.loads(answer)["upload_id"], float(seconds)


def check_codes(results, expected_last, expected_before, what, answer_file):
    codes = [r[0] for r in results]
    wanted = [expected_before] * (len(codes) - 1) + [expected_last]
    if codes != wanted:
        detail = answer_file.read_text(errors="replace")[:300] if answer_file.exists() else ""
        raise BenchError(f"{what}: answers {sorted(set(codes))}, wanted {sorted(set(wanted))}. {detail}")
    versions = {r[1] for r in results}
    connections = sum(int(r[2]) for r in results)
    return versions, connections


def upload_to_nginx(curl, nginx, protocol_flag, source, chunks, size):
    nginx.clear()
    os.sync()
    if chunks is None:
        ops = [curl.operation(protocol_flag, "PUT", nginx.url("whole.bin"), source)]
    else:
        ops = [curl.operation(protocol_flag, "PUT", nginx.url(c.name), c) for c in chunks]
    results, elapsed = curl.run(ops)
    versions, connections = check_codes(results, "201", "201", "nginx", curl.answer)
    stored = sum(p.stat().st_size for p in (nginx.store / "up").iterdir())
    if stored != size:
        raise BenchError(f"nginx stored {stored} bytes of {size}")
    nginx.clear()
    return {"seconds": elapsed, "versions": versions, "connections": connections}


def upload_to_service(curl, binary, folder, cert, key, protocol_flag, source, chunks, size, digest):
    os.sync()
    service = Service(binary, folder, cert, key)
    try:
        cpu_before = service.cpu()
        upload_id, announced = curl.announce(protocol_flag, service, source.name, size, digest)
        url = service.url(f"/uploads/{upload_id}")
        if chunks is None:
            ops = [curl.operation(protocol_flag, "PATCH", url, source, ["upload-offset: 0"])]
        else:
            ops = [curl.operation(protocol_flag, "PATCH", url, c, [f"upload-offset: {i * CHUNK}"])
                   for i, c in enumerate(chunks)]
        results, sent = curl.run(ops)
        # The PATCHes' curl process is timed whole, as nginx's is.
        elapsed = announced + sent
        versions, connections = check_codes(results, "201", "204", "lumidock-service", curl.answer)
        memory = service.memory()
        cpu = service.cpu() - cpu_before
        stored = service.stored_files()
        if len(stored) != 1 or stored[0].stat().st_size != size:
            raise BenchError(f"lumidock-service stored {[(str(p), p.stat().st_size) for p in stored]}")
    finally:
        service.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return {"seconds": elapsed, "versions": versions, "connections": connections,
            "peak": memory["VmHWM"], "cpu": cpu, "announced": announced}


def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def mb_per_s(size, seconds):
    return size / seconds / 1e6


def goal_text(met):
    return "met" if met else "MISSED"


def throughput_runs(args, tmp, binary, cert, key, curl, nginx, source, chunks, size, digest):
    say(f"\n== {size // MIB} MiB upload, {args.repeat} run(s) per receiver, TLS 1.3 with client certificate ==")
    rows = []
    for mode, chunk_size, goal in MODES:
        parts = None if chunk_size is None else chunks
        ours = {label: [] for label, _ in PROTOCOLS}
        theirs = {label: [] for label, _ in PROTOCOLS}
        for rep in range(args.repeat):
            # Both protocols in every round, so that a change of the machine's
            # load falls on both; who goes first alternates so that neither
            # always meets a disk still busy with the other's write-back.
            for label, flag in PROTOCOLS:
                order = ("nginx", "service") if rep % 2 == 0 else ("service", "nginx")
                for who in order:
                    if who == "nginx":
                        r = upload_to_nginx(curl, nginx, flag, source, parts, size)
                        theirs[label].append(r)
                        say(f"  {label:8} {mode:14} nginx    {mb_per_s(size, r['seconds']):8.1f} MB/s"
                            f"  ({r['seconds']:.2f} s, {'/'.join(sorted(r['versions']))},"
                            f" {r['connections']} connection(s))")
                    else:
                        r = upload_to_service(curl, binary, tmp / f"service-{label[5:]}-{rep}-{len(rows)}",
                                              cert, key, flag, source, parts, size, digest)
                        ours[label].append(r)
                        say(f"  {label:8} {mode:14} service  {mb_per_s(size, r['seconds']):8.1f} MB/s"
                            f"  ({r['seconds']:.2f} s, {'/'.join(sorted(r['versions']))},"
                            f" {r['connections']} connection(s) after the POST's, which took"
                            f" {r['announced'] * 1e3:.0f} ms, peak {r['peak'] / MIB:.1f} MiB,"
                            f" CPU {r['cpu']:.2f} s)")
        row = {"mode": mode, "protocols": {}}
        for label, _ in PROTOCOLS:
            t_ours = statistics.median(r["seconds"] for r in ours[label])
            t_theirs = statistics.median(r["seconds"] for r in theirs[label])
            row["protocols"][label] = (mb_per_s(size, t_theirs), mb_per_s(size, t_ours), t_theirs / t_ours, goal,
                                       max(r["peak"] for r in ours[label]))
        rows.append(row)
    return rows


def memory_runs(tmp, binary, cert, key, curl, source, size, digest):
    say(f"\n== {size // MIB} MiB upload to the service in one PATCH, for its peak memory ==")
    rows = []
    for label, flag in PROTOCOLS:
        r = upload_to_service(curl, binary, tmp / f"service-memory-{label[5:]}", cert, key, flag, source, None,
                              size, digest)
        say(f"  {label:8} {mb_per_s(size, r['seconds']):8.1f} MB/s  peak {r['peak'] / MIB:.1f} MiB")
        rows.append((label, mb_per_s(size, r["seconds"]), r["peak"]))
    return rows


def small_files_run(tmp, binary, cert, key, count, kib):
    say(f"\n== {count} files of {kib} KiB through one connection, over HTTP/1.1 and over HTTP/2 ==")
    folder = tmp / "small"
    folder.mkdir()
    # Photos as phones send them: a JPEG head with an EXIF date (which the
    # service reads to file them), then distinct bytes.
    head = PHOTO_HEAD.read_bytes()
    files = []
    for i in range(count):
        path = folder / f"IMG_{i:05d}.jpg"
        path.write_bytes(head + os.urandom(max(0, kib * 1024 - len(head))))
        files.append(path)
    hashes = blake3_b64url(files)
    results = {}
    for label, _ in PROTOCOLS:
        os.sync()
        service = Service(binary, tmp / f"service-small-{label[5:]}", cert, key)
        try:
            began = time.perf_counter()
            costs, patches = timed_small_uploads(service.port, cert, key, files, hashes, deadline_s=1800,
                                                 protocol=label)
            elapsed = time.perf_counter() - began
            peak = service.memory()["VmHWM"]
            stored = len(service.stored_files())
        finally:
            service.stop()
            shutil.rmtree(tmp / f"service-small-{label[5:]}", ignore_errors=True)
        if stored != count:
            raise BenchError(f"small files over {label}: {stored} of {count} stored")
        hundred = min(100, count)
        result = {"count": count, "seconds": elapsed, "first": statistics.mean(costs[:hundred]),
                  "last": statistics.mean(costs[-hundred:]), "peak": peak, "bytes": count * kib * 1024,
                  "patches": sorted(patches)}
        say(f"  {label:8} {count / elapsed:8.1f} files/s; PATCH {patch_spread(result['patches'])}")
        results[label] = result
    return results


def percentile(ordered, share):
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def patch_spread(ordered):
    """The spread of the PATCH times: a delayed acknowledgement shows as a
    second hump about 40 ms above the first."""
    slow = sum(1 for t in ordered if t >= SLOW_PATCH_S)
    return (f"median {percentile(ordered, 0.5) * 1e3:.1f} ms, p90 {percentile(ordered, 0.9) * 1e3:.1f} ms,"
            f" p99 {percentile(ordered, 0.99) * 1e3:.1f} ms, {slow} of {len(ordered)}"
            f" at {SLOW_PATCH_S * 1e3:.0f} ms or more")


def report(size, rows, memory, small):
    say(f"\n== Summary ({size // MIB} MiB file; MB/s = 10^6 bytes per second; medians; ratio = ours / nginx) ==")
    labels = [label for label, _ in PROTOCOLS]
    say(f"{'PATCHes':14}" + "".join(f" | {label + ': nginx, ours MB/s, ratio, goal':49}" for label in labels))
    for row in rows:
        cells = []
        for label in labels:
            theirs, ours, ratio, goal, peak = row["protocols"][label]
            cells.append(f" | {theirs:7.1f} {ours:7.1f} {ratio:5.2f} >={goal:<3.1f} {goal_text(ratio >= goal):6}"
                         f" peak {peak / MIB:5.1f} MiB")
        say(f"{row['mode']:14}" + "".join(cells))
    for label, rate, peak in memory:
        say(f"Peak memory, {label} upload of the large file: {peak / MIB:.1f} MiB (goal under"
            f" {MEMORY_GOAL // MIB} MiB: {goal_text(peak < MEMORY_GOAL)}), {rate:.1f} MB/s")
    for label, run in (small or {}).items():
        rate = run["count"] / run["seconds"]
        say(f"Small files over {label}: {run['count']} in {run['seconds']:.1f} s = {rate:.1f} files/s"
            f" (goal {SMALL_FILES_GOAL}: {goal_text(rate >= SMALL_FILES_GOAL)};"
            f" {mb_per_s(run['bytes'], run['seconds']):.1f} MB/s), peak {run['peak'] / MIB:.1f} MiB;"
            f" first hundred {run['first'] * 1e3:.2f} ms/file, last hundred {run['last'] * 1e3:.2f} ms/file"
            f" (last/first {run['last'] / run['first']:.2f}); PATCH {patch_spread(run['patches'])}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", required=True, type=Path, help="the lumidock-service binary")
    parser.add_argument("--size-mib", type=int, default=1024, help="size of the throughput file (1024)")
    parser.add_argument("--memory-mib", type=int, default=2048, help="size of the memory-bound file (2048; 0 skips)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per receiver and case; medians are shown (3)")
    parser.add_argument("--small-files", type=int, default=2000, help="number of small files (2000; 0 skips)")
    parser.add_argument("--small-kib", type=int, default=200, help="size of each small file (200)")
    parser.add_argument("--tmp", type=Path, default=Path(tempfile.gettempdir()), help="where the temporary folder goes")
    args = parser.parse_args()

    size = args.size_mib * MIB
    needed = 2 * size + 2 * args.memory_mib * MIB + args.small_files * args.small_kib * 1024 * 2 + 512 * MIB
    if shutil.disk_usage(args.tmp).free < needed:
        raise BenchError(f"{args.tmp} needs {needed // MIB} MiB free")

    # A terminal's Ctrl-C, a TERM or a closed terminal all reach the clean-up.
    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    tmp = Path(tempfile.mkdtemp(prefix="lumidock-bench-", dir=args.tmp))
    nginx = None
    try:
        say(f"Temporary folder: {tmp}; load average {load_average()}")
        say(run_checked([CURL, "--version"], 10, "curl").splitlines()[0])
        say(subprocess.run(["/usr/sbin/nginx", "-v"], capture_output=True, text=True, timeout=10).stderr.strip())
        cert, key = make_certificate(tmp, "client", "Bench phone")
        nginx_cert, nginx_key = make_certificate(tmp, "nginx", "localhost")
        say("Writing the test files ...")
        (tmp / "chunks").mkdir()
        source = tmp / "upload.bin"
        chunks = write_random_file(source, size, tmp / "chunks")
        digest = blake3_b64url([source])[0]
        nginx = Nginx(tmp / "nginx", nginx_cert, nginx_key)
        curl = Curl(cert, key, tmp)

        rows = throughput_runs(args, tmp, args.service, cert, key, curl, nginx, source, chunks, size, digest)
        nginx.stop()
        shutil.rmtree(tmp / "chunks")

        memory = []
        if args.memory_mib:
            big = tmp / "upload-large.bin"
            write_random_file(big, args.memory_mib * MIB)
            memory = memory_runs(tmp, args.service, cert, key, curl, big, args.memory_mib * MIB,
                                 blake3_b64url([big])[0])
            big.unlink()

        small = None
        if args.small_files:
            small = small_files_run(tmp, args.service, cert, key, args.small_files, args.small_kib)
        report(size, rows, memory, small)
        say(f"Load average at the end: {load_average()} on {os.cpu_count()} CPUs (other work on the machine"
            " skews every figure)")
    except BenchError as error:
        say(f"bench-upload: {error}")
        return 1
    finally:
        if nginx is not None:
            nginx.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
