#!/usr/bin/env python3
"""The hostile-load run, beside the soak: each pattern starts mossgate afresh in a temporary
directory on free loopback ports and drives it with up to 16 clients that try to exhaust its
memory, stall its loop, cut off other clients, take its ports or trip it at start-up. For each
pattern it reports the server's peak RSS (VmHWM), the longest PING->PONG wait of one quiet
registered client that pings every 20 ms throughout, whether any client that reads was cut
off, what the pattern itself saw, and a verdict against the targets:

  - peak RSS under 64 MiB on every pattern;
  - no PONG to the quiet client later than 100 ms;
  - no client that reads is cut off (here: by the server, whoever's burst it was reading);
  - no process of another user can bind either port while the server runs;
  - and, where a pattern has one, the sound behaviour it looks for (named in its row).

The quiet client is a child process of this script (`--pinger`), so that the readers' work in
this process cannot delay its clock. A server whose RSS passes 1 GiB is killed at once, and
every server runs under an address-space bound, so no pattern can take the machine's memory.
Each pattern has its own time limit and the whole run a budget. Python 3 standard library
only; loopback only.

    python3 bench/hostile/hostile.py [--binary build/mossgate] [--only NAME] [--markdown FILE]
"""

import argparse
import collections
import datetime
import errno
import fcntl
import grp
import json
import os
import platform
import resource
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.dont_write_bytecode = True  # leave no __pycache__ in the tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "soak"))

from soak import HOST, free_port, proc_status  # noqa: E402

DOMAIN = "hostile.mossgate.test"
MOTD = b"MOSSGATE hostile-load run\r\n"
PLAIN_PASSWORD = "plain-secret"
KIB = 1024
RSS_TARGET_KIB = 64 * KIB  # 64 MiB
PONG_TARGET_MS = 100.0
RSS_CEILING_KIB = 1024 * KIB  # a server past 1 GiB is killed: the machine is shared
ADDRESS_SPACE = 3 << 30  # bytes; a backstop under the ceiling's sampler
SMALL_ADDRESS_SPACE = 512 << 20  # for the start-up files that are endless
SAMPLE_EVERY = 0.01  # seconds between RSS samples
PING_EVERY = 0.02  # seconds between the quiet client's PINGs
BURST = 32 * KIB  # bytes of one hostile client's burst
LONG = 30000  # bytes of a hostile name
FULL_LINE = "ERROR :Closing Link: Server is full (16 clients)"
CONSOLE_PIPE_BYTES = 4096
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux


def pong_marker(token):
    return (" PONG %s :%s\r\n" % (DOMAIN, token)).encode()


# ---- the server -------------------------------------------------------------------------

