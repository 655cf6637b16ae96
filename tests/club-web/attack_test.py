"""club-web against a hostile network, from raw sockets on loopback addresses: hundreds of
connections that send their head one line every two seconds, connections that declare a 10 MB
body, silent connections to a TLS desk, and requests whose framing could be read two ways.
While the attackers hold their connections, a normal request from another address is served,
and the server's memory (VmRSS, read from /proc) stays within a bound. Every wait is bounded;
nothing is timed. Usage: attack_test.py CLUB_WEB CLUB"""

import asyncio
import http.client
import os
import re
import resource
import signal
import socket
import ssl
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import club_web_test  # noqa: E402
from club_web_test import add_script, console, start_club_web  # noqa: E402
from webclient import tls_files  # noqa: E402

CLUB_WEB = None
SLOW = 500            # connections that send their head slowly
SLOW_ADDRESSES = 10   # from 127.0.0.2 on
DECLARED = 50         # connections that declare a 10 MB body
SILENT_TLS = 300      # connections to the TLS desk that never say hello
NORMAL_FROM = "127.0.0.200"
KEPT = 1000           # kept-alive connections that have each made a request, then wait
# The server's growth while the attackers hold their connections: a few kilobytes each, far from
# a thread's stack each; a sanitizer's build (CLUB_SANITIZED) grows about twice as much.
SANITIZED = 3 if os.environ.get("CLUB_SANITIZED") else 1
MOST_GROWTH_KIB = 64 * 1024 * SANITIZED
# What a kept-alive connection holds between requests: its socket's state and no buffer, far
# from the page it was answered (about 10 KiB here) or a read buffer of its own. Not asserted
# in a sanitizer's build, whose allocator keeps freed memory aside (its quarantine), so that
# the answers already written show in the resident size.
MOST_PER_KEPT_KIB = 6


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1))


