"""A throwaway PostgreSQL server for a test: initdb with trust authentication in a temporary
folder, listening on a Unix socket in that folder only (no TCP port), stopped and removed at
the end. Under root the server's programs run as the `postgres` user (initdb and postgres
refuse root), the folder owned by it.

    with PgServer() as server:
        server.create_database("clubs")
        conninfo = server.conninfo("clubs")

PgServer() raises Unavailable when the server's programs are not installed; `skip_or_fail`
turns that into a skip (status 77), or a failure when CI=true.
"""

import glob
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile

USER = "club"
TIMEOUT = 60


class Unavailable(Exception):
    """The server's programs are missing."""


def skip_or_fail(reason):
    """Ends the test: skipped (status 77), or failed when CI=true, which needs every test."""
    if os.environ.get("CI") == "true":
        print(f"FAIL: {reason}, and CI needs these tests")
        sys.exit(1)
    print(f"skipped: {reason}")
    sys.exit(77)


def bindir():
    """The folder of initdb, pg_ctl and postgres: pg_config's, else Debian's newest."""
    candidates = []
    try:
        done = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True,
                              timeout=TIMEOUT)
        if done.returncode == 0:
            candidates.append(done.stdout.strip())
    except OSError:
        pass
    candidates += sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                         key=lambda path: int(path.split("/")[-2]) if path.split("/")[-2].isdigit()
                         else 0, reverse=True)
    for folder in candidates:
        programs = ("initdb", "pg_ctl", "postgres")
        if all(os.access(os.path.join(folder, p), os.X_OK) for p in programs):
            return folder
    raise Unavailable("no PostgreSQL server programs (initdb, pg_ctl, postgres) were found; "
                      "Debian's postgresql package has them")


def psql_program(folder):
    """psql: on the PATH, else beside the server's programs in `folder`."""
    psql = shutil.which("psql") or os.path.join(folder, "psql")
    if not os.access(psql, os.X_OK):
        raise Unavailable("psql is missing (Debian's postgresql-client)")
    return psql


def kill_server(data):
    """SIGKILL at once to the postmaster of the data folder `data` and to its every child, as when
    its machine is lost."""
    with open(os.path.join(data, "postmaster.pid")) as text:
        postmaster = int(text.readline())
    kill_all([postmaster, *children(postmaster)])


def children(pid):
    """The processes whose parent is `pid`."""
    listed = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True,
                            text=True, timeout=TIMEOUT).stdout.split()
    return [int(child) for child in listed]


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def psql_run(psql, conninfo, sql):
    """Runs `sql` with the psql program `psql` on `conninfo`; returns its unaligned output,
    fields separated by \\x1f."""
    done = subprocess.run([psql, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-F", "\x1f",
                           "-P", "null=\\N", "-d", conninfo, "-c", sql],
                          capture_output=True, text=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError(f"psql failed: {done.stderr}")
    return done.stdout


def query(psql, conninfo, sql):
    """The rows of `sql`, each a list of texts (None for NULL)."""
    return [[None if field == "\\N" else field for field in line.split("\x1f")]
            for line in psql_run(psql, conninfo, sql).splitlines()]


class PgServer:
    def __init__(self):
        self.bin = bindir()
        self.psql = psql_program(self.bin)
        self.as_root = os.geteuid() == 0
        if self.as_root:
            try:
                self.owner = pwd.getpwnam("postgres")
            except KeyError as error:
                raise Unavailable("running as root, but there is no postgres user to run the "
                                  "server as") from error
        self.folder = tempfile.mkdtemp(prefix="pg-")
        self.data = os.path.join(self.folder, "data")
        self.log = os.path.join(self.folder, "log")
        if self.as_root:
            os.chown(self.folder, self.owner.pw_uid, self.owner.pw_gid)
        self.running = False

    def _server_command(self, program, *args):
        command = [os.path.join(self.bin, program), *args]
        if self.as_root:
            command = ["runuser", "-u", "postgres", "--", *command]
        done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT,
                              cwd=self.folder)
        if done.returncode != 0:
            log = ""
            if os.path.exists(self.log):
                with open(self.log, errors="replace") as text:
                    log = text.read()[-3000:]
            raise RuntimeError(f"{program} {' '.join(args)} failed with status {done.returncode}:"
                               f"\n{done.stdout}{done.stderr}\nserver log:\n{log}")
        return done

    def _pg_ctl(self, action, *extra):
        options = f"-k {self.folder} -c listen_addresses=''"
        return self._server_command("pg_ctl", "-D", self.data, "-w", "-t", str(TIMEOUT),
                                    "-l", self.log, "-o", options, action, *extra)

    def make_standby_of(self, primary):
        """Makes this server's data a streaming standby of `primary` (pg_basebackup -R), to be
        started with start()."""
        self._server_command("pg_basebackup", "-D", self.data, "-R", "-X", "stream", "-c", "fast",
                             "-d", f"host={primary.folder} user={USER}")

    def promote(self):
        """Ends a standby's recovery: it takes changes from then on."""
        self._server_command("pg_ctl", "-D", self.data, "-w", "-t", str(TIMEOUT), "promote")

    def kill(self):
        """The machine lost: the postmaster and every process of the server get SIGKILL at once;
        the folder stays."""
        kill_server(self.data)
        self.running = False

    def start(self):
        if not os.path.exists(self.data):
            self._server_command("initdb", "-D", self.data, "-U", USER, "-A", "trust",
                                 "--no-sync", "-E", "UTF8", "--locale=C")
        self._pg_ctl("start")
        self.running = True

    def restart_immediate(self):
        """A crash restart: the server stops without a checkpoint and recovers on start."""
        self._pg_ctl("restart", "-m", "immediate")

    def stop(self):
        if self.running:
            self.running = False
            self._pg_ctl("stop", "-m", "fast")

    def conninfo(self, database):
        return f"host={self.folder} dbname={database} user={USER}"

    def psql_run(self, database, sql):
        """Runs `sql` with psql; returns its unaligned output, fields separated by \\x1f."""
        return psql_run(self.psql, self.conninfo(database), sql)

    def query(self, database, sql):
        """The rows of `sql`, each a list of texts (None for NULL)."""
        return query(self.psql, self.conninfo(database), sql)

    def create_database(self, name):
        self.psql_run("postgres", f'CREATE DATABASE "{name}"')

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *failure):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
        return False