class Server:
    """One mossgate process in its own temporary directory, with a sampler thread that keeps
    the highest VmHWM and descriptor count it saw and kills the server past RSS_CEILING_KIB.
    `files` maps a file name to bytes, to ("symlink", target), ("sparse", size) or ("fifo",);
    the three files
    not named get their defaults. `console_pipe` gives the server a pipe for stdout that only
    the start-up lines are read from."""

    def __init__(self, binary, files=None, ini=None, nofile=None, address_space=ADDRESS_SPACE,
                 console_pipe=False, keep=False):
        self.binary = binary
        self.keep = keep
        self.workdir = tempfile.mkdtemp(prefix="mossgate-hostile-")
        self.port = free_port()
        self.webport = free_port()
        while self.webport == self.port:
            self.webport = free_port()
        defaults = {
            "MOSSGATE.INI": ("port,%d\r\nwebport,%d\r\ndomain,%s\r\n"
                             % (self.port, self.webport, DOMAIN)).encode(),
            "MOTD.TXT": MOTD,
            "OPERS.INI": ("alice,%s,o\r\nbob,%s,o\r\n" % (hash_password(binary, "wonderland"),
                                                          PLAIN_PASSWORD)).encode(),
        }
        if ini is not None:
            defaults["MOSSGATE.INI"] = ini(self).encode()
        defaults.update(files or {})
        for name, content in defaults.items():
            path = os.path.join(self.workdir, name)
            if isinstance(content, bytes):
                with open(path, "wb") as f:
                    f.write(content)
            elif content[0] == "symlink":
                os.symlink(content[1], path)
            elif content[0] == "sparse":  # that many zero bytes, costing no disk
                with open(path, "wb") as f:
                    f.truncate(content[1])
            else:
                os.mkfifo(path)
        self.nofile = nofile
        self.address_space = address_space
        self.console_pipe = console_pipe
        self.proc = None
        self.peak_kib = 0
        self.fds_max = 0
        self.killed_at_ceiling = False
        self.gone_at = None  # when the server was seen gone, or killed by us
        self.end = None
        self.pipe_r = None
        self.piped = b""  # what a console pipe gave, read only until the server is online

    def command(self):
        limits = ["--as=%d" % self.address_space]
        if self.nofile:
            limits.append("--nofile=%d" % self.nofile)
        return ["prlimit"] + limits + [self.binary]

    def start(self, wait_online=True, timeout=10.0):
        """Starts the server. With wait_online, returns whether it logged that it is online
        within `timeout`; otherwise returns at once."""
        self.log_path = os.path.join(self.workdir, "console.log")
        if self.console_pipe:
            self.pipe_r, pipe_w = os.pipe()
            # one page, the smallest a pipe can be: a stuck reader is reached in a few dozen
            # log lines instead of a thousand
            fcntl.fcntl(pipe_w, F_SETPIPE_SZ, CONSOLE_PIPE_BYTES)
            out = pipe_w
        else:
            out = open(self.log_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(self.command(), cwd=self.workdir, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT)
        if self.console_pipe:
            os.close(out)
        else:
            out.close()
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampling = True
        self.sampler.start()
        if not wait_online:
            return True
        return self.wait_online(timeout)

    def wait_online(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            if any(b"is online" in line for line in self.console()):
                return True
            time.sleep(0.02)
        return any(b"is online" in line for line in self.console())

    def console(self):
        """The console lines so far: the log file, or what a console pipe gave at start-up
        (read from it only until the server is online)."""
        if not self.console_pipe:
            try:
                with open(self.log_path, "rb") as f:
                    return f.read().splitlines()
            except OSError:
                return []
        while b"is online" not in self.piped and select.select([self.pipe_r], [], [], 0)[0]:
            piece = os.read(self.pipe_r, 4096)
            if not piece:
                break
            self.piped += piece
        return self.piped.splitlines()

    def last_log_line(self):
        lines = [line for line in self.console() if line.strip()]
        return lines[-1].decode("latin-1").strip() if lines else "(nothing)"

    def _sample(self):
        while self.sampling:
            st = proc_status(self.proc.pid)
            self.peak_kib = max(self.peak_kib, st.get("VmHWM", 0))
            self.fds_max = max(self.fds_max, st.get("fds", 0))
            if st.get("VmRSS", 0) > RSS_CEILING_KIB and self.proc.poll() is None:
                self.gone_at = time.monotonic()
                self.killed_at_ceiling = True
                self.proc.kill()
            if self.proc.poll() is not None:
                if self.gone_at is None:
                    self.gone_at = time.monotonic()
                return
            time.sleep(SAMPLE_EVERY)

    def _drain(self):
        try:
            while os.read(self.pipe_r, 1 << 16):
                pass
        except OSError:
            pass

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout):
        """Waits for the server to end by itself; returns its exit status or None."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, term_wait=5.0):
        """Stops the server (SIGTERM, then SIGKILL) and says how it ended."""
        if self.proc is None:
            self.end = "not started"
            return self.end
        if self.alive():
            self.peak_kib = max(self.peak_kib, proc_status(self.proc.pid).get("VmHWM", 0))
        self.sampling = False
        self.sampler.join(timeout=2)
        if self.killed_at_ceiling:
            self.proc.wait(timeout=10)
            self.end = "killed at the 1 GiB RSS ceiling"
        elif self.proc.poll() is not None:
            self.end = "died: " + exit_text(self.proc.returncode)
        else:
            self.gone_at = time.monotonic()
            t0 = time.monotonic()
            self.proc.send_signal(signal.SIGTERM)
            status = self.wait_exit(3 if self.pipe_r is not None else term_wait)
            drained = ""
            if status is None and self.pipe_r is not None:
                # a server stuck on its console may be freed by reading it at last
                drained = " once its console was read"
                reader = threading.Thread(target=self._drain, daemon=True)
                reader.start()
                status = self.wait_exit(term_wait)
            if status is None:
                self.proc.kill()
                self.proc.wait(timeout=10)
                self.end = "hung on SIGTERM, killed"
            else:
                took = time.monotonic() - t0
                self.end = exit_text(status) + drained + (" after %.1f s" % took
                                                         if took > 1 else "")
        if self.pipe_r is not None:
            os.close(self.pipe_r)
            self.pipe_r = None
        if not self.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)
        return self.end


def exit_text(status):
    if status is None:
        return "running"
    if status < 0:
        return "signal " + signal.Signals(-status).name
    return "exit %d" % status


_hashes = {}


def hash_password(binary, password):
    """A hash made by the server itself: `--hash-password` reads the password from stdin
    when stdin is not a terminal."""
    if password not in _hashes:
        out = subprocess.run([binary, "--hash-password"], input=password.encode(),
                             capture_output=True, timeout=10)
        text = out.stdout.decode().strip().splitlines()
        if out.returncode != 0 or not text or not text[-1].startswith("$"):
            raise RuntimeError("mossgate --hash-password gave no hash: %r" % out.stdout)
        _hashes[password] = text[-1]
    return _hashes[password]


# ---- a client that reads -------------------------------------------------------------------

class Client:
    """One connection with a thread that reads everything as fast as it comes, counts the
    bytes and the lines of one pattern, notes the markers it was told to expect and whether
    the server closed or reset the connection before we left."""

    def __init__(self, port, nick=None, user="u", realname="hostile", count=None):
        self.bytes = 0
        self.count_pat = count
        self.count = 0
        self.tail = b""
        self.marks = {}  # marker -> [Event, time seen or None]
        self.cut = None  # "reset" or "closed" when the server ended it unasked
        self.cut_at = None
        self.leaving = False
        self.sock = socket.create_connection((HOST, port), timeout=5)
        self.sock.settimeout(30)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        if nick is not None:
            self.registered = self.register(nick, user, realname)

    def expect(self, marker):
        self.marks.setdefault(marker, [threading.Event(), None])

    def wait(self, marker, timeout):
        """True once `marker` arrived; False on time-out or when the connection ended."""
        self.expect(marker)
        event, _ = self.marks[marker]
        event.wait(max(0.0, timeout))
        return self.marks[marker][1] is not None

    def seen_at(self, marker):
        return self.marks.get(marker, [None, None])[1]

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def register(self, nick, user, realname, timeout=10):
        self.expect(b" 376 ")
        self.send(("NICK %s\r\nUSER %s 0 * :%s\r\n" % (nick, user, realname)).encode())
        return self.wait(b" 376 ", timeout)

    def ping(self, token, timeout):
        """Sends PING :token and waits for its PONG: everything before it was handled."""
        marker = pong_marker(token)
        self.expect(marker)
        self.send(b"PING :" + token.encode() + b"\r\n")
        return self.wait(marker, timeout)

    def close(self):
        self.leaving = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(timeout=5)
        self.sock.close()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                if self.leaving:
                    break
                continue
            except ConnectionResetError:
                self._lost("reset")
                break
            except OSError:
                self._lost("closed")
                break
            if not data:
                self._lost("closed")
                break
            self.bytes += len(data)
            window = self.tail + data
            if self.count_pat:
                self.count += window[max(0, len(self.tail) - len(self.count_pat) + 1):].count(
                    self.count_pat)
            for marker, state in list(self.marks.items()):
                if state[1] is None and marker in window:
                    state[1] = time.monotonic()
                    state[0].set()
            self.tail = window[-256:]

    def _lost(self, how):
        if not self.leaving:
            self.cut, self.cut_at = how, time.monotonic()
        for event, _ in list(self.marks.values()):
            event.set()


class PacedReader:
    """A registered member of `channel` on a connection with a small receive buffer (as a slow
    link has little in flight) that reads at most `rate` bytes a second, or, with rate None,
    stops reading once it has joined. It counts `count` like Client and notes when the server
    closed or reset it; a member that does not read learns of that only when it reads, so its
    cut-off is seen by the others, as its QUIT line."""

    def __init__(self, port, nick, channel, rate, count, rcvbuf=64 * KIB):
        self.rate, self.count_pat, self.count, self.bytes = rate, count, 0, 0
        self.cut = self.cut_at = None
        self.leaving = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(5)
        self.sock.connect((HOST, port))
        self.sock.sendall(("NICK %s\r\nUSER u 0 * :paced\r\nJOIN %s\r\n" % (nick, channel))
                          .encode())
        got, deadline = b"", time.monotonic() + 10
        while b" 366 " not in got and time.monotonic() < deadline:
            try:
                piece = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            if not piece:
                break
            got += piece
        self.registered = b" 366 " in got
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        if self.rate is None:
            return
        piece_size = 4 * KIB
        started, tail = time.monotonic(), b""
        while not self.leaving:
            # at `rate` on average: the next read waits until the bytes so far are due
            time.sleep(max(0.0, started + self.bytes / self.rate - time.monotonic()))
            try:
                data = self.sock.recv(piece_size)
            except socket.timeout:
                continue
            except OSError as e:
                if not self.leaving:
                    self.cut = "reset" if isinstance(e, ConnectionResetError) else "closed"
                    self.cut_at = time.monotonic()
                return
            if not data:
                if not self.leaving:
                    self.cut, self.cut_at = "closed", time.monotonic()
                return
            self.bytes += len(data)
            window = tail + data
            self.count += window[max(0, len(tail) - len(self.count_pat) + 1):].count(
                self.count_pat)
            tail = window[-256:]

    def close(self):
        self.leaving = True
        self.thread.join(timeout=5)
        self.sock.close()


# ---- the quiet client, in its own process ---------------------------------------------------

def pinger_main(port, seconds):
    """--pinger: registers as `quiet`, prints "ready", then sends PING every PING_EVERY and
    waits for each PONG until `seconds` pass or stdin says "stop G": then it sends no more,
    waits up to G seconds for the PONG still due, and prints one JSON line. A PING still
    unanswered at the end counts with the time it has waited."""
    result = {"pings": 0, "answered": 0, "max_ms": 0.0, "late": 0, "cut": None,
              "cut_at": None, "error": None}
    try:
        sock = socket.create_connection((HOST, port), timeout=5)
    except OSError as e:
        result["error"] = "could not connect: %s" % e
        print("ready\n" + json.dumps(result), flush=True)
        return
    sock.setblocking(False)
    buf = b""
    end = time.monotonic() + seconds
    stopping = False

    def pump(timeout):
        nonlocal buf, end, stopping
        ready = select.select([sock] + ([] if stopping else [sys.stdin]), [], [],
                              max(0.0, timeout))[0]
        if sys.stdin in ready:
            words = sys.stdin.readline().split()
            grace = float(words[1]) if len(words) > 1 else 0.0
            end = min(end, time.monotonic() + grace)
            stopping = True
            return None
        if sock in ready:
            try:
                piece = sock.recv(1 << 16)
            except BlockingIOError:
                return None
            except OSError:
                return "reset"
            if not piece:
                return "closed"
            buf = (buf + piece)[-(1 << 16):]
        return None

    sock.sendall(b"NICK quiet\r\nUSER quiet 0 * :quiet client\r\n")
    registered_by = time.monotonic() + 10
    while b" 376 " not in buf:
        what = pump(registered_by - time.monotonic())
        if what or time.monotonic() >= registered_by:
            result["error"] = "not registered (%s)" % (what or "no 376 in 10 s")
            print("ready\n" + json.dumps(result), flush=True)
            return
    print("ready", flush=True)
    stop = False
    while not stop and not stopping and time.monotonic() < end:
        token = "q%d" % result["pings"]
        marker = pong_marker(token)
        buf = b""
        t0 = time.monotonic()
        try:
            sock.sendall(b"PING :" + token.encode() + b"\r\n")
        except OSError:
            result["cut"], result["cut_at"] = "reset", time.monotonic()
            break
        result["pings"] += 1
        while marker not in buf:
            what = pump(end - time.monotonic())
            if what:
                result["cut"], result["cut_at"] = what, time.monotonic()
                stop = True
                break
            if time.monotonic() >= end:
                stop = True
                break
        waited = (time.monotonic() - t0) * 1000
        result["max_ms"] = max(result["max_ms"], waited)
        result["late"] += waited > PONG_TARGET_MS
        if marker in buf:
            result["answered"] += 1
            time.sleep(max(0.0, t0 + PING_EVERY - time.monotonic()))
    print(json.dumps(result), flush=True)


class Pinger:
    def __init__(self, port, seconds):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--pinger",
                                      str(port), "--pinger-seconds", str(seconds)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.result = None
        ready = select.select([self.proc.stdout], [], [], 15)[0]
        line = self.proc.stdout.readline() if ready else b""
        self.ready = line.strip() == b"ready"

    def stop(self, grace):
        """Stops the PINGs; the one still due may take `grace` seconds more to be answered."""
        if self.result is None:
            try:
                self.proc.stdin.write(b"stop %.1f\n" % grace)
                self.proc.stdin.flush()
            except OSError:
                pass
            try:
                out, _ = self.proc.communicate(timeout=grace + 10)
                self.result = json.loads(out.decode().strip().splitlines()[-1])
            except (subprocess.TimeoutExpired, ValueError, IndexError):
                self.proc.kill()
                self.proc.wait(timeout=5)
                self.result = {"error": "the quiet client gave no result"}
        return self.result


# ---- other helpers -----------------------------------------------------------------------

def get_status_page(port, timeout=5.0):
    """One GET of the status page: "ok", "refused", "reset", "timeout", "short" or "error"."""
    try:
        sock = socket.create_connection((HOST, port), timeout=timeout)
    except ConnectionRefusedError:
        return "refused"
    except ConnectionResetError:  # reset while waiting in a listen backlog that was closed
        return "reset"
    except socket.timeout:
        return "timeout"
    except OSError as e:
        return errno.errorcode.get(e.errno, "error")
    data = b""
    with sock:
        try:
            sock.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            while True:
                piece = sock.recv(1 << 16)
                if not piece:
                    break
                data += piece
        except ConnectionResetError:
            return "reset"
        except socket.timeout:
            return "timeout"
        except OSError as e:
            return errno.errorcode.get(e.errno, "error")
    return "ok" if data.startswith(b"HTTP/1.1 200") and b"</table>" in data else "short"


def tally(outcomes):
    counts = {}
    for o in outcomes:
        counts[o] = counts.get(o, 0) + 1
    return ", ".join("%s %d" % kv for kv in sorted(counts.items()))


BIND_PROBE = r"""
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
deadline, tries, err = time.monotonic() + seconds, 0, "?"
while tries < 200000:
    tries += 1
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("0.0.0.0", port))
        s.listen(1)
        print("bound after %d tries" % tries)
        sys.exit(0)
    except OSError as e:
        err = e.strerror
    finally:
        s.close()
    if time.monotonic() >= deadline:
        break
