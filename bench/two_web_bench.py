#!/usr/bin/env python3
"""Two club-web processes behind nginx against one, run by hand; the rows go to docs/scaling.md.

    bench/two_web_bench.py CLUB_WEB CLUB [--clients N]

A throwaway PostgreSQL server (started as the tests start theirs) holds a store of N clients
(10^4 by default), imported by club from a data file this script writes. Each club-web process
serves it from a folder of its own, pinned with taskset to cores of its own (ONE_CORES,
TWO_CORES); Debian's nginx (a throwaway non-root process on the loopback with its own prefix and
configuration, its workers on NGINX_CORES) passes requests to both over kept-alive upstream
connections; wrk runs on WRK_CORES. wrk asks for the list page at 48 connections: of one process
directly, of one behind nginx and of both behind nginx; requests per second and p99 of each,
and the ratio of two behind nginx to one alone.
"""

import argparse
import datetime
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "club-web"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import pgserver  # noqa: E402
from attack_bench import cores, fetch, nginx_conf, rss_kib, run_wrk  # noqa: E402
from club_web_test import ENV, start_club_web  # noqa: E402

ONE_CORES = "0-1"
TWO_CORES = "2-3"
NGINX_CORES = "4-5"
PG_CORES = "6-7"
WRK_CORES = "8-13"
CONNECTIONS = 48

# The http block of an nginx in front of club-web processes (their lines in {servers}).
NGINX_HTTP = """\
  upstream club_web {{
{servers}
    keepalive 128;
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://club_web;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host:$server_port;
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_set_header X-Forwarded-Proto $scheme;
    }}
  }}
"""


def text_image(text):
    """The 32-byte image of a text of at most 15 bytes: its length and the text inline."""
    raw = text.encode()
    assert len(raw) <= 15
    return struct.pack("<QQ16s", 0, len(raw), raw)


def record(surname, code, sport, coach, duration, day, price):
    image = (text_image(surname) + struct.pack("<i4x", code) + text_image(sport) +
             text_image(coach) + struct.pack("<i4x", duration) +
             struct.pack("<9i4xq8xf4x", 0, 0, 0, day.day, day.month, day.year,
                         (day.isoweekday() % 7), day.timetuple().tm_yday - 1, 0, 0, price))
    assert len(image) == 176
    return image


def write_registry(path, n):
    """`n` clients with surnames of 4 to 12 letters, a few sports and coaches."""
    rng = random.Random(2031)
    sports = ["swimming", "boxing", "yoga", "tennis", "climbing", "judo"]
    coaches = ["Lee", "Kim", "Novak", "Petrov", "Garcia", "Muller"]
    with open(path, "wb") as f:
        for _ in range(n):
            surname = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz")
                              for _ in range(rng.randint(4, 12))).capitalize()
            sport = rng.randrange(len(sports))
            day = datetime.date(2020, 1, 1) + datetime.timedelta(days=rng.randrange(1500))
            f.write(record(surname, sport + 1, sports[sport], rng.choice(coaches),
                           rng.choice([30, 45, 60, 90]), day, rng.choice([1.5, 2.0, 2.5])))


def first_cookie(port):
    """The visitor's cookie of club-web on `port` and the size of its list page."""
    head, page = fetch(port, "/")
    if not head.startswith("HTTP/1.1 200"):
        raise SystemExit(f"the list page was answered {head[:60]!r}")
    found = re.search(r"^Set-Cookie: ([^;\r]+)", head, re.IGNORECASE | re.MULTILINE)
    return (found.group(1) if found else ""), len(page)


