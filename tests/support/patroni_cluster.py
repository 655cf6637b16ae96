"""A throwaway Patroni cluster for a test: one etcd and two Patroni agents, each running its own
PostgreSQL server, all on the loopback at free ports, in one temporary folder that is removed at
the end with every process killed. Under root, etcd and Patroni run as the `postgres` user (the
server refuses root). The servers take the club role (a superuser) and the replication role over
TCP with passwords made at random for the run, kept in files of mode 0600 and never printed; a
server's own Unix socket, in its private folder, trusts its user as the other tests' servers do.

    with PatroniCluster(patroni, etcd, ttl=10, loop_wait=2, retry_timeout=4) as cluster:
        cluster.start()                 # node 0 leads, node 1 its synchronous standby
        env = cluster.client_env(ENV)   # PGPASSFILE for desks that use cluster.store("clubs")

PatroniCluster() raises pgserver.Unavailable when the programs `patroni` and `etcd` (paths, as
CMake found them) or the server's programs are missing.
"""

import json
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pgserver

SCOPE = "club"


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def get_json(url, timeout=2):
    """The status and JSON body of a GET of `url`; (None, None) when nothing answers."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            return response.status, json.loads(response.read() or b"null")
    except urllib.error.HTTPError as error:
        try:
            return error.code, json.loads(error.read() or b"null")
        except ValueError:
            return error.code, None
    except (OSError, ValueError):
        return None, None


def descendants(pid):
    """`pid`'s children, their children and so on."""
    found, todo = [], [pid]
    while todo:
        for child in pgserver.children(todo.pop()):
            found.append(child)
            todo.append(child)
    return found


class Node:
    """One database machine: its Patroni agent and the PostgreSQL server that the agent runs."""

    def __init__(self, cluster, index):
        self.name = f"node{index}"
        self.port, self.rest_port = free_port(), free_port()
        self.folder = os.path.join(cluster.folder, self.name)
        self.data = os.path.join(self.folder, "data")
        self.config = os.path.join(self.folder, "patroni.yml")
        self.log = os.path.join(self.folder, "patroni.log")
        self.proc = None

    def rest(self, path):
        return get_json(f"http://127.0.0.1:{self.rest_port}{path}")

    def postmaster(self):
        """The pid of the node's postmaster, or None when it has none."""
        try:
            with open(os.path.join(self.data, "postmaster.pid")) as text:
                return int(text.readline())
        except (OSError, ValueError):
            return None


