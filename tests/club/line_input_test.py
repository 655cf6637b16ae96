"""club's line input on a pseudo-terminal and from a pipe, through the probe given as the first
argument (it prints "line:<text>", "end" or "cancel" for each read)."""
import os
import subprocess
import sys
import unittest

try:
    import pexpect
except ImportError:
    if os.environ.get("CI") == "true":
        raise
    print("pexpect is missing (Debian's python3-pexpect): skipped")
    sys.exit(77)

PROBE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
TIMEOUT = 10
LEFT, RIGHT, UP, DOWN = "\x1b[D", "\x1b[C", "\x1b[A", "\x1b[B"
HOME, END = "\x1b[H", "\x1b[F"


class Terminal(unittest.TestCase):
    def setUp(self):
        self.spawn("C.UTF-8")

    def spawn(self, locale):
        # HOME is the probe's folder, so that no ~/.editrc of the person running the tests
        # applies.
        env = dict(os.environ, TERM="xterm", LANG=locale, LC_ALL=locale,
                   HOME=os.path.dirname(PROBE))
        self.probe = pexpect.spawn(PROBE, env=env, timeout=TIMEOUT, encoding="utf-8",
                                   dimensions=(24, 80), cwd=os.path.dirname(PROBE))
        self.probe.expect_exact("terminal")
        self.probe.expect_exact("Answer: ")

    def tearDown(self):
        self.probe.close(force=True)

    def answer(self, keys):
        """Sends `keys`, returns the line that the read gave, waits for the next prompt."""
        self.probe.send(keys)
        self.probe.expect(r"line:(.*)\r\n")
        line = self.probe.match.group(1)
        self.probe.expect_exact("Answer: ")
        return line

    def test_typed_and_edited_lines(self):
        self.assertEqual(self.answer("hello world\r"), "hello world")
        self.assertEqual(self.answer("abx\x7fc\r"), "abc")
        self.assertEqual(self.answer("acd" + LEFT + LEFT + "b" + END + "e\r"), "abcde")
        self.assertEqual(self.answer("bc" + HOME + "a\r"), "abc")
        self.assertEqual(self.answer("  van der Berg \r"), "  van der Berg ")
        self.assertEqual(self.answer("Łukasiewicz\r"), "Łukasiewicz")
        self.assertEqual(self.answer("Łuk" + LEFT + "\x7f" + RIGHT + "!\r"), "Łk!")
        # Tab completes no file name (the probe's own is in the working folder).
        name = os.path.basename(PROBE)
        self.assertEqual(self.answer(name[:-3] + "\t\r"), name[:-3])

    def test_utf8_in_the_c_locale(self):
        self.probe.close(force=True)
        self.spawn("C")
        self.assertEqual(self.answer("Łukasiewicz\r"), "Łukasiewicz")
        self.assertEqual(self.answer("Müler" + LEFT + LEFT + "l\r"), "Müller")

    def test_history_walks_earlier_answers(self):
        self.answer("first\r")
        self.answer("second\r")
        self.assertEqual(self.answer(UP + "\r"), "second")
        # The same answer twice in a row is kept once: first, second.
        self.assertEqual(self.answer(UP + UP + "\r"), "first")
        # First, second, first.
        self.assertEqual(self.answer(UP + UP + DOWN + " more\r"), "first more")
        self.assertEqual(self.answer(UP + UP + UP + "\r"), "second")

    def test_ctrl_c_cancels_the_line_only(self):
        self.probe.send("half an answer")
        self.probe.expect_exact("half an answer")
        self.probe.sendcontrol("c")
        self.probe.expect_exact("cancel\r\n")
        self.probe.expect_exact("Answer: ")
        self.assertEqual(self.answer("whole\r"), "whole")
        # At an empty line too, twice in a row.
        for _ in range(2):
            self.probe.sendcontrol("c")
            self.probe.expect_exact("cancel\r\n")
            self.probe.expect_exact("Answer: ")
        self.assertEqual(self.answer("again\r"), "again")
        # Ctrl-C right behind keys, while the line is being edited rather than waited for.
        for _ in range(20):
            self.probe.send("typed fast\x03")
            self.probe.expect_exact("cancel\r\n")
            self.probe.expect_exact("Answer: ")
        # The cancelled text went nowhere: the history holds the lines given.
        self.assertEqual(self.answer(UP + "\r"), "again")

    def test_ctrl_c_right_behind_a_key_at_a_fresh_prompt(self):
        # The key comes while the terminal is still being set up for the read, Ctrl-C just
        # after it, and the terminal discards the key: the read is cancelled, never left waiting.
        for round_ in range(100):
            self.probe.send("2")
            self.probe.sendcontrol("c")
            index = self.probe.expect_exact(["cancel\r\n", "line:", pexpect.TIMEOUT], timeout=5)
            self.assertEqual(index, 0, f"round {round_}: no cancel, {self.probe.before!r}")
            self.probe.expect_exact("Answer: ")
        self.assertEqual(self.answer("after\r"), "after")

    def test_ctrl_c_between_reads_is_no_cancel(self):
        self.probe.send("interrupt\r")
        self.probe.expect_exact("line:interrupt")
        self.probe.expect_exact("survived")
        self.probe.expect_exact("Answer: ")
        self.assertEqual(self.answer("next\r"), "next")

    def test_ctrl_d_ends_one_read(self):
        self.probe.sendcontrol("d")
        self.probe.expect_exact("end\r\n")
        self.probe.expect_exact("Answer: ")
        self.assertEqual(self.answer("still here\r"), "still here")
        # Ctrl-D inside a line is no end.
        self.assertEqual(self.answer("ab" + LEFT + "\x04\r"), "a")
        # Two ends in a row stop the probe.
        self.probe.sendcontrol("d")
        self.probe.expect_exact("end\r\n")
        self.probe.expect_exact("Answer: ")
        self.probe.sendcontrol("d")
        self.probe.expect_exact("end\r\n")
        self.probe.expect(pexpect.EOF)
        self.probe.close()
        self.assertEqual(self.probe.exitstatus, 0)


class Pipe(unittest.TestCase):
    def run_probe(self, given, *args):
        done = subprocess.run([PROBE, *args], input=given, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode("utf-8")

    def test_prompts_one_per_line_and_a_last_line_without_end(self):
        out = self.run_probe(b"one\r\n\ntwo  \nlast")
        self.assertEqual(out, "plain\n"
                         "Answer: \nline:one\n"
                         "Answer: \nline:\n"
                         "Answer: \nline:two  \n"
                         "Answer: \nline:last\n"
                         "Answer: \nend\n"
                         "Answer: \nend\n")

    def test_plain_input_on_a_terminal(self):
        probe = pexpect.spawn(PROBE, ["--plain"], timeout=TIMEOUT, encoding="utf-8",
                              dimensions=(24, 80))
        try:
            probe.expect_exact("plain")
            probe.expect_exact("Answer: \r\n")
            probe.send("typed\r")
            probe.expect_exact("line:typed")
            probe.sendline("quit")
            probe.expect(pexpect.EOF)
        finally:
            probe.close(force=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
