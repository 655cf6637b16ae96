#!/usr/bin/env python3
"""club-web under attack, run by hand; the rows go to docs/performance.md.

    bench/attack_bench.py CLUB_WEB FOLDER REGISTRY [--part PART] [--probes N] [--club CLUB]

FOLDER holds REGISTRY and its store, e.g. the 10^5 clients that bench/web_bench.cpp makes in its
workspace (web_bench.dat and web_bench.dat.db, copied while its club-web runs). Every program is pinned with taskset: the server under
test (club-web, or nginx as its peer) to SERVER_CORES, wrk to WRK_CORES, the attackers to
ATTACK_CORES and the measuring client to PROBE_CORE.

attack: club-web with TLS; 5,000 connections that complete the handshake and then send their
request's head one line every 5 s, from 127.0.0.2-127.0.0.51 (100 each), and 1,000 TCP
connections that never say hello, each opened again whenever the server closes it; while they are
open, a normal request (a new TLS connection and GET /, the list page) from 127.0.0.60 every
20 ms, PROBES of them (--probes; 1,500 span about 40 s, three rounds of the slow connections'
10 s head deadline and their reconnections): their p50, p99 and most, the server's resident size
and its processor time. attack-plain: the same without TLS, the 5,000 slow connections alone.

handshake: the server's processor time per TLS handshake of a client that offers its system's
default groups (a new connection, the handshake and the close, one at a time), with an ECDSA
P-256 and an RSA 2048 certificate.

memory: club-web without TLS, its VmRSS and Pss (/proc/PID/smaps_rollup) once it has served a
page, then with 100, 1,000 and 5,000 connections (from 127.0.0.2-127.0.0.11) that have each made
a request (the list page, kept alive and idle), and as many that are open and have said nothing;
beside the console desk CLUB (--club, by default the club beside club-web's folder in the build)
at its menu on the same registry.

slow-wrk: wrk at 48 connections on club-web's list page (without TLS), without the 5,000 slow
connections and with them open, in turns: the p99 of each and their ratio.

Beside nginx: bench/nginx_bench.py, which uses this script's helpers.
"""

import argparse
import asyncio
import contextlib
import multiprocessing
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from webclient import nginx_conf  # noqa: E402

SERVER_CORES = "0-1"
WRK_CORES = "4-7"
ATTACK_CORES = "8-13"
PROBE_CORE = "14"
SLOW = 5000
SLOW_ADDRESSES = 50    # 127.0.0.2 .. 127.0.0.51
LINE_EVERY = 5.0       # seconds between a slow connection's header lines
SILENT = 1000          # TCP connections to the TLS port that never say hello
PROBES = 1500
WRK_SECONDS = "10s"


def cores(cpu_list):
    first, _, last = cpu_list.partition("-")
    return int(last or first) - int(first) + 1


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1))


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        return int(re.search(r"^Pss:\s+(\d+) kB", rollup.read(), re.M).group(1))


def cpu_seconds(pid):
    """The processor time that process `pid` has used, user and system."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_club_web(club_web, folder, registry, *args):
    proc = subprocess.Popen(["taskset", "-c", SERVER_CORES, club_web, "--listen=127.0.0.1:0",
                             *args, registry], cwd=folder, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    match = re.search(r":(\d+)/$", line.strip())
    if not match:
        proc.kill()
        raise SystemExit(f"club-web did not start: {line!r}")
    return proc, int(match.group(1))


def fetch(port, target, cookie=""):
    """The head and body of club-web's answer to GET `target`."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        extra = f"Cookie: {cookie}\r\n" if cookie else ""
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{extra}"
                     "Connection: close\r\n\r\n".encode())
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def visitor_cookie(port):
    """The visitor's cookie that club-web on `port` gives with its list page."""
    head, _ = fetch(port, "/")
    return re.search(r"Set-Cookie: ([^;\r]+)", head).group(1)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


# ---- the attack ---------------------------------------------------------------------------------

