"""A primary lost under load, and its synchronous standby promoted: several console desks and a
web desk add clients through a multi-host connection string (the primary, then the standby,
read-write only) while the test kills the primary's server with SIGKILL at the moment one desk's
COMMIT reaches it (that desk goes through a proxy of the test's own, which cuts that COMMIT and
goes with the server), and
promotes the standby at once, or 30 s later. Then: every add reported done is on the new
primary, once; no id is given twice; the history has no gap; the cut commit was resolved by its
token; every desk goes on without a restart and quits with status 0.

Usage: failover_test.py CLUB CLUB_WEB at_once|later
Skipped (status 77) without PostgreSQL's server programs, but for CI=true."""

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "club-web"))
import club_web_test  # noqa: E402
import pgserver  # noqa: E402
from club_web_test import ENV, FIELDS, Browser, add_script  # noqa: E402

ADDED = re.compile(r"Client (\d+) added")
DESKS = 3


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class CommitCutter:
    """A Unix-socket proxy in front of a server: it forwards both ways and, once armed, forwards
    the next COMMIT of a change (one that follows a NOTIFY on its connection) and at that moment
    runs `at_cut` (which kills the server) and closes the connection."""

    def __init__(self, folder, server_folder, at_cut):
        self.folder, self.at_cut = folder, at_cut
        self.upstream = os.path.join(server_folder, ".s.PGSQL.5432")
        self.armed = threading.Event()
        self.cut = threading.Event()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(folder, ".s.PGSQL.5432"))
        self.listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                server.connect(self.upstream)
            except OSError:
                client.close()
                continue
            dropping = threading.Event()  # set once the client is to get nothing more
            threading.Thread(target=self._pump, args=(server, client, dropping),
                             daemon=True).start()
            threading.Thread(target=self._from_client, args=(client, server, dropping),
                             daemon=True).start()

    @staticmethod
    def _pump(source, sink, dropping):
        try:
            while (data := source.recv(65536)) and not dropping.is_set():
                sink.sendall(data)
        except OSError:
            pass
        if dropping.is_set():
            return  # closed by the cut, after the server is gone
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _from_client(self, client, server, dropping):
        pending, started, notified = b"", False, False
        try:
            while data := client.recv(65536):
                pending += data
                if not started:  # the startup message has a length and no type
                    if len(pending) < 4 or len(pending) < int.from_bytes(pending[:4], "big"):
                        continue
                    size = int.from_bytes(pending[:4], "big")
                    server.sendall(pending[:size])
                    pending, started = pending[size:], True
                cut = False
                while len(pending) >= 5 and len(pending) >= 1 + int.from_bytes(pending[1:5], "big"):
                    size = 1 + int.from_bytes(pending[1:5], "big")
                    message = pending[:size]
                    if message[:1] in (b"P", b"Q"):
                        notified = notified or b"NOTIFY" in message
                        if b"COMMIT" in message:
                            cut = cut or (self.armed.is_set() and notified)
                            notified = False
                    if cut:
                        dropping.set()  # the client never hears how its COMMIT went
                    server.sendall(message)
                    pending = pending[size:]
                if cut and not self.cut.is_set():
                    self.cut.set()
                    self.at_cut()
                    # Gone with the server's machine: a client then tries its next host.
                    self.close()
                    break
        except OSError:
            pass
        for end in (client, server):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        try:
            os.unlink(os.path.join(self.folder, ".s.PGSQL.5432"))
        except FileNotFoundError:
            pass
        self.listener.close()


