"""What the tests of the web desk share: a browser tab that keeps its session cookie and reads a
page's CSRF token, over HTTP or HTTPS and from a loopback address of its own; its login; a
self-signed certificate for a desk that speaks TLS; a throwaway nginx on the loopback, never run
as root, and its configuration (which the benchmarks use too); and the stop of a server process
that may not stop by itself."""

import http.client
import os
import re
import signal
import socket
import subprocess
import time
import urllib.parse


class Tab:
    """One browser tab: its own cookie, to one port (or another per request), over HTTP or
    HTTPS (with `context`), from `source` (another loopback address is another peer to the
    desk's login throttle)."""

    def __init__(self, port, context=None, source="127.0.0.1"):
        self.port, self.context, self.cookie = port, context, None
        self.source = (source, 0)

    def request(self, method, path, form=None, headers=None, port=None):
        """Sends one request on a connection of its own; returns the status, the headers and
        the body as text. A form is sent urlencoded; a cookie that the answer sets is kept."""
        if self.context:
            conn = http.client.HTTPSConnection("127.0.0.1", port or self.port, context=self.context,
                                               timeout=30, source_address=self.source)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=30,
                                              source_address=self.source)
        headers = dict(headers or {})
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if self.cookie:
            headers["Cookie"] = self.cookie
        try:
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            data = response.read().decode(errors="replace")
        finally:
            conn.close()
        cookie = response.getheader("Set-Cookie")
        if cookie:
            self.cookie = cookie.split(";")[0]
        return response.status, response.headers, data

    def get(self, path):
        return self.request("GET", path)

    def token(self, path="/login"):
        """The CSRF token of the form on the page at `path`."""
        status, _, body = self.get(path)
        assert status == 200, (path, status, body)
        return re.search(r'name="csrf" value="([^"]+)"', body).group(1)

    def login(self, name, password, next_path="/", csrf=True, headers=None):
        """Posts the login form: with the login page's token, or `csrf` as given (a false one
        sends none)."""
        form = {"name": name, "password": password, "next": next_path}
        if csrf is True:
            form["csrf"] = self.token()
        elif csrf:
            form["csrf"] = csrf
        return self.request("POST", "/login", form, headers)


def tls_files(folder):
    """Makes a self-signed certificate for 127.0.0.1 and its key in `folder`; returns their
    paths."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"],
                   capture_output=True, check=True)
    return cert, key


def free_port():
    """A TCP port of the loopback that nothing listens on now."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def stop_process(proc, sig=signal.SIGTERM, timeout=30):
    """Sends `sig` to `proc` unless it has ended, and waits for it `timeout` seconds; one that
    does not end by then is killed. Returns whether it ended on its own."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        proc.communicate(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return False


def nginx_conf(prefix, workers, error_log, body):
    """The whole config of a throwaway nginx that keeps every file under `prefix`; `body` goes
    inside its http block."""
    return f"""daemon off;
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {error_log};
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  keepalive_requests 100000;
{body}}}
"""


class Nginx:
    """Debian's nginx as a throwaway process with a prefix of its own in `folder`/nginx,
    serving `http_block(port)` (the inside of its http block, upstreams and servers, listening
    on `port`) on a free loopback port. Under root it runs as nobody, who owns only its
    prefix."""

    def __init__(self, nginx, folder, http_block, seconds=30):
        self.prefix = os.path.join(folder, "nginx")
        os.makedirs(self.prefix)
        self.port = free_port()
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_conf(self.prefix, 1, self.prefix + "/error.log", http_block(self.port)))
        as_user = ()
        if os.geteuid() == 0:
            os.chmod(folder, 0o755)
            os.chown(self.prefix, 65534, 65534)
            as_user = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        self.proc = subprocess.Popen([*as_user, nginx, "-p", self.prefix, "-e",
                                      self.prefix + "/error.log", "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"nginx ended at its start: {self.error_log()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise AssertionError(f"nginx did not listen on {self.port}")

    def error_log(self):
        try:
            with open(os.path.join(self.prefix, "error.log")) as log:
                return log.read()
        except OSError as error:
            return str(error)

    def stop(self):
        """A graceful stop (SIGQUIT), or a kill after 10 s."""
        stop_process(self.proc, signal.SIGQUIT, timeout=10)
