"""Two club-web processes over one PostgreSQL store behind Debian's nginx, which the test starts
as a throwaway process on the loopback with a prefix and configuration of its own: a login
through nginx is good at both processes, requests through nginx (shared between the two) are all
logged in, a change made through one reaches the event streams of pages served by both, a logout
through one ends the session at the other, the login throttle's counts are the store's, and
nginx's X-Forwarded-For keeps the throttle on each browser's own address. Then a process is
restarted: its users are still logged in.

Usage: club_web_nginx_test.py CLUB_WEB CLUB NGINX
Skipped (status 77) without nginx or PostgreSQL's server programs, but for CI=true."""

import http.client
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import club_web_test  # noqa: E402
import pgserver  # noqa: E402
from club_web_pg_test import Stream, check  # noqa: E402
from club_web_test import ENV, FIELDS, start_club_web  # noqa: E402

PASSWORD = "tr0ub4dor&3 horse"

# The nginx block of the README and club-web(1), with the test's own paths around it.
NGINX_CONF = """
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    upstream club_web {{
        server 127.0.0.1:{one};
        server 127.0.0.1:{two};
    }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://club_web;
            proxy_http_version 1.1;
            proxy_set_header Host $host:$server_port;
            proxy_set_header X-Forwarded-For $remote_addr;
            proxy_set_header X-Forwarded-Proto $scheme;
            proxy_buffering off;
            proxy_read_timeout 1h;
        }}
    }}
}}
"""


class Tab:
    """One browser tab, from its own loopback address: a cookie, to one port."""

    def __init__(self, port, source="127.0.0.1"):
        self.port, self.source, self.cookie = port, source, None

    def request(self, method, path, form=None, port=None):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=30,
                                          source_address=(self.source, 0))
        headers = {}
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if self.cookie:
            headers["Cookie"] = self.cookie
        try:
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            data = response.read().decode(errors="replace")
        finally:
            conn.close()
        cookie = response.getheader("Set-Cookie")
        if cookie:
            self.cookie = cookie.split(";")[0]
        return response.status, data

    def token(self, path="/login"):
        status, body = self.request("GET", path)
        check(status == 200, f"{path} answered {status}")
        return re.search(r'name="csrf" value="([^"]+)"', body).group(1)

    def login(self, name, password):
        return self.request("POST", "/login", {"name": name, "password": password, "next": "/",
                                               "csrf": self.token()})[0]


