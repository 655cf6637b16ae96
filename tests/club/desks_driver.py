"""Drives club desks over pipes and checks a store against what they reported.

A Desk reads club's standard output line by line (select with a timeout on the pipe) and sends
each answer only once its prompt has appeared. `act` runs one menu action, answering its form
and confirmations, and tells what the desk reported done. A store view (SQLite file or
PostgreSQL database) gives the history, clients and position, and `check_store` holds them
against each other and against the reports.
"""

import os
import random
import re
import select
import signal
import sqlite3
import struct
import subprocess
import threading
import time
import csv
import io

TIMEOUT = 30  # seconds that any one line of club's output may take
MENU = "Choose an action"
FIELDS = ("Surname", "Sport code", "Sport", "Coach", "Duration (minutes)", "Start date",
          "Price (per minute)")
PROMPT = re.compile(r"^(Surname|Sport code|Sport|Coach|Duration \(minutes\)|Start date|"
                    r"Price \(per minute\))(?: \[(.*)\])?$")
CONFIRM = re.compile(r".*\? \[y/N\]$")
CARD_LABELS = {"Surname": 0, "Sport code": 1, "Sport": 2, "Coach": 3, "Duration": 4,
               "Start date": 5, "Price": 6}

SURNAMES = ("Brown", "Smith", "Ivanova", "Lee", "Kim", "Novak", "Garcia", "Müller", "Øberg")
SPORTS = ("swimming", "running", "rowing", "judo", "chess")
COACHES = ("Lee", "Kim", "Park", "Ode", "Weiß")


class DeskFailed(Exception):
    """The desk did not answer as the contract says: a timeout, an early end, a wrong line."""


def float_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def record(client, code, sport, coach, duration, year, month, day, price):
    """A client record as the checks compare it: texts as bytes, the price as its 32 bits."""
    def raw(text):
        return text if isinstance(text, bytes) else text.encode()
    return (raw(client), int(code), raw(sport), raw(coach), int(duration), int(year),
            int(month), int(day), price if isinstance(price, int) else float_bits(float(price)))


def parse_date(text):
    if "-" in text:
        year, month, day = text.split("-")
    else:
        day, month, year = text.split(".")
    return int(year), int(month), int(day)


class Desk:
    """One club process over pipes."""

    def __init__(self, club, args, cwd, name="desk", env=None, logs=None):
        self.name = name
        self.cwd = cwd
        self.err_path = os.path.join(logs or cwd, f"{name}.stderr")
        self.err = open(self.err_path, "wb")
        environment = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8", COLUMNS="200")
        environment.update(env or {})
        self.proc = subprocess.Popen([club, *args], cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err, env=environment)
        self.pending = b""
        self.transcript = []  # every line read, and ">> " before every line sent
        self.ended = False

    def line(self, timeout=TIMEOUT):
        """The next line of output; None at its end. A line that does not come in time fails."""
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            if self.ended:
                if self.pending:
                    text, self.pending = self.pending, b""
                    return self._keep(text)
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise DeskFailed(f"{self.name}: no line for {timeout} s; last lines:\n"
                                 + self.tail())
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if chunk:
                    self.pending += chunk
                else:
                    self.ended = True
        text, self.pending = self.pending.split(b"\n", 1)
        return self._keep(text)

    def _keep(self, raw):
        text = raw.decode("utf-8", errors="replace")
        self.transcript.append(text)
        return text

    def until(self, wanted, timeout=TIMEOUT):
        """Reads lines until one for which `wanted` is true; returns the lines read."""
        lines = []
        while True:
            text = self.line(timeout)
            if text is None:
                raise DeskFailed(f"{self.name}: the output ended, status {self.proc.wait()}; "
                                 f"last lines:\n{self.tail()}\nstandard error:\n{self.stderr()}")
            lines.append(text)
            if wanted(text):
                return lines

    def menu(self):
        return self.until(lambda text: text == MENU)

    def send(self, text):
        self.transcript.append(">> " + text)
        try:
            self.proc.stdin.write(text.encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError as error:
            raise DeskFailed(f"{self.name}: the desk stopped reading; last lines:\n"
                             + self.tail()) from error

    def quit(self):
        """Quits at the menu; returns the exit status."""
        self.send("q")
        self.proc.stdin.close()
        while self.line() is not None:
            pass
        return self.wait()

    def wait(self):
        try:
            status = self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired as error:
            self.proc.kill()
            raise DeskFailed(f"{self.name}: did not end after its input ended") from error
        self.err.close()
        return status

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)

    def drain(self):
        """Reads what a killed desk had written."""
        lines = []
        while True:
            text = self.line()
            if text is None:
                break
            lines.append(text)
        self.wait()
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        return lines

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        with open(self.err_path, errors="replace") as text:
            return text.read()

    def tail(self, count=25):
        return "\n".join(self.transcript[-count:])