async def slow_connection(port, source, context, opened):
    """One slow client: the handshake, then a header line every LINE_EVERY seconds, opened
    again when the server closes it."""
    while True:
        try:
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", port, ssl=context, local_addr=(source, 0))
        except (OSError, ssl.SSLError):
            await asyncio.sleep(1)
            continue
        opened[0] += 1
        try:
            writer.write(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
            line = 0
            while True:
                try:
                    await asyncio.wait_for(reader.read(1), LINE_EVERY)
                    break  # an answer or the close: the server let go of it
                except asyncio.TimeoutError:
                    pass
                writer.write(f"X-Slow-{line}: {line}\r\n".encode())
                line += 1
                await writer.drain()
        except (OSError, ssl.SSLError):
            pass
        finally:
            writer.close()


async def silent_connection(port, source, opened):
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port,
                                                           local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(1)
            continue
        opened[0] += 1
        try:
            await reader.read()  # until the server closes it
        except OSError:
            pass
        writer.close()


def attackers(port, tls, ready, stop_event, counts):
    os.sched_setaffinity(0, range(int(ATTACK_CORES.split("-")[0]),
                                  int(ATTACK_CORES.split("-")[1]) + 1))
    context = None
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE

    async def main():
        slow, silent = [0], [0]
        tasks = []
        for n in range(SLOW):
            tasks.append(asyncio.create_task(slow_connection(
                port, f"127.0.0.{2 + n % SLOW_ADDRESSES}", context, slow)))
            if n % 100 == 99:
                await asyncio.sleep(0.05)
        for n in range(SILENT if tls else 0):
            tasks.append(asyncio.create_task(silent_connection(port, f"127.0.1.{1 + n % 50}",
                                                               silent)))
        # A server that holds a thread per connection never completes some handshakes: the
        # measure begins once all are open, or after a minute with those that are.
        began = time.monotonic()
        while (slow[0] < SLOW or (tls and silent[0] < SILENT)) and time.monotonic() - began < 60:
            await asyncio.sleep(0.2)
        counts[0], counts[1] = slow[0], silent[0]
        ready.set()
        while not stop_event.is_set():
            await asyncio.sleep(0.2)
        counts[0], counts[1] = slow[0], silent[0]  # in all, each reconnection counted
        for task in tasks:
            task.cancel()

    asyncio.run(main())


@contextlib.contextmanager
def attack_open(port, tls):
    """The attackers' connections held open on `port` while the block runs; gives their counts
    (slow and silent connections opened), which are final once the block has ended."""
    ready, stop_event = multiprocessing.Event(), multiprocessing.Event()
    counts = multiprocessing.Array("i", 2)
    attacker = multiprocessing.Process(target=attackers,
                                       args=(port, tls, ready, stop_event, counts))
    attacker.start()
    try:
        if not ready.wait(300):
            raise SystemExit("the attackers did not open their connections")
        yield counts
    finally:
        stop_event.set()
        attacker.join(60)
        if attacker.is_alive():
            attacker.kill()


def probe(port, cookie, context):
    """One normal request: a new connection from 127.0.0.60 (TLS with `context`) and GET /;
    its seconds."""
    began = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=5,
                                  source_address=("127.0.0.60", 0)) as raw:
        with context.wrap_socket(raw) if context else raw as sock:
            sock.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {cookie}\r\n"
                         "Connection: close\r\n\r\n".encode())
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
    if not answer.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"the normal request was answered {answer[:60]!r}")
    return time.perf_counter() - began


def attack(club_web, folder, registry, tls, probes):
    scratch = tempfile.mkdtemp()
    context = None
    if tls:
        cert, key = os.path.join(scratch, "cert.pem"), os.path.join(scratch, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1"], capture_output=True, check=True)
        proc, port = start_club_web(club_web, folder, registry, "--cert=" + cert,
                                    "--key=" + key)
        context = ssl.create_default_context(cafile=cert)
        context.check_hostname = False
    else:
        proc, port = start_club_web(club_web, folder, registry)
    os.sched_setaffinity(0, {int(PROBE_CORE)})
    try:
        with socket.create_connection(("127.0.0.1", port)) as raw, \
                (context.wrap_socket(raw) if context else raw) as sock:
            sock.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                         "Connection: close\r\n\r\n".encode())
            head = sock.recv(65536).decode("latin-1")
        cookie = re.search(r"Set-Cookie: ([^;\r]+)", head).group(1)
        quiet = [probe(port, cookie, context) for _ in range(100)]
        idle = rss_kib(proc.pid)
        with attack_open(port, tls) as counts:
            times, failures = [], 0
            began, cpu_began = time.monotonic(), cpu_seconds(proc.pid)
            for _ in range(probes):
                if time.monotonic() - began > 300:
                    break
                try:
                    times.append(probe(port, cookie, context))
                except (OSError, ssl.SSLError):
                    failures += 1
                time.sleep(0.02)
            busy = (cpu_seconds(proc.pid) - cpu_began) / (time.monotonic() - began)
            under = rss_kib(proc.pid)
        print(f"attack: normal requests without the attack: p50 {percentile(quiet, 50)*1e3:.1f} ms,"
              f" p99 {percentile(quiet, 99)*1e3:.1f} ms")
        shown = (f"p50 {percentile(times, 50)*1e3:.1f} ms, p99 {percentile(times, 99)*1e3:.1f} "
                 f"ms, most {max(times)*1e3:.1f} ms" if times else "none answered")
        kind = "TLS" if tls else "plain"
        print(f"attack: {counts[0]} slow {kind} connections and {counts[1]} silent TLS ones "
              f"opened in all: "
              f"{len(times)} normal requests served, {failures} failed; {shown}; VmRSS "
              f"{idle // 1024} MiB idle, {under // 1024} MiB under the attack; the server busy "
              f"{busy:.2f} cores; alive: {proc.poll() is None}")
    finally:
        stop(proc)
        shutil.rmtree(scratch, ignore_errors=True)


