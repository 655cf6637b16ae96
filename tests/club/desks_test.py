#!/usr/bin/python3
"""Several club desks on one registry, as processes over pipes.

Usage: desks_test.py CLUB GYMBREL-DUMP CASE [--seed N] [--seconds S] [--pairs N]

Cases:
  random       4 desks on one SQLite store doing seeded random adds, edits, deletes and undos
  conflicts    two desks: a change of a client that the other desk changed or deleted since
               it was shown is refused, and the store holds what the other desk did
  killed       desks killed with SIGKILL right after a change's last answer, started again
  start_race   two desks started at one moment on a new and on an existing registry, many times
  pg_random    the random case on a PostgreSQL store, each desk with its own mirror
  pg_faults    a PostgreSQL server restarted under a desk; a conninfo holding a password

Every wait for a line of output has a timeout. Exit status 0 when the case passed, 1 when it
failed, 77 when it was skipped (the PostgreSQL cases, when club has no --store or the server
programs are missing, unless CI=true).
"""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import desks_driver as dd  # noqa: E402
import pgserver  # noqa: E402


class Context:
    def __init__(self, arguments):
        self.club = os.path.abspath(arguments.club)
        self.dump = os.path.abspath(arguments.dump)
        self.seed = arguments.seed
        self.seconds = arguments.seconds
        self.pairs = arguments.pairs
        self.root = tempfile.mkdtemp(prefix="desks-")
        self.logs = os.path.join(self.root, "logs")
        os.mkdir(self.logs)

    def folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        return path

    def desk(self, args, folder, name):
        """A desk started and at its first menu."""
        desk = dd.Desk(self.club, args, folder, name=name, logs=self.logs)
        desk.menu()
        return desk


def fail_if(problems, desks=()):
    if problems:
        for desk in desks:
            print(f"--- the last lines of {desk.name}:\n{desk.tail(40)}")
            error = desk.stderr()
            if error:
                print(f"--- standard error of {desk.name}:\n{error}")
        raise AssertionError("\n".join(problems))


def quit_all(desks):
    problems = []
    for desk in desks:
        status = desk.quit()
        if status != 0:
            problems.append(f"{desk.name} quit with status {status}: {desk.stderr()}")
    return problems


def views_match(desks, clients):
    """Problems of the desks whose `s` does not show the store's clients."""
    problems = []
    for desk in desks:
        shown = dd.table_ids(dd.act(desk, "s").lines)
        if shown != sorted(clients):
            problems.append(f"{desk.name} shows {len(shown)} clients, the store has "
                            f"{len(clients)}: {sorted(set(shown) ^ set(clients))[:8]} differ")
    return problems


def summary(actors, kills=0):
    done = [change for actor in actors for change in actor.done]
    kinds = {kind: sum(1 for change in done if change[0] == kind)
             for kind in ("add", "replace", "delete", "undo")}
    refusals = [text for actor in actors for text in actor.refusals]
    print(f"  {sum(a.actions for a in actors)} actions, done: {kinds}, {len(refusals)} refused"
          f"{f', {kills} desks killed' if kills else ''}")
    kinds_refused = {}
    for text in refusals:
        kinds_refused.setdefault(re.sub(r"\d+|\(.*?\)", "#", text.split(" at ")[0]), text)
    for text in kinds_refused.values():
        print(f"    e.g. {text}")
    missing = [kind for kind, count in kinds.items() if count == 0]
    problems = ([f"no desk reported a change of kind {', '.join(missing)}: the run shows "
                 "nothing of it"] if missing else [])
    # Only the desks write in these folders, so no file of another may stand in the way.
    blocked = [text for actor in actors for text in actor.blocked]
    if blocked:
        problems.append(f"{len(blocked)} changes were stopped by a data file in the way, "
                        f"which only a desk can have left: {blocked[0]}")
    return done, problems


# --- random ------------------------------------------------------------------------------------

def export_while(ctx, folder, name, running):
    """Runs club --export on the store while `running` is set; the problems seen."""
    problems, runs = [], 0
    while running.is_set() or runs == 0:
        done = subprocess.run([ctx.club, "--export=csv", name], cwd=folder, capture_output=True,
                              timeout=dd.TIMEOUT)
        runs += 1
        ids = [line.split(b",")[0] for line in done.stdout.splitlines()[1:]]
        if done.returncode != 0 or len(ids) != len(set(ids)):
            problems.append(f"club --export while desks run: status {done.returncode}, "
                            f"{done.stderr.decode(errors='replace').strip()}")
            break
    return problems


