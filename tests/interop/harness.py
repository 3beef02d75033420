"""Shared pieces of the interop tests: the real mossgate binary in its own temporary directory on
a free loopback port, a recording relay that keeps the wire lines of every client connection (so
a failure shows exactly what the server sent and what the client answered), bounded waits, the
bookkeeping that stops every started process by its PID, and the exit code that tells CTest a
test was skipped because a client program is not installed.

Every test builds on InteropTest: it owns one temporary directory per test, a list of the
processes the test started (stopped in reverse order at the end, SIGTERM first, SIGKILL only for
one that did not go), and on failure it prints the server's log and the wire transcript before
the directory is removed. Nothing here waits without a bound in both tries and time.
"""

import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP_RETURN_CODE = 77  # registered with CTest as SKIP_RETURN_CODE
HERE = os.path.dirname(os.path.abspath(__file__))
DOMAIN = "irc.test"
NETWORK = "InteropNet"


def binary():
    """The mossgate executable under test, named by CTest in the environment."""
    path = os.environ.get("MOSSGATE_BINARY", "")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest(f"MOSSGATE_BINARY is not an executable ({path!r})")
    return path


def find_program(name):
    """The absolute path of an installed program, or a skip that says it is missing."""
    path = shutil.which(name)
    if not path:
        raise unittest.SkipTest(f"{name} is not installed (scripts/install-interop-clients.sh)")
    return path


_handed_out = set()


def free_port():
    """A loopback TCP port that nothing is bound to right now, at random from above the
    system's ephemeral range: a port from that range, once released, can become the source
    port of any connection on the machine before the server binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first = int(f.read().split()[1]) + 1
    except (OSError, ValueError, IndexError):
        first = 61000
    pick = random.SystemRandom()
    for port in [pick.randint(first, 65535) for _ in range(64)] if first <= 65535 else []:
        if port in _handed_out:  # a test takes several ports before its server binds any
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            _handed_out.add(port)
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, what, timeout=20.0, interval=0.1):
    """Polls condition() until it returns something true, at most timeout seconds and a bounded
    number of tries; returns that value or fails the test naming what was awaited."""
    tries = int(timeout / interval) + 1
    deadline = time.monotonic() + timeout
    for _ in range(tries):
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            break
        time.sleep(interval)
    raise AssertionError(f"gave up after {timeout:.0f} s waiting for {what}")


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def listening_ports(pid):
    """The TCP ports on which the process holds a listening socket (from /proc, Linux)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return set()
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            continue
    return ports


class WireTap:
    """A loopback relay in front of the server's IRC port. Each client connects to the relay; the
    relay opens its own connection to the server and copies bytes both ways, writing every line
    to a transcript as 'c<n> >> line' (client to server) or 'c<n> << line' (server to client).
    An end of stream on one side is passed on as a half-close, so the server still sees QUIT and
    then the client's close in the same order. The relay thread stops when close() is called."""

    def __init__(self, target_port, transcript_path):
        self.target_port = target_port
        self.transcript_path = transcript_path
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(32)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.out = open(transcript_path, "a", encoding="utf-8", errors="replace")
        self.stopping = False
        self.count = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _log(self, conn_id, arrow, data, pending):
        pending[arrow] += data
        *lines, pending[arrow] = pending[arrow].split(b"\n")
        with self.lock:
            for line in lines:
                text = line.rstrip(b"\r").decode("utf-8", "replace")
                self.out.write(f"{time.strftime('%H:%M:%S')} c{conn_id} {arrow} {text}\n")
            self.out.flush()

    def _note(self, conn_id, text):
        with self.lock:
            self.out.write(f"{time.strftime('%H:%M:%S')} c{conn_id} -- {text}\n")
            self.out.flush()

    def _run(self):
        pairs = {}  # socket still read -> (peer socket, conn id, arrow, pending)
        opened = []  # every socket, closed when the relay stops
        while not self.stopping:
            readable, _, _ = select.select([self.listener] + list(pairs), [], [], 0.2)
            for sock in readable:
                if sock is self.listener:
                    client, _ = self.listener.accept()
                    server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
                    server.settimeout(None)
                    opened += [client, server]
                    self.count += 1
                    pending = {">>": b"", "<<": b""}
                    pairs[client] = (server, self.count, ">>", pending)
                    pairs[server] = (client, self.count, "<<", pending)
                    self._note(self.count, "connected")
                    continue
                if sock not in pairs:
                    continue
                peer, conn_id, arrow, pending = pairs[sock]
                try:
                    data = sock.recv(65536)
                except OSError as e:
                    # A reset is passed on as a reset: close the other side with no linger.
                    self._note(conn_id, f"{'client' if arrow == '>>' else 'server'} error {e}")
                    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    peer.close()
                    pairs.pop(sock, None)
                    pairs.pop(peer, None)
                    continue
                if data:
                    self._log(conn_id, arrow, data, pending)
                    try:
                        peer.sendall(data)
                    except OSError:
                        pass
                    continue
                self._note(conn_id, f"{'client' if arrow == '>>' else 'server'} closed")
                try:
                    peer.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                del pairs[sock]
        for sock in opened:
            sock.close()

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.listener.close()
        self.out.close()