class Form:
    """Answers an add or edit form from a random generator, keeping a shown value now and then;
    `values` is the record that the answers make, field by field."""

    def __init__(self, rng, keep=0.3):
        self.rng = rng
        self.keep = keep
        self.values = {}

    def fresh(self, label):
        rng = self.rng
        if label == "Surname":
            return rng.choice(SURNAMES) + str(rng.randrange(100))
        if label == "Sport code":
            return str(rng.randrange(8))
        if label == "Sport":
            return rng.choice(SPORTS)
        if label == "Coach":
            return rng.choice(COACHES)
        if label == "Duration (minutes)":
            return str(rng.randrange(0, 400))
        if label == "Start date":
            year, month, day = rng.randrange(1990, 2030), rng.randrange(1, 13), rng.randrange(1, 29)
            return (f"{year:04d}-{month:02d}-{day:02d}" if rng.random() < 0.5
                    else f"{day}.{month}.{year}")
        quarters = rng.randrange(0, 2000)
        text = f"{quarters / 4:g}"
        return text.replace(".", ",") if rng.random() < 0.3 else text

    def answer(self, label, shown):
        if shown is not None and self.rng.random() < self.keep:
            self.values[label] = shown
            return ""
        text = self.fresh(label)
        self.values[label] = text.replace(",", ".")
        return text

    def record(self):
        v = self.values
        return record(v["Surname"], v["Sport code"], v["Sport"], v["Coach"],
                      v["Duration (minutes)"], *parse_date(v["Start date"]),
                      v["Price (per minute)"])


class FixedForm(Form):
    """Answers with `given` (field label to text) and keeps every shown value it is not given."""

    def __init__(self, **given):
        super().__init__(None)
        self.given = {label: given[key] for key, label in
                      (("surname", "Surname"), ("code", "Sport code"), ("sport", "Sport"),
                       ("coach", "Coach"), ("duration", "Duration (minutes)"),
                       ("start", "Start date"), ("price", "Price (per minute)")) if key in given}

    def answer(self, label, shown):
        text = self.given.get(label)
        if text is None:
            if shown is None:
                raise DeskFailed(f"the form asks {label} with no value shown, and none is given")
            self.values[label] = shown
            return ""
        self.values[label] = text.replace(",", ".")
        return text


def table_ids(lines):
    """The ids of the client table of `s` in `lines`."""
    if "No clients yet" in lines:
        return []
    header = next(i for i, text in enumerate(lines) if text.split()[:2] == ["Id", "Surname"])
    return [int(text.split()[0]) for text in lines[header + 1:] if text != MENU]


def card_of(lines):
    """The record of the last card ("Client N" and its field lines) in `lines`."""
    start = max(i for i, text in enumerate(lines) if re.fullmatch(r"Client \d+", text))
    fields = [None] * 7
    for text in lines[start + 1:start + 8]:
        label, value = text[2:14].strip(), text[14:]
        fields[CARD_LABELS[label]] = value
    return record(fields[0], fields[1], fields[2], fields[3], fields[4], *parse_date(fields[5]),
                  fields[6])


class Outcome:
    """What one action did: `done` is the change the desk reported made, or None."""

    def __init__(self, key, lines, done=None, refused=None, killed=False):
        self.key, self.lines, self.done = key, lines, done
        self.refused, self.killed = refused, killed
        self.blocked = None  # the line that stopped a change at a data file in the way


