"""club-web on a PostgreSQL store beside a console club, through restarts of the server: the
pages, an add through the web desk and the console's add seen by the web desk and its event
stream; then the server restarts (immediate, then fast) while club-web runs and is asked for
pages and adds: it keeps answering (503 with a message at most while the server is down), and
afterwards its adds work, its event stream tells of the console's changes again, and the store
holds every add reported done once, and no add twice.

Usage: club_web_pg_test.py CLUB_WEB CLUB
Skipped (status 77) without PostgreSQL's server programs, but for CI=true."""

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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import club_web_test  # noqa: E402
import pgserver  # noqa: E402
import webclient  # noqa: E402
from club_web_test import ENV, FIELDS, Browser, add_script  # noqa: E402

ADDED = re.compile(r"Client (\d+) added")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Tab(Browser):
    """A browser tab that keeps every answer's status, and its message when it is 503."""

    def __init__(self, url):
        super().__init__(url)
        self.answers = []

    def request(self, path, form=None, headers=None):
        status, head, body = super().request(path, form, headers)
        self.answers.append((path, form, status, head.get("Content-Type", ""),
                             head.get("Refresh"), body.decode(errors="replace")))
        return status, head, body


class Stream:
    """An open /events stream, its lines read by a thread of its own."""

    def __init__(self, port):
        self.lines = queue.Queue()
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.connection.request("GET", "/events")
        self.response = self.connection.getresponse()
        check(self.response.status == 200, f"/events answered {self.response.status}")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while line := self.response.readline():
                self.lines.put(line)
        except Exception:  # noqa: BLE001  (closed under the reader)
            pass
        self.lines.put(None)

    def change(self, seconds):
        """The revision of the next change event within `seconds`; None when the stream ended
        or told of none."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            if line.startswith(b"data: "):
                return int(line[6:])
        return None

    def drain(self):
        while not self.lines.empty():
            if self.lines.get() is None:
                return False
        return True

    def close(self):
        self.connection.close()


class Run:
    def __init__(self, club_web, club, server, folder):
        self.club, self.server = club, server
        self.store = "--store=" + server.conninfo("clubs")
        self.console_folder = os.path.join(folder, "console")
        self.web_folder = os.path.join(folder, "web")
        os.makedirs(self.console_folder)
        os.makedirs(self.web_folder)
        self.adds = 0
        self.reported = []    # surnames whose add was reported done
        self.unreported = []  # surnames whose add was answered otherwise
        self.problems = []
        self.console("q\n")
        self.errors = open(os.path.join(folder, "club-web.err"), "w+b")
        try:
            self.proc, self.port = club_web_test.start_club_web(
                club_web, ["--listen=127.0.0.1:0", self.store, "team1"], self.web_folder,
                stderr=self.errors, timeout=60)
        except AssertionError as error:
            raise AssertionError(f"{error} {self.stderr()!r}") from None
        self.tab = Tab(f"http://127.0.0.1:{self.port}")

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def console(self, script):
        done = subprocess.run([self.club, self.store, "team1"], cwd=self.console_folder,
                              input=script.encode(), env=ENV, capture_output=True, timeout=120)
        check(done.returncode == 0, f"the console club failed: {done.stderr!r}")
        return done.stdout.decode(errors="replace")

    def console_add(self, surname):
        said = self.console(add_script(surname) + "q\n")
        check("added" in said, f"the console did not add {surname}: {said[-300:]!r}")
        self.reported.append(surname)

    def web_add(self, tolerate_down=False):
        """An add through the web desk's form; whether it was reported done."""
        self.adds += 1
        surname = f"Web{self.adds:03d}"
        try:
            status, _, body = self.tab.post("/clients/new", dict(FIELDS, surname=surname))
            notice = self.tab.notice() if status == 303 else body.decode(errors="replace")
        except (AssertionError, OSError) as error:  # a page answered 503 in between
            status, notice = None, str(error)
        if status == 303 and notice and ADDED.fullmatch(notice):
            self.reported.append(surname)
            return True
        self.unreported.append(surname)
        if not tolerate_down:
            self.problems.append(f"the add of {surname} answered {status}: {notice!r}")
        return False

    def look(self, path):
        return self.tab.get(path)[0]

    def answers_since(self, first):
        """The statuses of the answers from the `first`: each a page, a form's redirect, or 503
        with a message that names the store while it is out of reach."""
        statuses = []
        for path, form, status, kind, refresh, text in self.tab.answers[first:]:
            statuses.append(status)
            if status == 503:
                # A page says it in the desk's frame, as a warning; a script's fetch as text.
                framed = kind.startswith("text/html") and 'role="alert"' in text
                if not (framed or kind.startswith("text/plain")) or "the store" not in text:
                    self.problems.append(f"{path}: a 503 without a clear message: {text!r}")
                # A page asks again by itself; a form keeps what was entered.
                if framed and form is None and refresh != "5":
                    self.problems.append(f"{path}: a 503 page that does not ask again")
                if framed and form is not None and not all(
                        f'value="{value}"' in text for name, value in form.items()
                        if name != "csrf"):
                    self.problems.append(f"{path}: a 503 page that lost the form: {text!r}")
            elif status not in (200, 303):
                self.problems.append(f"{path} answered {status}: {text[:300]!r}")
        return statuses

    def web_shows(self, surname):
        return f">{surname}</td>" in self.tab.page("/")

    def disturb(self, mode, stream):
        """Restarts the server in `mode` (or stops it for longer than the desk's reconnect
        tries, for "outage") while the web desk is asked for pages and adds."""
        first = len(self.tab.answers)

        def outage():
            self.server._pg_ctl("stop", "-m", "fast")
            time.sleep(15)
            self.server._pg_ctl("start")
        restart = threading.Thread(target=outage) if mode == "outage" else threading.Thread(
            target=self.server._pg_ctl, args=("restart", "-m", mode))
        restart.start()
        try:
            while restart.is_alive():
                for path in ("/", "/list", "/history", "/totals"):
                    try:
                        self.look(path)
                    except OSError as error:
                        self.problems.append(f"{path} during the restart: {error}")
                self.web_add(tolerate_down=True)
                check(self.proc.poll() is None, f"club-web ended: {self.stderr()!r}")
        finally:
            restart.join()
        statuses = self.answers_since(first)
        print(f"  {mode}: {len(statuses)} requests answered {sorted(set(statuses))}")
        if mode == "outage" and 503 not in statuses:
            self.problems.append("no page told that the store is out of reach in the outage")

        # Back: pages, adds through the web desk, and the console's change on a stream.
        for path in ("/", "/history", "/totals", "/export.csv"):
            check(self.look(path) == 200, f"{path} after the {mode} restart")
        check(self.web_add(), f"no add after the {mode} restart: {self.problems}")
        if stream is not None and not stream.drain():
            print(f"  the event stream ended in the {mode} restart; a new one is opened")
            stream.close()
            stream = None
        if stream is None:
            stream = Stream(self.port)
        # The stream tells of the console's change: of its revision, or of a later one.
        self.console_add(f"Console-{mode}")
        console_revision = self.revision()
        revision = stream.change(60)
        while revision is not None and revision < console_revision:
            revision = stream.change(60)
        check(revision is not None, f"the event stream told nothing after the {mode} restart")
        check(self.web_shows(f"Console-{mode}"), f"the console's add after the {mode} restart")
        return stream

    def revision(self):
        return int(self.server.query("clubs", "SELECT max(number) FROM history")[0][0])

    def store_surnames(self):
        rows = self.server.query("clubs", "SELECT encode(client, 'hex') FROM clients ORDER BY id")
        return [bytes.fromhex(row[0]).decode() for row in rows]

    def stop(self):
        if not webclient.stop_process(self.proc, timeout=60):
            self.problems.append("club-web did not stop on SIGTERM")
        return self.proc.returncode