def start_nginx(folder, name, ports):
    prefix = os.path.join(folder, name)
    os.makedirs(prefix)
    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        servers = "\n".join(f"    server 127.0.0.1:{p};" for p in ports)
        f.write(nginx_conf(prefix, cores(NGINX_CORES), f"{prefix}/error.log",
                           NGINX_HTTP.format(port=port, servers=servers)))
    as_user = ()
    if os.geteuid() == 0:
        # Never as root: the nobody user, who owns only the prefix.
        os.chmod(folder, 0o755)
        for path in (prefix, conf):
            os.chown(path, 65534, 65534)
        as_user = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    proc = subprocess.Popen(["taskset", "-c", NGINX_CORES, *as_user, "nginx", "-p", prefix,
                             "-e", prefix + "/error.log", "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"nginx did not start on {port}")
            time.sleep(0.05)


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def show(what, result):
    print(f"{what}: {result[0]:.0f} req/s, p99 {result[1]*1e3:.2f} ms {result[2]}", flush=True)


def bench(club_web, club, clients, folder, server):
    server.create_database("clubs")
    store = "--store=" + server.conninfo("clubs")
    console = os.path.join(folder, "console")
    os.makedirs(console)
    write_registry(os.path.join(console, "team1"), clients)
    made = subprocess.run([club, store, "--import", "team1"], cwd=console, input=b"q\n",
                          env=ENV, capture_output=True, timeout=300)
    if made.returncode != 0:
        raise SystemExit(f"club did not import the registry: {made.stderr!r}")
    procs, ports = [], []
    nginxes = []
    try:
        for name, cpu_list in (("one", ONE_CORES), ("two", TWO_CORES)):
            os.makedirs(os.path.join(folder, name))
            proc, port = start_club_web(club_web, [
                "--listen=127.0.0.1:0", store, "--trusted-proxy=127.0.0.1", "team1"],
                os.path.join(folder, name), stderr=subprocess.DEVNULL, timeout=120,
                as_user=("taskset", "-c", cpu_list))
            procs.append(proc)
            ports.append(port)
        cookie, size = first_cookie(ports[0])
        first_cookie(ports[1])
        print(f"{clients} clients, a list page of {size} B, {CONNECTIONS} connections, "
              f"wrk on {WRK_CORES}", flush=True)
        nginxes.append(start_nginx(folder, "nginx-one", ports[:1]))
        nginxes.append(start_nginx(folder, "nginx-two", ports))
        run_wrk(f"http://127.0.0.1:{nginxes[1][1]}/", CONNECTIONS, cookie)  # warm both
        alone = run_wrk(f"http://127.0.0.1:{ports[0]}/", CONNECTIONS, cookie)
        show(f"one process ({ONE_CORES})", alone)
        behind = run_wrk(f"http://127.0.0.1:{nginxes[0][1]}/", CONNECTIONS, cookie)
        show(f"one process behind nginx ({NGINX_CORES})", behind)
        both = run_wrk(f"http://127.0.0.1:{nginxes[1][1]}/", CONNECTIONS, cookie)
        show(f"two processes ({ONE_CORES}, {TWO_CORES}) behind nginx", both)
        print(f"ratio of two behind nginx to one alone: {both[0]/alone[0]:.2f} (goal at least "
              f"1.6); to one behind nginx: {both[0]/behind[0]:.2f}; VmRSS "
              f"{rss_kib(procs[0].pid) // 1024} and {rss_kib(procs[1].pid) // 1024} MiB")
    finally:
        for proc, _ in nginxes:
            stop(proc, signal.SIGQUIT)
        for proc in procs:
            stop(proc)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("club_web")
    parser.add_argument("club")
    parser.add_argument("--clients", type=int, default=10_000)
    args = parser.parse_args()
    if not shutil.which("nginx") or not shutil.which("wrk"):
        raise SystemExit("nginx and wrk are needed")
    import attack_bench
    attack_bench.WRK_CORES = WRK_CORES
    # The PostgreSQL server (and this script) on cores of their own; the others set theirs.
    os.sched_setaffinity(0, range(int(PG_CORES.split("-")[0]), int(PG_CORES.split("-")[1]) + 1))
    server = pgserver.PgServer()
    with server, tempfile.TemporaryDirectory() as folder:
        bench(os.path.abspath(args.club_web), os.path.abspath(args.club), args.clients, folder,
              server)


if __name__ == "__main__":
    main()