def act(desk, key, form=None, confirm="y", kill=None, pause=None, after_last=None, think=None):
    """Runs the menu action `key` ("a", "r 3", "d 3", "u", "s"): answers the form's prompts
    from `form` and every confirmation with `confirm`, reads up to the next menu. `pause` runs
    once, when the first prompt or confirmation has appeared and before it is answered;
    `after_last` right after the last answer was sent. With `kill` (a delay in seconds), the
    desk is killed that long after its last answer was sent. `think()` gives a pause in seconds
    before each answer, so that desks that show a client meet desks that change it."""
    desk.send(key)
    lines = []
    undoes = None
    killed = False
    while True:
        text = desk.line()
        if text is None:
            if not killed:
                raise DeskFailed(f"{desk.name}: the output ended in '{key}', status "
                                 f"{desk.proc.wait()}:\n{desk.tail()}\n{desk.stderr()}")
            break
        lines.append(text)
        if text == MENU:
            break
        prompt = PROMPT.match(text)
        last = False
        if pause and (prompt or CONFIRM.match(text)):
            pause()
            pause = None
        if (prompt or CONFIRM.match(text)) and think:
            time.sleep(think())
        if prompt:
            desk.send(form.answer(prompt.group(1), prompt.group(2)))
            last = prompt.group(1) == "Price (per minute)"
        elif CONFIRM.match(text):
            asked = re.match(r"Undo change (\d+) \(", text)
            if asked:
                undoes = int(asked.group(1))
            desk.send(confirm)
            last = True
        if last and after_last is not None:
            after_last()
        if last and kill is not None:
            time.sleep(kill)
            desk.kill()
            killed = True
            lines += desk.drain()
            break
    outcome = Outcome(key, lines, killed=killed)
    for text in lines:
        if text.startswith("Refused: "):
            outcome.refused = text
        if text.startswith("The next data file "):
            outcome.blocked = text
        added = re.match(r"Client (\d+) added", text)
        if added:
            outcome.done = ("add", int(added.group(1)), form.record())
        replaced = re.fullmatch(r"Client (\d+) edited", text)
        if replaced:
            outcome.done = ("replace", int(replaced.group(1)), form.record())
        deleted = re.match(r"Deleted client (\d+) \(", text)
        if deleted:
            outcome.done = ("delete", int(deleted.group(1)), card_of(lines))
        if text.startswith("Undone: "):
            outcome.done = ("undo", undoes, None)
        if "could not be written" in text:
            raise DeskFailed(f"{desk.name}: {text}")
    return outcome


class RandomDesk:
    """Random adds, edits, deletes, undos and views on one desk; `done` lists what it reported
    done, `refusals` the lines that refused a change and `blocked` those that stopped one at a
    data file in the way."""

    def __init__(self, rng, known_ids, lock):
        self.rng, self.known_ids, self.lock = rng, known_ids, lock
        self.done, self.refusals, self.blocked, self.actions = [], [], [], 0

    def pick_id(self):
        with self.lock:
            if not self.known_ids or self.rng.random() < 0.03:
                return self.rng.randrange(100000, 200000)
            # Mostly the latest clients, where the desks meet.
            return self.rng.choice(self.known_ids[-6:])

    def step(self, desk, kill=None):
        roll = self.rng.random()
        form = Form(self.rng)
        if roll < 0.35:
            key = "a"
        elif roll < 0.65:
            key = f"r {self.pick_id()}"
        elif roll < 0.8:
            key = f"d {self.pick_id()}"
        elif roll < 0.95:
            key = "u"
        else:
            key = "s"
        outcome = act(desk, key, form, kill=kill if key != "s" else None,
                      think=lambda: self.rng.random() * 0.004 if self.rng.random() < 0.3 else 0)
        self.actions += 1
        if outcome.done:
            self.done.append(outcome.done)
            if outcome.done[0] == "add":
                with self.lock:
                    self.known_ids.append(outcome.done[1])
        if outcome.refused:
            self.refusals.append(outcome.refused)
        if outcome.blocked:
            self.blocked.append(f"{desk.name}: {outcome.blocked}\n  its last lines:\n"
                                + desk.tail(60))
        return outcome


# --- Store views -----------------------------------------------------------------------------

RECORD_COLUMNS = ("client", "sport_code", "sport", "coach", "duration", "start_year",
                  "start_month", "start_day", "price_bits")


def history_row(number, kind, client_id, before, after, undoes):
    return {"number": number, "kind": kind, "id": client_id, "before": before, "after": after,
            "undoes": undoes}


def side(values):
    """A record from the history's before_* or after_* columns, None when they are NULL."""
    if values[0] is None:
        return None
    return record(*values[:8], int(values[8]) & 0xFFFFFFFF)