print("refused (%s), %d tries" % (err, tries))
sys.exit(1)
"""


def bind_as_nobody(port, seconds):
    """Lets a process of the unprivileged user nobody try to bind `port` on all interfaces
    for `seconds`. Returns (bound or None when it could not be tried, what it said)."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return None, "not tried: needs root and setpriv to run a process as another user"
    try:
        group = grp.getgrnam("nogroup").gr_name
    except KeyError:
        group = "nobody"
    out = subprocess.run(["setpriv", "--reuid=nobody", "--regid=" + group, "--clear-groups",
                          sys.executable, "-c", BIND_PROBE, str(port), str(seconds)],
                         cwd="/", capture_output=True, timeout=seconds + 10)
    return out.returncode == 0, out.stdout.decode().strip() or out.stderr.decode().strip()


# ---- one pattern on one fresh server ------------------------------------------------------

class Run:
    """What a pattern function works with and fills in: the server, the clients it opened,
    its notes, and the outcome of the behaviour it looks for."""

    def __init__(self, args, pattern):
        self.args = args
        self.pattern = pattern
        self.deadline = time.monotonic() + pattern.timeout
        self.server = None
        self.pinger = None
        self.clients = []  # clients that read: a cut-off one counts against the target
        self.notes = []
        self.hostile = 0
        self.fixed = None  # True/False when the pattern looks for one behaviour
        self.fixed_text = pattern.fixed
        self.port_taken = None  # True/False when the pattern tries the ports

    def left(self, cap=None):
        left = self.deadline - time.monotonic()
        return max(0.0, left if cap is None else min(cap, left))

    def note(self, text):
        self.notes.append(text)

    def start(self, **server_opts):
        """Starts the pattern's server and, unless the pattern says not, the quiet client."""
        self.server = Server(self.args.binary, keep=self.args.keep, **server_opts)
        if not self.server.start():
            raise PatternError("the server did not come online: " + self.server.last_log_line())
        if self.pattern.pinger:
            self.pinger = Pinger(self.server.port, self.pattern.timeout + 10)
            if not self.pinger.ready:
                raise PatternError("the quiet client did not start")
            time.sleep(0.3)  # a few PINGs on a quiet server first: the floor of this machine
        return self.server

    def client(self, nick=None, reads=True, **kw):
        c = Client(self.server.port, nick, **kw)
        if reads:
            self.clients.append(c)
        if nick is not None and not c.registered:
            self.note("%s... could not register" % nick[:12])
        return c

    def cut_off(self):
        """Reading clients the server closed or reset before we stopped or killed it."""
        gone = self.server.gone_at if self.server and self.server.gone_at else float("inf")
        return [c for c in self.clients if c.cut and c.cut_at < gone]

    def finish(self):
        # the PONG still due shows how long the loop stays held after the pattern's traffic
        pong = self.pinger.stop(self.left(5)) if self.pinger else None
        cut = self.cut_off()  # before anything we do ourselves can end a connection
        for c in self.clients:
            c.leaving = True
        end = self.server.stop() if self.server else "not started"
        for c in self.clients:
            c.close()
        return pong, cut, end


class PatternError(Exception):
    pass


class Pattern:
    def __init__(self, name, title, body, timeout=40, fixed=None, pinger=True, **kw):
        self.name, self.title, self.body, self.timeout = name, title, body, timeout
        self.fixed, self.pinger, self.kw = fixed, pinger, kw