def main():
    club_web, club = sys.argv[1:3]
    club_web_test.CLUB = club
    try:
        server = pgserver.PgServer()
    except pgserver.Unavailable as why:
        pgserver.skip_or_fail(str(why))
    with server, tempfile.TemporaryDirectory() as folder:
        server.create_database("clubs")
        run = Run(club_web, club, server, folder)
        try:
            for path in ("/", "/clients/new", "/history", "/totals", "/undo", "/export.json"):
                check(run.look(path) == 200, f"{path} before any restart")
            check(run.web_add(), f"the first add: {run.problems}")
            stream = Stream(run.port)
            run.console_add("Console")
            check(stream.change(30) is not None, "the event stream did not tell of the console")
            check(run.web_shows("Console") and run.web_shows("Web001"), "the list")

            for mode in ("immediate", "fast", "outage"):
                stream = run.disturb(mode, stream)
            stream.close()

            surnames = run.store_surnames()
            twice = sorted({s for s in surnames if surnames.count(s) > 1})
            lost = [s for s in run.reported if s not in surnames]
            strange = [s for s in surnames if s not in run.reported + run.unreported]
            for what, names in (("made twice", twice), ("lost", lost), ("never asked", strange)):
                if names:
                    run.problems.append(f"clients {what}: {names}")
            print(f"  {len(run.reported)} adds reported done, all in the store once; "
                  f"{len(run.unreported)} answered otherwise, "
                  f"{len([s for s in run.unreported if s in surnames])} of them stored")

            # SIGTERM while the server is down and a page waits for the store: club-web takes
            # no new connection from then on, though its change feed is still in its tries to
            # reach the server (seconds of them); the page is answered, and the exit is 0.
            server._pg_ctl("stop", "-m", "fast")
            try:
                answered = []
                page = threading.Thread(target=lambda: answered.append(run.look("/")))
                page.start()
                time.sleep(1)  # the page is in club-web's reconnect tries, which take seconds
                run.proc.send_signal(signal.SIGTERM)
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    try:
                        socket.create_connection(("127.0.0.1", run.port), timeout=5).close()
                    except (ConnectionRefusedError, ConnectionResetError):
                        break
                    time.sleep(0.05)
                else:
                    run.problems.append("club-web took connections for 5 s after SIGTERM")
                status = run.stop()
                page.join()
                check(answered and answered[0] in (200, 503), f"the page in flight: {answered}")
                run.answers_since(len(run.tab.answers) - 1)
            finally:
                server._pg_ctl("start")
        finally:
            status = run.stop()
        if status != 0:
            run.problems.append(f"club-web ended with status {status}")
        print("club-web's standard error:\n" + run.stderr())
        if run.problems:
            raise AssertionError("\n".join(run.problems))
    print("club-web PostgreSQL test passed")


if __name__ == "__main__":
    main()