class SqliteView:
    """The SQLite store FILE.db, read through a read-only connection."""

    def __init__(self, path):
        self.path = path

    def _connect(self):
        return sqlite3.connect(f"file:{self.path}?mode=ro", uri=True, timeout=30)

    def integrity(self):
        with self._connect() as db:
            return db.execute("PRAGMA integrity_check").fetchall()

    def read(self):
        """(clients by id in id order, history oldest first, registry row)."""
        columns = ", ".join(RECORD_COLUMNS)
        before = ", ".join("before_" + c for c in RECORD_COLUMNS)
        after = ", ".join("after_" + c for c in RECORD_COLUMNS)
        db = self._connect()
        try:
            db.execute("BEGIN")
            clients = {row[0]: record(*row[1:9], row[9] & 0xFFFFFFFF) for row in
                       db.execute(f"SELECT id, {columns} FROM clients ORDER BY id")}
            history = [history_row(row[0], row[1], row[2], side(row[3:12]), side(row[12:21]),
                                   row[21]) for row in
                       db.execute(f"SELECT number, kind, id, {before}, {after}, undoes "
                                  "FROM history ORDER BY number")]
            registry = db.execute("SELECT data_file, version, next_id FROM registry").fetchone()
            db.execute("COMMIT")
        finally:
            db.close()
        data_file = registry[0].decode() if isinstance(registry[0], bytes) else registry[0]
        return clients, history, {"data_file": data_file, "version": registry[1],
                                  "next_id": registry[2]}


class PgView:
    """The store in a PostgreSQL database, read with psql; text columns come as hex."""

    def __init__(self, server, database):
        self.server, self.database = server, database

    def _select(self, table, columns, order):
        types = dict(self.server.query(
            self.database, "SELECT column_name, data_type FROM information_schema.columns "
                           f"WHERE table_name = '{table}'"))

        def expression(column):
            if types.get(column) == "bytea":
                return f"encode({column}, 'hex')"
            if types.get(column) in ("text", "character varying"):
                return f"encode(convert_to({column}, 'UTF8'), 'hex')"
            return column
        rows = self.server.query(self.database, f"SELECT {', '.join(map(expression, columns))} "
                                                f"FROM {table} ORDER BY {order}")
        blobs = {i for i, c in enumerate(columns)
                 if types.get(c) in ("bytea", "text", "character varying")}
        return [[None if v is None else bytes.fromhex(v) if i in blobs else v
                 for i, v in enumerate(row)] for row in rows]

    def integrity(self):
        return [("ok",)]

    def read(self):
        record_columns = list(RECORD_COLUMNS)
        clients = {}
        for row in self._select("clients", ["id", *record_columns], "id"):
            clients[int(row[0])] = record(*row[1:9], int(row[9]) & 0xFFFFFFFF)
        columns = (["number", "kind", "id"] + ["before_" + c for c in record_columns]
                   + ["after_" + c for c in record_columns] + ["undoes"])
        history = []
        for row in self._select("history", columns, "number"):
            kind = row[1].decode() if isinstance(row[1], bytes) else row[1]
            history.append(history_row(int(row[0]), kind, int(row[2]), side(row[3:12]),
                                       side(row[12:21]), int(row[21]) if row[21] else None))
        registry = self._select("registry", ["data_file", "version", "next_id"], "1")[0]
        data_file = registry[0].decode() if isinstance(registry[0], bytes) else registry[0]
        return clients, history, {"data_file": data_file, "version": int(registry[1]),
                                  "next_id": int(registry[2])}


# --- Checks ------------------------------------------------------------------------------------

def replay(history):
    """The clients that the history makes, checking that every change found what it says it
    changed. Returns (clients, errors)."""
    state, errors, undone = {}, [], set()
    by_number = {row["number"]: row for row in history}
    for row in history:
        kind, cid, before, after = row["kind"], row["id"], row["before"], row["after"]
        where = f"change {row['number']} ({kind} of client {cid})"
        if kind == "add":
            if cid in state or before is not None or after is None:
                errors.append(f"{where}: the id is taken or the row is not an add's")
        elif kind in ("replace", "delete"):
            if state.get(cid) != before:
                errors.append(f"{where}: its record before is not the client's record then")
        elif kind == "undo":
            target = by_number.get(row["undoes"])
            if target is None or target["number"] >= row["number"] or target["kind"] == "undo" \
                    or target["id"] != cid or row["undoes"] in undone:
                errors.append(f"{where}: it undoes change {row['undoes']}, which it may not")
            undone.add(row["undoes"])
            if state.get(cid) != before:
                errors.append(f"{where}: its record before is not the client's record then")
        else:
            errors.append(f"{where}: unknown kind")
        if after is None:
            state.pop(cid, None)
        else:
            state[cid] = after
    return state, errors


def history_key(row):
    kind = row["kind"]
    if kind == "undo":
        return ("undo", row["undoes"], None)
    return (kind, row["id"], row["before"] if kind == "delete" else row["after"])