def normal_get(port, context=None):
    """A page asked for from an address of its own, as a browser would; returns its status."""
    if context is None:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20,
                                                source_address=(NORMAL_FROM, 0))
    else:
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=20, context=context,
                                                 source_address=(NORMAL_FROM, 0))
    try:
        connection.request("GET", "/static/club.js")
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def raw(port, data, timeout=10):
    """Sends `data` on a new connection; returns all that comes until the server closes it, and
    whether it did close (rather than the read waiting past `timeout`)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        out = b""
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return out, True
                out += chunk
        except ConnectionResetError:
            return out, True
        except socket.timeout:
            return out, False


def raw_get(port):
    """The list page on a connection of its own; its response."""
    return raw(port, f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"
               .encode())[0]


def status_of(response):
    return int(response.split(b" ", 2)[1]) if response.startswith(b"HTTP/1.1 ") else None


class AttackTest(unittest.TestCase):
    def setUp(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = 2 * (SLOW + DECLARED + SILENT_TLS) + 200
        if hard != resource.RLIM_INFINITY and hard < need:
            self.skipTest(f"at most {hard} open files")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.dir = tempfile.TemporaryDirectory()
        self.folder = self.dir.name
        console(self.folder, "".join(add_script(f"Ab{n:02d}") for n in range(1, 21)) + "q\n")
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        self.dir.cleanup()

    def start(self, *args):
        proc, port = start_club_web(CLUB_WEB, ["--listen=127.0.0.1:0", *args, "team1"],
                                    self.folder, scheme="https" if args else "http")
        self.procs.append(proc)
        return proc, port

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0)

    def test_slow_heads_and_large_bodies_hold_no_thread(self):
        proc, port = self.start()
        self.assertEqual(normal_get(port), 200)
        before = rss_kib(proc.pid)

        async def attack():
            slow = []
            for n in range(SLOW):
                source = f"127.0.0.{2 + n % SLOW_ADDRESSES}"
                slow.append(await asyncio.open_connection("127.0.0.1", port,
                                                          local_addr=(source, 0)))
            for _, writer in slow:
                writer.write(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
            declared = []
            for n in range(DECLARED):
                reader, writer = await asyncio.open_connection(
                    "127.0.0.1", port, local_addr=(f"127.0.0.{100 + n % 10}", 0))
                writer.write(b"POST /clients/new HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             b"Content-Type: application/x-www-form-urlencoded\r\n"
                             b"Content-Length: 10000000\r\n\r\n" + b"a" * 4096)
                declared.append((reader, writer))
            # The declared bodies are refused from their length, without being read.
            refused = await asyncio.wait_for(
                asyncio.gather(*(reader.readuntil(b"\r\n\r\n") for reader, _ in declared)), 30)
            # One line every two seconds, three times, while normal requests come.
            served = []
            for line in range(3):
                for _, writer in slow:
                    writer.write(f"X-Slow-{line}: {line}\r\n".encode())
                served.append(await asyncio.to_thread(normal_get, port))
                await asyncio.sleep(2)
            during = rss_kib(proc.pid)
            for _, writer in slow + declared:
                writer.close()
            return refused, served, during

        refused, served, during = asyncio.run(attack())
        self.assertEqual({status_of(head) for head in refused}, {413})
        self.assertEqual(served, [200, 200, 200])
        print(f"VmRSS {before} KiB before, {during} KiB with {SLOW} slow and {DECLARED} declared "
              f"connections open", file=sys.stderr)
        self.assertLess(during - before, MOST_GROWTH_KIB)
        self.assertIsNone(proc.poll())
        self.stop(proc)

    def test_kept_alive_connections_keep_neither_their_request_nor_their_answer(self):
        proc, port = self.start()
        request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()

        async def keep(count):
            kept = []
            for n in range(count):
                reader, writer = await asyncio.open_connection(
                    "127.0.0.1", port, local_addr=(f"127.0.0.{2 + n % SLOW_ADDRESSES}", 0))
                writer.write(request)
                kept.append((reader, writer))
            for reader, _ in kept:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
                self.assertEqual(status_of(head), 200, head[:200])
                length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
                await asyncio.wait_for(reader.readexactly(length), 30)
            return kept

        async def measure():
            # The first ones make the workers' stacks and the allocator's room for as many
            # answers in flight; as many more show what each connection keeps once answered.
            kept = await keep(KEPT)
            await asyncio.sleep(1)
            before = rss_kib(proc.pid)
            kept += await keep(KEPT)
            await asyncio.sleep(1)
            during = rss_kib(proc.pid)
            self.assertEqual(status_of(await asyncio.to_thread(raw_get, port)), 200)
            for _, writer in kept:
                writer.close()
            return before, during

        before, during = asyncio.run(measure())
        per = (during - before) / KEPT
        print(f"VmRSS {before} KiB with {KEPT} kept-alive connections answered and waiting, "
              f"{during} KiB with {2 * KEPT}: {per:.1f} KiB each", file=sys.stderr)
        if SANITIZED == 1:
            self.assertLess(per, MOST_PER_KEPT_KIB)
        self.stop(proc)

    def test_silent_tls_connections_hold_no_thread(self):
        cert, key = tls_files(self.folder)
        proc, port = self.start("--cert=" + cert, "--key=" + key)
        context = ssl.create_default_context(cafile=cert)
        context.check_hostname = False
        before = rss_kib(proc.pid)
        silent = [socket.create_connection(("127.0.0.1", port), timeout=10,
                                           source_address=(f"127.0.1.{1 + n % 10}", 0))
                  for n in range(SILENT_TLS)]
        try:
            served = [normal_get(port, context) for _ in range(3)]
            during = rss_kib(proc.pid)
        finally:
            for sock in silent:
                sock.close()
        self.assertEqual(served, [200, 200, 200])
        print(f"VmRSS {before} KiB before, {during} KiB with {SILENT_TLS} silent TLS connections",
              file=sys.stderr)
        self.assertLess(during - before, MOST_GROWTH_KIB)
        self.stop(proc)

    def test_framing_that_could_be_read_two_ways_is_refused_and_closed(self):
        proc, port = self.start()
        host = f"Host: 127.0.0.1:{port}\r\n".encode()
        cases = {
            "two lengths": b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
            "a negative length": b"Content-Length: -5\r\n\r\n",
            "a length of -1": b"Content-Length: -1\r\n\r\n",
            "a length in words": b"Content-Length: 5x\r\n\r\nabcde",
            "a length and chunked": b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    b"0\r\n\r\n",
            "a folded line": b"X-A: 1\r\n 2\r\n\r\n",
        }
        for method in (b"GET", b"POST", b"HEAD"):
            for name, rest in cases.items():
                with self.subTest(method=method, case=name):
                    response, closed = raw(port, method + b" / HTTP/1.1\r\n" + host + rest)
                    self.assertEqual(status_of(response), 400, response[:200])
                    self.assertTrue(closed, "the connection was left open")
        # A length over the payload limit is refused at once, on a GET too, before its body.
        for length in (b"10000000", b"99999999999"):
            with self.subTest(length=length):
                response, closed = raw(port, b"GET / HTTP/1.1\r\n" + host +
                                       b"Content-Length: " + length + b"\r\n\r\n")
                self.assertEqual((status_of(response), closed), (413, True))
        self.assertEqual(normal_get(port), 200)
        self.stop(proc)


if __name__ == "__main__":
    CLUB_WEB, club_web_test.CLUB = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