class PatroniCluster:
    def __init__(self, patroni, etcd, ttl, loop_wait, retry_timeout):
        self.patroni, self.etcd = patroni, etcd
        if not patroni or not os.access(patroni, os.X_OK):
            raise pgserver.Unavailable("patroni is not installed (Debian's patroni)")
        if not etcd or not os.access(etcd, os.X_OK):
            raise pgserver.Unavailable("etcd is not installed (Debian's etcd-server)")
        self.bin = pgserver.bindir()
        self.psql = pgserver.psql_program(self.bin)
        self.owner = None
        if os.geteuid() == 0:
            try:
                self.owner = pwd.getpwnam("postgres")
            except KeyError as error:
                raise pgserver.Unavailable("running as root, but there is no postgres user to "
                                           "run Patroni as") from error
        self.timing = {"ttl": ttl, "loop_wait": loop_wait, "retry_timeout": retry_timeout}
        self.passwords = {"superuser": secrets.token_hex(16),
                          "replication": secrets.token_hex(16)}
        self.folder = tempfile.mkdtemp(prefix="patroni-")
        self._own(self.folder)
        self.etcd_port, self.etcd_peer_port = free_port(), free_port()
        self.etcd_log = os.path.join(self.folder, "etcd.log")
        self.etcd_proc = None
        self.nodes = [Node(self, 0), Node(self, 1)]
        # The clients' password file: the club role's password for both servers.
        self.client_pgpass = os.path.join(self.folder, "client.pgpass")
        self._write(self.client_pgpass,
                    f"127.0.0.1:*:*:{pgserver.USER}:{self.passwords['superuser']}\n")

    def _own(self, path):
        if self.owner:
            os.chown(path, self.owner.pw_uid, self.owner.pw_gid)

    def _write(self, path, text, owned=False):
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as file:
            file.write(text)
        if owned:
            self._own(path)

    def _spawn(self, command, log, cwd):
        """Starts `command` as the servers' user, its output into the file `log`."""
        as_owner = {}
        if self.owner:
            as_owner = {"user": self.owner.pw_uid, "group": self.owner.pw_gid, "extra_groups": []}
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cwd,
               "LC_ALL": "C.UTF-8", "TZ": "UTC"}
        with open(log, "ab") as output:
            return subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                    stdout=output, stderr=subprocess.STDOUT,
                                    start_new_session=True, **as_owner)

    def _wait(self, what, ready, timeout=60):
        deadline = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} within {timeout} s (see logs())")
            time.sleep(0.1)

    def start(self):
        """etcd, then node 0 (which makes the cluster and leads), then node 1 (a copy of it);
        returns once node 1 streams from node 0 as its synchronous standby."""
        self._start_etcd()
        first, second = self.nodes
        self._start_node(first)
        self._wait("node0 leading", lambda: first.rest("/primary")[0] == 200)
        self._start_node(second)
        self._wait("node1 a synchronous standby", self._synchronous)

    def _start_etcd(self):
        data = os.path.join(self.folder, "etcd")
        os.mkdir(data, 0o700)
        self._own(data)
        client = f"http://127.0.0.1:{self.etcd_port}"
        peer = f"http://127.0.0.1:{self.etcd_peer_port}"
        self.etcd_proc = self._spawn(
            [self.etcd, "--name", "etcd0", "--data-dir", data, "--listen-client-urls", client,
             "--advertise-client-urls", client, "--listen-peer-urls", peer,
             "--initial-advertise-peer-urls", peer, "--initial-cluster", f"etcd0={peer}",
             "--initial-cluster-state", "new", "--initial-cluster-token", secrets.token_hex(8)],
            self.etcd_log, self.folder)
        self._wait("etcd answering",
                   lambda: get_json(f"{client}/health")[1] == {"health": "true"}
                   or self._ended(self.etcd_proc, "etcd"))

    def _ended(self, proc, name):
        if proc.poll() is not None:
            raise AssertionError(f"{name} ended with status {proc.returncode} (see logs())")
        return False

    def _start_node(self, node):
        os.mkdir(node.folder, 0o700)
        self._own(node.folder)
        address = lambda port: f"127.0.0.1:{port}"  # noqa: E731
        config = {
            "scope": SCOPE,
            "name": node.name,
            "log": {"level": "INFO"},
            "restapi": {"listen": address(node.rest_port),
                        "connect_address": address(node.rest_port)},
            "etcd3": {"hosts": [address(self.etcd_port)]},
            "bootstrap": {
                "dcs": dict(self.timing, synchronous_mode=True, maximum_lag_on_failover=0,
                            postgresql={"use_pg_rewind": False, "use_slots": True,
                                        # Commit times, so that a test can tell
                                        # when the first commit on a new primary was.
                                        "parameters": {"synchronous_commit": "on",
                                                       "track_commit_timestamp": "on",
                                                       "max_connections": 50}}),
                "initdb": [{"encoding": "UTF8"}, {"locale": "C"}, {"auth-local": "trust"},
                           {"auth-host": "scram-sha-256"}],
            },
            "postgresql": {
                "listen": address(node.port),
                "connect_address": address(node.port),
                "data_dir": node.data,
                "bin_dir": self.bin,
                "pgpass": os.path.join(node.folder, "pgpass"),
                "use_unix_socket": True,
                "authentication": {
                    "superuser": {"username": pgserver.USER,
                                  "password": self.passwords["superuser"]},
                    "replication": {"username": "replicator",
                                    "password": self.passwords["replication"]},
                },
                "parameters": {"unix_socket_directories": node.folder},
                # Over TCP only with a password, replication by its own role alone.
                "pg_hba": ["local all all trust",
                           "host replication replicator 127.0.0.1/32 scram-sha-256",
                           f"host all {pgserver.USER} 127.0.0.1/32 scram-sha-256"],
            },
            "tags": {"nofailover": False, "noloadbalance": False, "clonefrom": False,
                     "nosync": False},
        }
        # JSON is YAML too.
        self._write(node.config, json.dumps(config, indent=1), owned=True)
        node.proc = self._spawn([self.patroni, node.config], node.log, node.folder)

    def _synchronous(self):
        for node in self.nodes:
            self._ended(node.proc, f"{node.name}'s Patroni")
        _, cluster = self.nodes[0].rest("/cluster")
        roles = {m.get("name"): m.get("role") for m in (cluster or {}).get("members", [])}
        if roles != {"node0": "leader", "node1": "sync_standby"}:
            return False
        return self.query(0, "postgres", "SELECT count(*) FROM pg_stat_replication "
                          "WHERE sync_state = 'sync' AND state = 'streaming'") == [["1"]]

    def lose(self, index):
        """The node's machine lost: its Patroni agent, the agent's children, its postmaster and
        the postmaster's children all get SIGKILL at once. Returns the moment of the kill, as
        time.monotonic() and as time.time()."""
        node = self.nodes[index]
        pids = []
        if node.proc and node.proc.poll() is None:
            pids += [node.proc.pid, *descendants(node.proc.pid)]
        postmaster = node.postmaster()
        if postmaster:
            pids += [postmaster, *pgserver.children(postmaster)]
        pgserver.kill_all(pids)
        moment = time.monotonic(), time.time()
        if node.proc:
            node.proc.wait()
        return moment

    def is_primary(self, index):
        """Whether the node's Patroni says it leads with a server taking writes."""
        return self.nodes[index].rest("/primary")[0] == 200

    def store(self, database):
        """The desks' connection string: both servers over TCP, the one taking writes kept."""
        ports = ",".join(str(node.port) for node in self.nodes)
        return (f"host=127.0.0.1,127.0.0.1 port={ports} dbname={database} "
                f"user={pgserver.USER} target_session_attrs=read-write")

    def client_env(self, env):
        """`env` with the password file that the clients of store() need."""
        return dict(env, PGPASSFILE=self.client_pgpass)

    def conninfo(self, index, database):
        node = self.nodes[index]
        return f"host={node.folder} port={node.port} dbname={database} user={pgserver.USER}"

    def query(self, index, database, sql):
        """The rows of `sql` on the node's server, through its own Unix socket."""
        return pgserver.query(self.psql, self.conninfo(index, database), sql)

    def psql_run(self, index, database, sql):
        return pgserver.psql_run(self.psql, self.conninfo(index, database), sql)

    def logs(self):
        """The end of each program's log, every password masked."""
        parts = []
        for name, path in [("etcd", self.etcd_log)] + [(n.name, n.log) for n in self.nodes]:
            try:
                with open(path, errors="replace") as text:
                    tail = text.read()[-2500:]
            except OSError:
                continue
            for password in self.passwords.values():
                tail = tail.replace(password, "***")
            parts.append(f"--- {name}:\n{tail}")
        return "\n".join(parts)

    def close(self):
        for index in range(len(self.nodes)):
            self.lose(index)
        if self.etcd_proc and self.etcd_proc.poll() is None:
            self.etcd_proc.kill()
            self.etcd_proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.close()
        return False
