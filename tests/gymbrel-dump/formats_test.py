#!/usr/bin/env python3
"""gymbrel-dump --format=csv and --format=json, read back with Python's csv and json modules.

Usage: formats_test.py GYMBREL_DUMP

The image files are built here from the record layout, independently of the library's writer,
with texts that hold every kind of byte that can break a format or a terminal.
"""

import csv
import io
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest

DUMP = None


def text_image(text, capacity=None):
    """The 32-byte image of a text: inline with a NUL when short, length and capacity when long."""
    if len(text) <= 15:
        return struct.pack("<QQ", 0, len(text)) + text + b"\0" * (16 - len(text))
    return struct.pack("<QQQQ", 0, len(text), capacity or len(text), 0)


def image(client, code, sport, coach, duration, year, month, day, price):
    tm = struct.pack("<9i", 0, 0, 0, day, month, year, 0, 0, 0) + b"\0" * 4 + b"\0" * 16
    data = (text_image(client) + struct.pack("<i4x", code) + text_image(sport) +
            text_image(coach) + struct.pack("<i4x", duration) + tm + struct.pack("<f4x", price))
    assert len(data) == 176
    return data


def as_float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


# (client, code, sport, coach, duration, year, month, day, price)
RECORDS = [
    (b"Brown", 2, b"swimming", b"Lee", 45, 2021, 11, 5, 2.5),
    (b'say "hi"', -7, b"a,b", b"line\nnext", -1, 0, 0, 0, 0.1),
    (b"cr\rlf\r\n", 2147483647, b"\x1b[2J\x07", b"\0nul\x7f", 0, -2021, -11, -5, -1e30),
    (b"\x9bc1\xc2\x9b", -2147483648, b"caf\xc3\xa9 \xf0\x9f\x8f\x8a", b"\xff\xfe", 1, 1, 1, 1,
     3.4028235e38),
    (b"cut\xe2\x82", 0, b"x" * 40, b"\xed\xa0\x80z", 2, 3, 4, 5, 1e-45),
    (b"", 0, b"", b"\xc0\xaf", 0, 0, 0, 0, -0.0),
]

FILES = {
    "plain": RECORDS[:1],
    "a,\"b\"\nc": RECORDS[1:3],  # a name that csv must quote
    "bad\xff": RECORDS[3:],  # bytes of a name that are not UTF-8
}


def file_name(name):
    return os.fsencode(name) if name != "bad\xff" else b"bad\xff"


def expected_text(text):
    """What csv and json hold for a short text: its bytes as UTF-8, invalid ones as U+FFFD."""
    return text.decode("utf-8", "replace") if len(text) <= 15 else None


def expected_rows():
    for name, records in FILES.items():
        for number, r in enumerate(records, 1):
            client, code, sport, coach, duration, year, month, day, price = r
            yield {
                "file": file_name(name).decode("utf-8", "replace"),
                "number": number,
                "surname": expected_text(client), "surname_length": len(client),
                "sport_code": code,
                "sport": expected_text(sport), "sport_length": len(sport),
                "coach": expected_text(coach), "coach_length": len(coach),
                "duration": duration, "day": day, "month": month, "year": year,
                "price": as_float32(price),
            }


class FormatsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        for name, records in FILES.items():
            with open(os.path.join(os.fsencode(cls.dir.name), file_name(name)), "wb") as f:
                f.write(b"".join(image(*r) for r in records))
        cls.args = [file_name(name) for name in FILES]

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def run_dump(self, *args):
        run = subprocess.run([DUMP, *args], cwd=self.dir.name, capture_output=True, timeout=60)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.returncode, 0)
        return run.stdout

    def test_csv(self):
        out = self.run_dump("--format=csv", *self.args)
        text = out.decode("utf-8")  # strict: fails on anything that is not UTF-8
        # Outside quoted fields every line ends in CRLF.
        quoted = False
        for i, c in enumerate(text):
            if c == '"':
                quoted = not quoted
            elif c == "\n" and not quoted:
                self.assertEqual(text[i - 1], "\r", f"bare LF at {i}")
        self.assertFalse(quoted)
        self.assertTrue(text.endswith("\r\n"))

        rows = list(csv.reader(io.StringIO(text, newline=""), strict=True))
        header = rows[0]
        self.assertEqual(header, list(next(expected_rows()).keys()))
        expected = list(expected_rows())
        self.assertEqual(len(rows) - 1, len(expected))
        for row, want in zip(rows[1:], expected):
            got = dict(zip(header, row))
            for key, value in want.items():
                with self.subTest(number=want["number"], file=want["file"], key=key):
                    if key == "price":
                        self.assertEqual(as_float32(float(got[key])), value)
                        self.assertEqual(math.copysign(1, float(got[key])), math.copysign(1, value))
                    elif isinstance(value, int):
                        self.assertEqual(int(got[key]), value)
                    else:  # a text the image does not hold is an empty cell
                        self.assertEqual(got[key], "" if value is None else value)

    def test_json(self):
        out = self.run_dump("--format=json", *self.args)
        objects = json.loads(out.decode("utf-8"))
        self.assertEqual(len(objects), len(list(expected_rows())))
        for got, want in zip(objects, expected_rows()):
            with self.subTest(number=want["number"], file=want["file"]):
                self.assertEqual(list(got.keys()), list(want.keys()))
                for key, value in want.items():
                    if isinstance(value, int):
                        self.assertIs(type(got[key]), int, key)
                price = got.pop("price")
                self.assertEqual(as_float32(price), want.pop("price"))
                self.assertEqual(got, want)

    def test_shortest_price(self):
        # The json number and the csv cell are the shortest text of the float, not of a double.
        out = self.run_dump("--format=json", file_name('a,"b"\nc'))
        self.assertIn(b'"price":0.1}', out)
        out = self.run_dump("--format=csv", file_name('a,"b"\nc'))
        self.assertIn(b",0.1\r\n", out)

    def test_no_image(self):
        with open(os.path.join(self.dir.name, "empty"), "wb"):
            pass
        self.assertEqual(json.loads(self.run_dump("--format=json", "empty")), [])
        self.assertEqual(self.run_dump("--format=csv", "empty").count(b"\r\n"), 1)

    def test_not_finite_price_is_null(self):
        with open(os.path.join(self.dir.name, "nan"), "wb") as f:
            f.write(image(b"a", 1, b"b", b"c", 1, 1, 1, 1, float("nan")))
            f.write(image(b"a", 1, b"b", b"c", 1, 1, 1, 1, float("-inf")))
        objects = json.loads(self.run_dump("--format=json", "nan"))
        self.assertEqual([o["price"] for o in objects], [None, None])
        rows = list(csv.reader(io.StringIO(self.run_dump("--format=csv", "nan").decode(),
                                           newline="")))
        self.assertEqual([r[-1] for r in rows[1:]], ["nan", "-inf"])


if __name__ == "__main__":
    DUMP = os.path.abspath(sys.argv.pop(1))
    unittest.main()
