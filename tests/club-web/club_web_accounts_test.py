"""club-web's desk accounts end to end: the account commands (with --password-stdin and on a
terminal), the login page and its refusals, the throttling of failed logins, sessions that end
at login, logout, a removed account or a new password, accounts added while the desk runs, the
refusals at start beyond the loopback, and TLS. No password may show in any output.
Usage: club_web_accounts_test.py CLUB_WEB CLUB"""

import fcntl
import http.client
import os
import pty
import select
import signal
import ssl
import subprocess
import sys
import tempfile
import termios
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pgserver  # noqa: E402
from club_web_test import start_club_web  # noqa: E402
from webclient import Tab, tls_files  # noqa: E402

CLUB_WEB = CLUB = None
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
PASSWORD = "tr0ub4dor&3 horse"
OTHER_PASSWORD = "c0rrect battery staple"
WRONG = "wrong name or password"


class AccountsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.folder = self.cwd = self.dir.name
        made = subprocess.run([CLUB, "team1"], cwd=self.folder, input=b"q\n", env=ENV,
                              capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.outputs = []
        self.servers = []

    def tearDown(self):
        for proc in self.servers:
            if proc.poll() is None:
                proc.kill()
            out, err = proc.communicate()
            self.outputs += [out, err]
        self.dir.cleanup()
        for output in self.outputs:
            for password in (PASSWORD, OTHER_PASSWORD):
                self.assertNotIn(password.encode(), output)

    def run_web(self, *args, password=None):
        done = subprocess.run([CLUB_WEB, *args], cwd=self.cwd, env=ENV, capture_output=True,
                              timeout=60,
                              input=None if password is None else (password + "\n").encode())
        self.outputs += [done.stdout, done.stderr]
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def add_user(self, name="ann", password=PASSWORD):
        status, out, err = self.run_web("--add-user", name, "--password-stdin", "team1",
                                        password=password)
        self.assertEqual(status, 0, err)
        return out

    def serve(self, *args, scheme="http", host="127.0.0.1"):
        proc, port = start_club_web(CLUB_WEB, [f"--listen={host}:0", *args, "team1"], self.cwd,
                                    env=ENV, scheme=scheme, host=host)
        self.servers.append(proc)
        return port

    def logged_in_tab(self, port, name="ann", password=PASSWORD):
        tab = Tab(port)
        status, _, body = tab.login(name, password)
        self.assertEqual(status, 303, body)
        return tab

    def test_account_commands(self):
        self.assertEqual(self.add_user(), "Made account ann\n")
        self.assertEqual(self.add_user(password=OTHER_PASSWORD),
                         "Gave account ann a new password; its sessions end at their next "
                         "request\n")
        self.add_user("bob.b-2")
        self.assertEqual(self.run_web("--list-users", "team1")[:2], (0, "ann\nbob.b-2\n"))
        for args, password, status, message in [
                (["--add-user", "a/b", "--password-stdin", "team1"], PASSWORD, 2,
                 "'a/b' is not an account name"),
                (["--add-user", "carl", "--password-stdin", "team1"], "", 1,
                 "no password was given"),
                (["--add-user", "carl", "--password-stdin", "team1"], "7 chars", 1,
                 "the password is shorter than 8 characters: give a longer one"),
                (["--add-user", "carl", "team1"], PASSWORD, 1, "give --password-stdin"),
                (["--add-user", "carl", "--password-stdin", "other"], PASSWORD, 1,
                 "other has no registry"),
                (["--list-users", "--password-stdin", "team1"], None, 2,
                 "--password-stdin goes with --add-user"),
                (["--list-users", "--remove-user", "ann", "team1"], None, 2, "give one of"),
                (["--list-users", "--listen=127.0.0.1:0", "team1"], None, 2, "are for serving"),
                (["--remove-user", "carl", "team1"], None, 1, "there is no account carl"),
                (["--list-users"], None, 2, "give one FILE")]:
            with self.subTest(args=args):
                done = self.run_web(*args, password=password)
                self.assertEqual(done[0], status, done)
                self.assertIn(message, done[2])
        self.assertEqual(self.run_web("--remove-user", "ann", "team1")[:2],
                         (0, "Removed account ann; its sessions end at their next request\n"))
        self.assertEqual(self.run_web("--list-users", "team1")[:2], (0, "bob.b-2\n"))
        # Only the Argon2id hash reaches the store.
        with open(os.path.join(self.folder, "team1.db"), "rb") as store:
            content = store.read()
        self.assertNotIn(PASSWORD.encode(), content)
        self.assertNotIn(OTHER_PASSWORD.encode(), content)

    def test_add_user_on_a_terminal_echoes_nothing(self):
        master, slave = pty.openpty()
        proc = subprocess.Popen([CLUB_WEB, "--add-user", "ann", "team1"], cwd=self.folder,
                                env=ENV, stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        seen = b""

        def read_until(text):
            nonlocal seen
            while text not in seen:
                ready, _, _ = select.select([master], [], [], 30)
                self.assertTrue(ready, f"no {text!r} in {seen!r}")
                try:
                    seen += os.read(master, 4096)
                except OSError:
                    self.fail(f"no {text!r} in {seen!r}")

        try:
            read_until(b"New password for ann: ")
            os.write(master, PASSWORD.encode() + b"\n")
            read_until(b"The same again: ")
            os.write(master, PASSWORD.encode() + b"\n")
            read_until(b"Made account ann")
            self.assertEqual(proc.wait(30), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait(30)
            os.close(master)
            os.close(slave)
        self.outputs.append(seen)
        self.assertEqual(self.run_web("--list-users", "team1")[:2], (0, "ann\n"))
        port = self.serve()
        self.logged_in_tab(port)

    def test_login_logout_and_what_needs_it(self):
        self.add_user()
        port = self.serve()
        visitor = Tab(port)
        for path in ["/", "/history?x=1", "/clients/new", "/clients/1/edit", "/undo", "/totals"]:
            with self.subTest(path=path):
                status, head, _ = visitor.get(path)
                self.assertEqual(status, 303)
                self.assertEqual(head["Location"], "/login?next=" + urllib.parse.quote(path, ""))
        for path in ["/list", "/events", "/export.csv", "/export.json"]:
            with self.subTest(path=path):
                status, _, body = visitor.get(path)
                self.assertEqual(status, 401)
                self.assertIn("log in first", body)
        token = visitor.token()
        status, _, _ = visitor.request("POST", "/clients/new", {"csrf": token, "surname": "X"})
        self.assertEqual(status, 401)
        self.assertEqual(visitor.get("/static/club.js")[0], 200)

        for peer, (name, password, csrf, status) in enumerate([
                ("ann", "not it", True, 401), ("nobody", PASSWORD, True, 401),
                ("ANN", PASSWORD, True, 401), ("", "", True, 401),
                ("ann", PASSWORD, None, 403), ("ann", PASSWORD, "wrong", 403)]):
            with self.subTest(name=name, password=password, csrf=csrf):
                got, _, body = Tab(port, source=f"127.0.0.{10 + peer}").login(name, password,
                                                                              csrf=csrf)
                self.assertEqual(got, status)
                if status == 401:
                    self.assertIn("Wrong name or password.", body)
                    self.assertIn('name="csrf"', body)  # the form again
                    if password:
                        self.assertNotIn(password, body)

        tab = Tab(port)
        tab.get("/login?next=%2Fhistory")
        before = tab.cookie
        status, head, _ = tab.login("ann", PASSWORD, "/history")
        self.assertEqual(status, 303)
        self.assertEqual(head["Location"], "/history")
        self.assertRegex(head["Set-Cookie"], r"^sid=[\w-]{43}; HttpOnly; SameSite=Strict; Path=/$")
        self.assertNotEqual(tab.cookie, before)
        stale = Tab(port)
        stale.cookie = before
        self.assertEqual(stale.get("/")[0], 303)  # the id from before the login is no one's
        status, _, page = tab.get("/")
        self.assertEqual(status, 200)
        self.assertIn("Logged in as <b>ann</b>", page)
        for path in ["/list", "/export.csv", "/totals", "/history"]:
            self.assertEqual(tab.get(path)[0], 200, path)

        logged_in = tab.cookie
        status, head, _ = tab.request("POST", "/logout", {"csrf": tab.token("/")})
        self.assertEqual(status, 303)
        self.assertEqual(head["Location"], "/login?logged-out")
        self.assertIn("Max-Age=0", head["Set-Cookie"])
        ended = Tab(port)
        ended.cookie = logged_in  # a copy of the cookie kept: the session ended on the server
        self.assertEqual(ended.get("/")[0], 303)
        self.assertIn("You have logged out.", tab.get("/login?logged-out")[2])

    def test_a_logins_event_stream_ends_with_its_session(self):
        self.add_user()
        port = self.serve()

        def open_stream(tab):
            # Shorter than the stream's pings: a stream that goes on times the reading out.
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/events", headers={"Cookie": tab.cookie})
            events = conn.getresponse()
            self.assertEqual(events.status, 200)
            self.assertEqual(events.readline(), b": open\n")
            return conn, events

        # At logout, at once.
        tab = self.logged_in_tab(port)
        conn, events = open_stream(tab)
        self.assertEqual(tab.request("POST", "/logout", {"csrf": tab.token("/")})[0], 303)
        self.assertNotIn(b"event: change", events.read())  # ends, whole, within the timeout
        conn.close()

        # When the account is removed, at the next change, which it no longer tells.
        tab = self.logged_in_tab(port)
        conn, events = open_stream(tab)
        self.assertEqual(self.run_web("--remove-user", "ann", "team1")[0], 0)
        added = subprocess.run([CLUB, "team1"], cwd=self.folder, env=ENV, capture_output=True,
                               input=b"a\nNovak\n2\ntennis\nLee\n30\n2024-01-02\n2.5\nq\n",
                               timeout=60)
        self.assertIn(b"Client 1 added", added.stdout)
        self.assertNotIn(b"event: change", events.read())
        conn.close()

    def test_next_goes_only_to_this_desk(self):
        self.add_user()
        port = self.serve()
        for next_path, location in [
                ("/totals?x=1", "/totals?x=1"), ("//evil.example/", "/"),
                ("http://evil.example/", "/"), ("https:evil.example", "/"),
                ("/\\evil.example", "/"), ("\\\\evil.example", "/"),
                ("/a\r\nSet-Cookie: x=1", "/"), ("javascript:alert(1)", "/"), ("", "/")]:
            with self.subTest(next=next_path):
                status, head, _ = Tab(port).login("ann", PASSWORD, next_path)
                self.assertEqual(status, 303)
                self.assertEqual(head["Location"], location)
        # The login page carries only a local next on.
        page = Tab(port).get("/login?next=" + urllib.parse.quote("//evil.example/"))[2]
        self.assertIn('name="next" value="/"', page)

    def test_failed_logins_are_throttled(self):
        self.add_user()
        port = self.serve()
        for _ in range(3):
            self.assertEqual(Tab(port).login("ann", "guess")[0], 401)
        for password in ["guess", PASSWORD]:
            status, head, body = Tab(port).login("ann", password)
            self.assertEqual(status, 429)
            self.assertGreaterEqual(int(head["Retry-After"]), 1)
            self.assertRegex(body, r"Too many failed logins: wait \d+ seconds? before you try again")
        # From a peer that is no trusted proxy, X-Forwarded-For is anyone's to write: a new
        # forged address each try is still the same peer, throttled as it.
        forger = Tab(port, source="127.0.0.3")
        for i in range(3):
            forger.login(f"dan{i}", "guess", headers={"X-Forwarded-For": f"198.51.100.{i}"})
        self.assertEqual(forger.login("dan9", "guess",
                                      headers={"X-Forwarded-For": "198.51.100.99"})[0], 429)
        # Behind a trusted reverse proxy, the address it forwards is the peer.
        port = self.serve("--trusted-proxy=127.0.0.2")
        proxied = Tab(port, source="127.0.0.2")
        for _ in range(3):
            self.assertEqual(proxied.login(f"bob{_}", "guess",
                                           headers={"X-Forwarded-For": "203.0.113.7"})[0], 401)
        self.assertEqual(proxied.login("carl", "guess",
                                       headers={"X-Forwarded-For": "203.0.113.7"})[0], 429)
        self.assertEqual(proxied.login("carl", "guess",
                                       headers={"X-Forwarded-For": "10.1.1.1, 203.0.113.8"})[0],
                         401)

    def test_accounts_while_running(self):
        port = self.serve()
        tab = Tab(port)
        self.assertEqual(tab.get("/")[0], 200)  # no accounts, the loopback: no login
        self.assertEqual(tab.get("/login")[0], 303)
        self.add_user()
        self.assertEqual(tab.get("/")[0], 303)
        self.assertEqual(tab.get("/list")[0], 401)
        self.assertEqual(tab.login("ann", PASSWORD)[0], 303)
        self.assertEqual(tab.get("/")[0], 200)
        # A new password ends the sessions of the old one.
        self.add_user(password=OTHER_PASSWORD)
        self.assertEqual(tab.get("/")[0], 303)
        self.assertEqual(tab.login("ann", OTHER_PASSWORD)[0], 303)
        self.assertEqual(tab.get("/")[0], 200)
        # So does removing the account; with none left the loopback desk is open again.
        self.add_user("bob")
        self.assertEqual(self.run_web("--remove-user", "ann", "team1")[0], 0)
        self.assertEqual(tab.get("/")[0], 303)
        self.assertEqual(self.run_web("--remove-user", "bob", "team1")[0], 0)
        self.assertEqual(Tab(port).get("/")[0], 200)

    def test_refusals_at_start(self):
        cert, key = tls_files(self.folder)
        other_cert, other_key = os.path.join(self.folder, "o.pem"), os.path.join(self.folder, "ok.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        other_key, "-out", other_cert, "-days", "1", "-subj", "/CN=other"],
                       capture_output=True, check=True)
        missing = os.path.join(self.folder, "missing.pem")
        cases = [
            (["--listen=0.0.0.0:0", "team1"], 1,
             ["needs desk accounts and TLS", "The store has no account: add one with "
              "club-web --add-user NAME team1", "give --cert=FILE --key=FILE"]),
            (["--listen=0.0.0.0:0", "--cert=" + cert, "--key=" + key, "team1"], 1,
             ["The store has no account"]),
            (["--cert=" + cert, "team1"], 2, ["--cert and --key go together"]),
            (["--cert=" + missing, "--key=" + key, "team1"], 1,
             ["cannot read the certificate " + missing + ": No such file"]),
            (["--cert=" + cert, "--key=" + cert, "team1"], 1, ["is not a PEM private key"]),
            (["--cert=" + key, "--key=" + key, "team1"], 1, ["is not a PEM certificate"]),
            (["--cert=" + cert, "--key=" + other_key, "team1"], 1,
             ["the key " + other_key + " is not the key of the certificate " + cert]),
        ]
        for args, status, messages in cases:
            with self.subTest(args=args):
                done = self.run_web(*args)
                self.assertEqual(done[0], status, done)
                for message in messages:
                    self.assertIn(message, done[2])
        self.add_user()
        done = self.run_web("--listen=0.0.0.0:0", "team1")
        self.assertEqual(done[0], 1)
        self.assertNotIn("The store has no account", done[2])
        self.assertIn("No certificate was given", done[2])
        # Accounts whose names a damaged page puts out of order refuse the start on the
        # loopback too, and the account commands, rather than every request.
        self.add_user("annabel")
        store = os.path.join(self.folder, "team1.db")
        with open(store, "rb") as f:
            data = f.read()
        self.assertEqual(data.count(b"annabel"), 1)
        with open(store, "wb") as f:
            f.write(data.replace(b"annabel", b"amnabel"))
        for args in (["--listen=127.0.0.1:0", "team1"], ["--list-users", "team1"]):
            with self.subTest(args=args):
                done = self.run_web(*args)
                self.assertEqual(done[0], 1, done)
                self.assertIn("the store team1.db is damaged: its accounts' names are out of order",
                              done[2])

    def test_logins_outlive_a_restart(self):
        self.add_user()
        port = self.serve()
        tab = self.logged_in_tab(port)
        visitor = Tab(port, source="127.0.0.3")
        token = visitor.token()  # a login form filled in while the desk restarts
        for _ in range(3):
            self.assertEqual(Tab(port).login("ann", "guess")[0], 401)
        proc = self.servers.pop()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.outputs += list(proc.communicate())
        port = self.serve()
        tab.port = visitor.port = port
        self.assertEqual(tab.get("/")[0], 200)
        # The failures before the restart still count: the name waits.
        self.assertEqual(Tab(port, source="127.0.0.2").login("ann", PASSWORD)[0], 429)
        self.assertEqual(visitor.login("bob", PASSWORD, csrf=token)[0], 401)  # token taken
        # A logout ends the session for good.
        self.assertEqual(tab.request("POST", "/logout", {"csrf": tab.token("/")})[0], 303)

    def test_two_desks_over_one_store_end_a_session_together(self):
        # Each desk keeps the sessions it has checked; a logout at one, or an account removed by
        # the command, ends them at both at their next request.
        self.add_user()
        one, two = self.serve(), self.serve()
        tab = self.logged_in_tab(one)
        for port in (one, two, one, two):
            tab.port = port
            self.assertEqual(tab.get("/")[0], 200)
        tab.port = one
        self.assertEqual(tab.request("POST", "/logout", {"csrf": tab.token("/")})[0], 303)
        tab.port = two
        self.assertEqual(tab.get("/")[0], 303)
        self.add_user("bob")  # so that removing ann leaves a desk that needs a login
        tab = self.logged_in_tab(two)
        for port in (one, two):
            tab.port = port
            self.assertEqual(tab.get("/")[0], 200)
        self.assertEqual(self.run_web("--remove-user", "ann", "team1")[0], 0)
        for port in (one, two):
            tab.port = port
            self.assertEqual(tab.get("/")[0], 303)
            self.assertEqual(tab.get("/list")[0], 401)

    def test_tls(self):
        cert, key = tls_files(self.folder)
        self.add_user()
        # With an account and TLS, any address may be served.
        port = self.serve("--cert=" + cert, "--key=" + key, scheme="https", host="0.0.0.0")
        context = ssl.create_default_context(cafile=cert)
        context.check_hostname = False
        tab = Tab(port, context)
        status, head, _ = tab.get("/")
        self.assertEqual(status, 303)
        self.assertTrue(head["Set-Cookie"].endswith("; Secure"))
        status, head, _ = tab.login("ann", PASSWORD)
        self.assertEqual(status, 303)
        self.assertTrue(head["Set-Cookie"].endswith("; Secure"))
        self.assertEqual(tab.get("/")[0], 200)
        # Its last account removed while it runs, a desk beyond the loopback stays shut: no
        # account is no login, never an open desk on the network.
        self.assertEqual(self.run_web("--remove-user", "ann", "team1")[0], 0)
        for viewer in (tab, Tab(port, context)):
            self.assertEqual(viewer.get("/")[0], 303)
            self.assertEqual(viewer.get("/list")[0], 401)
            self.assertEqual(viewer.get("/export.csv")[0], 401)

    def test_a_tls_proxy_on_the_loopback(self):
        self.add_user()
        # Not trusted: X-Forwarded-Proto from it changes nothing.
        port = self.serve()
        tab = Tab(port)
        status, head, _ = tab.request("GET", "/login", headers={"X-Forwarded-Proto": "https"})
        self.assertFalse(head["Set-Cookie"].endswith("; Secure"))
        port = self.serve("--trusted-proxy=127.0.0.1")
        origin = {"Origin": f"https://127.0.0.1:{port}"}
        for proto, secure in [("https", True), ("http", False), (None, False)]:
            with self.subTest(proto=proto):
                tab = Tab(port)
                headers = {} if proto is None else {"X-Forwarded-Proto": proto}
                status, head, _ = tab.request("GET", "/login", headers=headers)
                self.assertEqual(status, 200)
                self.assertEqual(head["Set-Cookie"].endswith("; Secure"), secure)
                # The page's https origin is its own only when the proxy said it speaks TLS.
                status, head, _ = tab.login("ann", PASSWORD, headers=dict(headers, **origin))
                self.assertEqual(status, 303 if secure else 403)
                if secure:
                    self.assertTrue(head["Set-Cookie"].endswith("; Secure"))

    def test_accounts_on_a_postgresql_store(self):
        try:
            server = pgserver.PgServer()
        except pgserver.Unavailable as why:
            if os.environ.get("CI") == "true":
                self.fail(f"{why}, and CI needs this test")
            self.skipTest(str(why))
        with server:
            server.create_database("clubs")
            store = "--store=" + server.conninfo("clubs")
            self.cwd = os.path.join(self.folder, "pg")  # a desk of its own, beside no FILE.db
            os.mkdir(self.cwd)
            status, _, err = self.run_web(store, "--list-users", "team1")
            self.assertEqual(status, 1)
            self.assertIn("holds no registry yet", err)
            made = subprocess.run([CLUB, store, "team1"], cwd=self.cwd, input=b"q\n", env=ENV,
                                  capture_output=True, timeout=60)
            self.assertEqual(made.returncode, 0, made.stderr)
            status, out, err = self.run_web(store, "--add-user", "ann", "--password-stdin",
                                            "team1", password=PASSWORD)
            self.assertEqual((status, out), (0, "Made account ann\n"), err)
            self.assertEqual(self.run_web(store, "--list-users", "team1")[:2], (0, "ann\n"))
            port = self.serve(store)
            tab = Tab(port)
            self.assertEqual(tab.get("/")[0], 303)
            self.assertEqual(tab.login("ann", PASSWORD)[0], 303)
            self.assertEqual(tab.get("/")[0], 200)
            self.assertEqual(self.run_web(store, "--remove-user", "ann", "team1")[0], 0)
            self.assertEqual(tab.get("/")[0], 200)  # no account left: the loopback desk is open
            self.assertEqual(tab.get("/list")[0], 200)


if __name__ == "__main__":
    CLUB_WEB, CLUB = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