# ---- the patterns ------------------------------------------------------------------------

def p_control(run):
    run.start()
    clients = [run.client("idle%02d" % i) for i in range(15)]
    time.sleep(3)
    run.note("%d idle registered clients for 3 s" % sum(c.registered for c in clients))


def p_list(run, n):
    """16 channels with 450-byte topics, then n clients each send 32 KiB of LIST at once."""
    run.start()
    run.hostile = n
    clients = [run.client("lister%02d" % i, count=b" 323 ") for i in range(n)]
    setup = b"".join(b"JOIN #c%02d\r\nTOPIC #c%02d :%s\r\n" % (i, i, b"t" * 450)
                     for i in range(16))
    clients[0].send(setup)
    if not clients[0].ping("setup", run.left(10)):
        raise PatternError("the 16 channels were not set up")
    lists = BURST // len(b"LIST\r\n")
    for c in clients:
        c.expect(pong_marker("done"))
    t0 = time.monotonic()
    for c in clients:
        c.send(b"LIST\r\n" * lists + b"PING :done\r\n")
    for c in clients:
        c.wait(pong_marker("done"), run.left())
    done = [c.seen_at(pong_marker("done")) for c in clients]
    answered = min(c.count for c in clients)
    run.note("%d LIST lines each; fewest answered %d; %.0f MB received; %d of %d got their "
             "PONG%s" % (lists, answered, sum(c.bytes for c in clients) / 1e6,
                         n - done.count(None), n,
                         " in %.1f s" % (max(done) - t0) if all(done) else ""))


def p_channame(run, n):
    """n clients each JOIN a channel with a 30,000-byte name, then send 32 KiB of LIST, the
    short line that repeats every stored channel name."""
    run.start()
    run.hostile = n
    clients = [run.client("joiner%02d" % i, count=b" 323 ") for i in range(n)]
    t0 = time.monotonic()
    for i, c in enumerate(clients):
        c.expect(pong_marker("joined"))
        c.send(b"JOIN #%02d" % i + b"c" * (LONG - 3) + b"\r\nPING :joined\r\n")
    for c in clients:
        c.wait(pong_marker("joined"), run.left(20))
    joined = [c.seen_at(pong_marker("joined")) for c in clients]
    run.note("%d of %d JOINs answered%s, %.1f MB" % (
        n - joined.count(None), n, " in %.2f s" % (max(joined) - t0) if all(joined) else "",
        sum(c.bytes for c in clients) / 1e6))
    lists = BURST // len(b"LIST\r\n")
    for c in clients:
        c.expect(pong_marker("done"))
        c.send(b"LIST\r\n" * lists + b"PING :done\r\n")
    for c in clients:
        c.wait(pong_marker("done"), run.left())
    done = [c.seen_at(pong_marker("done")) for c in clients]
    run.note("then %d LIST lines each: fewest answered %d, %d of %d got their PONG" % (
        lists, min(c.count for c in clients), n - done.count(None), n))


def p_whois(run, n):
    """n clients, each with a 30,000-byte real name, WHOIS themselves in one 30 KB line."""
    run.start()
    run.hostile = n
    clients = [run.client("me%d" % i if n > 1 else "me", realname="r" * LONG,
                          count=b" 318 ") for i in range(n)]
    t0 = time.monotonic()
    for i, c in enumerate(clients):
        nick = "me%d" % i if n > 1 else "me"
        items = LONG // (len(nick) + 1)
        c.expect(pong_marker("done"))
        c.send(b"WHOIS " + b",".join([nick.encode()] * items) + b"\r\nPING :done\r\n")
    for c in clients:
        c.wait(pong_marker("done"), run.left())
    done = [c.seen_at(pong_marker("done")) for c in clients]
    run.note("fewest 318 replies %d; %.0f MB received; %d of %d got their PONG%s" % (
        min(c.count for c in clients), sum(c.bytes for c in clients) / 1e6,
        n - done.count(None), n, " in %.1f s" % (max(done) - t0) if all(done) else ""))