def random_desks(ctx):
    """Four desks on one SQLite store, once on a plain name and once on a versioned one whose
    data file moves on at every edit, delete and undo; club --export reads the store the while."""
    for name in ("desk", "team1"):
        print(f"registry {name}, {ctx.seconds} s, seed {ctx.seed}")
        folder = ctx.folder("random-" + name)
        desks = [ctx.desk([name], folder, f"{name}-desk{i}") for i in range(4)]
        running = threading.Event()
        running.set()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            exporting = pool.submit(export_while, ctx, folder, name, running)
            actors, _, failures = dd.run_desks(desks, ctx.seconds, ctx.seed)
            running.clear()
            failures += exporting.result()
        reported, vacuous = summary(actors)
        store = dd.SqliteView(os.path.join(folder, name + ".db"))
        # The data file is the mirror while the desks still run, and after they quit.
        clients, registry, found = dd.check_store(store, reported)
        problems = failures + vacuous + found + [
            "before the desks quit: " + text
            for text in dd.check_mirror(ctx.dump, folder, clients, registry)]
        problems += views_match(desks, clients) + quit_all(desks)
        clients, registry, found = dd.check_store(store, reported)
        problems += found + dd.check_mirror(ctx.dump, folder, clients, registry)
        fail_if(problems, desks)
        print(f"  ok: {len(clients)} clients, data file {registry['data_file']}")


# --- conflicts ---------------------------------------------------------------------------------

BROWN = dict(surname="Brown", code="2", sport="swimming", coach="Lee", duration="45",
             start="2021-11-05", price="2.5")
SMITH = dict(surname="Smith", code="1", sport="running", coach="Kim", duration="30",
             start="2022-03-14", price="3")

# (name, A's action, B's action while A shows client 1, the words of A's refusal). A's form
# changes the duration, B's the coach.
CONFLICTS = [
    ("A edits, B deletes", "r 1", "d 1", "another desk deleted client 1"),
    ("A deletes, B edits", "d 1", "r 1", "another desk edited client 1"),
    ("A edits, B edits", "r 1", "r 1", "another desk edited client 1"),
    ("A deletes, B deletes", "d 1", "d 1", "another desk deleted client 1"),
    ("A undoes, B edits that client", "u", "r 2", "another desk edited client 2"),
]


def conflicts(ctx):
    problems = []
    for number, (name, a_key, b_key, words) in enumerate(CONFLICTS):
        folder = ctx.folder(f"conflict{number}")
        a = ctx.desk(["desk"], folder, f"conflict{number}-A")
        seeded = [dd.act(a, "a", dd.FixedForm(**record)).done for record in (BROWN, SMITH)]
        b = ctx.desk(["desk"], folder, f"conflict{number}-B")
        b_form = dd.FixedForm(coach="Park") if b_key.startswith("r") else dd.FixedForm(**SMITH)
        b_did = []
        a_did = dd.act(a, a_key, dd.FixedForm(duration="50"),
                       pause=lambda: b_did.append(dd.act(b, b_key, b_form)))
        case = []
        if not b_did or b_did[0].done is None:
            case.append(f"B's '{b_key}' was not done: {b_did[0].lines if b_did else 'not run'}")
        if a_did.done is not None or a_did.refused is None or words not in a_did.refused:
            case.append(f"A's '{a_key}' was not refused with '{words}': {a_did.lines}")
        reported = seeded + [outcome.done for outcome in b_did if outcome.done]
        clients, registry, found = dd.check_store(dd.SqliteView(os.path.join(folder, "desk.db")),
                                                  reported)
        case += found + dd.check_mirror(ctx.dump, folder, clients, registry)
        # A goes on, and its table is the store's.
        shown = dd.act(a, "s")
        if dd.table_ids(shown.lines) != sorted(clients):
            case.append(f"after the refusal A shows {shown.lines}, the store has {sorted(clients)}")
        case += quit_all([a, b])
        if case:
            problems += [f"{name}: {text}" for text in case]
            fail_if([], [a, b])
        else:
            print(f"ok   {name}: {a_did.refused}")
    fail_if(problems)


# --- killed ------------------------------------------------------------------------------------

