"""club-web under 1,000 connections at once on the loopback: each opens its own connection and
makes a few requests on it (the page, list pages, sorts and searches, a static file, statuses
for bad queries), or opens an event stream and drops it, or drops its connection in the middle
of a request, or adds a client through the form. Every response must have the status expected,
every add must be in the list afterwards, and the server must still answer and stop cleanly.
Bounded in time; nothing is timed. Usage: load_test.py CLUB_WEB CLUB"""

import asyncio
import os
import re
import resource
import signal
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import club_web_test  # noqa: E402
from club_web_test import add_script, console, start_club_web  # noqa: E402

CLUB_WEB = None
CONNECTIONS = 1000
CLIENTS = 120  # three pages of the list
DEADLINE = 240  # seconds for the whole load; a hang fails the test rather than the run

# The requests of a plain connection, in turn by its number, with their statuses.
REQUESTS = [
    ("/", 200),
    ("/list?page=2", 200),
    ("/list?q=ab", 200),
    ("/list?q=zzzz", 200),
    ("/list?sort=surname&order=desc&page=3", 200),
    ("/static/club.js", 200),
    ("/list?q=ab&sort=price", 200),
    ("/list?page=0", 400),
    ("/list?page=99", 404),
    ("/clients/1/edit", 200),
    ("/totals", 200),
    ("/history", 200),
]


async def read_response(reader):
    """Reads one response; returns (status, headers, body). A chunked body is read whole."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    if headers.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).strip(), 16)
            body += await reader.readexactly(size + 2)
            if size == 0:
                return status, headers, body
    return status, headers, await reader.readexactly(int(headers.get("content-length", "0")))


class Load:
    """The connections' outcomes: the failures, by what went wrong."""

    def __init__(self, port, cookie):
        self.port = port
        self.cookie = cookie
        self.host = f"127.0.0.1:{port}"
        self.failures = []
        self.adds = 0
        self.answered = 0  # the plain connections' responses
        self.ready = asyncio.Event()

    def request(self, path, method="GET", body=b"", cookie=None, extra=""):
        head = (f"{method} {path} HTTP/1.1\r\nHost: {self.host}\r\n"
                f"Cookie: {cookie or self.cookie}\r\n{extra}")
        if body:
            head += ("Content-Type: application/x-www-form-urlencoded\r\n"
                     f"Content-Length: {len(body)}\r\n")
        return head.encode() + b"\r\n" + body

    async def connection(self, number):
        await self.ready.wait()
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        try:
            kind = number % 20
            if kind == 0:
                await self.stream(reader, writer)
            elif kind == 1:
                # Half a request line's headers, then gone.
                writer.write(b"GET /list?page=2 HTTP/1.1\r\nHost: " + self.host.encode())
                await writer.drain()
            elif kind == 2:
                # A whole request, gone before the answer.
                writer.write(self.request("/"))
                await writer.drain()
            elif kind == 3:
                # A form's body cut short.
                writer.write(self.request("/clients/new", "POST", b"surname=Cut&sport")[:-4])
                await writer.drain()
            elif kind == 4 and number % 100 == 4:
                await self.add(reader, writer, number)
            else:
                for turn in range(4):
                    path, expected = REQUESTS[(number + turn) % len(REQUESTS)]
                    writer.write(self.request(path))
                    await writer.drain()
                    status, _, body = await read_response(reader)
                    self.answered += 1
                    if status != expected:
                        self.failures.append((path, status, body[:200]))
        except (ConnectionError, asyncio.IncompleteReadError) as error:
            self.failures.append((number, repr(error)))
        finally:
            writer.close()
            try:
                await writer.wait_closed()
            except ConnectionError:
                pass

    async def stream(self, reader, writer):
        """Opens the event stream and drops it after its greeting; 503 when enough are open."""
        writer.write(self.request("/events"))
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        status = int(head.split(b" ")[1])
        if status == 200:
            await reader.readuntil(b"\n\n")
        elif status != 503:
            self.failures.append(("/events", status, head[:200]))

    async def add(self, reader, writer, number):
        """Adds a client through the form, on a session of its own."""
        writer.write(self.request("/clients/new", cookie="sid=none"))
        await writer.drain()
        status, headers, body = await read_response(reader)
        cookie = headers.get("set-cookie", "").split(";")[0]
        token = re.search(rb'name="csrf" value="([^"]+)"', body)
        if status != 200 or not cookie or not token:
            self.failures.append(("/clients/new", status, body[:200]))
            return
        form = urllib.parse.urlencode({
            "csrf": token.group(1).decode(), "surname": f"Load{number}", "sport_code": "2",
            "sport": "yoga", "coach": "Kim", "duration": "45", "start": "2024-05-06",
            "price": "3.5"}).encode()
        writer.write(self.request("/clients/new", "POST", form, cookie,
                                  f"Origin: http://{self.host}\r\n"))
        await writer.drain()
        status, _, body = await read_response(reader)
        if status != 303:
            self.failures.append(("POST /clients/new", status, body[:200]))
        else:
            self.adds += 1

    async def run(self):
        tasks = [asyncio.create_task(self.connection(n)) for n in range(CONNECTIONS)]
        await asyncio.sleep(0)
        self.ready.set()  # every connection opens at once
        await asyncio.wait_for(asyncio.gather(*tasks), DEADLINE)


class LoadTest(unittest.TestCase):
    def setUp(self):
        # Each connection is a file here and in the server.
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 2 * CONNECTIONS + 100:
            self.skipTest(f"at most {hard} open files")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.dir = tempfile.TemporaryDirectory()
        self.folder = self.dir.name
        console(self.folder, "".join(add_script(f"Ab{n:03d}" if n % 3 else f"Cd{n:03d}")
                                     for n in range(1, CLIENTS + 1)) + "q\n", timeout=120)
        self.proc, self.port = start_club_web(CLUB_WEB, ["--listen=127.0.0.1:0", "team1"],
                                              self.folder)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        self.dir.cleanup()

    async def get(self, path, cookie=""):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        writer.write(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                     f"Cookie: {cookie}\r\nConnection: close\r\n\r\n".encode())
        await writer.drain()
        response = await asyncio.wait_for(read_response(reader), 60)
        writer.close()
        return response

    def test_thousand_connections(self):
        async def main():
            _, headers, _ = await self.get("/")
            load = Load(self.port, headers["set-cookie"].split(";")[0])
            await load.run()
            status, _, body = await self.get("/list", load.cookie)
            return load, status, body.decode()

        load, status, page = asyncio.run(main())
        self.assertEqual(load.failures, [])
        self.assertIsNone(self.proc.poll(), "club-web ended under the load")
        self.assertEqual(status, 200)
        adds = len([n for n in range(CONNECTIONS) if n % 100 == 4])
        plain = len([n for n in range(CONNECTIONS) if n % 20 > 3]) - adds
        self.assertEqual(load.answered, 4 * plain)
        self.assertEqual(load.adds, adds)
        self.assertIn(f'<p id="count">{CLIENTS + adds} clients,', page)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=60), 0)


if __name__ == "__main__":
    CLUB_WEB, club_web_test.CLUB = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    del sys.argv[1:3]
    unittest.main()
