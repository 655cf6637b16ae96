"""A password read from a terminal: not echoed, and the echo is back on after the line and after
a Ctrl-C at the prompt. Usage: password_test.py WEB_PASSWORD_PROBE"""

import fcntl
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import unittest

PROBE = None


class Terminal:
    """The probe on a pseudo-terminal of its own, as its controlling terminal."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.process = subprocess.Popen(
            [PROBE], stdin=self.slave, stdout=self.slave, stderr=self.slave,
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.seen = b""

    def read_until(self, text, timeout=30):
        while text not in self.seen:
            ready, _, _ = select.select([self.master], [], [], timeout)
            if not ready:
                raise AssertionError(f"no {text!r} in {self.seen!r}")
            try:
                self.seen += os.read(self.master, 4096)
            except OSError:  # the probe ended and closed its side
                raise AssertionError(f"no {text!r} in {self.seen!r}")

    def echo(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)
        os.close(self.master)
        os.close(self.slave)


class PasswordTest(unittest.TestCase):
    def setUp(self):
        self.terminal = Terminal()
        self.addCleanup(self.terminal.close)

    def test_the_password_is_not_echoed_and_the_echo_comes_back(self):
        t = self.terminal
        t.read_until(b"Password: ")
        self.assertFalse(t.echo())
        os.write(t.master, b"s3cret word\n")
        t.read_until(b"echo on")
        self.assertEqual(t.process.wait(30), 0)
        self.assertNotIn(b"s3cret", t.seen)
        self.assertIn(b"read 11 bytes; echo on", t.seen)
        self.assertTrue(t.echo())

    def test_ctrl_c_at_the_prompt_turns_the_echo_back_on(self):
        t = self.terminal
        t.read_until(b"Password: ")
        self.assertFalse(t.echo())
        os.write(t.master, b"\x03")
        self.assertEqual(t.process.wait(30), -signal.SIGINT)
        self.assertTrue(t.echo())


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