def killed(ctx):
    """Desks 1 to 3 killed at random right after a change's last answer and started again;
    desk 0 lives through the run. Then three more kills in a change, each followed by one
    change of desk 0, after which the data file must be the store's mirror again."""
    name = "team1"
    folder = ctx.folder("killed")
    store = dd.SqliteView(os.path.join(folder, name + ".db"))
    starts = [0] * 4

    def restart(index):
        starts[index] += 1
        return ctx.desk([name], folder, f"killed-desk{index}.{starts[index]}")

    desks = [ctx.desk([name], folder, f"killed-desk{i}.0") for i in range(4)]
    print(f"registry {name}, {ctx.seconds} s, seed {ctx.seed}")
    actors, kills, failures = dd.run_desks(desks, ctx.seconds, ctx.seed, kills=10,
                                           killable={1, 2, 3}, restart=restart)
    reported, problems = summary(actors, kills)
    problems += failures
    rng = random.Random(ctx.seed)
    for round_number in range(3):
        victim = 1 + round_number
        ids = sorted(store.read()[0]) or [1]
        key = rng.choice(("a", f"r {rng.choice(ids)}", f"d {rng.choice(ids)}", "u"))
        key = "a" if round_number == 0 else key
        outcome = dd.act(desks[victim], key, dd.Form(rng, keep=0),
                         kill=rng.uniform(0, 0.005))
        kills += outcome.killed
        if outcome.done:
            reported.append(outcome.done)
        after = dd.act(desks[0], "a", dd.Form(rng, keep=0))
        if not after.done:
            problems.append(f"desk 0 could not add after a kill: {after.lines}")
        else:
            reported.append(after.done)
        clients, registry, found = dd.check_store(store, reported, unreported_allowed=kills)
        problems += found + [f"after a kill in '{key}' and desk 0's add: {text}" for text in
                             dd.check_mirror(ctx.dump, folder, clients, registry)]
        if outcome.killed:
            desks[victim] = restart(victim)
    problems += quit_all(desks)
    clients, registry, found = dd.check_store(store, reported, unreported_allowed=kills)
    problems += found + dd.check_mirror(ctx.dump, folder, clients, registry)
    fail_if(problems, desks)
    unreported = len(store.read()[1]) - len(reported)
    print(f"  ok: {kills} kills ({unreported} of them after the commit, before the report), "
          f"{len(clients)} clients, data file {registry['data_file']}")


# --- start_race ----------------------------------------------------------------------------------

def script(surname):
    record = dict(BROWN, surname=surname)
    return ("a\n" + "\n".join(record[key] for key in
                              ("surname", "code", "sport", "coach", "duration", "start", "price"))
            + "\nq\n")