class ConsoleDesk:
    """A console club over pipes that adds clients one after another, noting each add reported
    done (surname and id) and the time of each."""

    def __init__(self, club, store, folder, name, env=ENV):
        self.name, self.reported, self.not_done = name, [], []
        self.proc = subprocess.Popen([club, "--store=" + store, "team1"], cwd=folder, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(folder, "err"), "wb"))
        self.err_file = os.path.join(folder, "err")
        self.lines = []
        self.ready = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.ready:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.ready.notify_all()
        with self.ready:
            self.lines.append(None)
            self.ready.notify_all()

    def _next_outcome(self, seen, limit):
        """The line that ends an add from line `seen` on, within `limit` seconds."""
        deadline = time.monotonic() + limit
        with self.ready:
            while True:
                for index in range(seen, len(self.lines)):
                    line = self.lines[index]
                    if line is None or ADDED.match(line) or "not added" in line \
                            or line.startswith("Refused"):
                        return line, index + 1
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    return "", seen
                self.ready.wait(left)

    def add_until(self, stop):
        seen, count = 0, 0
        while not stop.is_set():
            count += 1
            surname = f"{self.name}-{count:04d}"
            self.proc.stdin.write(add_script(surname).encode())
            self.proc.stdin.flush()
            line, seen = self._next_outcome(seen, 120)
            if line is None or line == "":
                self.not_done.append((surname, f"no outcome: {line!r}"))
                return
            match = ADDED.match(line)
            if match:
                self.reported.append((surname, int(match.group(1)), time.monotonic()))
            else:
                self.not_done.append((surname, line))

    def err(self):
        with open(self.err_file, errors="replace") as text:
            return text.read()

    def quit(self):
        """The exit status after q, or a text that says what the desk was doing instead."""
        try:
            self.proc.stdin.write(b"q\n")
            self.proc.stdin.close()
            return self.proc.wait(timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
            return f"none: it did not quit, having shown {self.lines[-6:]}; {self.err()[-1500:]!r}"


class WebDesk:
    """club-web over the same store, its add form posted again and again."""

    def __init__(self, club_web, store, folder, env=ENV):
        self.name, self.reported, self.not_done = "club-web", [], []
        self.errors = open(os.path.join(folder, "club-web.err"), "w+b")
        self.proc, port = club_web_test.start_club_web(
            club_web, ["--listen=127.0.0.1:0", "--store=" + store, "team1"], folder,
            stderr=self.errors, env=env, timeout=60)
        self.tab = Browser(f"http://127.0.0.1:{port}")

    def add_until(self, stop):
        count = 0
        while not stop.is_set():
            count += 1
            surname = f"web-{count:04d}"
            try:
                status, _, body = self.tab.post("/clients/new", dict(FIELDS, surname=surname))
                notice = self.tab.notice() if status == 303 else body.decode(errors="replace")
            except (AssertionError, OSError) as error:  # a page answered 503 meanwhile
                status, notice = None, str(error)
                time.sleep(0.5)
            match = ADDED.match(notice or "") if status == 303 else None
            if match:
                self.reported.append((surname, int(match.group(1)), time.monotonic()))
            else:
                self.not_done.append((surname, f"{status}: {notice[:200]!r}"))

    def stop(self):
        self.proc.terminate()
        return self.proc.wait(timeout=60)

    def err(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")


def main():
    club, club_web, mode = sys.argv[1:4]
    club_web_test.CLUB = club
    try:
        primary, standby = pgserver.PgServer(), pgserver.PgServer()
    except pgserver.Unavailable as why:
        pgserver.skip_or_fail(str(why))
    with primary, tempfile.TemporaryDirectory() as folder:
        primary.create_database("clubs")
        standby.make_standby_of(primary)
        with standby:
            # Set after the standby's copy was made, so that the standby, once promoted, waits
            # for no standby of its own.
            primary.psql_run("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'")
            primary.psql_run("postgres", "SELECT pg_reload_conf()")
            deadline = time.monotonic() + 30
            while primary.query("postgres", "SELECT count(*) FROM pg_stat_replication "
                                "WHERE sync_state = 'sync'") != [["1"]]:
                check(time.monotonic() < deadline, "the standby never became synchronous")
                time.sleep(0.1)
            run(club, club_web, mode, primary, standby, folder)


def run(club, club_web, mode, primary, standby, folder):
    hosts = f"dbname=clubs user={pgserver.USER} target_session_attrs=read-write"
    store = f"host={primary.folder},{standby.folder} {hosts}"
    made = subprocess.run([club, "--store=" + store, "team1"], cwd=folder, env=ENV,
                          input=b"q\n", capture_output=True, timeout=60)
    check(made.returncode == 0, f"the store was not made: {made.stderr!r}")

    killed_at = []

    def lose_primary():
        killed_at.append(time.monotonic())
        primary.kill()

    proxy_folder = os.path.join(folder, "proxy")
    os.makedirs(proxy_folder)
    cutter = CommitCutter(proxy_folder, primary.folder, lose_primary)
    desks = []
    for i in range(DESKS):
        desk_folder = os.path.join(folder, f"desk{i}")
        os.makedirs(desk_folder)
        # The first desk reaches the primary through the proxy.
        first = proxy_folder if i == 0 else primary.folder
        desks.append(ConsoleDesk(club, f"host={first},{standby.folder} {hosts}", desk_folder,
                                 f"desk{i}"))
    web_folder = os.path.join(folder, "web")
    os.makedirs(web_folder)
    web = WebDesk(club_web, store, web_folder)
    try:
        load_and_check(mode, desks, web, cutter, standby, killed_at)
    finally:
        # However the check ends, no desk outlives the test.
        for proc in [d.proc for d in desks] + [web.proc]:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def load_and_check(mode, desks, web, cutter, standby, killed_at):
    stop = threading.Event()
    workers = [threading.Thread(target=d.add_until, args=(stop,)) for d in [*desks, web]]
    problems = []
    try:
        for worker in workers:
            worker.start()
        time.sleep(3)
        cutter.armed.set()
        check(cutter.cut.wait(60), "no change's COMMIT came through the proxy")
        if mode == "later":
            time.sleep(30)
        began = time.monotonic()
        standby.promote()
        promoted = time.monotonic()
        time.sleep(10)
    finally:
        stop.set()
        for worker in workers:
            worker.join(timeout=180)
    for desk in desks:
        if desk.proc.poll() is not None:
            problems.append(f"{desk.name} ended: {desk.err()[-500:]!r}")
    check(not problems, problems)

    reported = [r for d in [*desks, web] for r in d.reported]
    problems, stored = held_problems(reported, lambda sql: standby.query("clubs", sql))
    cut_desk = desks[0].err()
    if "before the connection was lost" not in cut_desk:
        problems.append(f"the cut commit was not resolved by its token: {cut_desk!r}")
    after = [r for r in reported if r[2] > promoted]
    first_after = min((r[2] for r in after), default=None)
    problems += went_on_problems(desks, web, promoted)
    print(f"  {mode}: {len(reported)} adds reported done, {len(after)} after the promotion, "
          f"{sum(len(d.not_done) for d in [*desks, web])} answered otherwise; "
          f"{stored} clients on the new primary")
    if first_after is not None and killed_at:
        print(f"  pg_ctl promote took {promoted - began:.2f} s; from the promotion's start to "
              f"the first add after it {first_after - began:.2f} s; from the kill "
              f"{first_after - killed_at[0]:.2f} s")
    check(not problems, "\n".join(problems))
    print("ok")


def held_problems(reported, query):
    """What the new primary holds (through `query`, which runs SQL on its clubs database) against
    the adds `reported` done: each under its id, none twice, the history without a gap. Returns
    the problems found and the number of clients stored."""
    problems = []
    rows = query("SELECT id, encode(client, 'hex') FROM clients ORDER BY id")
    stored = {int(i): bytes.fromhex(h).decode() for i, h in rows}
    for surname, client_id, _ in reported:
        if stored.get(client_id) != surname:
            problems.append(f"{surname}, reported as client {client_id}, is not stored as it")
    surnames = list(stored.values())
    twice = sorted({s for s in surnames if surnames.count(s) > 1})
    if twice:
        problems.append(f"made twice: {twice}")
    ids = [client_id for _, client_id, _ in reported]
    given_twice = sorted({i for i in ids if ids.count(i) > 1})
    if given_twice:
        problems.append(f"ids reported twice: {given_twice}")
    numbers = [int(n) for (n,) in query("SELECT number FROM history ORDER BY 1")]
    if numbers != list(range(1, len(numbers) + 1)):
        problems.append(f"the history has gaps: {numbers[:5]}...{numbers[-5:]}")
    return problems, len(stored)


def went_on_problems(desks, web, since):
    """Each desk and the web desk added after `since` (a time.monotonic()) without a restart;
    then each console desk quits with status 0 and club-web stops with status 0."""
    problems = []
    for d in [*desks, web]:
        if not any(r[2] > since for r in d.reported):
            shown = f"it showed {d.lines[-4:]}; " if isinstance(d, ConsoleDesk) else ""
            problems.append(f"{d.name} added nothing after the promotion: {d.not_done[-3:]}; "
                            f"{shown}{d.err()[-600:]!r}")
    for d in desks:
        status = d.quit()
        if status != 0:
            problems.append(f"{d.name} quit with status {status}: {d.err()[-500:]!r}")
    status = web.stop()
    if status != 0:
        problems.append(f"club-web stopped with status {status}: {web.err()[-500:]!r}")
    return problems


if __name__ == "__main__":
    main()
