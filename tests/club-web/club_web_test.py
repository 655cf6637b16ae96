"""club-web over real HTTP, on a registry that console clubs use at the same time: the list
(sort, pages, search), the forms with the console's messages, a conflict with a console desk,
delete and undo, history, totals, exports, CSRF, hostile names, headers, the event stream,
clients that go away mid-request and the stop on SIGTERM with requests in flight.
Usage: club_web_test.py CLUB_WEB CLUB"""

import http.client
import html
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

CLUB_WEB = CLUB = None
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8", COLUMNS="200")
SVG = "{http://www.w3.org/2000/svg}"


def console(folder, script, timeout=60):
    """Runs a console club on team1 with `script` as its input; returns its output."""
    done = subprocess.run([CLUB, "team1"], cwd=folder, input=script.encode(), env=ENV,
                          capture_output=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode(errors="replace")


def start_club_web(club_web, args, cwd, stderr=subprocess.PIPE, env=ENV, timeout=30,
                   scheme="http", host="127.0.0.1", as_user=()):
    """Starts `club_web` with `args` (the registry team1 last) in `cwd` and waits `timeout`
    seconds for its line "Serving team1 at URL"; returns the process and the port it serves.
    One that does not start is killed, and AssertionError says what it printed."""
    proc = subprocess.Popen([*as_user, club_web, *args], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=stderr, env=env)
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    line = proc.stdout.readline().decode() if ready else ""
    match = re.fullmatch("Serving team1 at " + scheme + "://" + re.escape(host) + r":(\d+)/\n",
                         line)
    if not match:
        proc.kill()
        said = proc.stderr.read() if stderr == subprocess.PIPE else b""
        raise AssertionError(f"club-web did not start: {line!r} {said!r}")
    return proc, int(match.group(1))


def folder_bytes(folder):
    """Every file of `folder` by name, with its bytes."""
    files = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            files[name] = f.read()
    return files


def add_script(surname, code="1", sport="swimming", coach="Lee", duration="30",
               start="2024-01-02", price="2.5"):
    return "a\n" + "\n".join([surname, code, sport, coach, duration, start, price]) + "\n"


class Browser:
    """A client with a cookie jar, as one browser tab."""

    def __init__(self, url):
        self.url = url
        self.cookie = None

    def request(self, path, form=None, headers=None):
        data = urllib.parse.urlencode(form).encode() if form is not None else None
        request = urllib.request.Request(self.url + path, data=data, headers=headers or {})
        if self.cookie:
            request.add_header("Cookie", self.cookie)

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args):
                return None

        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(request, timeout=30) as response:
                status, head, body = response.status, response.headers, response.read()
        except urllib.error.HTTPError as error:
            status, head, body = error.code, error.headers, error.read()
        cookie = head.get("Set-Cookie")
        if cookie:
            self.cookie = cookie.split(";")[0]
        return status, head, body

    def get(self, path):
        return self.request(path)

    def page(self, path):
        status, _, body = self.get(path)
        assert status == 200, (path, status, body)
        return body.decode()

    def token(self, path):
        return re.search(r'name="csrf" value="([^"]+)"', self.page(path)).group(1)

    def hidden(self, path, name):
        return re.search(r'name="%s" value="([^"]*)"' % name, self.page(path)).group(1)

    def post(self, path, fields, token_from=None):
        form = dict(fields)
        form.setdefault("csrf", self.token(token_from or path))
        return self.request(path, form)

    def notice(self):
        return notice_of(self.page("/"))


def notice_of(page):
    """The line at the top of `page` that tells what was done (a notice) or not (a warning)."""
    match = re.search(r'<p class="(?:notice|warning)" id="notice" '
                      r'role="(?:status|alert)">(.*?)</p>', page)
    return match.group(1) if match else None


FIELDS = {"surname": "Brown", "sport_code": "1", "sport": "swimming", "coach": "Lee",
          "duration": "30", "start": "2024-01-02", "price": "2.5"}


class ClubWebTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.folder = self.dir.name
        console(self.folder, "q\n")
        self.start()

    def start(self, as_user=()):
        self.proc, self.port = start_club_web(CLUB_WEB, ["--listen=127.0.0.1:0", "team1"],
                                              self.folder, as_user=as_user)
        self.tab = Browser(f"http://127.0.0.1:{self.port}")

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        self.dir.cleanup()

    def add(self, **fields):
        status, head, _ = self.tab.post("/clients/new", dict(FIELDS, **fields))
        self.assertEqual(status, 303)
        self.assertEqual(head["Location"], "/")
        return self.tab.notice()

    def ids_shown(self, path):
        return [int(i) for i in re.findall(r'<tr data-id="(\d+)">', self.tab.page(path))]

    def test_list_sort_pages_and_search(self):
        # An empty registry, an empty search and an empty history say so.
        for path, said in [("/", 'No clients yet. <a href="/clients/new">Add the first one</a>.'),
                           ("/list?q=%3Cb%3E", "No client's surname, coach or sport holds "
                            "\u201c&lt;b&gt;\u201d."),
                           ("/history", "No changes yet.")]:
            self.assertIn(f'<p id="empty">{said}</p>', self.tab.page(path), path)
        script = "".join(add_script(f"S{n:03d}", sport="chess" if n % 10 == 0 else "judo",
                                    coach="Weiß" if n == 7 else "Kim") for n in range(1, 61))
        console(self.folder, script + "q\n")
        self.assertEqual(self.ids_shown("/"), list(range(1, 51)))
        self.assertNotIn('id="empty"', self.tab.page("/") + self.tab.page("/history"))
        self.assertEqual(self.ids_shown("/?page=2"), list(range(51, 61)))
        self.assertEqual(self.ids_shown("/?sort=surname&order=desc")[:3], [60, 59, 58])
        self.assertEqual(self.ids_shown("/?sort=sport&order=asc")[:6], [10, 20, 30, 40, 50, 60])
        # Any part, case and accents ignored; the fragment is what the script fetches.
        self.assertEqual(self.ids_shown("/?q=CHE"), [10, 20, 30, 40, 50, 60])
        self.assertEqual(self.ids_shown("/list?q=weiss"), [7])
        self.assertEqual(self.ids_shown("/list?q=nobody"), [])
        # Descending is ascending backwards, ties by id included; a search keeps the sort.
        self.assertEqual(self.ids_shown("/?sort=sport&order=desc")[:3], [59, 58, 57])
        self.assertEqual(self.ids_shown("/list?q=che&order=desc"), [60, 50, 40, 30, 20, 10])
        self.assertEqual(self.ids_shown("/list?q=che&sort=surname"), [10, 20, 30, 40, 50, 60])
        # The orders and searches kept between requests follow another desk's change.
        self.assertEqual(self.ids_shown("/?sort=surname")[:1], [1])
        console(self.folder, add_script("A000", coach="Weiss") + "q\n")
        self.assertEqual(self.ids_shown("/?sort=surname")[:2], [61, 1])
        self.assertEqual(self.ids_shown("/list?q=weiss"), [7, 61])
        self.assertEqual(self.ids_shown("/?page=2"), list(range(51, 62)))
        for path, status in [("/?sort=bogus", 400), ("/?order=up", 400), ("/?page=0", 400),
                             ("/?page=x", 400), ("/?page=3", 404), ("/clients/99/edit", 404),
                             ("/clients/abc/edit", 400), ("/clients/0/delete", 400),
                             ("/nowhere", 404)]:
            with self.subTest(path=path):
                self.assertEqual(self.tab.get(path)[0], status)

    def test_add_edit_conflict_delete_undo_history(self):
        self.assertEqual(self.add(), "Client 1 added")
        # Bad fields: the console's messages beside the fields, what was typed kept.
        status, _, body = self.tab.post("/clients/new", dict(FIELDS, surname="  ", price="abc",
                                                             start="2024-02-30"))
        self.assertEqual(status, 422)
        page = body.decode()
        self.assertIn('id="error-surname">the surname is empty', page)
        self.assertRegex(page, r'id="error-price">not a price: give a price like 2\.50')
        self.assertIn('id="error-start">', page)
        self.assertIn('value="abc"', page)
        self.assertEqual(self.ids_shown("/"), [1])

        edit = self.tab.page("/clients/1/edit")
        self.assertIn('value="Brown"', edit)
        status, _, _ = self.tab.post("/clients/1/edit", dict(FIELDS, surname="Black",
                                     shown=self.tab.hidden("/clients/1/edit", "shown")))
        self.assertEqual(status, 303)
        self.assertEqual(self.tab.notice(), "Client 1 edited")
        self.assertIn(">Black</td>", self.tab.page("/"))

        # A console desk edits the client between the form's GET and its POST.
        token = self.tab.token("/clients/1/edit")
        shown = self.tab.hidden("/clients/1/edit", "shown")
        console(self.folder, "r 1\nGreen\n\n\n\n\n\n\nq\n")
        status, _, body = self.tab.request("/clients/1/edit",
                                           dict(FIELDS, surname="Gray", shown=shown, csrf=token))
        # Refused, as a warning above the form that keeps what was typed beside what is now.
        self.assertEqual(status, 409)
        page = body.decode()
        self.assertRegex(notice_of(page), r"^Refused: another desk .*client 1 \(Green\)")
        self.assertIn('role="alert"', page)
        self.assertIn('name="surname" value="Gray"', page)
        self.assertIn('id="current-surname">Now: Green<', page)
        self.assertIn(">Green</td>", self.tab.page("/"))

        self.assertIn("Delete client 1 (Green)?", self.tab.page("/clients/1/delete"))
        status, _, _ = self.tab.post("/clients/1/delete",
                                     {"shown": self.tab.hidden("/clients/1/delete", "shown")})
        self.assertEqual(status, 303)
        self.assertEqual(self.tab.notice(), "Deleted client 1 (Green)")
        self.assertEqual(self.ids_shown("/"), [])

        self.assertIn("deleted client 1 (Green)", self.tab.page("/undo"))
        number = self.tab.hidden("/undo", "change")
        self.assertEqual(self.tab.post("/undo", {"change": number})[0], 303)
        self.assertEqual(self.tab.notice(), "Undone: client 1 (Green) is back")
        self.assertEqual(self.ids_shown("/"), [1])
        # The same undo again names a change that is no longer the next.
        self.tab.post("/undo", {"change": number})
        self.assertRegex(self.tab.notice(),
                         r"^Refused: change \d+ is no longer the latest change to undo")

        history = self.tab.page("/history")
        rows = re.findall(r"<tr><td class=\"number\">(\d+)</td><td>[^<]*</td><td>([^<]*)</td>",
                          history)
        # Each change says who made it: this web desk, for the browser's address.
        by = f", by the web desk at {html.escape(socket.gethostname())} for 127.0.0.1"
        self.assertEqual([what for _, what in rows][:2],
                         ["undid change 4 of client 1 (Green)" + by, "deleted client 1 (Green)" + by])
        self.assertEqual(len(rows), 5)

    def test_totals_exports_and_hostile_names(self):
        hostile = ["<script>alert(1)</script>", '"onmouseover=alert(2) x="', "Ab&amp;cd"]
        for name in hostile:
            self.add(surname=name, coach=name, sport=name)
        page = self.tab.page("/")
        self.assertNotIn("<script>alert", page)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", page)
        self.assertIn("&quot;onmouseover=alert(2) x=&quot;", page)
        self.assertIn("Ab&amp;amp;cd", page)
        # A direction mark and NUL do not pass the console's checks, on the web as at the console.
        for bad, message in [("Ab\u202ecd", "holds a direction control"), ("nul\x00byte", "")]:
            status, _, body = self.tab.post("/clients/new", dict(FIELDS, surname=bad))
            self.assertEqual(status, 422)
            self.assertIn(message, body.decode())
            self.assertNotIn(b"\x00", body)

        totals = self.tab.page("/totals")
        svgs = re.findall(r"<svg.*?</svg>", totals, re.S)
        self.assertEqual(len(svgs), 3)
        for svg in svgs:
            root = ET.fromstring(svg)
            self.assertEqual(root.tag, SVG + "svg")
            self.assertEqual(len(root.findall(f".//{SVG}rect[@class='chart-bar']")),
                             3 if "start year" not in svg else 1)
        self.assertNotIn("<script>alert", totals)

        for kind in ("csv", "json"):
            with self.subTest(kind=kind):
                status, head, body = self.tab.get(f"/export.{kind}")
                self.assertEqual(status, 200)
                self.assertRegex(head["Content-Disposition"], r"^attachment; filename=")
                expected = subprocess.run([CLUB, f"--export={kind}", "team1"], cwd=self.folder,
                                          capture_output=True, env=ENV, check=True).stdout
                self.assertEqual(body, expected)

    def test_csrf_headers_events_and_stop(self):
        status, head, _ = self.tab.get("/")
        self.assertEqual(status, 200)
        self.assertIn("HttpOnly", head["Set-Cookie"])
        self.assertIn("SameSite=Strict", head["Set-Cookie"])
        self.assertIn("script-src 'self'", head["Content-Security-Policy"])
        self.assertEqual(head["X-Content-Type-Options"], "nosniff")
        self.assertEqual(head["Cache-Control"], "no-store")
        for form in [dict(FIELDS), dict(FIELDS, csrf="wrong")]:
            self.assertEqual(self.tab.request("/clients/new", form)[0], 403)
        stranger = Browser(self.tab.url)
        self.assertEqual(stranger.request("/clients/new",
                                          dict(FIELDS, csrf=self.tab.token("/clients/new")))[0], 403)
        self.assertEqual(self.ids_shown("/"), [])

        # The stream tells of a console desk's add.
        stream = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        stream.request("GET", "/events")
        response = stream.getresponse()
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers["Content-Type"], "text/event-stream")
        self.assertEqual(response.readline(), b": open\n")
        console(self.folder, add_script("Stream") + "q\n")
        lines = []
        while not lines or lines[-1] != b"\n" or not any(l.startswith(b"event:") for l in lines):
            lines.append(response.readline())
        self.assertIn(b"event: change\n", lines)
        self.assertIn(b"data: 1\n", lines)

        # A change made after a page was built and before its stream opened is told at once.
        since = re.search(r'data-events="/events\?since=(\d+)"', self.tab.page("/")).group(1)
        self.assertEqual(since, "1")
        console(self.folder, add_script("Between") + "q\n")
        late = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        late.request("GET", "/events?since=" + since)
        told = late.getresponse()
        self.assertEqual([told.readline() for _ in range(7)],
                         [b": open\n", b"retry: 3000\n", b"id: 1\n", b"\n", b"id: 2\n",
                          b"event: change\n", b"data: 2\n"])
        late.close()

        # SIGTERM ends the server, and the open stream with it; the store's log is given back
        # into its file, as when the last console desk quits.
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0)
        stream.close()
        self.assertEqual(sorted(os.listdir(self.folder)), ["team1", "team1.db"])

    def test_texts_that_only_an_older_store_holds(self):
        self.add()
        self.add(surname="Other")
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.proc.communicate()
        import sqlite3
        with sqlite3.connect(os.path.join(self.folder, "team1.db")) as db:
            db.execute("UPDATE clients SET client = ?, coach = ? WHERE id = 1",
                       ("Ab\u202ecd".encode(), b"nul\x00byte\xff"))
        self.start()
        page = self.tab.page("/")
        self.assertIn(">Ab\\xe2\\x80\\xaecd</td>", page)
        self.assertIn(">nul\\x00byte\\xff</td>", page)
        self.assertNotIn("\u202e", page)
        # An edit that sends a text back as its form showed it keeps the stored bytes.
        edit = self.tab.page("/clients/1/edit")
        shown = {name: html.unescape(value) for name, value in
                 re.findall(r'<input[^>]* name="(\w+)" value="([^"]*)"', edit)}
        shown.pop("csrf", None)
        shown["duration"] = "45"
        self.assertEqual(self.tab.post("/clients/1/edit", shown)[0], 303)
        with sqlite3.connect(os.path.join(self.folder, "team1.db")) as db:
            self.assertEqual(db.execute("SELECT client, coach, duration FROM clients WHERE id = 1")
                             .fetchone(), ("Ab\u202ecd".encode(), b"nul\x00byte\xff", 45))
        # The form carries the record it showed byte for byte: the delete is not refused.
        self.assertEqual(self.tab.post("/clients/1/delete",
                                       {"shown": self.tab.hidden("/clients/1/delete", "shown")})[0],
                         303)
        self.assertRegex(self.tab.notice(), r"^Deleted client 1 \(Ab")
        self.assertEqual(self.ids_shown("/"), [2])

    def test_a_store_that_may_only_be_read(self):
        self.add()
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.proc.communicate()
        store = os.path.join(self.folder, "team1.db")
        before = folder_bytes(self.folder)
        os.chmod(store, 0o400)
        os.chmod(self.folder, 0o500)
        as_user = ()
        if os.geteuid() == 0:
            # Root writes anywhere: the desk runs as nobody, who may only read the store.
            for name in [".", "team1", "team1.db"]:
                os.chown(os.path.join(self.folder, name), 65534, 65534)
            as_user = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        try:
            self.start(as_user)
            # Every page says so, before any form is filled in; a change is refused, not lost.
            for path in ["/", "/clients/new", "/history"]:
                self.assertIn('<p class="read-only" id="read-only" role="note">Looking only: the '
                              'store team1.db is open read-only, so nothing can be changed or '
                              'written.</p>', self.tab.page(path), path)
            status, _, body = self.tab.post("/clients/new", FIELDS)
            self.assertEqual(status, 409)
            self.assertEqual(notice_of(body.decode()), "Refused: the store team1.db is open "
                             "read-only, so nothing can be changed or written; no client was added")
            self.assertEqual(self.ids_shown("/"), [1])
            self.proc.send_signal(signal.SIGTERM)
            self.assertEqual(self.proc.wait(timeout=30), 0)
        finally:
            os.chmod(self.folder, 0o700)
        self.assertEqual(folder_bytes(self.folder), before)

    def connect(self, receive_buffer=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(30)
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        try:
            sock.connect(("127.0.0.1", self.port))
        except OSError:
            sock.close()
            raise
        return sock

    @staticmethod
    def reset(sock):
        """Closes `sock` at once with a reset, as a browser tab that is killed does."""
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()

    @staticmethod
    def read_until(sock, marker):
        """What `sock` receives up to `marker`, or up to its end."""
        answer = b""
        while marker not in answer:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
        return answer

    def request_bytes(self, method, path, body=b""):
        head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"Cookie: {self.tab.cookie}\r\nOrigin: http://127.0.0.1:{self.port}\r\n")
        if method == "POST":
            head += ("Content-Type: application/x-www-form-urlencoded\r\n"
                     f"Content-Length: {len(body)}\r\n")
        return (head + "\r\n").encode() + body

    def form_body(self, **fields):
        return urllib.parse.urlencode(dict(FIELDS, csrf=self.tab.token("/clients/new"),
                                           **fields)).encode()

    def large_registry(self):
        """3000 clients, whose export (6 MB) is far more than the socket buffers hold."""
        console(self.folder, "".join(add_script(f"Large{n:04d}" + "x" * 1000, coach="C" * 1000)
                                     for n in range(3000)) + "q\n")

    def test_clients_that_go_away_mid_request(self):
        self.large_registry()
        body = self.form_body(surname="Halfway")
        post = self.request_bytes("POST", "/clients/new", body)
        cases = [("half a request line", b"GET /lis"),
                 ("half the headers", self.request_bytes("GET", "/")[:40]),
                 ("the headers of a form, no body", post[:len(post) - len(body)]),
                 ("half a form's body", post[:len(post) - len(body) // 2])]
        for name, data in cases:
            for ending in ("close", "reset"):
                with self.subTest(name=name, ending=ending):
                    sock = self.connect()
                    sock.sendall(data)
                    sock.close() if ending == "close" else self.reset(sock)

        # Exports read in part, then dropped.
        for path in ("/export.csv", "/export.json") * 2:
            sock = self.connect(receive_buffer=4096)
            sock.sendall(self.request_bytes("GET", path))
            self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 200"))
            self.reset(sock)

        # Pages left with their event streams open, more than may be open at once (which the
        # server notices only when it next writes to them): a new page still gets its stream,
        # the oldest being ended for it, and one that connects again (with the id of the last
        # event it had) is told at once of the changes that it missed.
        for _ in range(20):
            sock = self.connect()
            sock.sendall(self.request_bytes("GET", "/events"))
            self.assertIn(b"200 OK", self.read_until(sock, b": open"))
            self.reset(sock)
        console(self.folder, add_script("Missed") + "q\n")
        stream = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        stream.request("GET", "/events", headers={"Last-Event-ID": "3000"})
        response = stream.getresponse()
        self.assertEqual(response.status, 200)
        lines = [response.readline() for _ in range(7)]
        self.assertEqual(lines, [b": open\n", b"retry: 3000\n", b"id: 3000\n", b"\n",
                                 b"id: 3001\n", b"event: change\n", b"data: 3001\n"])
        stream.close()

        # The server serves on: nothing half sent was added, and the whole export comes.
        self.assertIsNone(self.proc.poll())
        self.assertIn("3001 clients", self.tab.page("/"))
        self.assertEqual(self.add(surname="After"), "Client 3002 added")
        status, _, export = self.tab.get("/export.csv")
        self.assertEqual(status, 200)
        self.assertEqual(export, subprocess.run([CLUB, "--export=csv", "team1"], cwd=self.folder,
                                                capture_output=True, env=ENV, check=True).stdout)
        self.assertNotIn(b"Halfway", export)

    def test_stop_answers_the_requests_in_flight(self):
        # In flight at SIGTERM: an export that a slow reader has only begun to read, a form whose
        # body is half sent, and an event stream.
        self.large_registry()
        body = self.form_body(surname="InFlight")
        request = self.request_bytes("POST", "/clients/new", body)
        export = self.connect(receive_buffer=4096)
        export.sendall(self.request_bytes("GET", "/export.json"))
        head = self.read_until(export, b"\r\n\r\n")
        form = self.connect()
        form.sendall(self.request_bytes("GET", "/history"))
        self.assertIn(b"</html>", self.read_until(form, b"</html>"))
        # The server looks for a stop between the requests of a connection: the form's next one
        # is begun once it waits for it.
        time.sleep(0.5)
        form.sendall(request[:-len(body) // 2])
        stream = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        stream.request("GET", "/events")
        events = stream.getresponse()
        self.assertEqual(events.readline(), b": open\n")
        self.proc.send_signal(signal.SIGTERM)
        # Once new connections are refused, the stop has begun; the three are then finished.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                self.connect().close()
            except (ConnectionRefusedError, ConnectionResetError):
                break
        else:
            self.fail("club-web still takes connections after SIGTERM")
        form.sendall(request[-len(body) // 2:])
        self.assertTrue(self.read_until(form, b"\0").startswith(b"HTTP/1.1 303"))
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        self.assertEqual(len(head) - head.index(b"\r\n\r\n") - 4 +
                         len(self.read_until(export, b"\0")), length)
        events.read()  # the stream's end, whole
        for sock in (form, export, stream):
            sock.close()
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.assertIn("InFlight", console(self.folder, "s\nq\n"))

    def test_refusals_at_start(self):
        os.symlink("team1.db", os.path.join(self.folder, "link.db"))
        for args, message in [
                (["--listen=127.0.0.1:0", "link"],
                 "club-web: the store link.db names the data file team1, which is neither link"),
                (["--listen=0.0.0.0:0", "team1"], "listening on 0.0.0.0:0 reaches other machines"),
                (["--listen=127.0.0.1:0", "other"], "other has no registry"),
                (["--listen=127.0.0.1:0", "teem1"], "teem1 has no registry (no store teem1.db); "
                 "make one with club teem1\nclub-web: did you mean team1?\n"),
                (["--listen=127.0.0.1:0", "team1.db"], "club-web: did you mean team1?\n"),
                (["--listen=127.0.0.1:%d" % self.port, "team1"], "cannot listen on")]:
            with self.subTest(args=args):
                done = subprocess.run([CLUB_WEB, *args], cwd=self.folder, capture_output=True,
                                      env=ENV, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr.decode())


    def test_only_the_desks_names_are_served(self):
        """A page on a name turned to the desk's address (DNS rebinding) reads nothing and posts
        nothing; the names given with --server-name and the desk's addresses are served."""
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.proc, self.port = start_club_web(
            CLUB_WEB, ["--listen=127.0.0.1:0", "--server-name=Desk.Example", "team1"],
            self.folder)
        url = f"http://127.0.0.1:{self.port}"
        for host, path, status in [("evil.test:%d" % self.port, "/export.csv", 421),
                                   ("evil.test", "/clients/new", 421),
                                   ("desk.example", "/", 200),
                                   ("localhost:%d" % self.port, "/", 200),
                                   ("127.0.0.1:%d" % self.port, "/", 200)]:
            with self.subTest(host=host):
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                connection.request("GET", path, headers={"Host": host})
                self.assertEqual(connection.getresponse().status, status)
                connection.close()
        # A rebound page's form carries its own origin; the desk's own gets through.
        self.tab = tab = Browser(url)
        for origin, status in [("http://evil.test:%d" % self.port, 403),
                               ("http://127.0.0.1:1", 403),
                               ("http://127.0.0.1:%d" % self.port, 303)]:
            with self.subTest(origin=origin):
                fields = dict(FIELDS, csrf=tab.token("/clients/new"))
                self.assertEqual(tab.request("/clients/new", fields, {"Origin": origin})[0],
                                 status)
        self.assertEqual(len(self.ids_shown("/")), 1)
        done = subprocess.run([CLUB_WEB, "--server-name=evil.test:80", "team1"], cwd=self.folder,
                              capture_output=True, env=ENV, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertIn("--server-name takes a host name", done.stderr.decode())

if __name__ == "__main__":
    CLUB_WEB, CLUB = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
