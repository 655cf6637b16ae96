"""One table of desk actions run through both front ends, each on a registry of its own made
the same way: the console club through a pipe and the web desk club-web over HTTP. Each action
must give the same outcome words in both, and leave the same store (its clients and the kinds of
its history) behind. Another console desk plays the other desk of a conflict.
Usage: front_ends_test.py CLUB CLUB_WEB"""

import html
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

CLUB = CLUB_WEB = None
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8", COLUMNS="200")
TIMEOUT = 30
FIELDS = ("surname", "sport_code", "sport", "coach", "duration", "start", "price")
BROWN = ("Brown", "2", "swimming", "Lee", "45", "2021-11-05", "2.5")
SMITH = ("Smith", "1", "running", "Kim", "40", "2022-03-14", "2.75")
GREEN = ("Green", "3", "rowing", "Ode", "60", "2023-01-09", "4")
KEEP = ("",) * 7  # an empty answer keeps each field, as the console's edit form takes it


def console(folder, script):
    """Runs a console club on team1 with `script` as its whole input; returns its output."""
    done = subprocess.run([CLUB, "team1"], cwd=folder, input=script.encode(), env=ENV,
                          capture_output=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode()


def make_registry(folder):
    console(folder, "a\n" + "\n".join(BROWN) + "\na\n" + "\n".join(SMITH) + "\nq\n")


def store_of(folder):
    """The clients as the store exports them, and the kinds of its history, oldest first."""
    done = subprocess.run([CLUB, "--export=json", "team1"], cwd=folder, env=ENV,
                          capture_output=True, timeout=TIMEOUT, check=True)
    history = console(folder, "h\nq\n")
    kinds = re.findall(r"^ *\d+ +\S+ \S+ +(added|edited|deleted|undid)", history, re.M)
    return json.loads(done.stdout), list(reversed(kinds))


class Console:
    """One club over pipes, answered line by line, so that another desk may act between."""

    def __init__(self, folder):
        self.proc = subprocess.Popen([CLUB, "team1"], cwd=folder, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        self.lines = []
        self.pending = b""
        self.wait_for("Choose an action")

    def wait_for(self, prefix):
        while True:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                self.lines.append(line.decode())
                if self.lines[-1].startswith(prefix):
                    return self.lines[-1]
            ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
            chunk = os.read(self.proc.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                raise AssertionError(f"no {prefix!r} from club: {self.lines[-20:]}")
            self.pending += chunk

    def send(self, *answers):
        self.proc.stdin.write(("\n".join(answers) + "\n").encode())
        self.proc.stdin.flush()

    def said(self):
        """The lines said from now until the menu asks for the next action."""
        start = len(self.lines)
        self.wait_for("Choose an action")
        return [line for line in self.lines[start:] if not line.startswith("Choose")]

    def quit(self):
        self.send("q")
        self.proc.communicate(timeout=TIMEOUT)


class Web:
    """club-web on team1 and one browser's cookie."""

    def __init__(self, folder):
        self.proc = subprocess.Popen([CLUB_WEB, "--listen=127.0.0.1:0", "team1"], cwd=folder,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        line = self.proc.stdout.readline().decode() if ready else ""
        match = re.fullmatch(r"Serving team1 at (http://127\.0\.0\.1:\d+)/\n", line)
        assert match, f"club-web did not start: {line!r}"
        self.url = match.group(1)
        self.cookie = None

    def request(self, path, form=None):
        data = urllib.parse.urlencode(form).encode() if form is not None else None
        request = urllib.request.Request(self.url + path, data=data)
        if self.cookie:
            request.add_header("Cookie", self.cookie)

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args):
                return None

        try:
            with urllib.request.build_opener(NoRedirect).open(request, timeout=TIMEOUT) as r:
                status, head, body = r.status, r.headers, r.read().decode()
        except urllib.error.HTTPError as error:
            status, head, body = error.code, error.headers, error.read().decode()
        if head.get("Set-Cookie"):
            self.cookie = head["Set-Cookie"].split(";")[0]
        return status, body

    def form_of(self, path):
        """The hidden fields and values of the form on page `path`."""
        status, body = self.request(path)
        assert status == 200, (path, status)
        return {name: html.unescape(value) for name, value in
                re.findall(r'name="([a-z_]+)"[^>]*value="([^"]*)"', body)}

    def post(self, path, form):
        """What the desk says of the form: on the next page after a change, or above the form
        itself, kept with what was typed, when a change was refused."""
        status, page = self.request(path, form)
        assert status in (303, 409), (path, status)
        if status == 303:
            _, page = self.request("/")
        match = re.search(r'id="notice"[^>]*>(.*?)</p>', page)
        return html.unescape(match.group(1)) if match else None

    def stop(self):
        self.proc.terminate()
        self.proc.communicate(timeout=TIMEOUT)


def other_desk_edits(folder):
    console(folder, "r\n1\n\n\nrunning\n\n\n\n\nq\n")


def other_desk_deletes_and_undoes(folder):
    console(folder, "d\n1\ny\nu\ny\nq\n")


# Each action: its name, what each front end is asked, what another desk does between the desk
# showing the client and sending its change (or None), and the words both must say.
ACTIONS = [
    ("add", ("add", GREEN), None, r"Client 3 added"),
    ("edit", ("edit", 1, ("", "", "judo", "", "", "", "")), None, r"Client 1 edited"),
    ("edit that changes nothing", ("edit", 1, KEEP), None, r"Client 1 is unchanged"),
    ("delete", ("delete", 2), None, r"Deleted client 2 \(Smith\)"),
    ("undo", ("undo",), None, r"Undone: client 2 \(Smith\) is removed"),
    ("edit from a view another desk changed", ("edit", 1, ("", "", "judo", "", "", "", "")),
     other_desk_edits,
     r"Refused: another desk edited client 1 \(Brown\) at [0-9: -]+ \(change 3\); "
     r"client 1 is unchanged"),
    ("delete from a view another desk changed and changed back", ("delete", 1),
     other_desk_deletes_and_undoes,
     r"Refused: another desk undid change 3 of client 1 \(Brown\) at [0-9: -]+ \(change 4\); "
     r"client 1 was not deleted"),
]


def run_console(folder, action, between):
    desk = Console(folder)
    kind = action[0]
    if kind == "add":
        desk.send("a", *action[1])
    elif kind == "edit":
        desk.send("r", str(action[1]))
        desk.wait_for("An empty answer keeps")
        if between:
            between(folder)
        desk.send(*action[2])
    elif kind == "delete":
        desk.send("d", str(action[1]))
        desk.wait_for("Delete client")
        if between:
            between(folder)
        desk.send("y")
    else:
        desk.send("u")
        desk.wait_for("Undo change")
        desk.send("y")
    said = desk.said()
    desk.quit()
    return said


def run_web(folder, action, between):
    web = Web(folder)
    try:
        kind = action[0]
        if kind == "add":
            form = web.form_of("/clients/new")
            form.update(dict(zip(FIELDS, action[1])))
            return web.post("/clients/new", form)
        if kind == "edit":
            path = f"/clients/{action[1]}/edit"
            form = web.form_of(path)
            if between:
                between(folder)
            for field, answer in zip(FIELDS, action[2]):
                if answer:
                    form[field] = answer
            return web.post(path, form)
        if kind == "delete":
            path = f"/clients/{action[1]}/delete"
            form = web.form_of(path)
            if between:
                between(folder)
            return web.post(path, form)
        return web.post("/undo", web.form_of("/undo"))
    finally:
        web.stop()


class FrontEnds(unittest.TestCase):
    def test_each_action_says_the_same_and_leaves_the_same_store(self):
        for name, action, between, words in ACTIONS:
            with self.subTest(name), tempfile.TemporaryDirectory() as one, \
                    tempfile.TemporaryDirectory() as two:
                make_registry(one)
                make_registry(two)
                said = run_console(one, action, between)
                self.assertTrue(any(re.fullmatch(words, line) for line in said),
                                f"console said {said}")
                notice = run_web(two, action, between)
                self.assertRegex(notice or "", "^" + words + "$")
                self.assertEqual(store_of(one), store_of(two))


if __name__ == "__main__":
    CLUB, CLUB_WEB = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