# ---- the cost of a handshake -------------------------------------------------------------------

def handshakes(club_web, folder, registry, count=500):
    scratch = tempfile.mkdtemp()
    os.sched_setaffinity(0, {int(PROBE_CORE)})
    try:
        for kind, key_type in (("ECDSA P-256", ["ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]),
                               ("RSA 2048", ["rsa:2048"])):
            cert, key = os.path.join(scratch, "cert.pem"), os.path.join(scratch, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", *key_type, "-nodes", "-keyout",
                            key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"],
                           capture_output=True, check=True)
            proc, port = start_club_web(club_web, folder, registry, "--cert=" + cert,
                                        "--key=" + key)
            try:
                context = ssl.create_default_context(cafile=cert)
                context.check_hostname = False

                def shake():
                    with socket.create_connection(("127.0.0.1", port)) as raw, \
                            context.wrap_socket(raw):
                        pass
                for _ in range(20):
                    shake()
                cpu_began, began = cpu_seconds(proc.pid), time.perf_counter()
                for _ in range(count):
                    shake()
                cpu = (cpu_seconds(proc.pid) - cpu_began) / count
                wall = (time.perf_counter() - began) / count
                print(f"handshake: {kind}: {cpu * 1e3:.2f} ms of the server's processor time per "
                      f"handshake, {wall * 1e3:.2f} ms each for the client ({count}, one at a "
                      f"time)")
            finally:
                stop(proc)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---- memory per connection ----------------------------------------------------------------------

async def hold_connections(port, count, cookie, ask):
    """Opens `count` connections from 127.0.0.2-127.0.0.11; with `ask`, each makes one request
    for the list page and reads its answer whole, the connection kept alive. Returns them."""
    held = []
    request = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {cookie}\r\n\r\n"
               .encode())

    async def one(n):
        reader, writer = await asyncio.open_connection(
            "127.0.0.1", port, local_addr=(f"127.0.0.{2 + n % 10}", 0), limit=1 << 20)
        if ask:
            writer.write(request)
            head = await reader.readuntil(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 200"):
                raise SystemExit(f"the list page was answered {head[:60]!r}")
            length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
            await reader.readexactly(length)
        held.append((reader, writer))

    for first in range(0, count, 500):
        await asyncio.gather(*(one(n) for n in range(first, min(count, first + 500))))
    return held


def memory(club_web, club, folder, registry):
    os.sched_setaffinity(0, range(int(ATTACK_CORES.split("-")[0]),
                                  int(ATTACK_CORES.split("-")[1]) + 1))
    desk = subprocess.Popen([club, registry], cwd=folder, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    said = b""
    while b"Choose an action" not in said:
        chunk = desk.stdout.read1(65536)
        if not chunk:
            raise SystemExit("the console desk ended before its menu")
        said += chunk
    console = (rss_kib(desk.pid), pss_kib(desk.pid))
    desk.stdin.close()
    desk.wait(timeout=60)
    print(f"memory: the console desk at its menu: VmRSS {console[0] / 1024:.1f} MiB, "
          f"Pss {console[1] / 1024:.1f} MiB")

    proc, port = start_club_web(club_web, folder, registry)
    try:
        cookie = visitor_cookie(port)
        time.sleep(0.5)
        idle = (rss_kib(proc.pid), pss_kib(proc.pid))

        def show(what, sizes):
            print(f"memory: club-web {what}: VmRSS {sizes[0] / 1024:.1f} MiB, Pss "
                  f"{sizes[1] / 1024:.1f} MiB; {sizes[0] / console[0]:.2f} times the console "
                  f"desk's VmRSS")
        show("once it has served a page", idle)

        async def rounds():
            for ask in (True, False):
                for count in (100, 1000, 5000):
                    before = rss_kib(proc.pid)
                    held = await hold_connections(port, count, cookie, ask)
                    await asyncio.sleep(2.5)  # the server gives memory back once quiet for 1 s
                    sizes = (rss_kib(proc.pid), pss_kib(proc.pid))
                    kind = "each having made a request" if ask else "open and silent"
                    per = (sizes[0] - before) / count * 1000 / 1024
                    show(f"with {count} connections {kind} ({per:.1f} MiB per 1,000 beyond its "
                         f"size before they opened)", sizes)
                    for _, writer in held:
                        writer.close()
                    await asyncio.sleep(1)

        asyncio.run(rounds())
    finally:
        stop(proc)


# ---- the list page beside slow connections ------------------------------------------------------

def slow_beside_wrk(club_web, folder, registry, rounds=3):
    """wrk at 48 connections on the list page of club-web without TLS, without and with the
    5,000 slow connections open, in turns; each p99 and their ratio."""
    proc, port = start_club_web(club_web, folder, registry)
    try:
        cookie = visitor_cookie(port)
        url = f"http://127.0.0.1:{port}/"
        subprocess.run(["taskset", "-c", WRK_CORES, "wrk", "-t1", "-c48", "-d2s", "-H",
                        "Cookie: " + cookie, url], capture_output=True, check=True)  # warm up
        quiet, attacked = [], []
        for _ in range(rounds):
            quiet.append(run_wrk(url, 48, cookie))
            with attack_open(port, False):
                attacked.append(run_wrk(url, 48, cookie))
        for name, runs in (("without", quiet), ("with", attacked)):
            shown = "; ".join(f"{rate:.0f} req/s, p99 {p99 * 1e3:.2f} ms {errors}".strip()
                              for rate, p99, errors in runs)
            print(f"slow-wrk: the list page at 48 connections {name} 5,000 slow connections: "
                  f"{shown}")
        ratio = percentile([p99 for _, p99, _ in attacked], 50) / percentile(
            [p99 for _, p99, _ in quiet], 50)
        print(f"slow-wrk: p99 with the slow connections / without: {ratio:.2f} (medians)")
    finally:
        stop(proc)


# ---- wrk ------------------------------------------------------------------------------------

def run_wrk(url, connections, cookie=""):
    command = ["taskset", "-c", WRK_CORES, "wrk", "--latency", "--timeout", "10s",
               f"-t{cores(WRK_CORES)}", f"-c{connections}", f"-d{WRK_SECONDS}", url]
    if cookie:
        command[4:4] = ["-H", "Cookie: " + cookie]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    seconds = float(p99.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return rate, seconds, errors.group(0) if errors else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("club_web")
    parser.add_argument("folder")
    parser.add_argument("registry")
    parser.add_argument("--part", default="all",
                        choices=["attack", "attack-plain", "handshake", "memory", "slow-wrk",
                                 "all"])
    parser.add_argument("--probes", type=int, default=PROBES)
    parser.add_argument("--club", help="the console desk, for the memory part")
    args = parser.parse_args()
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    club_web = os.path.abspath(args.club_web)
    if args.part in ("attack", "all"):
        attack(club_web, args.folder, args.registry, True, args.probes)
    if args.part in ("attack-plain", "all"):
        attack(club_web, args.folder, args.registry, False, args.probes)
    if args.part in ("handshake", "all"):
        handshakes(club_web, args.folder, args.registry)
    if args.part in ("memory", "all"):
        club = os.path.abspath(args.club or os.path.join(os.path.dirname(club_web), "..", "club",
                                                         "club"))
        memory(club_web, club, args.folder, args.registry)
    if args.part in ("slow-wrk", "all"):
        slow_beside_wrk(club_web, args.folder, args.registry)


if __name__ == "__main__":
    main()
