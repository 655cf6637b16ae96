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
import signal
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import club_web_test  # noqa: E402
import pgserver  # noqa: E402
import webclient  # noqa: E402
from club_web_pg_test import Stream, check  # noqa: E402
from club_web_test import ENV, FIELDS, start_club_web  # noqa: E402
from webclient import Tab  # noqa: E402

PASSWORD = "tr0ub4dor&3 horse"


# The nginx block of the README and club-web(1), listening on `port`, for processes at `one` and
# `two`.
def nginx_block(port, one, two):
    return f"""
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
    }}"""


class LoggedInStream(Stream):
    """An open /events stream of a logged-in tab, at `port`."""

    def __init__(self, port, cookie):
        self.lines = queue.Queue()
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.connection.request("GET", "/events", headers={"Cookie": cookie})
        self.response = self.connection.getresponse()
        check(self.response.status == 200, f"/events answered {self.response.status}")
        threading.Thread(target=self._read, daemon=True).start()


class Run:
    def __init__(self, club_web, club, nginx, server, folder):
        self.club_web, self.club, self.folder = club_web, club, folder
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
        self.nginx = webclient.Nginx(nginx, folder, lambda port: nginx_block(
            port, self.ports["one"], self.ports["two"]))
        self.port = self.nginx.port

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

    def close(self):
        for name in list(self.procs):
            webclient.stop_process(self.procs[name], signal.SIGKILL)
        self.nginx.stop()


def check_run(run):
    tab = Tab(run.port)
    check(tab.request("GET", "/")[0] == 303, "a page before the login")
    check(tab.login("ann", PASSWORD)[0] == 303, "the login through nginx")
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
    status = tab.request("POST", "/clients/new", dict(FIELDS, surname="Proxied", csrf=token))[0]
    check(status == 303, f"the add through nginx answered {status}")
    for name, stream in streams.items():
        check(stream.change(30) is not None, f"the stream of {name} did not tell of the add")
        stream.close()
    for name in ("one", "two"):
        page = tab.request("GET", "/", port=run.ports[name])[2]
        check(">Proxied</td>" in page, f"the list of {name}")

    # The throttle keeps to each browser's address as nginx names it: three failures from one
    # make it wait, wherever nginx sends its next try, and another address waits for nothing.
    guesser = Tab(run.port, source="127.0.0.2")
    for name in ("bob", "carl", "dora"):
        check(guesser.login(name, "guess")[0] == 401, "a wrong password through nginx")
    check(guesser.login("ed", "guess")[0] == 429, "the throttle behind nginx")
    check(Tab(run.port, source="127.0.0.3").login("fay", "guess")[0] == 401,
          "another address behind nginx")
    # Its counts are the store's: failures at one process count at the other.
    direct = Tab(run.ports["one"], source="127.0.0.4")
    for port in (run.ports["one"], run.ports["two"], run.ports["one"]):
        direct.port = port
        check(direct.login("gus", "guess")[0] == 401, "a wrong password at a process")
    direct.port = run.ports["two"]
    check(direct.login("hal", "guess")[0] == 429, "the throttle across the processes")

    # A restart of one process logs no one out; a logout through one ends the session at both.
    check(run.stop("one") == 0, "club-web one's exit status")
    run.start("one", run.ports["one"])
    check(tab.request("GET", "/", port=run.ports["one"])[0] == 200, "logged in after a restart")
    status = tab.request("POST", "/logout", {"csrf": tab.token("/")})[0]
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
            print("nginx's error log:", run.nginx.error_log())
            raise
        finally:
            run.close()
    print("two processes behind nginx: one session, one throttle, live changes at both")


if __name__ == "__main__":
    main()