class Mossgate:
    """The real server in its own directory: MOSSGATE.INI with the ports and the domain, an
    optional MOTD.TXT, stdout captured to mossgate.log. start() returns once the server logs
    that it is online; stop() sends SIGTERM and returns the exit status."""

    def __init__(self, test, directory, webport=False, motd="Welcome to the interop test.\r\n",
                 tls=False):
        self.test = test
        self.want_tls = tls
        self.tlsport = 0
        # With tls, a self-signed certificate for 127.0.0.1 (cert.pem, key.pem) in the directory.
        self.cert_path = os.path.join(directory, "cert.pem")
        self.directory = directory
        self.want_webport = webport
        self.motd = motd
        self.port = 0
        self.webport = 0
        self.proc = None
        self.log_path = os.path.join(directory, "mossgate.log")
        self.tap = None

    def start(self):
        path = binary()
        for _ in range(3):  # a port taken between the probe and the server's bind: try another
            self.port = free_port()
            self.webport = free_port() if self.want_webport else 0
            # The comma form keeps a blank after the comma in a name, so none is written there.
            lines = [f"port, {self.port}", f"domain,{DOMAIN}", f"network,{NETWORK}"]
            if self.webport:
                lines.append(f"webport, {self.webport}")
            if self.want_tls:
                self.tlsport = free_port()
                if not os.path.exists(self.cert_path):
                    subprocess.run(
                        [find_program("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "key.pem", "-out",
                         "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1"],
                        cwd=self.directory, check=True, timeout=30, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
                lines += [f"tlsport, {self.tlsport}", "tlscert,cert.pem", "tlskey,key.pem"]
            with open(os.path.join(self.directory, "MOSSGATE.INI"), "wb") as f:
                f.write(("\r\n".join(lines) + "\r\n").encode())
            with open(os.path.join(self.directory, "MOTD.TXT"), "wb") as f:
                f.write(self.motd.encode())
            log = open(self.log_path, "wb")  # each try its own log
            self.proc = self.test.spawn([path], cwd=self.directory, stdout=log)
            log.close()
            # Online, and listening on both ports itself: a port that another program took in
            # the meantime would leave the status page to someone else's server.
            wanted = {self.port, self.webport, self.tlsport} - {0}
            for _ in range(200):
                if self.proc.poll() is not None or "Cannot listen" in read_text(self.log_path):
                    break
                if ("is online and waiting" in read_text(self.log_path)
                        and wanted <= listening_ports(self.proc.pid)):
                    break
                time.sleep(0.05)
            if (self.proc.poll() is None and "is online and waiting" in read_text(self.log_path)
                    and wanted <= listening_ports(self.proc.pid)):
                self.tap = WireTap(self.port, os.path.join(self.directory, "wire.log"))
                self.test.addCleanup(self.tap.close)
                return self
            self.test.stop_process(self.proc)
        raise AssertionError("mossgate did not come online:\n" + read_text(self.log_path)[-3000:])

    @property
    def client_port(self):
        """The port IRC clients connect to: the recording relay in front of the server."""
        return self.tap.port

    def log(self):
        return read_text(self.log_path)

    def wire(self):
        return read_text(os.path.join(self.directory, "wire.log"))

    def stop(self):
        """SIGTERM, then the exit status (None if it had to be killed)."""
        return self.test.stop_process(self.proc)


class RawClient:
    """A bare IRC connection for the side of a test that is not the client under test (a peer
    that says something, or a client shown on the status page): it sends lines as given and
    keeps every line received."""

    def __init__(self, port, nick, user=None, realname="raw peer"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.settimeout(0.05)
        self.nick = nick
        self.buffer = b""
        self.lines = []
        self.send(f"NICK {nick}")
        self.send(f"USER {user or nick} 0 * :{realname}")

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def _pump(self):
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return
        if not data:
            return
        self.buffer += data
        *lines, self.buffer = self.buffer.split(b"\r\n")
        self.lines.extend(line.decode("utf-8", "replace") for line in lines)

    def wait_line(self, predicate, what, timeout=20.0):
        def seen():
            self._pump()
            return [line for line in self.lines if predicate(line)]

        return wait_for(seen, f"{self.nick} to receive {what}", timeout, interval=0.01)[0]

    def wait_registered(self):
        return self.wait_line(lambda l: f" 001 {self.nick} " in l, "the 001 welcome")

    def close(self):
        self.sock.close()


class InteropTest(unittest.TestCase):
    """Base of every interop test: a temporary directory, the processes started, diagnostics on
    failure."""

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        self.tmp = tempfile.mkdtemp(prefix="mossgate-interop-")
        self.procs = []
        self.diagnostics = []  # (title, callable returning text)
        self.snapshots = None  # the diagnostics' texts, taken before the first process stops
        before = len(result.failures) + len(result.errors)
        try:
            return super().run(result)
        finally:
            if len(result.failures) + len(result.errors) > before:
                self.snapshot()
                for title, text in self.snapshots:
                    sys.stderr.write(f"\n----- {title} -----\n{text[-6000:]}\n")
                sys.stderr.flush()
            if os.environ.get("MOSSGATE_INTEROP_KEEP"):
                sys.stderr.write(f"kept {self.tmp}\n")
            else:
                shutil.rmtree(self.tmp, ignore_errors=True)

    def setUp(self):
        self.addCleanup(self.stop_all)

    def subdir(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def diagnose(self, title, source):
        """Names a text (a log, a client's screen) to print if the test fails."""
        self.diagnostics.append((title, source))

    def snapshot(self):
        """Takes the diagnostics' texts once, while the clients still run (a screen is gone once
        its program stops)."""
        if self.snapshots is not None:
            return
        self.snapshots = []
        for title, source in self.diagnostics:
            try:
                text = source()
            except Exception as e:  # diagnostics must never hide the real failure
                text = f"(could not read: {e})"
            self.snapshots.append((title, text))

    def start_server(self, **kwargs):
        server = Mossgate(self, self.subdir("server"), **kwargs).start()
        self.diagnose("mossgate log", server.log)
        self.diagnose("wire (c>> client to server, c<< server to client)", server.wire)
        return server

    def raw_client(self, server, nick, **kwargs):
        client = RawClient(server.client_port, nick, **kwargs)
        self.addCleanup(client.close)
        return client

    def stop_server(self, server):
        """Stops the server as a user would, and checks it ends with exit status 0."""
        status = server.stop()
        self.assertEqual(status, 0, "mossgate did not exit with status 0 on SIGTERM")

    def spawn(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.STDOUT)
        proc = subprocess.Popen(argv, **kwargs)
        self.procs.append(proc)
        return proc

    def stop_process(self, proc, grace=10.0):
        """Ends one started process by its PID: SIGTERM, a bounded wait, then SIGKILL."""
        if proc.poll() is None:
            try:
                os.kill(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=grace)
                return None
        return proc.returncode

    def stop_all(self):
        self.snapshot()
        for proc in reversed(self.procs):
            self.stop_process(proc)
        for proc in self.procs:
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream:
                    stream.close()


def main():
    """Runs the tests of the calling module. A run in which every test was skipped (a client
    program is missing) prints why and exits with SKIP_RETURN_CODE, so CTest reports it as
    skipped rather than passed or failed."""
    program = unittest.main(module="__main__", exit=False, verbosity=2)
    result = program.result
    for _, why in result.skipped:
        print(f"SKIPPED: {why}")
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIP_RETURN_CODE)
    sys.exit(0)
