#!/usr/bin/python3
"""club on a pseudo-terminal of 24 lines, 80 columns unless a case says otherwise: Ctrl-C and
Ctrl-D in a form, Ctrl-D at the menu, line editing, the history of answers, the pager, the table
and bars at 60 and 40 columns, a refused or busy change that keeps its answers, and the question
before a new registry.

Usage: desk_tty_test.py CLUB. Each case runs club in a fresh folder; every wait for output has a
timeout, so a prompt that never comes fails the case. Exit status 0 when every case passed, 1
when one failed, 77 (skipped) when pexpect is missing, unless CI=true.
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import traceback

try:
    import pexpect
except ImportError:
    if os.environ.get("CI") == "true":
        print("python3-pexpect is missing, and CI needs these tests")
        sys.exit(1)
    print("skipped: python3-pexpect is missing")
    sys.exit(77)

CLUB = os.path.abspath(sys.argv[1])
TIMEOUT = 20
MENU = "Choose an action: "
LEFT = "\x1b[D"
UP = "\x1b[A"
BACKSPACE = "\x7f"

BROWN = ("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5)


def environment(extra):
    env = dict(os.environ, TERM="xterm", TZ="UTC", LC_ALL="C.UTF-8")
    for name in ("COLUMNS", "LINES", "PAGER", "LESS"):
        env.pop(name, None)
    env.update(extra)
    return env


def spawn(folder, columns=80, **extra):
    """club on the registry desk, made first from a pipe (a terminal would be asked)."""
    if not os.path.exists(os.path.join(folder, "desk.db")):
        plain_adds(folder, [])
    return pexpect.spawn(CLUB, ["desk"], cwd=folder, env=environment(extra), encoding="utf-8",
                         timeout=TIMEOUT, dimensions=(24, columns))


def start(folder, columns=80, **extra):
    child = spawn(folder, columns, **extra)
    child.expect_exact(MENU)
    return child


def answer(child, prompt, text):
    child.expect_exact(prompt + ": ")
    child.send(text + "\r")


def screen_text(raw):
    """What `raw` leaves on a terminal's lines: a backspace moves back, a carriage return to the
    start of the line, and each character overwrites the one under the cursor."""
    lines, line, at = [], [], 0
    for char in raw:
        if char == "\n":
            lines.append("".join(line).rstrip())
            line, at = [], 0
        elif char == "\r":
            at = 0
        elif char == "\b":
            at = max(at - 1, 0)
        else:
            line[at:at + 1] = [char]
            at += 1
    return "\n".join(lines + ["".join(line).rstrip()])


def end_at_menu(child):
    """Ctrl-D at the menu ends club with status 0."""
    child.sendeof()
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, f"status {child.exitstatus}, signal {child.signalstatus}"


def stored(folder):
    """The clients of the store desk.db, by id."""
    path = os.path.join(folder, "desk.db")
    if not os.path.exists(path):
        return {}
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        rows = db.execute("SELECT id, client, sport_code, sport, coach, duration, start_year, "
                          "start_month, start_day, price FROM clients ORDER BY id").fetchall()
    return {row[0]: tuple(v.decode() if isinstance(v, bytes) else v for v in row[1:])
            for row in rows}


def plain_adds(folder, records):
    """Adds `records` with plain input, as a script would."""
    text = "".join("a\n%s\n%d\n%s\n%s\n%d\n%04d-%02d-%02d\n%s\n" % r for r in records)
    done = subprocess.run([CLUB, "desk"], input=text + "q\n", cwd=folder, capture_output=True,
                          text=True, timeout=60, env=environment({}))
    assert done.returncode == 0, done.stderr


def ctrl_c_cancels_an_add(folder):
    child = start(folder)
    child.send("a\r")
    answer(child, "Surname", "Brown")
    child.expect_exact("Sport code: ")
    # Ctrl-C once the key shows, as a person presses it: in the middle of an answer.
    child.send("2")
    child.expect_exact("2")
    child.sendcontrol("c")
    child.expect_exact("Cancelled; nothing was changed")
    child.expect_exact(MENU)
    child.send("s\r")
    child.expect_exact("No clients yet")
    child.expect_exact(MENU)
    end_at_menu(child)
    assert stored(folder) == {}, stored(folder)


def ctrl_d_in_a_form_cancels_it(folder):
    child = start(folder)
    child.send("a\r")
    answer(child, "Surname", "Brown")
    answer(child, "Sport code", "2")
    child.expect_exact("Sport: ")
    child.sendeof()
    child.expect_exact("Cancelled; nothing was changed")
    # The key leaves no "^D" where the prompt was, and the form's end no blank line.
    assert screen_text(child.before).splitlines() == [""], repr(child.before)
    child.expect_exact(MENU)
    child.sendeof()
    child.expect(pexpect.EOF)
    assert "^D" not in screen_text(child.before), repr(child.before)
    child.close()
    assert child.exitstatus == 0, f"status {child.exitstatus}, signal {child.signalstatus}"
    assert stored(folder) == {}, stored(folder)


def ctrl_c_at_a_confirmation_keeps_the_client(folder):
    plain_adds(folder, [BROWN[:-1] + ("2.5",)])
    child = start(folder)
    child.send("d 1\r")
    child.expect_exact("Delete client 1 (Brown)? [y/N]: ")
    child.sendcontrol("c")
    child.expect_exact("Cancelled; nothing was changed")
    child.expect_exact(MENU)
    # At the menu Ctrl-C only gives a new prompt.
    child.sendcontrol("c")
    child.expect_exact(MENU)
    end_at_menu(child)
    assert stored(folder) == {1: BROWN}, stored(folder)


def keys_typed_ahead_are_kept(folder):
    """Keys typed before club shows its prompt wait in the terminal's line buffer, where Ctrl-D
    ends a record; they still count as typed, Ctrl-D included."""
    for keys, shown in (("\x04", MENU), ("s\r\x04", "No clients yet")):
        child = spawn(folder)
        child.delaybeforesend = None
        child.send(keys)  # while club is still starting
        child.expect_exact(shown)
        child.expect(pexpect.EOF)
        child.close()
        assert child.exitstatus == 0, f"{keys!r}: status {child.exitstatus}"
    # Ctrl-D straight after Ctrl-C, without waiting for the new prompt.
    child = start(folder)
    child.delaybeforesend = None
    child.sendcontrol("c")
    child.sendeof()
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, f"status {child.exitstatus}, signal {child.signalstatus}"


def ctrl_d_at_the_menu_ends(folder):
    child = start(folder)
    end_at_menu(child)


def line_editing_fixes_a_typo(folder):
    child = start(folder)
    child.send("a\r")
    child.expect_exact("Surname: ")
    child.send("Bown" + LEFT * 3 + "r\r")
    child.expect_exact("Sport code: ")
    child.send("2x" + BACKSPACE + "\r")
    child.expect_exact("Sport: ")
    child.send("swimminh" + BACKSPACE + "g\r")
    for prompt, text in (("Coach", "Lee"), ("Duration (minutes)", "45"),
                         ("Start date", "2021-11-05"), ("Price (per minute)", "2.5")):
        answer(child, prompt, text)
    child.expect_exact("Client 1 added")
    child.expect_exact(MENU)
    end_at_menu(child)
    assert stored(folder) == {1: BROWN}, stored(folder)


def up_recalls_an_earlier_answer(folder):
    child = start(folder)
    child.send("a\r")
    answer(child, "Surname", "Smith")
    answer(child, "Sport code", "3")
    answer(child, "Sport", "run")
    child.expect_exact("Coach: ")
    # The answers of this form, latest first: run, 3, Smith.
    child.send(UP * 3 + "\r")
    for prompt, text in (("Duration (minutes)", "10"), ("Start date", "2020-01-02"),
                         ("Price (per minute)", "1")):
        answer(child, prompt, text)
    child.expect_exact("Client 1 added")
    child.expect_exact(MENU)
    end_at_menu(child)
    assert stored(folder) == {1: ("Smith", 3, "run", "Smith", 10, 2020, 1, 2, 1.0)}, stored(folder)


MANY = [("Client%02d" % i, i, "sport", "coach", i, 2020, 1, 1 + i % 28, "1") for i in range(1, 31)]


def long_table_goes_through_the_pager(folder):
    plain_adds(folder, MANY)
    pager = os.path.join(folder, "pager.sh")
    with open(pager, "w") as script:
        script.write('#!/bin/sh\ncat > "$(dirname "$0")/paged.txt"\n')
    os.chmod(pager, 0o755)
    child = start(folder, PAGER=pager)
    child.send("s\r")
    child.expect_exact(MENU)
    assert "Client30" not in child.before, "the table reached the terminal: " + child.before
    end_at_menu(child)
    with open(os.path.join(folder, "paged.txt")) as paged:
        lines = paged.read().splitlines()
    assert len(lines) == 31, lines
    assert "Surname" in lines[0] and lines[30].split()[:2] == ["30", "Client30"], lines


def pager_cat_shows_the_table_directly(folder):
    plain_adds(folder, MANY)
    child = start(folder, PAGER="cat")
    child.send("s\r")
    child.expect_exact("Client01")
    child.expect_exact("Client30")
    child.expect_exact(MENU)
    end_at_menu(child)


def narrow_terminal_fits_the_table_and_the_bars(folder):
    plain_adds(folder, [("S\u00f8ndergaard-Christiansen", 2, "swimming", "\u0141ukasiewicz", 45,
                         2021, 11, 5, "2.5"), BROWN[:-1] + ("2.5",)])
    for columns, heads in ((60, ["Id", "Surname", "Sport", "Coach"]),
                           (40, ["Id", "Surname", "Sport", "Coach"])):
        child = start(folder, columns)
        child.send("s\r")
        child.expect_exact(MENU)
        table = [line for line in screen_text(child.before).splitlines()[1:] if line]
        assert len(table) == 3 and table[0].split() == heads, (columns, table)
        child.send("c\r")
        child.expect_exact(MENU)
        totals = screen_text(child.before).splitlines()[1:]
        bars = [line for line in totals if "\u2588" in line]
        assert len(bars) == 4, (columns, totals)
        for line in table + totals:
            assert len(line) <= columns, (columns, line)
        end_at_menu(child)


EDIT_PROMPTS = ["Sport code [2]", "Sport [swimming]", "Coach [Lee]", "Duration (minutes) [45]",
                "Start date [2021-11-05]"]


def refused_edit_keeps_the_answers(folder):
    """An edit refused because another desk changed the client offers the fields that its
    answers changed on the record as it is now; a no leaves the other desk's record."""
    for reply, record in (("y", ("Browne",) + BROWN[1:3] + ("Kim",) + BROWN[4:]),
                          ("n", BROWN[:3] + ("Kim",) + BROWN[4:])):
        here = os.path.join(folder, reply)
        os.mkdir(here)
        plain_adds(here, [BROWN[:-1] + ("2.5",)])
        child = start(here)
        child.send("r 1\r")
        answer(child, "Surname [Brown]", "Browne")
        for prompt in EDIT_PROMPTS:
            answer(child, prompt, "")
        # Another desk gives client 1 another coach before this one's last answer.
        other = subprocess.run([CLUB, "desk"], input="r\n1\n\n\n\nKim\n\n\n\nq\n", cwd=here,
                               capture_output=True, text=True, timeout=60, env=environment({}))
        assert "Client 1 edited" in other.stdout, other.stdout + other.stderr
        answer(child, "Price (per minute) [2.5]", "")
        child.expect_exact("Refused: ")
        child.expect_exact("With your answers:")
        child.expect_exact("Browne")
        child.expect_exact("Kim")
        answer(child, "Apply your answers to client 1 as it is now? [y/N]", reply)
        child.expect_exact(MENU)
        assert ("Client 1 edited" in child.before) == (reply == "y"), child.before
        end_at_menu(child)
        assert stored(here) == {1: record}, (reply, stored(here))