def check_store(view, reported, unreported_allowed=0):
    """The store's history numbered 1..n, replayed into exactly its clients, no id added twice,
    the next id past every id given, and every change in `reported` (as `act` gives them) in
    its history; at most `unreported_allowed` changes in the history that no desk reported.
    Returns (clients, registry, a list of problems)."""
    problems = []
    integrity = view.integrity()
    if integrity != [("ok",)]:
        problems.append(f"integrity_check: {integrity}")
    clients, history, registry = view.read()
    numbers = [row["number"] for row in history]
    if numbers != list(range(1, len(history) + 1)):
        problems.append(f"the history's numbers are not 1..{len(history)}: {numbers}")
    replayed, errors = replay(history)
    problems += errors
    if replayed != clients:
        problems.append("replaying the history does not give the clients table: "
                        f"{sorted(set(replayed.items()) ^ set(clients.items()))[:6]}")
    added = [row["id"] for row in history if row["kind"] == "add"]
    if len(added) != len(set(added)):
        problems.append(f"an id was given to two adds: {sorted(added)}")
    if added and registry["next_id"] <= max(added):
        problems.append(f"next id {registry['next_id']} is not past the ids given ({max(added)})")
    reported_ids = [change[1] for change in reported if change[0] == "add"]
    if len(reported_ids) != len(set(reported_ids)):
        problems.append(f"two desks reported adds under one id: {sorted(reported_ids)}")
    pool = {}
    for row in history:
        pool.setdefault(history_key(row), []).append(row["number"])
    missing = []
    for change in reported:
        numbers_left = pool.get(change)
        if numbers_left:
            numbers_left.pop()
        else:
            missing.append(change)
    if missing:
        problems.append(f"{len(missing)} changes reported done are not in the history: "
                        f"{missing[:5]}")
    unreported = sum(len(left) for left in pool.values())
    if unreported > unreported_allowed:
        problems.append(f"{unreported} changes in the history were not reported done by any desk"
                        f" (at most {unreported_allowed} may be)")
    return clients, registry, problems


def mirror_of(dump, path):
    """The records of the data file at `path`, in file order, read by gymbrel-dump --format=csv."""
    if not os.path.exists(path):
        return []
    done = subprocess.run([dump, "--format=csv", path], capture_output=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise AssertionError(f"gymbrel-dump {path}: status {done.returncode}: {done.stderr}")
    rows = list(csv.DictReader(io.StringIO(done.stdout.decode(), newline="")))
    return [record(row["surname"], row["sport_code"], row["sport"], row["coach"],
                   row["duration"], row["year"], row["month"], row["day"], row["price"])
            for row in rows]


def check_mirror(dump, folder, clients, registry):
    """Problems of the data file in `folder` named by the store, against the store's clients."""
    path = os.path.join(folder, registry["data_file"])
    images = mirror_of(dump, path)
    expected = [clients[cid] for cid in sorted(clients)]
    if images == expected:
        return []
    return [f"the data file {path} is not the store's mirror: {len(images)} images for "
            f"{len(expected)} clients; first difference at "
            f"{next((i for i, (a, b) in enumerate(zip(images, expected)) if a != b), None)}"]


def run_desks(desks, seconds, rng_seed, kills=0, killable=None, restart=None, log=print,
              actions=300):
    """Runs every desk of `desks` in its own thread doing random actions for `seconds`, at most
    `actions` each (a versioned data file keeps every version). With
    `kills`, as many times one of the `killable` desks (indexes) is killed after the last
    answer of an action and started again by `restart(index)`. Returns (the RandomDesk of each
    slot, the number of kills, failures)."""
    lock = threading.Lock()
    known_ids = []
    actors = [RandomDesk(random.Random(rng_seed * 1000 + i), known_ids, lock)
              for i in range(len(desks))]
    failures = []
    kills_left = [kills]
    killed = [0]
    deadline = time.monotonic() + seconds

    def work(index):
        actor = actors[index]
        try:
            while time.monotonic() < deadline and actor.actions < actions:
                kill = None
                if killable and index in killable and kills_left[0] > 0 \
                        and actor.rng.random() < 0.08:
                    kill = actor.rng.uniform(0, 0.01)
                outcome = actor.step(desks[index], kill)
                if outcome.killed:
                    with lock:
                        killed[0] += 1
                        kills_left[0] -= 1
                    log(f"killed desk {index} in '{outcome.key}' "
                        f"({'reported done' if outcome.done else 'not reported done'})")
                    desks[index] = restart(index)
        except Exception as error:  # a failed desk fails the test; the others go on
            failures.append(f"desk {index}: {error}")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(desks))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return actors, killed[0], failures
