"""A lost machine that Patroni fails over by itself: one etcd and two Patroni agents on the
loopback (synchronous mode, a 10 s leader lease), several console desks and a web desk adding
clients through a multi-host connection string (both servers over TCP, read-write only). The
test kills the leader's agent and its every server process with SIGKILL and waits for Patroni to
promote the standby, touching nothing else. Then: every add reported done is on the new
primary, once; no id is given twice; the history has no gap; every desk went on without a
restart and quits with status 0. It prints the time from the kill to Patroni's new leader and to
the first commit on it (not asserted).

Usage: patroni_test.py CLUB CLUB_WEB PATRONI ETCD
Skipped (status 77) without Patroni, etcd or PostgreSQL's server programs, but for CI=true."""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "club-web"))
import club_web_test  # noqa: E402
import pgserver  # noqa: E402
from club_web_test import ENV  # noqa: E402
from failover_test import (ConsoleDesk, WebDesk, check, held_problems,  # noqa: E402
                           went_on_problems)
from patroni_cluster import PatroniCluster  # noqa: E402

DESKS = 3
# Patroni's leader lease and loop, short so that the failover comes within seconds.
TIMING = {"ttl": 10, "loop_wait": 2, "retry_timeout": 4}
# The whole test ends by then, whatever it waits for; cleaning up follows.
LIMIT = 100


class OutOfTime(Exception):
    pass


def out_of_time(*_):
    raise OutOfTime(f"the test took more than {LIMIT} s")


def main():
    club, club_web, patroni, etcd = sys.argv[1:5]
    club_web_test.CLUB = club
    try:
        cluster = PatroniCluster(patroni, etcd, **TIMING)
    except pgserver.Unavailable as why:
        pgserver.skip_or_fail(str(why))
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(LIMIT)
    with cluster, tempfile.TemporaryDirectory() as folder:
        try:
            cluster.start()
            cluster.psql_run(0, "postgres", 'CREATE DATABASE "clubs"')
            run(club, club_web, cluster, folder)
        except (AssertionError, OutOfTime) as failure:
            signal.alarm(0)
            print(f"FAIL: {failure}\nThe logs of etcd and Patroni:\n{cluster.logs()}")
            sys.exit(1)
        finally:
            signal.alarm(0)  # the cleaning up is never cut short
    print("ok")


def run(club, club_web, cluster, folder):
    env, store = cluster.client_env(ENV), cluster.store("clubs")
    made = subprocess.run([club, "--store=" + store, "team1"], cwd=folder, env=env,
                          input=b"q\n", capture_output=True, timeout=60)
    check(made.returncode == 0, f"the store was not made: {made.stderr!r}")
    started = []  # each desk as it starts, to be killed at the end
    try:
        for i in range(DESKS):
            desk_folder = os.path.join(folder, f"desk{i}")
            os.makedirs(desk_folder)
            started.append(ConsoleDesk(club, store, desk_folder, f"desk{i}", env))
        web_folder = os.path.join(folder, "web")
        os.makedirs(web_folder)
        started.append(WebDesk(club_web, store, web_folder, env))
        load_and_check(started[:-1], started[-1], cluster)
    finally:
        # However the check ends, no desk outlives the test.
        for desk in started:
            if desk.proc.poll() is None:
                desk.proc.kill()
                desk.proc.wait()


def load_and_check(desks, web, cluster):
    stop = threading.Event()
    workers = [threading.Thread(target=d.add_until, args=(stop,), daemon=True)
               for d in [*desks, web]]
    try:
        for worker in workers:
            worker.start()
        time.sleep(3)
        killed_at, killed_clock = cluster.lose(0)
        while not cluster.is_primary(1):
            check(time.monotonic() < killed_at + 60, "Patroni promoted no standby within 60 s")
            time.sleep(0.1)
        promoted = time.monotonic()
        time.sleep(5)
    finally:
        stop.set()
        for worker in workers:
            worker.join(timeout=60)
    problems = [f"{d.name} ended: {d.err()[-500:]!r}" for d in desks if d.proc.poll() is not None]
    check(not problems, problems)

    reported = [r for d in [*desks, web] for r in d.reported]
    problems, stored = held_problems(reported, lambda sql: cluster.query(1, "clubs", sql))
    # The first commit after the kill can only be the new primary's.
    [[first_commit]] = cluster.query(
        1, "clubs", "SELECT extract(epoch FROM min(pg_xact_commit_timestamp(xmin))) FROM history "
        f"WHERE pg_xact_commit_timestamp(xmin) > to_timestamp({killed_clock})")
    problems += went_on_problems(desks, web, promoted)
    after = [r for r in reported if r[2] > killed_at]
    print(f"  {len(reported)} adds reported done, {len(after)} after the kill, "
          f"{sum(len(d.not_done) for d in [*desks, web])} answered otherwise; "
          f"{stored} clients on the new primary")
    figures = [f"Patroni's new leader taking writes {promoted - killed_at:.2f} s"]
    if first_commit is not None:
        figures.append(f"the first commit on it {float(first_commit) - killed_clock:.2f} s")
    print(f"  from the SIGKILL (ttl {TIMING['ttl']} s, loop_wait {TIMING['loop_wait']} s, "
          f"retry_timeout {TIMING['retry_timeout']} s): " + "; ".join(figures))
    check(not problems, "\n".join(problems))


if __name__ == "__main__":
    main()