def race_once(ctx, kind, number, template):
    """Two desks started at once, each adding one client; the problems seen."""
    folder = os.path.join(ctx.root, f"race-{kind}-{number}")
    if template:
        shutil.copytree(template, folder)
    else:
        os.mkdir(folder)
    environment = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
    started = time.monotonic()
    procs = [subprocess.Popen([ctx.club, "desk"], cwd=folder, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
             for _ in range(2)]
    outputs = []
    for proc, surname in zip(procs, ("Left", "Right")):
        try:
            out, err = proc.communicate(script(surname).encode(), timeout=dd.TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            err += b" (it did not end in time)"
        outputs.append((proc.returncode, out.decode(errors="replace"),
                        err.decode(errors="replace"), time.monotonic() - started))
    problems, reported = [], []
    for (status, out, err, took), surname in zip(outputs, ("Left", "Right")):
        lines = out.splitlines()
        added = [text for text in lines if text.startswith("Client ") and " added" in text]
        if status != 0 or dd.MENU not in lines or not added:
            problems.append(f"status {status} (within {took:.1f} s of the start), stdout ends "
                            f"{lines[-4:]}, stderr {err.strip()}")
        else:
            reported.append(("add", int(added[0].split()[1]),
                             dd.record(surname, *list(BROWN.values())[1:5],
                                       *dd.parse_date(BROWN["start"]), BROWN["price"])))
    if template:
        reported.append(("add", 1, dd.record("Brown", *list(BROWN.values())[1:5],
                                             *dd.parse_date(BROWN["start"]), BROWN["price"])))
    if not problems:
        clients, registry, found = dd.check_store(dd.SqliteView(os.path.join(folder, "desk.db")),
                                                  reported)
        problems += found + dd.check_mirror(ctx.dump, folder, clients, registry)
        if len(clients) != (3 if template else 2):
            problems.append(f"the store holds {len(clients)} clients")
    if not problems:
        shutil.rmtree(folder)
    return [f"{kind} registry, pair {number}: {text}" for text in problems]


def start_race(ctx):
    template = ctx.folder("race-template")
    done = subprocess.run([ctx.club, "desk"], input=script("Brown").encode(), cwd=template,
                          capture_output=True, timeout=dd.TIMEOUT)
    assert done.returncode == 0, done.stderr
    jobs = ([("new", i, None) for i in range(ctx.pairs)]
            + [("existing", i, template) for i in range(ctx.pairs)])
    problems = []
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        for found in pool.map(lambda job: race_once(ctx, *job), jobs):
            problems += found
    print(f"{len(jobs)} pairs, {len(problems)} problems")
    fail_if(problems[:10])


# --- PostgreSQL -----------------------------------------------------------------------------------

def postgres_server(ctx):
    """A started server, or the end of the test as skipped when there is none to have."""
    help_text = subprocess.run([ctx.club, "--help"], capture_output=True, text=True,
                               timeout=dd.TIMEOUT).stdout
    if "--store" not in help_text:
        print("skipped: this club has no --store option (no PostgreSQL store) yet")
        sys.exit(77)
    try:
        server = pgserver.PgServer()
    except pgserver.Unavailable as why:
        pgserver.skip_or_fail(str(why))
    return server


def pg_random(ctx):
    """Four desks on one PostgreSQL store, each with its own mirror in its own folder; every
    mirror is the store's after its desk took in the last change."""
    with postgres_server(ctx) as server:
        server.create_database("clubs")
        store = "--store=" + server.conninfo("clubs")
        folders = [ctx.folder(f"pg-desk{i}") for i in range(4)]
        desks = [ctx.desk([store, "desk"], folders[i], f"pg-desk{i}") for i in range(4)]
        print(f"{ctx.seconds} s, seed {ctx.seed}")
        actors, _, failures = dd.run_desks(desks, ctx.seconds, ctx.seed)
        reported, vacuous = summary(actors)
        clients, registry, found = dd.check_store(dd.PgView(server, "clubs"), reported)
        problems = failures + vacuous + found + views_match(desks, clients) + quit_all(desks)
        for folder in folders:
            problems += dd.check_mirror(ctx.dump, folder, clients, registry)
        fail_if(problems, desks)
        print(f"  ok: {len(clients)} clients")


SECRET = "Sekr3t-Wort-77"


def pg_faults(ctx):
    """A desk goes on through a crash restart of the server, one of them in the middle of a
    change, and loses nothing it reported done; a conninfo with a password is refused without
    showing it."""
    with postgres_server(ctx) as server:
        server.create_database("clubs")
        folder = ctx.folder("pg-restart")
        desk = ctx.desk(["--store=" + server.conninfo("clubs"), "desk"], folder, "pg-restart")
        rng = random.Random(ctx.seed)
        reported, problems = [], []

        def change(key, **hooks):
            outcome = dd.act(desk, key, dd.Form(rng, keep=0), **hooks)
            if outcome.done:
                reported.append(outcome.done)
            return outcome

        for _ in range(3):
            change("a")
        server.restart_immediate()
        after = [change(key) for key in ("a", "r 1", "a")]
        if not any(outcome.done for outcome in after):
            problems.append(f"no change was done after the restart: {[o.lines for o in after]}")
        # The server crashes while the desk commits.
        change("a", after_last=server.restart_immediate)
        after = [change(key) for key in ("a", "d 2")]
        if not any(outcome.done for outcome in after):
            problems.append(f"no change was done after the restart in a commit: "
                            f"{[o.lines for o in after]}")
        problems += quit_all([desk])
        clients, registry, found = dd.check_store(dd.PgView(server, "clubs"), reported,
                                                  unreported_allowed=0)
        problems += found + dd.check_mirror(ctx.dump, folder, clients, registry)
        print(f"  standard error after the restarts: {desk.stderr().strip()!r}")
        fail_if(problems, [desk])
        print(f"ok   restarts: {len(reported)} changes reported done, all in the store")

        keywords = server.conninfo("clubs") + f" password={SECRET}"
        uri = f"postgresql://club:{SECRET}@/clubs?host={server.folder}"
        for number, conninfo in enumerate((keywords, uri)):
            folder = ctx.folder(f"pg-password{number}")
            done = subprocess.run([ctx.club, "--store=" + conninfo, "desk"], input=b"q\n",
                                  cwd=folder, capture_output=True, timeout=dd.TIMEOUT)
            shown = (done.stdout + done.stderr).decode(errors="replace")
            if done.returncode == 0 or SECRET in shown or ".pgpass" not in shown:
                form = "keywords" if number == 0 else "URI"
                leaked = " (the password is in it)" if SECRET in shown else ""
                problems.append(f"a conninfo with a password ({form}): status {done.returncode}"
                                f", output{leaked} {shown.replace(SECRET, '<password>')!r}")
            elif os.listdir(folder):
                problems.append(f"a refused conninfo left files: {os.listdir(folder)}")
        fail_if(problems)
        print("ok   a conninfo with a password is refused, the password not shown")


CASES = {"random": random_desks, "conflicts": conflicts, "killed": killed,
         "start_race": start_race, "pg_random": pg_random, "pg_faults": pg_faults}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("club")
    parser.add_argument("dump")
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--pairs", type=int, default=200)
    ctx = Context(parser.parse_args())
    print(f"seed {ctx.seed} (rerun with --seed {ctx.seed})")
    try:
        CASES[parser.parse_args().case](ctx)
    except SystemExit:
        shutil.rmtree(ctx.root, ignore_errors=True)
        raise
    except (AssertionError, dd.DeskFailed) as failure:
        print(f"FAIL: {failure}\n(seed {ctx.seed}; the folders are kept in {ctx.root})")
        return 1
    shutil.rmtree(ctx.root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