class LoggedInStream(Stream):
    """An open /events stream of a logged-in tab, at `port`."""

    def __init__(self, port, cookie):
        self.lines = queue.Queue()
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.connection.request("GET", "/events", headers={"Cookie": cookie})
        self.response = self.connection.getresponse()
        check(self.response.status == 200, f"/events answered {self.response.status}")
        threading.Thread(target=self._read, daemon=True).start()


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for_port(port, proc, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        check(proc.poll() is None, "nginx ended at its start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nginx did not listen on {port}")


class Run:
    def __init__(self, club_web, club, nginx, server, folder):
        self.club_web, self.club, self.nginx, self.folder = club_web, club, nginx, folder
        self.store = "--store=" + server.conninfo("clubs")
        self.procs = {}
        self.ports = {}
        console = os.path.join(folder, "console")
        os.makedirs(console)
        made = subprocess.run([club, self.store, "team1"], cwd=console, input=b"q\n", env=ENV,
                              capture_output=True, timeout=60)
        check(made.returncode == 0, f"club did not make the store: {made.stderr!r}")
        added = subprocess.run([club_web, self.store, "--add-user", "ann", "--password-stdin",
                                "team1"], cwd=console, input=(PASSWORD + "\n").encode(),
                               env=ENV, capture_output=True, timeout=60)
        check(added.returncode == 0, f"the account: {added.stderr!r}")
        for name in ("one", "two"):
            os.makedirs(os.path.join(folder, name))
            self.start(name)
        self.nginx_proc, self.port = self.start_nginx()

    def start(self, name, port=0):
        """Starts club-web `name` in a folder of its own (its copy of the data file)."""
        self.procs[name], self.ports[name] = start_club_web(
            self.club_web, [f"--listen=127.0.0.1:{port}", self.store, "--trusted-proxy=127.0.0.1",
                            "team1"], os.path.join(self.folder, name), timeout=60)

    def stop(self, name):
        proc = self.procs.pop(name)
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=30)
        proc.communicate()
        return status

    def start_nginx(self):
        prefix = os.path.join(self.folder, "nginx")
        os.makedirs(prefix)
        port = free_port()
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(prefix=prefix, port=port, one=self.ports["one"],
                                      two=self.ports["two"]))
        as_user = ()
        if os.geteuid() == 0:
            # Never as root: the nobody user, who owns only the prefix.
            os.chmod(self.folder, 0o755)
            os.chown(prefix, 65534, 65534)
            as_user = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        proc = subprocess.Popen([*as_user, self.nginx, "-p", prefix, "-e", prefix + "/error.log",
                                 "-c", conf, "-g", "daemon off;"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_port(port, proc)
        return proc, port

    def close(self):
        for name in list(self.procs):
            if self.procs[name].poll() is None:
                self.procs[name].kill()
            self.procs[name].communicate()
        if self.nginx_proc.poll() is None:
            self.nginx_proc.send_signal(signal.SIGQUIT)
            try:
                self.nginx_proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.nginx_proc.kill()
        self.nginx_proc.communicate()


def check_run(run):
    tab = Tab(run.port)
    check(tab.request("GET", "/")[0] == 303, "a page before the login")
    check(tab.login("ann", PASSWORD) == 303, "the login through nginx")
    # The session is good at both processes and at whichever nginx sends a request to.
    for name in ("one", "two"):
        check(tab.request("GET", "/", port=run.ports[name])[0] == 200, f"logged in at {name}")
    statuses = [tab.request("GET", path)[0] for path in ("/", "/list", "/history", "/totals") * 3]
    check(statuses == [200] * len(statuses), f"requests through nginx: {statuses}")

    # A change through nginx reaches pages served by both processes.
    streams = {}
    for name in ("one", "two"):
        streams[name] = LoggedInStream(run.ports[name], tab.cookie)
    token = tab.token("/clients/new")
    status, _ = tab.request("POST", "/clients/new", dict(FIELDS, surname="Proxied", csrf=token))
    check(status == 303, f"the add through nginx answered {status}")
    for name, stream in streams.items():
        check(stream.change(30) is not None, f"the stream of {name} did not tell of the add")
        stream.close()
    for name in ("one", "two"):
        page = tab.request("GET", "/", port=run.ports[name])[1]
        check(">Proxied</td>" in page, f"the list of {name}")

    # The throttle keeps to each browser's address as nginx names it: three failures from one
    # make it wait, wherever nginx sends its next try, and another address waits for nothing.
    guesser = Tab(run.port, source="127.0.0.2")
    for name in ("bob", "carl", "dora"):
        check(guesser.login(name, "guess") == 401, "a wrong password through nginx")
    check(guesser.login("ed", "guess") == 429, "the throttle behind nginx")
    check(Tab(run.port, source="127.0.0.3").login("fay", "guess") == 401,
          "another address behind nginx")
    # Its counts are the store's: failures at one process count at the other.
    direct = Tab(run.ports["one"], source="127.0.0.4")
    for port in (run.ports["one"], run.ports["two"], run.ports["one"]):
        direct.port = port
        check(direct.login("gus", "guess") == 401, "a wrong password at a process")
    direct.port = run.ports["two"]
    check(direct.login("hal", "guess") == 429, "the throttle across the processes")

    # A restart of one process logs no one out; a logout through one ends the session at both.
    check(run.stop("one") == 0, "club-web one's exit status")
    run.start("one", run.ports["one"])
    check(tab.request("GET", "/", port=run.ports["one"])[0] == 200, "logged in after a restart")
    status, _ = tab.request("POST", "/logout", {"csrf": tab.token("/")})
    check(status == 303, f"the logout answered {status}")
    for name in ("one", "two"):
        check(tab.request("GET", "/", port=run.ports[name])[0] == 303, f"logged out at {name}")


def main():
    club_web, club, nginx = sys.argv[1:4]
    if not nginx or not os.access(nginx, os.X_OK):
        pgserver.skip_or_fail("nginx is not installed")
    club_web_test.CLUB = club
    try:
        server = pgserver.PgServer()
    except pgserver.Unavailable as why:
        pgserver.skip_or_fail(str(why))
    with server, tempfile.TemporaryDirectory() as folder:
        server.create_database("clubs")
        run = Run(club_web, club, nginx, server, folder)
        try:
            check_run(run)
        except AssertionError:
            print("nginx's error log:", open(os.path.join(folder, "nginx", "error.log")).read())
            raise
        finally:
            run.close()
    print("two processes behind nginx: one session, one throttle, live changes at both")


if __name__ == "__main__":
    main()
