"""web_test_server over real HTTP: the headers of every response, escaping in the page and the
chart, CSRF, the limits against greedy and slow clients, a port in use, TLS, and the stop on
SIGTERM. Usage: http_test.py WEB_TEST_SERVER"""

import http.client
import json
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

SERVER = None
SVG = "{http://www.w3.org/2000/svg}"
CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'self'")

# The hostile names of the test page as the desk shows them: markup stays text, controls,
# direction marks and invalid UTF-8 are written as \xHH.
SHOWN_NAMES = [
    "<script>alert(1)</script>",
    '"onmouseover=alert(2) x="',
    "'><img src=x onerror=alert(3)>",
    "Ab\\xe2\\x80\\xaecd",
    "nul\\x00byte",
    "bad\\xff\\xfe utf8",
    "M\u00fcller &amp; Co",
    "\u674e\u5c0f\u9f99",
    "A very long surname that goes on and on beyond any column",
]


class Server:
    """A web_test_server process on a free loopback port."""

    def __init__(self, *args):
        self.process = subprocess.Popen([SERVER, "--listen=127.0.0.1:0", *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        line = self.process.stdout.readline().decode() if ready else ""
        match = re.fullmatch(r"listening on (https?)://127\.0\.0\.1:(\d+)/\n", line)
        if not match:
            self.process.kill()
            raise AssertionError(f"the server did not start: {line!r} "
                                 f"{self.process.stderr.read().decode()!r}")
        self.port = int(match.group(2))
        self.url = f"{match.group(1)}://127.0.0.1:{self.port}"

    def stop(self):
        """Sends SIGTERM and returns the exit status and the rest of stdout."""
        self.process.send_signal(signal.SIGTERM)
        out, _ = self.process.communicate(timeout=30)
        return self.process.returncode, out.decode()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()

    def raw(self, data, timeout=20, until_closed=False):
        """Sends `data` on a new connection and returns the response that comes back (its
        Content-Length tells its end), or with `until_closed` all that comes until the server
        closes the connection. The socket's timeout bounds the wait for each byte."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as sock:
            try:
                sock.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            out = b""
            while until_closed or not self.complete(out):
                try:
                    chunk = sock.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                out += chunk
            return out

    @staticmethod
    def complete(response):
        head, found, body = response.partition(b"\r\n\r\n")
        if not found:
            return False
        length = re.search(rb"\r\nContent-Length: (\d+)", head)
        return length is not None and len(body) >= int(length.group(1))


def fetch(url, data=None, headers=None, context=None):
    """Returns (status, headers, body) of a request, errors included."""
    request = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=30, context=context) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def status_of(raw):
    return int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/1.1 ") else None


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def session(self):
        """Returns the session cookie and the CSRF token of a fresh visit to the page."""
        status, headers, body = fetch(self.server.url + "/")
        self.assertEqual(status, 200)
        cookie = headers["Set-Cookie"]
        self.assertRegex(cookie, r"^sid=[A-Za-z0-9_-]{43}; HttpOnly; SameSite=Strict; Path=/$")
        token = re.search(rb'name="csrf" value="([A-Za-z0-9_-]{43})"', body).group(1).decode()
        return cookie.split(";")[0], token

    def submit(self, cookie=None, token=None, origin=None, surname="Lee"):
        fields = {"surname": surname}
        if token is not None:
            fields["csrf"] = token
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if cookie:
            headers["Cookie"] = cookie
        if origin:
            headers["Origin"] = origin
        return fetch(self.server.url + "/submit", urllib.parse.urlencode(fields).encode(), headers)

    def test_every_response_carries_the_security_headers(self):
        url = self.server.url
        cases = {
            "page": fetch(url + "/"),
            "chart": fetch(url + "/chart.svg"),
            "json": fetch(url + "/names.json"),
            "css": fetch(url + "/static/desk.css"),
            "js": fetch(url + "/static/desk.js"),
            "not found": fetch(url + "/nope"),
            "no static file": fetch(url + "/static/nope.js"),
            "forbidden": self.submit(),
            "handler fault": fetch(url + "/throw"),
        }
        expected = {"page": 200, "chart": 200, "json": 200, "css": 200, "js": 200,
                    "not found": 404, "no static file": 404, "forbidden": 403,
                    "handler fault": 500}
        for name, (status, headers, body) in cases.items():
            with self.subTest(name):
                self.assertEqual(status, expected[name])
                self.assertEqual(headers["Content-Security-Policy"], CSP)
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                self.assertEqual(headers["Referrer-Policy"], "no-referrer")
                static = name in ("css", "js")
                self.assertEqual(headers["Cache-Control"], "no-cache" if static else "no-store")
                if status >= 400:
                    self.assertTrue(headers["Content-Type"].startswith("text/plain"))
                    self.assertTrue(body.startswith(str(status).encode() + b" "), body)
                    self.assertLess(len(body), 200)
        self.assertEqual(cases["css"][1]["Content-Type"], "text/css; charset=utf-8")
        self.assertEqual(cases["js"][1]["Content-Type"], "text/javascript; charset=utf-8")
        self.assertEqual(cases["chart"][1]["Content-Type"], "image/svg+xml; charset=utf-8")
        with open(os.path.join(os.path.dirname(__file__), "../../web/static/desk.js"), "rb") as f:
            self.assertEqual(cases["js"][2], f.read())

        # A request the server cannot parse gets the headers too.
        raw = self.server.raw(b"GARBAGE\r\n\r\n")
        self.assertEqual(status_of(raw), 400)
        self.assertIn(b"\r\nContent-Security-Policy: " + CSP.encode() + b"\r\n", raw)
        self.assertIn(b"\r\nX-Content-Type-Options: nosniff\r\n", raw)

    def test_hostile_names_stay_text_in_the_page_and_the_chart(self):
        _, _, body = fetch(self.server.url + "/")
        page = body.decode("utf-8")
        self.assertNotIn("<script>alert", page)
        self.assertNotIn("<img src=x", page)
        self.assertNotIn("\u202e", page)
        self.assertNotIn("\0", page)
        self.assertIn('<td class="name">&lt;script&gt;alert(1)&lt;/script&gt;</td>', page)
        self.assertIn('<td class="name">&quot;onmouseover=alert(2) x=&quot;</td>', page)
        self.assertIn('<td class="name">&#39;&gt;&lt;img src=x onerror=alert(3)&gt;</td>', page)
        self.assertEqual(re.findall(r"<script[^>]*>", page), ['<script src="/static/desk.js" defer>'])

        _, _, body = fetch(self.server.url + "/names.json")
        self.assertEqual(json.loads(body), SHOWN_NAMES)

        # The chart is well-formed XML, alone and inside the page, with each label as text.
        _, _, svg = fetch(self.server.url + "/chart.svg")
        inline = re.search(r"<svg .*?</svg>", page, re.S).group(0)
        for name, text in (("alone", svg), ("in the page", inline.encode())):
            with self.subTest(name):
                root = ET.fromstring(text)
                self.assertEqual(root.tag, SVG + "svg")
                self.assertEqual(root.find(SVG + "title").text, "Clients per <name>")
                labels = [t.text for t in root.iter(SVG + "text")
                          if t.get("class") == "chart-label"]
                cut = SHOWN_NAMES[-1][:31] + "\u2026"
                self.assertEqual(labels, SHOWN_NAMES[:-1] + [cut])
                counts = [t.text for t in root.iter(SVG + "text")
                          if t.get("class") == "chart-count"]
                self.assertEqual(counts, [str(i + 1) for i in range(len(SHOWN_NAMES))])
                self.assertIsNone(root.find(".//" + SVG + "script"))

    def test_a_post_needs_the_sessions_csrf_token(self):
        cookie, token = self.session()
        other_cookie, other_token = self.session()
        refused = {
            "no token": self.submit(cookie),
            "empty token": self.submit(cookie, ""),
            "wrong token": self.submit(cookie, token[:-1] + ("A" if token[-1] != "A" else "B")),
            "another session's token": self.submit(cookie, other_token),
            "no session": self.submit(None, token),
            "unknown session": self.submit("sid=" + "x" * 43, token),
            "another origin": self.submit(cookie, token, origin="http://evil.example"),
        }
        for name, (status, _, body) in refused.items():
            with self.subTest(name):
                self.assertEqual(status, 403)
                self.assertIn(b"token", body)
        status, _, body = self.submit(cookie, token, origin=self.server.url,
                                      surname="<b>Lee</b>")
        self.assertEqual(status, 200)
        self.assertIn(b"Added &lt;b&gt;Lee&lt;/b&gt;", body)
        # The token also comes as a header, as the page's fetches send it.
        status, _, _ = fetch(self.server.url + "/submit", b"surname=Kim",
                             {"Cookie": other_cookie, "X-CSRF-Token": other_token,
                              "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200)

    def test_ranges_are_taken_once_and_only_by_files(self):
        """A page answers whole whatever Range asks; a static file takes one range, and many
        ranges get the whole file once, never a part per range."""
        _, _, whole = fetch(self.server.url + "/static/desk.css")
        _, _, page = fetch(self.server.url + "/")
        for path, ranges, status, body in [
                ("/", "bytes=0-9", 200, page),
                ("/static/desk.css", "bytes=0-9", 206, whole[:10]),
                ("/static/desk.css", ",".join(["bytes=0-"] + ["0-"] * 1999), 200, whole),
                ("/static/desk.css", "bytes=0-4,2-8", 200, whole)]:
            with self.subTest(path=path, ranges=ranges[:20]):
                got_status, head, got = fetch(self.server.url + path, headers={"Range": ranges})
                self.assertEqual(got_status, status)
                # The page carries a session's own token: the same length, a whole page.
                self.assertEqual(len(got), len(body))
                self.assertEqual(got[:9] == body[:9] == b"<!DOCTYPE", path == "/")
                if path != "/":
                    self.assertEqual(got, body)
                self.assertEqual(head.get("Content-Range") is not None, status == 206)

    def test_greedy_requests_are_refused(self):
        cookie, token = self.session()
        body = ("csrf=" + token + "&surname=" + "x" * (64 * 1024)).encode()
        status, headers, text = fetch(self.server.url + "/submit", body,
                                      {"Cookie": cookie,
                                       "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 413)
        self.assertEqual(headers["Content-Security-Policy"], CSP)
        self.assertEqual(text, b"413 Payload Too Large\n")
        # A form up to the limit is taken (more than 8 KiB, where a form parser often stops), and
        # its fields are decoded.
        body = ("csrf=" + token + "&surname=%C3%BC+").encode()
        body += b"x" * (64 * 1024 - len(body))
        status, _, text = fetch(self.server.url + "/submit", body,
                                {"Cookie": cookie,
                                 "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200)
        self.assertIn("Added \u00fc xxx".encode(), text)
        for name, (body, content_type, expected) in {
                "not a form": (b"csrf=" + token.encode() + b"&surname=%zz",
                               "application/x-www-form-urlencoded", 400),
                "a field twice": (b"csrf=" + token.encode() + b"&csrf=x",
                                  "application/x-www-form-urlencoded", 400),
                "json": (b"{}", "application/json", 415)}.items():
            with self.subTest(name):
                status, _, _ = fetch(self.server.url + "/submit", body,
                                     {"Cookie": cookie, "Content-Type": content_type})
                self.assertEqual(status, expected)

        chunk = b"8000\r\n" + b"a" * 0x8000 + b"\r\n"
        cases = {
            "chunked body": (b"POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked"
                             b"\r\n\r\n" + chunk * 4 + b"0\r\n\r\n", 411),
            "long header": (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n",
                            400),
            "many headers": (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             b"".join(b"X-%d: 1\r\n" % i for i in range(100)) + b"\r\n", 431),
            "headers over 8 KiB": (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                   b"".join(b"X-%d: %s\r\n" % (i, b"v" * 400) for i in range(30))
                                   + b"\r\n", 431),
            "long uri": (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414),
            # A page on a name turned to this address (DNS rebinding) sends that name.
            "another name": (b"GET / HTTP/1.1\r\nHost: evil.test:8470\r\n\r\n", 421),
            "another name's post": (b"POST /submit HTTP/1.1\r\nHost: evil.test\r\n"
                                    b"Content-Length: 0\r\n\r\n", 421),
            "no host": (b"GET / HTTP/1.1\r\n\r\n", 400),
            "two hosts": (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.test\r\n\r\n", 400),
            # Framing that a proxy in front could read otherwise (request smuggling).
            "two lengths": (b"POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
                            b"Content-Length: 6\r\n\r\nabcdef", 400),
            "negative length": (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
                                400),
            "length in words": (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1e3\r\n"
                                b"\r\n", 400),
            "length and chunked": (b"POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3"
                                   b"\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            # Refused before the body, which never comes: not after the read timeout.
            "declared 10 MB": (b"POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               b"Content-Length: 10000000\r\n\r\n", 413),
        }
        for name, (request, expected) in cases.items():
            with self.subTest(name):
                raw = self.server.raw(request, timeout=5)
                self.assertEqual(status_of(raw), expected, raw[:200])
                self.assertIn(b"\r\nContent-Security-Policy: ", raw)

    def test_a_port_in_use_is_refused_with_the_reason(self):
        address = f"127.0.0.1:{self.server.port}"
        second = subprocess.run([SERVER, "--listen=" + address], capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stderr.decode(),
                         f"web_test_server: cannot listen on {address}: the address is in use\n")

    def test_a_bad_address_is_refused(self):
        bad = subprocess.run([SERVER, "--listen=[::1]8470"], capture_output=True, timeout=30)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("give ADDRESS:PORT", bad.stderr.decode())


class SlowClientTest(unittest.TestCase):
    def test_a_client_that_stops_sending_is_dropped(self):
        server = Server("--read-timeout=1")
        try:
            # Half a request, then silence: the server answers 400 and closes; the socket's own
            # timeout bounds the test.
            raw = server.raw(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", timeout=30, until_closed=True)
            self.assertEqual(status_of(raw), 400)
            # Nothing at all: closed as well.
            self.assertEqual(server.raw(b"", timeout=30, until_closed=True), b"")
            self.assertEqual(fetch(server.url + "/")[0], 200)  # still serving
        finally:
            server.close()


class StopTest(unittest.TestCase):
    def test_sigterm_answers_the_requests_in_flight_and_ends_with_status_0(self):
        server = Server()
        try:
            result = {}
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            connection.request("GET", "/slow")

            def read():
                response = connection.getresponse()
                result["slow"] = (response.status, response.read())

            reader = threading.Thread(target=read)
            reader.start()
            # Connections are accepted in order, so once a later one is answered /slow's has
            # been taken too; /slow takes 1.5 s. An idle connection must not hold the stop.
            idle = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            fetch(server.url + "/static/desk.css")
            status, out = server.stop()
            reader.join(30)
            idle.close()
            connection.close()
            self.assertEqual(result.get("slow"), (200, b"done\n"))
            self.assertEqual(status, 0)
            self.assertEqual(out, "stopped\n")
        finally:
            server.close()


class TlsTest(unittest.TestCase):
    def test_https_with_a_certificate_and_secure_cookies(self):
        with tempfile.TemporaryDirectory() as folder:
            cert = os.path.join(folder, "cert.pem")
            key = os.path.join(folder, "key.pem")
            made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                   "-keyout", key, "-out", cert, "-days", "1",
                                   "-subj", "/CN=127.0.0.1"], capture_output=True)
            if made.returncode != 0:
                self.skipTest("openssl cannot make a certificate: " + made.stderr.decode())
            bad = subprocess.run([SERVER, "--certificate=" + cert,
                                  "--private-key=" + os.path.join(folder, "none.pem")],
                                 capture_output=True, timeout=30)
            self.assertEqual(bad.returncode, 1)
            self.assertIn("cannot load the TLS certificate", bad.stderr.decode())

            server = Server("--certificate=" + cert, "--private-key=" + key)
            try:
                self.assertTrue(server.url.startswith("https://"))
                context = ssl.create_default_context(cafile=cert)
                context.check_hostname = False
                status, headers, _ = fetch(server.url + "/", context=context)
                self.assertEqual(status, 200)
                self.assertTrue(headers["Set-Cookie"].endswith("; Secure"))
                self.assertEqual(headers["Content-Security-Policy"], CSP)
                self.assertEqual(server.stop()[0], 0)
            finally:
                server.close()


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