def p_names(run, n):
    """n clients with 30,000-byte nicks in #a send NAMES #a,#a,... in one 30 KB line."""
    run.start()
    run.hostile = n
    clients = [run.client("n%02d" % i + "x" * (LONG - 3), count=b" 366 ") for i in range(n)]
    for c in clients:
        c.send(b"JOIN #a\r\n")
    for i, c in enumerate(clients):
        c.ping("joined", run.left(10))
    t0 = time.monotonic()
    for c in clients:
        c.expect(pong_marker("done"))
        c.send(b"NAMES " + b",".join([b"#a"] * (LONG // 3)) + b"\r\nPING :done\r\n")
    for c in clients:
        c.wait(pong_marker("done"), run.left())
    done = [c.seen_at(pong_marker("done")) for c in clients]
    run.note("fewest 366 replies %d; %.0f MB received; %d of %d got their PONG%s" % (
        min(c.count for c in clients), sum(c.bytes for c in clients) / 1e6,
        n - done.count(None), n, " in %.1f s" % (max(done) - t0) if all(done) else ""))


def p_cutoff(run, members):
    """A client with a 30,000-byte nick sends 32 KiB of PRIVMSG x to a victim that reads as
    fast as it can (members == 0), or to a channel with that many reading members."""
    run.start()
    run.hostile = 1
    if members:
        target = "#v"
        readers = [run.client("m%02d" % i, count=b"#v :x\r\n") for i in range(members)]
        for c in readers:
            c.send(b"JOIN #v\r\n")
            c.ping("joined", run.left(10))
    else:
        target = "victim"
        readers = [run.client("victim", count=b"victim :x\r\n")]
    sender = run.client("h" + "x" * (LONG - 1))
    if members:
        sender.send(b"JOIN #v\r\n")
        sender.ping("joined", run.left(20))
    line = b"PRIVMSG " + target.encode() + b" :x\r\n"
    lines = BURST // len(line)
    end = b" " + target.encode() + b" :end\r\n"
    for c in readers:
        c.expect(end)
    sender.send(line * lines + b"PRIVMSG " + target.encode() + b" :end\r\n")
    for c in readers:
        c.wait(end, run.left())
    whole = [c for c in readers if c.count == lines and not c.cut]
    run.note("%d lines to %s; %d of %d readers got them all; fewest %d, %.1f MB to the first" % (
        lines, target, len(whole), len(readers), min(c.count for c in readers),
        readers[0].bytes / 1e6))
    run.fixed = len(whole) == len(readers)


def p_oper(run):
    """2,340 OPER lines in one send against a hashed entry; a known vs an unknown name."""
    run.start()
    run.hostile = 1
    times = {"alice": [], "zed": []}
    for i in range(6):
        name = "alice" if i % 2 == 0 else "zed"
        c = run.client("timer%d" % i, reads=False)
        c.expect(b" 464 ")
        t0 = time.monotonic()
        c.send(("OPER %s guess\r\n" % name).encode())
        if c.wait(b" 464 ", run.left(5)):
            times[name].append((c.seen_at(b" 464 ") - t0) * 1000)
        c.close()
    known, unknown = (sorted(times[k])[len(times[k]) // 2] if times[k] else None
                      for k in ("alice", "zed"))
    sender = run.client("guesser")
    watch = run.client("watcher")
    lines = BURST // len(b"OPER alice x\r\n")
    sender.expect(pong_marker("done"))
    t0 = time.monotonic()
    sender.send(b"OPER alice x\r\n" * lines + b"PING :done\r\n")
    outcome = "still unanswered at the limit"
    while run.left() > 0 and not sender.seen_at(pong_marker("done")):
        time.sleep(0.2)
        if time.monotonic() - t0 >= 10:
            # past 10 s, a loop that answers another client at once is not held by the
            # burst (whose lines may wait, paced): stop looking
            if watch.ping("w%d" % int(time.monotonic() * 10), min(0.5, run.left())):
                if not sender.wait(pong_marker("done"), run.left(1)):
                    outcome = "not all answered in 10 s, while the loop answers others"
                break
    done = sender.seen_at(pong_marker("done"))
    if done:
        outcome = "answered after %.1f s" % (done - t0)
    logged = sum(b"OPER" in line and b"OPERS.INI" not in line
                 for line in run.server.console())
    run.note("known name %s ms, unknown %s ms; %d lines %s; %d console lines name OPER" % (
        "%.1f" % known if known is not None else "?",
        "%.2f" % unknown if unknown is not None else "?", lines, outcome, logged))
    if known is not None and unknown is not None:
        run.fixed = abs(known - unknown) <= max(2.0, 0.2 * max(known, unknown))


def p_flood(run, lines):
    """One sender writes `lines` PRIVMSGs of 195 bytes to #f in one go. Its members: a reader
    at 1 Mbit/s, a non-reader, and 12 that read as fast as they can; with the sender and the
    quiet client, 16 clients."""
    run.start()
    run.hostile = 1
    count = b" PRIVMSG #f :"
    end = b" PRIVMSG #f :end\r\n"
    fast = [run.client("fast%02d" % i, count=count) for i in range(12)]
    for c in fast:
        c.send(b"JOIN #f\r\n")
        c.ping("joined", run.left(10))
    slow = PacedReader(run.server.port, "slow", "#f", 125000, count)
    stalled = PacedReader(run.server.port, "stalled", "#f", None, count)
    if not slow.registered or not stalled.registered:
        raise PatternError("the paced members could not join")
    run.clients.append(slow)  # it reads: a cut-off counts against the target
    sender = run.client("flooder")
    sender.send(b"JOIN #f\r\n")
    sender.ping("joined", run.left(10))
    quit_line = b":stalled!u@127.0.0.1 QUIT :"
    for c in fast:
        c.expect(end)
        c.expect(quit_line)
    line = b"PRIVMSG #f :" + b"x" * 181 + b"\r\n"  # 195 bytes
    flood = line * lines + b"PRIVMSG #f :end\r\n"
    sent = []

    def write():
        # in pieces: a socket's time-out bounds a whole sendall, and the sender is slowed
        sent.append(all(sender.send(flood[at:at + 64 * KIB])
                        for at in range(0, len(flood), 64 * KIB)))

    writer = threading.Thread(target=write, daemon=True)
    t0 = time.monotonic()
    writer.start()
    stalled_cut = None
    if fast[0].wait(quit_line, run.left(30)):
        stalled_cut = fast[0].seen_at(quit_line) - t0
    fast_done = all(c.wait(end, run.left()) for c in fast)
    fast_at = max(c.seen_at(end) or t0 for c in fast) - t0
    while slow.count < lines + 1 and not slow.cut and run.left() > 0:
        time.sleep(0.2)
    slow_at = time.monotonic() - t0
    writer.join(timeout=run.left(1))
    answered = sender.ping("after", run.left(10))
    stalled.close()
    run.note("%d lines (%.1f MB) to #f; 1 Mbit/s reader got %d%s in %.0f s; fastest 12 got "
             "%d of them by %.1f s; the non-reader's QUIT after %s; sender %s" % (
                 lines, len(flood) / 1e6, slow.count,
                 " (%s)" % slow.cut if slow.cut else "", slow_at,
                 min(c.count for c in fast), fast_at,
                 "%.1f s" % stalled_cut if stalled_cut is not None else "never",
                 "wrote it all and was answered after" if answered and sent == [True]
                 else "did not finish"))
    run.fixed = (slow.count == lines + 1 and not slow.cut and fast_done and
                 all(c.count == lines + 1 for c in fast) and stalled_cut is not None and
                 stalled_cut <= 10 and answered)


def mixed_opers(binary):
    """OPERS.INI with one entry of each method and a plain one, in the order bob $6$, alice
    $y$ (made by the server), carol plain, dave $5$, eve $2b$; None when Python's crypt
    module cannot make the others."""
    try:
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt
        hashes = {"bob": crypt.crypt("pw", crypt.mksalt(crypt.METHOD_SHA512)),
                  "dave": crypt.crypt("pw", crypt.mksalt(crypt.METHOD_SHA256)),
                  "eve": crypt.crypt("pw", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024))}
    except (ImportError, ValueError, OSError):
        return None
    if not all(h and h.startswith(p) for h, p in zip(hashes.values(), ("$6$", "$5$", "$2b$"))):
        return None
    return ("bob,%s,o\r\nalice,%s,o\r\ncarol,%s,o\r\ndave,%s,o\r\neve,%s,o\r\n" % (
        hashes["bob"], hash_password(binary, "wonderland"), PLAIN_PASSWORD, hashes["dave"],
        hashes["eve"])).encode()


def p_oper_mixed(run):
    """Seven wrong guesses on each of bob $6$, alice $y$, carol plain, dave $5$, eve $2b$
    (cost 10) and an unknown name, each from a fresh connection, the names in turn: the
    median time to the 464 of each."""
    opers = mixed_opers(run.args.binary)
    if opers is None:
        raise PatternError("Python's crypt module cannot make $6$, $5$ and $2b$ hashes")
    run.start(files={"OPERS.INI": opers})
    run.hostile = 1
    names = ["bob", "alice", "carol", "dave", "eve", "zed"]
    times = {name: [] for name in names}
    for i in range(7):
        for name in names:
            c = run.client("t%s%d" % (name, i), reads=False)
            c.expect(b" 464 ")
            t0 = time.monotonic()
            c.send(("OPER %s wrong%d\r\n" % (name, i)).encode())
            if c.wait(b" 464 ", run.left(5)):
                times[name].append((c.seen_at(b" 464 ") - t0) * 1000)
            c.close()
    medians = {n: sorted(t)[len(t) // 2] for n, t in times.items() if len(t) == 7}
    run.note("median of 7 wrong guesses: " + ", ".join(
        "%s %s" % (n, "%.1f ms" % medians[n] if n in medians else "?") for n in names) +
        ("; spread %.1f %%" % ((max(medians.values()) / min(medians.values()) - 1) * 100)
         if len(medians) == len(names) else ""))
    run.fixed = (len(medians) == len(names) and
                 max(medians.values()) <= 1.10 * min(medians.values()))


def p_ports(run):
    """All 16 slots taken: another user binds the ports; the 17th client; status page load."""
    server = run.start()
    fillers = [run.client("fill%02d" % i) for i in range(15)]
    extra = socket.socket()
    extra.settimeout(3)
    try:
        extra.connect((HOST, server.port))
        got = b""
        deadline = time.monotonic() + 2
        try:
            while time.monotonic() < deadline and b"\n" not in got:
                piece = extra.recv(4096)
                if not piece:
                    break
                got += piece
        except OSError:
            pass
        first = got.split(b"\r\n")[0].decode("latin-1")
        seventeenth = repr(first) if first else "accepted, nothing in 2 s"
    except ConnectionRefusedError:
        first, seventeenth = "", "connection refused"
    except OSError as e:
        first, seventeenth = "", "connect failed: %s" % e
    extra.close()
    run.note("17th client: " + seventeenth)

    results = [None] * 50
    gate = threading.Barrier(50)

    def one(i):
        try:
            gate.wait(timeout=5)
        except threading.BrokenBarrierError:
            pass
        results[i] = get_status_page(server.webport)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=run.left(15))
    simultaneous = [r or "timeout" for r in results]

    polled = [[] for _ in range(4)]

    def poller(i):
        for _ in range(20):
            if run.left() <= 0:
                break
            polled[i].append(get_status_page(server.webport, timeout=3))
    threads = [threading.Thread(target=poller, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=run.left(40))
    flat = [r for p in polled for r in p]
    run.note("50 simultaneous GETs: %s" % tally(simultaneous))
    run.note("4 pollers x 20: %d of %d lost (%s)" % (sum(r != "ok" for r in flat), len(flat),
                                                     tally(flat)))

    irc_bound, irc_said = bind_as_nobody(server.port, 1.0)
    busy = [True]

    def load():
        while busy[0] and run.left() > 0:
            get_status_page(server.webport, timeout=1)
    loader = threading.Thread(target=load)
    loader.start()
    web_bound, web_said = bind_as_nobody(server.webport, 3.0)
    busy[0] = False
    loader.join(timeout=5)
    run.note("nobody on the IRC port: " + irc_said)
    run.note("nobody on the web port (under GETs): " + web_said)
    if irc_bound is not None and web_bound is not None:
        run.port_taken = irc_bound or web_bound
    run.fixed = (first == FULL_LINE and all(r == "ok" for r in simultaneous + flat))
    run.note("%d fillers registered" % sum(c.registered for c in fillers))


def p_close(run):
    """NICK/USER/JOIN/PRIVMSG/QUIT and FIN in one go: what comes back before the close."""
    server = run.start()
    lines = b"NICK a\r\nUSER a 0 * :a\r\nJOIN #x\r\nPRIVMSG #x :hi\r\nQUIT\r\n"
    got = []
    for i in range(10):
        if run.left() <= 0:
            break
        try:
            sock = socket.create_connection((HOST, server.port), timeout=3)
        except OSError:
            got.append(None)
            continue
        data = b""
        with sock:
            sock.sendall(lines)
            sock.shutdown(socket.SHUT_WR)
            try:
                while True:
                    piece = sock.recv(1 << 16)
                    if not piece:
                        break
                    data += piece
            except OSError:
                pass
        got.append(data)
        time.sleep(0.1)
    sizes = [len(d) for d in got if d is not None]
    welcomed = [d for d in got if d and b" 001 a " in d]
    joined = [d for d in welcomed if b" JOIN #x" in d]
    run.note("10 tries: bytes received %s; %d got the welcome, %d the JOIN too" % (
        "%d..%d" % (min(sizes), max(sizes)) if sizes else "none", len(welcomed), len(joined)))
    run.fixed = len(joined) == len(got) == 10


def p_console(run):
    """stdout to a pipe nobody reads, 200 connect/close cycles: does the server still answer?"""
    server = run.start(console_pipe=True)
    quiet = run.client("registered")
    cycles = failed = in_a_row = 0
    until = time.monotonic() + run.left(20)
    while cycles < 200 and time.monotonic() < until and in_a_row < 3:
        cycles += 1
        try:
            socket.create_connection((HOST, server.port), timeout=1).close()
            in_a_row = 0
        except OSError:
            failed += 1
            in_a_row += 1  # three in a row: the server is not taking clients any more
        time.sleep(0.005)
    time.sleep(1)
    pong = quiet.ping("after", run.left(3))
    page = get_status_page(server.webport, timeout=3)
    run.note("%d connect/close cycles (%d failed); then PONG %s, status page %s" % (
        cycles, failed, "answered" if pong else "NOT answered in 3 s", page))
    run.fixed = pong and page == "ok"


def p_fds(run):
    """Under a 512-descriptor limit, ~150 connections/s: for 2 s each closed by the client at
    once, then for 4 s each registering and sending QUIT while its peer neither reads nor
    closes (a host that went away), so that the server's close of each has to drain; then:
    do new clients still register?"""
    server = run.start(nofile=512)
    made = failed = 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < 2 and run.left() > 0:
        made += 1
        try:
            socket.create_connection((HOST, server.port), timeout=1).close()
        except OSError:
            failed += 1
        time.sleep(max(0.0, t0 + made / 150 - time.monotonic()))
    time.sleep(0.5)
    run.note("%d closed by the client (%d failed): the server held up to %d descriptors" % (
        made, failed, server.fds_max))
    server.fds_max = 0
    churn = []
    failed = 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < 4 and run.left() > 0:
        try:
            sock = socket.create_connection((HOST, server.port), timeout=1)
            sock.sendall(b"NICK c%d\r\nUSER c 0 * :c\r\nQUIT\r\n" % len(churn))
            churn.append(sock)
        except OSError:
            failed += 1
        time.sleep(max(0.0, t0 + (len(churn) + failed) / 150 - time.monotonic()))
    rate = (len(churn) + failed) / (time.monotonic() - t0)
    time.sleep(0.5)
    ok, why = 0, []
    for i in range(3):
        try:
            ok += run.client("late%d" % i).registered
        except OSError as e:
            why.append(str(e))
    for sock in churn:
        sock.close()
    run.note("%d that QUIT, left open, at %.0f/s (%d failed): up to %d descriptors; "
             "then %d of 3 new clients registered%s" % (
                 len(churn) + failed, rate, failed, server.fds_max, ok,
                 " (%s)" % ", ".join(why) if why else ""))
    run.fixed = ok == 3


def p_file(run, file, kind):
    """Start-up with one file not a plain file (or webport equal to port)."""
    opts = {}
    if kind == "webport":
        opts["ini"] = lambda s: "port,%d\r\nwebport,%d\r\ndomain,%s\r\n" % (s.port, s.port, DOMAIN)
    elif kind == "zero":
        opts["files"] = {file: ("symlink", "/dev/zero")}
        opts["address_space"] = SMALL_ADDRESS_SPACE
    elif kind == "big":
        opts["files"] = {file: ("sparse", 300 * 1000 * 1000)}
    else:
        opts["files"] = {file: ("fifo",)}
    server = run.server = Server(run.args.binary, keep=run.args.keep, **opts)
    server.start(wait_online=False)
    limit = run.left(5)
    deadline = time.monotonic() + limit
    online = False
    while time.monotonic() < deadline and server.alive():
        if any(b"is online" in line for line in server.console()):
            online = True
            break
        time.sleep(0.02)
    status = server.proc.poll()
    took = time.monotonic() - server.started
    said = server.last_log_line()
    if status is not None:
        run.note("%s after %.2f s; last line: %s" % (exit_text(status), took, said[:100]))
    elif online:
        text = "came online"
        if kind == "webport":
            try:
                with socket.create_connection((HOST, server.port), timeout=2) as s:
                    s.settimeout(2)
                    text += "; an IRC client got %r" % s.recv(60).split(b"\r\n")[0][:40]
            except OSError as e:
                text += "; an IRC client: %s" % e
        run.note(text)
    else:
        run.note("no exit and not online after %.0f s; last line: %s" % (limit, said[:100]))
    run.fixed = online if kind == "big" else status == 1


TLS_RTT = 0.100  # s, the round trip the measured client's link has


def tls_files():
    """A throw-away self-signed certificate and key, as MOSSGATE.INI's tlscert and tlskey."""
    d = tempfile.mkdtemp(prefix="mossgate-hostile-cert-")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(d, "key.pem"),
                    "-out", os.path.join(d, "cert.pem")], check=True, capture_output=True)
    with open(os.path.join(d, "cert.pem"), "rb") as f:
        cert = f.read()
    with open(os.path.join(d, "key.pem"), "rb") as f:
        key = f.read()
    shutil.rmtree(d)
    return cert, key


def slow_tls_register(port, nick, rtt, timeout):
    """A TLS client whose every flight arrives half a round trip late (each write and each
    read's answer waits rtt/2), as one on a link with that round trip. True once it got 001."""
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    deadline = time.monotonic() + timeout
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        def flush():
            data = outgoing.read()
            if data:
                time.sleep(rtt / 2)
                raw.sendall(data)
        while time.monotonic() < deadline:
            try:
                tls.do_handshake()
                flush()
                break
            except ssl.SSLWantReadError:
                flush()
                chunk = raw.recv(65536)
                if not chunk:
                    return False
                time.sleep(rtt / 2)
                incoming.write(chunk)
        tls.write(("NICK %s\r\nUSER u 0 * :tls\r\n" % nick).encode())
        flush()
        got = b""
        while b" 001 " not in got and time.monotonic() < deadline:
            try:
                got += tls.read(65536)
            except ssl.SSLWantReadError:
                chunk = raw.recv(65536)
                if not chunk:
                    break
                incoming.write(chunk)
            except ssl.SSLError:
                break
        return b" 001 " in got


def p_tls_flood(run, rate):
    """127.0.0.2 opens `rate` TCP connections a second to the TLS port and sends nothing (the
    last 2,000 kept open); meanwhile a TLS client from 127.0.0.1 with a 100 ms round trip tries
    to register 5 times."""
    cert, key = tls_files()
    tls_port = free_port()
    run.start(files={"cert.pem": cert, "key.pem": key},
              ini=lambda s: "port,%d\r\nwebport,%d\r\ntlsport,%d\r\ntlscert,cert.pem\r\n"
                            "tlskey,key.pem\r\ndomain,%s\r\n" % (s.port, s.webport, tls_port,
                                                                 DOMAIN))
    run.hostile = 1
    stop = threading.Event()
    opened = collections.deque()
    made = [0]

    def flood():
        t0 = time.monotonic()
        while not stop.is_set() and run.left() > 2:
            s = socket.socket()
            try:
                s.bind(("127.0.0.2", 0))
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", tls_port))
            except OSError:
                s.close()
                continue
            opened.append(s)
            made[0] += 1
            while len(opened) > 2000:
                opened.popleft().close()
            delay = t0 + made[0] / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    flooder = threading.Thread(target=flood, daemon=True)
    flooder.start()
    time.sleep(1.0)  # the flood is at its rate before the client comes
    got_in = 0
    for i in range(5):
        try:
            got_in += bool(slow_tls_register(tls_port, "tls%d" % i, TLS_RTT, run.left(5)))
        except OSError:
            pass
        time.sleep(0.5)
    stop.set()
    flooder.join(5)
    for s in opened:
        s.close()
    run.note("%d connections/s from 127.0.0.2 (%d in all); a TLS client from 127.0.0.1 with "
             "a %d ms round trip registered %d of 5 times"
             % (rate, made[0], TLS_RTT * 1000, got_in))
    run.fixed = got_in == 5


PATTERNS = [
    Pattern("control", "15 idle clients (the tool's own floor)", p_control, timeout=20),
    Pattern("list-1", "LIST burst, 1 client", p_list, n=1),
    Pattern("list-4", "LIST burst, 4 clients", p_list, n=4),
    Pattern("list-15", "LIST burst, 15 clients", p_list, timeout=60, n=15),
    Pattern("channame-1", "30,000-byte channel name, 1 client", p_channame, n=1),
    Pattern("channame-2", "30,000-byte channel name, 2 clients", p_channame, n=2),
    Pattern("channame-15", "30,000-byte channel name, 15 clients", p_channame, n=15),
    Pattern("whois-1", "30 KB real name, WHOIS me,me,...", p_whois, n=1),
    Pattern("whois-15", "the same, 15 clients", p_whois, n=15),
    Pattern("names-1", "30 KB nick, NAMES #a,#a,...", p_names, n=1),
    Pattern("names-15", "the same, 15 clients", p_names, n=15),
    Pattern("cutoff-victim", "30 KB nick, 32 KiB PRIVMSG to a reading victim", p_cutoff,
            fixed="the victim gets every line", members=0),
    Pattern("cutoff-channel", "the same to a channel of 13 readers", p_cutoff,
            fixed="every member gets every line", members=13),
    Pattern("oper", "2,340 OPER lines on a hashed entry", p_oper, timeout=100,
            fixed="a known name costs what an unknown one does"),
    Pattern("oper-mixed", "wrong OPERs on $6$, $y$, plain, $5$, $2b$ and unknown names",
            p_oper_mixed, timeout=60, fixed="every name within 10 % of the others"),
    Pattern("flood-channel", "one sender, 7.8 MB to a channel: 1 Mbit/s, stalled, fast readers",
            p_flood, timeout=150, lines=40000,
            fixed="the 1 Mbit/s and fast readers get every line; the non-reader is cut off"),
    Pattern("tls-flood", "silent TLS connections from one address, 2,000/s; a TLS client "
            "with 100 ms round trip", p_tls_flood, timeout=40,
            fixed="the client got in 5 of 5", rate=2000),
    Pattern("ports", "16 slots taken: ports, 17th client, status page", p_ports, timeout=60,
            fixed="17th gets the full-server ERROR; no GET lost"),
    Pattern("close", "lines then FIN at once", p_close, timeout=30,
            fixed="every try gets its replies"),
    Pattern("console", "stdout to a pipe nobody reads", p_console, timeout=40,
            fixed="PONG and status page after 200 cycles"),
    Pattern("fds", "512 descriptors, 150 closing connections/s", p_fds, timeout=30,
            fixed="new clients still register"),
    Pattern("file-ini-zero", "MOSSGATE.INI -> /dev/zero (512 MiB AS)", p_file, pinger=False,
            timeout=10, fixed="exit 1", file="MOSSGATE.INI", kind="zero"),
    Pattern("file-motd-zero", "MOTD.TXT -> /dev/zero (512 MiB AS)", p_file, pinger=False,
            timeout=10, fixed="exit 1", file="MOTD.TXT", kind="zero"),
    Pattern("file-opers-zero", "OPERS.INI -> /dev/zero (512 MiB AS)", p_file, pinger=False,
            timeout=10, fixed="exit 1", file="OPERS.INI", kind="zero"),
    Pattern("file-motd-big", "a 300 MB MOTD.TXT", p_file, pinger=False, timeout=10,
            fixed="comes online", file="MOTD.TXT", kind="big"),
    Pattern("file-ini-fifo", "MOSSGATE.INI a FIFO", p_file, pinger=False, timeout=10,
            fixed="exit 1", file="MOSSGATE.INI", kind="fifo"),
    Pattern("file-opers-fifo", "OPERS.INI a FIFO", p_file, pinger=False, timeout=10,
            fixed="exit 1", file="OPERS.INI", kind="fifo"),
    Pattern("file-webport", "webport equal to port", p_file, pinger=False, timeout=10,
            fixed="exit 1", file="MOSSGATE.INI", kind="webport"),
]


def run_pattern(args, pattern):
    """Runs one pattern on its own server and returns its row of the report."""
    run = Run(args, pattern)
    error = None
    backstop = threading.Timer(pattern.timeout + 5, lambda: run.server and run.server.alive()
                               and run.server.proc.kill())
    backstop.daemon = True
    backstop.start()
    try:
        pattern.body(run, **pattern.kw)
    except PatternError as e:
        error = str(e)
    except OSError as e:
        error = "connection failed: %s" % e
    except Exception as e:  # a fault of this tool: still stop the server it started
        traceback.print_exc()
        error = "tool fault: %r" % e
    finally:
        timed_out = time.monotonic() > run.deadline
        backstop.cancel()  # stop() has bounded waits of its own
        pong, cut, end = run.finish()
    if timed_out:
        run.note("the pattern ran into its %d s limit" % pattern.timeout)
    if error:
        run.note("stopped: " + error)
    row = {"name": pattern.name, "title": pattern.title, "hostile": run.hostile,
           "peak_kib": run.server.peak_kib if run.server else 0, "end": end,
           "pong_ms": None, "pong_note": "", "cut": len(cut), "readers": len(run.clients),
           "seen": "; ".join(run.notes), "fixed": run.fixed, "fixed_text": pattern.fixed,
           "port_taken": run.port_taken,
           "killed": bool(run.server and run.server.killed_at_ceiling)}
    if pong:
        if pong.get("error"):
            row["pong_note"] = pong["error"]
        else:
            row["pong_ms"] = pong["max_ms"]
            row["pong_late"] = "%d of %d late" % (pong["late"], pong["pings"])
            if pong.get("cut") and pong["cut_at"] < (run.server.gone_at or float("inf")):
                row["pong_note"] = "quiet client " + pong["cut"]
                row["cut"] += 1
            elif pong.get("cut"):
                row["pong_note"] = "until the server was killed"
            elif pong["answered"] < pong["pings"] and pong["max_ms"] > PONG_TARGET_MS:
                row["pong_note"] = "still waiting at the end"
    row["cut_text"] = "%d of %d" % (row["cut"], len(run.clients) + bool(pong)) + (
        " (%s)" % ", ".join(sorted({c.cut for c in cut})) if cut else "")
    failed = []
    if row["peak_kib"] >= RSS_TARGET_KIB or row["killed"]:
        failed.append("RSS")
    if pong and (row["pong_ms"] is None or row["pong_ms"] > PONG_TARGET_MS or
                 row["pong_note"]):
        failed.append("PONG")
    if row["cut"]:
        failed.append("cut off")
    if run.port_taken:
        failed.append("port")
    if pattern.fixed and not run.fixed:
        failed.append("fix")
    if error or timed_out:
        failed.append("incomplete")
    row["verdict"] = "pass" if not failed else "FAIL: " + ", ".join(failed)
    return row


# ---- the report --------------------------------------------------------------------------

COLUMNS = [("pattern", "name"), ("hostile", "hostile"), ("peak RSS", "rss"),
           ("longest PONG wait", "pong"), ("readers cut off", "cut_text"),
           ("server end", "end"), ("verdict", "verdict"), ("what it saw", "seen")]


def cells(row):
    out = dict(row)
    out["rss"] = ("%s%.1f MiB" % ("≥ " if row["killed"] else "", row["peak_kib"] / KIB)
                  if row["peak_kib"] else "-")
    if not row["readers"] and row["pong_ms"] is None and not row["pong_note"]:
        out["cut_text"] = "-"
    if row["pong_ms"] is None:
        out["pong"] = row["pong_note"] or "-"
    else:
        out["pong"] = "%.0f ms (%s%s)" % (row["pong_ms"], row["pong_late"],
                                          "; " + row["pong_note"] if row["pong_note"] else "")
    out["hostile"] = str(row["hostile"]) if row["hostile"] else "-"
    if row["fixed_text"]:
        out["seen"] = "%s [looks for: %s]" % (row["seen"], row["fixed_text"])
    return [str(out[key]) for _, key in COLUMNS]


def text_table(rows):
    table = [[title for title, _ in COLUMNS]] + [cells(r) for r in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(COLUMNS) - 1)]
    lines = []
    for r in table:
        lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[-1])
    return "\n".join(lines)


def markdown(rows, args, seconds, skipped):
    """The run as Markdown: a short summary (one cell per pattern, to set beside another
    run's), then the whole table."""
    def md(text):
        return text.replace("|", "\\|")
    lines = ["### Hostile-load run of %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
             "",
             "- command: `python3 bench/hostile/hostile.py %s`" % " ".join(sys.argv[1:]),
             "- binary: `%s`, %.0f s in all%s" % (
                 os.path.relpath(args.binary), seconds,
                 "; skipped for the budget: " + ", ".join(skipped) if skipped else ""),
             "- machine: %d CPUs, %s, Python %s" % (os.cpu_count() or 0, platform.platform(),
                                                   platform.python_version()),
             "",
             "| pattern | what it does | summary |",
             "|---|---|---|"]
    for r in rows:
        c = dict(zip((key for _, key in COLUMNS), cells(r)))
        lines.append("| `%s` | %s | %s |" % (r["name"], md(r["title"]), md(
            "%s; PONG %s; cut off %s; **%s**" % (c["rss"], c["pong"].split(" (")[0],
                                                 c["cut_text"], r["verdict"]))))
    lines += ["", "| " + " | ".join(title for title, _ in COLUMNS) + " |",
              "|" + "---|" * len(COLUMNS)]
    for r in rows:
        lines.append("| " + " | ".join(md(c) for c in cells(r)) + " |")
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "mossgate"))
    p.add_argument("--only", action="append", default=[],
                   help="run this pattern, or, when no pattern has this name, every one "
                   "whose name starts with it (repeatable)")
    p.add_argument("--markdown", help="write the table as Markdown into this file too")
    p.add_argument("--budget", type=float, default=540,
                   help="seconds for the whole run; later patterns are skipped (default 540)")
    p.add_argument("--list", action="store_true", help="list the patterns and exit")
    p.add_argument("--keep", action="store_true", help="keep the servers' directories")
    p.add_argument("--pinger", type=int, help=argparse.SUPPRESS)
    p.add_argument("--pinger-seconds", type=float, default=120, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.pinger:
        pinger_main(args.pinger, args.pinger_seconds)
        return 0
    if args.list:
        for pat in PATTERNS:
            print("%-16s %s" % (pat.name, pat.title))
        return 0
    args.binary = os.path.abspath(args.binary)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the fds pattern holds ~600
    if not os.access(args.binary, os.X_OK):
        print("no server binary at %s (build it first: make build)" % args.binary,
              file=sys.stderr)
        return 1
    if not shutil.which("prlimit"):
        print("prlimit (util-linux) is needed to bound the server's memory", file=sys.stderr)
        return 1
    names = {pat.name for pat in PATTERNS}
    chosen = [pat for pat in PATTERNS if not args.only or any(
        pat.name == o if o in names else pat.name.startswith(o) for o in args.only)]
    if not chosen:
        print("no pattern matches %s; --list shows them" % args.only, file=sys.stderr)
        return 1
    t_start = time.monotonic()
    rows, skipped = [], []
    for pat in chosen:
        if time.monotonic() - t_start + pat.timeout > args.budget:
            print("%s: skipped, the run's budget is spent" % pat.name, file=sys.stderr)
            skipped.append(pat.name)
            continue
        print("%s: %s ..." % (pat.name, pat.title), file=sys.stderr, flush=True)
        rows.append(run_pattern(args, pat))
        print("  %s" % rows[-1]["verdict"], file=sys.stderr, flush=True)
    seconds = time.monotonic() - t_start
    print(text_table(rows))
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(markdown(rows, args, seconds, skipped))
    return 0 if all(r["verdict"] == "pass" for r in rows) else 2


if __name__ == "__main__":
    sys.exit(main())
