#!/usr/bin/env python3
"""club-web beside nginx serving the same bytes, in one run; the rows go to docs/performance.md.

    bench/nginx_bench.py CLUB_WEB FOLDER REGISTRY [--server-cores 0-1] [--wrk-cores 2-5]
                         [--rounds 3] [--seconds 10s] [--login]

FOLDER holds REGISTRY and its store (e.g. the 10^5 clients that bench/web_bench.cpp makes).
club-web (without TLS) answers the list page (GET /) and a search (GET /?q=...); each answer's
body is saved to a file that Debian's nginx (a throwaway process of its own, as many workers as
the server's cores) serves. For each page and for 48 and 1,000 connections, wrk runs on
club-web and then on nginx, both pinned to the same cores, wrk to cores of its own; each round
prints both servers' requests per second and p99, their ratios, and the busiest share of wrk's
cores (which must stay under 90% for the figures to be the servers'). The last lines give the
median of the rounds. --login makes an account in the store and measures a logged-in session
instead of a desk without accounts (whose requests carry a visitor's cookie).
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import attack_bench  # noqa: E402
from attack_bench import cores, fetch, nginx_conf, stop  # noqa: E402

PAGES = [("list", "/"), ("search", "/?q=Lee")]
CONNECTIONS = (48, 1000)
PASSWORD = "bench password 1"


def core_times(cpu_list):
    """The busy and total jiffies of each core of `cpu_list` ("2-5")."""
    first, _, last = cpu_list.partition("-")
    wanted = {f"cpu{n}" for n in range(int(first), int(last or first) + 1)}
    out = {}
    with open("/proc/stat") as stat:
        for line in stat:
            fields = line.split()
            if fields[0] in wanted:
                values = list(map(int, fields[1:]))
                out[fields[0]] = (sum(values) - values[3] - values[4], sum(values))
    return out


def busiest(before, after):
    return max((after[c][0] - before[c][0]) / max(1, after[c][1] - before[c][1]) for c in after)


def log_in(port):
    """A logged-in session's cookie."""
    head, _ = fetch(port, "/login")
    visitor = re.search(r"Set-Cookie: ([^;\r]+)", head).group(1)
    _, page = fetch(port, "/login", visitor)
    token = re.search(rb'name="csrf" value="([^"]+)"', page).group(1).decode()
    body = f"csrf={token}&name=bench&password={PASSWORD.replace(' ', '+')}"
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(f"POST /login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {visitor}\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                     f"{len(body)}\r\nConnection: close\r\n\r\n{body}".encode())
        answer = sock.makefile("rb").read().decode("latin-1")
    return re.search(r"Set-Cookie: (sid=[^;\r]+)", answer).group(1)


def wrk(url, connections, wrk_cores, cookie):
    before = core_times(wrk_cores)
    rate, p99, errors = attack_bench.run_wrk(url, connections, cookie)
    return rate, p99, errors, busiest(before, core_times(wrk_cores))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("club_web")
    parser.add_argument("folder")
    parser.add_argument("registry")
    parser.add_argument("--server-cores", default="0-1")
    parser.add_argument("--wrk-cores", default="2-5")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--login", action="store_true")
    parser.add_argument("--seconds", default="10s", help="each wrk run's length")
    args = parser.parse_args()
    attack_bench.WRK_SECONDS = args.seconds
    attack_bench.SERVER_CORES = args.server_cores
    attack_bench.WRK_CORES = args.wrk_cores
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    club_web = os.path.abspath(args.club_web)
    if args.login:
        subprocess.run([club_web, "--add-user", "bench", "--password-stdin", args.registry],
                       cwd=args.folder, input=PASSWORD + "\n", text=True, check=True,
                       capture_output=True)
    proc, port = attack_bench.start_club_web(club_web, args.folder, args.registry)
    prefix = tempfile.mkdtemp()
    nginx = None
    try:
        if args.login:
            cookie = log_in(port)
        else:
            cookie = attack_bench.visitor_cookie(port)
        sizes = {}
        for name, target in PAGES:
            head, body = fetch(port, target, cookie)
            if not head.startswith("HTTP/1.1 200"):
                raise SystemExit(f"club-web answered {target} with {head.splitlines()[0]}")
            sizes[name] = len(body)
            with open(os.path.join(prefix, name + ".html"), "wb") as f:
                f.write(body)
        with socket.socket() as free:
            free.bind(("127.0.0.1", 0))
            nginx_port = free.getsockname()[1]
        os.makedirs(os.path.join(prefix, "logs"))
        with open(os.path.join(prefix, "nginx.conf"), "w") as conf:
            conf.write(nginx_conf(prefix, cores(args.server_cores), f"{prefix}/logs/error.log",
                                  f"""\
  server {{
    listen 127.0.0.1:{nginx_port};
    root {prefix};
    default_type text/html;
  }}
"""))
        os.chmod(prefix, 0o755)
        for path in ["", *os.listdir(prefix)]:
            shutil.chown(os.path.join(prefix, path), "nobody", "nogroup")
        nginx = subprocess.Popen(["taskset", "-c", args.server_cores, "setpriv", "--reuid=nobody",
                                  "--regid=nogroup", "--clear-groups", "nginx", "-p", prefix,
                                  "-c", os.path.join(prefix, "nginx.conf"), "-e",
                                  os.path.join(prefix, "logs/error.log")],
                                 stderr=subprocess.DEVNULL)
        time.sleep(1)
        ratios = {}
        for round_number in range(1, args.rounds + 1):
            for name, target in PAGES:
                for connections in CONNECTIONS:
                    web = wrk(f"http://127.0.0.1:{port}{target}", connections, args.wrk_cores,
                              cookie)
                    peer = wrk(f"http://127.0.0.1:{nginx_port}/{name}.html", connections,
                               args.wrk_cores, "")
                    rate, p99 = web[0] / peer[0], web[1] / peer[1]
                    ratios.setdefault((name, connections), []).append((rate, p99, web, peer))
                    print(f"round {round_number} {name} ({sizes[name]} B) at {connections}: "
                          f"club-web {web[0]:.0f} req/s p99 {web[1] * 1e3:.2f} ms {web[2]} "
                          f"(wrk {web[3]:.0%} busy); nginx {peer[0]:.0f} req/s p99 "
                          f"{peer[1] * 1e3:.2f} ms {peer[2]} (wrk {peer[3]:.0%} busy); "
                          f"req/s ratio {rate:.2f}, p99 ratio {p99:.2f}", flush=True)
        for (name, connections), rows in ratios.items():
            print(f"median {name} at {connections}: club-web "
                  f"{statistics.median(r[2][0] for r in rows):.0f} req/s p99 "
                  f"{statistics.median(r[2][1] for r in rows) * 1e3:.2f} ms; nginx "
                  f"{statistics.median(r[3][0] for r in rows):.0f} req/s p99 "
                  f"{statistics.median(r[3][1] for r in rows) * 1e3:.2f} ms; req/s ratio "
                  f"{statistics.median(r[0] for r in rows):.2f}, p99 ratio "
                  f"{statistics.median(r[1] for r in rows):.2f}; wrk at most "
                  f"{max(max(r[2][3], r[3][3]) for r in rows):.0%} busy")
    finally:
        if nginx is not None:
            nginx.send_signal(signal.SIGQUIT)
            nginx.wait(timeout=30)
        stop(proc)
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    main()