def busy_add_keeps_the_answers(folder):
    """An add that meets a store held by another desk keeps its answers for another try."""
    plain_adds(folder, [])
    child = start(folder)
    child.send("a\r")
    for prompt, text in zip(["Surname", "Sport code", "Sport", "Coach", "Duration (minutes)",
                             "Start date"], ["Brown", "2", "swimming", "Lee", "45", "2021-11-05"]):
        answer(child, prompt, text)
    holder = sqlite3.connect(os.path.join(folder, "desk.db"), isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        answer(child, "Price (per minute)", "2.5")
        child.expect_exact("is busy")
        child.expect_exact("Add client 1 again with these answers? [y/N]: ")
    finally:
        holder.close()  # gives the lock back
    child.send("y\r")
    child.expect_exact("Client 1 added")
    child.expect_exact(MENU)
    end_at_menu(child)
    assert stored(folder) == {1: BROWN}, stored(folder)


def new_registry_is_asked_for_on_a_terminal(folder):
    """On a terminal a name with no registry is made only after a yes; from a pipe at once."""
    for name in ("members", "team1"):
        done = subprocess.run([CLUB, name], input="q\n", cwd=folder, capture_output=True,
                              text=True, timeout=60, env=environment({}))
        assert done.returncode == 0 and "Make a new registry" not in done.stdout, done.stdout
    question = "Make a new registry membres? The registries here: members, team1. [y/N]: "
    for reply in ("n", ""):
        child = pexpect.spawn(CLUB, ["membres"], cwd=folder, env=environment({}),
                              encoding="utf-8", timeout=TIMEOUT, dimensions=(24, 80))
        child.expect_exact(question)
        child.send(reply + "\r")
        child.expect_exact("club: did you mean members?")
        child.expect(pexpect.EOF)
        child.close()
        assert child.exitstatus == 1, (reply, child.exitstatus)
        assert not os.path.exists(os.path.join(folder, "membres.db")), reply
    child = pexpect.spawn(CLUB, ["membres"], cwd=folder, env=environment({}), encoding="utf-8",
                          timeout=TIMEOUT, dimensions=(24, 80))
    child.expect_exact(question)
    child.send("y\r")
    child.expect_exact("membres is a new registry")
    child.expect_exact(MENU)
    end_at_menu(child)
    assert os.path.exists(os.path.join(folder, "membres.db"))


CASES = [ctrl_c_cancels_an_add, ctrl_d_in_a_form_cancels_it,
         ctrl_c_at_a_confirmation_keeps_the_client, keys_typed_ahead_are_kept,
         ctrl_d_at_the_menu_ends,
         line_editing_fixes_a_typo, up_recalls_an_earlier_answer,
         long_table_goes_through_the_pager, pager_cat_shows_the_table_directly,
         narrow_terminal_fits_the_table_and_the_bars, refused_edit_keeps_the_answers,
         busy_add_keeps_the_answers, new_registry_is_asked_for_on_a_terminal]


def main():
    failed = 0
    for case in CASES:
        folder = tempfile.mkdtemp(prefix="desk-tty-")
        try:
            case(folder)
            print("ok  ", case.__name__)
        except Exception:  # every failure of a case is reported, and the next case runs
            failed += 1
            print("FAIL", case.__name__)
            traceback.print_exc()
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
