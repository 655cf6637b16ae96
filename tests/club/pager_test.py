#!/usr/bin/env python3
"""club's pager on a pseudo-terminal, driven with pexpect, and with standard output a pipe.

Usage: pager_test.py PAGER_PROBE

PAGER_PROBE N shows N numbered lines through club::show_paged. The pager here is a small script
that records what it was given, so the test sees whether the text went through it.
"""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

try:
    import pexpect
except ImportError:
    pexpect = None

PROBE = None
TIMEOUT = 20


class PagerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.dir.name, "record")
        self.pager = self.script("pager", 'printf "%s\\n" "${LESS-unset}" > "$RECORD.less"\n'
                                 'cat > "$RECORD"\necho "the pager is done"\n')

    def tearDown(self):
        self.dir.cleanup()

    def script(self, name, body):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, stat.S_IRWXU)
        return path

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("PAGER", "LESS", "COLUMNS", "LINES")}
        env.update(TERM="dumb", RECORD=self.record, LC_ALL="C.UTF-8")
        env.update(extra)
        return env

    def run_on_terminal(self, lines, env):
        """Runs the probe on a 24 by 80 terminal; returns its output and exit status."""
        child = pexpect.spawn(PROBE, [str(lines)], env=env, dimensions=(24, 80),
                              timeout=TIMEOUT, encoding="utf-8")
        output = child.read()  # up to the end of file: a hang fails by the timeout
        child.close()
        return output, child.exitstatus

    def recorded(self):
        with open(self.record) as f:
            return f.read()

    def test_long_text_goes_through_the_pager(self):
        output, status = self.run_on_terminal(100, self.env(PAGER=self.pager))
        self.assertEqual(status, 0)
        self.assertIn("the pager is done", output)
        self.assertNotIn("line 1\r\n", output)
        self.assertEqual(self.recorded(), "".join(f"line {i}\n" for i in range(1, 101)))
        with open(self.record + ".less") as f:
            self.assertEqual(f.read(), "FRX\n")

    def test_the_users_less_options_are_kept(self):
        self.run_on_terminal(100, self.env(PAGER=self.pager, LESS="-S"))
        with open(self.record + ".less") as f:
            self.assertEqual(f.read(), "-S\n")

    def test_text_that_fits_is_written_directly(self):
        output, status = self.run_on_terminal(10, self.env(PAGER=self.pager))
        self.assertEqual(status, 0)
        self.assertFalse(os.path.exists(self.record))
        self.assertIn("line 1\r\n", output)
        self.assertIn("line 10\r\n", output)

    def test_empty_or_cat_pager_means_none(self):
        for pager in ("", "cat"):
            with self.subTest(pager=pager):
                output, status = self.run_on_terminal(100, self.env(PAGER=pager))
                self.assertEqual(status, 0)
                self.assertIn("line 1\r\n", output)
                self.assertIn("line 100\r\n", output)

    def test_a_missing_pager_leaves_the_text_on_the_terminal(self):
        output, status = self.run_on_terminal(100, self.env(PAGER="no-such-pager-here"))
        self.assertEqual(status, 0)
        self.assertIn("line 100\r\n", output)

    def test_a_pager_that_quits_early_is_not_an_error(self):
        # More than a pipe holds: the probe's writes meet a closed pipe.
        quitter = self.script("quitter", 'head -n 1 > "$RECORD"\n')
        output, status = self.run_on_terminal(200000, self.env(PAGER=quitter))
        self.assertEqual(status, 0)
        self.assertEqual(self.recorded(), "line 1\n")

    def test_a_pipe_gets_the_text_without_a_pager(self):
        result = subprocess.run([PROBE, "100"], env=self.env(PAGER=self.pager),
                                stdout=subprocess.PIPE, timeout=TIMEOUT, check=True)
        self.assertEqual(result.stdout.decode(), "".join(f"line {i}\n" for i in range(1, 101)))
        self.assertFalse(os.path.exists(self.record))

    def test_an_unwritable_output_is_reported(self):
        with open("/dev/full", "w") as full:
            result = subprocess.run([PROBE, "100"], env=self.env(PAGER=self.pager), stdout=full,
                                    timeout=TIMEOUT)
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    PROBE = sys.argv.pop(1)
    if pexpect is None:
        if os.environ.get("CI") == "true":
            sys.exit("pexpect is missing (Debian's python3-pexpect) and CI=true: failing")
        print("pexpect is missing (Debian's python3-pexpect): skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
