#!/usr/bin/env python3
"""The soak run: starts mossgate in a temporary directory on a free loopback port, fills all
16 slots and drives them for a bounded time with a seeded random mix of every command, then
checks that what the server says and what each client was told still agree. It owns the
load, the round structure and the report; the expected lines come from model.py and each
client's channel view from view.py.

The load runs in rounds. In each round some clients send a few commands each and then a
PING; the round ends when every sender has its PONG. Commands of different clients in one
round never touch the same channel or nick (see Footprint), so the model's order of them
gives the same outcome as the server's, and every reply the sender gets before its PONG is
checked line by line. Lines relayed to other clients are checked as a multiset at each
checkpoint (a double PING barrier), when every view is also held against the model and
against fresh NAMES and LIST replies. Python 3 standard library only; loopback only; every
wait is bounded in time.
"""

import argparse
import collections
import datetime
import hashlib
import os
import platform
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True  # leave no __pycache__ in the tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import model as mdl  # noqa: E402
from model import lower  # noqa: E402
from view import View, parse  # noqa: E402

DOMAIN = "soak.mossgate.test"
NETWORK = "SoakNet"
HOST = "127.0.0.1"
MOTD_LINES = ["MOSSGATE soak run", "", "Sixteen clients, sixteen channels.",
              "Every reply is checked.", "Lines five and six come after", "the first flush",
              "and this is the last one."]
OPERS = [("soakop", "soakpass", "o"), ("soakop2", "pass, with comma", "o")]
SHARED = ["#lobby", "#dev", "#ops", "#random", "#music", "#games"]
RARE = ["#r%02d" % i for i in range(14)]
POOL = SHARED + RARE
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "fox", "golf", "hotel", "india",
         "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"]
CLIENTS = 16
ROUND_TIMEOUT = 30.0  # seconds a round may take before the server counts as stuck
CONNECT_TRIES = 400  # reconnect attempts after a QUIT, 25 ms apart
ERROR_EXAMPLES = 12  # error details kept per category


# ---- footprints ---------------------------------------------------------------------------

class Footprint:
    """What one client's commands in a round read and write: "ch:<name>", "nick:<nick>",
    "T" (the channel table), `rstar` (reads every channel, as LIST does) and `excl` (may free
    any empty channel, as a JOIN into a full table does)."""

    __slots__ = ("r", "w", "rstar", "excl")

    def __init__(self):
        self.r = set()
        self.w = set()
        self.rstar = False
        self.excl = False

    def merge(self, other):
        self.r |= other.r
        self.w |= other.w
        self.rstar |= other.rstar
        self.excl |= other.excl

    def writes_channels(self):
        return self.excl or any(k == "T" or k.startswith("ch:") for k in self.w)

    def touches_channels(self):
        return (self.excl or self.rstar or
                any(k == "T" or k.startswith("ch:") for k in self.r | self.w))


def conflict(a, b):
    if a.excl and b.touches_channels() or b.excl and a.touches_channels():
        return True
    if a.w & (b.r | b.w) or b.w & a.r:
        return True
    return a.rstar and b.writes_channels() or b.rstar and a.writes_channels()


def fp(r=(), w=(), rstar=False, excl=False):
    f = Footprint()
    f.r.update(r)
    f.w.update(w)
    f.rstar = rstar
    f.excl = excl
    return f


def ch_key(name):
    return "ch:" + lower(name)


def nick_key(nick):
    return "nick:" + lower(nick)


# ---- the server process -------------------------------------------------------------------

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def proc_status(pid):
    """VmRSS, VmHWM and VmData in KiB, and the resident KiB of the heap and of all anonymous
    mappings, from /proc."""
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM", "VmData"):
                    out[key] = int(value.split()[0])
        heap = anon = 0
        current = None
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                if not line[0].isupper() or ":" not in line.split()[0]:
                    fields = line.split()
                    current = fields[5] if len(fields) > 5 else ""
                elif line.startswith("Rss:"):
                    kb = int(line.split()[1])
                    if current == "[heap]":
                        heap += kb
                    if current == "":
                        anon += kb
        out["heap"] = heap
        out["anon"] = anon
        out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, ValueError, IndexError):
        pass
    return out


def proc_cpu(pid):
    """User and system CPU seconds of the process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        return int(fields[11]) / tick, int(fields[12]) / tick
    except (OSError, ValueError, IndexError):
        return 0.0, 0.0


# ---- one client connection ----------------------------------------------------------------

class Conn:
    def __init__(self, idx):
        self.idx = idx  # the client's number, 0..15, kept across reconnects
        self.incarnation = 0
        self.sock = None
        self.rbuf = b""
        self.slot = None
        self.view = None
        self.own = []  # server lines that answer this client's own commands, not yet checked
        self.fan_got = collections.Counter()
        self.fan_exp = collections.Counter()
        self.eof = False
        self.quitting = False
        self.pong = None  # the PONG line that ends this client's part of the round
        self.done = True
        self.resting_since = None
        self.pings_at_rest = 0
        self.server_pings = 0

    def live(self):
        return self.sock is not None and not self.eof

    def name(self):
        return "client %d (slot %s, %s)" % (self.idx, self.slot, self.view.nick if self.view
                                            else "?")


class SoakError(Exception):
    """A fault after which the run cannot go on: the server died or stopped answering."""


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.model = mdl.Model(DOMAIN, NETWORK, MOTD_LINES,
                               OPERS + [("", "", "")] * (16 - len(OPERS)))
        self.conns = [Conn(i) for i in range(CLIENTS)]
        self.sel = selectors.DefaultSelector()
        self.errors = collections.Counter()
        self.examples = collections.defaultdict(list)
        self.consistency_failures = 0
        self.stats = collections.Counter()
        self.numerics = collections.Counter()
        self.rss = []  # (seconds since load start, proc_status dict)
        self.marks = {}  # "start", "registered", "warm", "end" -> proc_status dict
        self.cpu = {}
        self.round_no = 0
        self.msg_id = 0
        self.nick_no = 0
        self.proc = None
        self.workdir = None
        self.load_start = None
        self.load_end = None
        self.checkpoints = 0
        self.quits = 0
        self.rests = 0
        self.digest = hashlib.sha256()  # of every command line in round order, for replays

    # ---- errors ----------------------------------------------------------------------

    def error(self, category, text):
        self.errors[category] += 1
        if len(self.examples[category]) < ERROR_EXAMPLES:
            self.examples[category].append("round %d: %s" % (self.round_no, text))
        if not self.args.quiet and self.errors[category] <= 3:
            print("ERROR [%s] round %d: %s" % (category, self.round_no, text[:2000]),
                  file=sys.stderr)

    # ---- server ----------------------------------------------------------------------

    def start_server(self):
        self.workdir = tempfile.mkdtemp(prefix="mossgate-soak-")
        self.port = free_port()
        ini = ["port,%d" % self.port, "domain,%s" % DOMAIN, "network,%s" % NETWORK]
        if self.args.ping_interval > 0:
            ini += ["pinginterval,%d" % self.args.ping_interval,
                    "pingtimeout,%d" % self.args.ping_timeout]
        with open(os.path.join(self.workdir, "MOSSGATE.INI"), "w", newline="") as f:
            f.write("\r\n".join(ini) + "\r\n")
        with open(os.path.join(self.workdir, "MOTD.TXT"), "w", newline="") as f:
            f.write("".join(line + "\r\n" for line in MOTD_LINES))
        with open(os.path.join(self.workdir, "OPERS.INI"), "w", newline="") as f:
            f.write("soakop,soakpass,o\r\n\"soakop2\",\"pass, with comma\",o\r\n")
        self.log_path = os.path.join(self.workdir, "server.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.args.binary], cwd=self.workdir, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SoakError("server exited at start-up with status %s" % self.proc.returncode)
            with open(self.log_path, "rb") as f:
                if b"is online" in f.read():
                    break
            time.sleep(0.02)
        else:
            raise SoakError("server did not come online within 10 s")
        self.marks["start"] = proc_status(self.proc.pid)

    def check_server(self):
        if self.proc.poll() is not None:
            raise SoakError("server died with status %s" % self.proc.returncode)

    def stop_server(self):
        status = None
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
                status = "did not stop within 10 s of SIGTERM"
        elif self.proc is not None:
            status = self.proc.returncode
        self.log.close()
        return status

    def server_log_counts(self):
        counts = collections.Counter()
        try:
            with open(self.log_path, "rb") as f:
                for line in f:
                    for word in (b"NEW CONNECT", b"LOGGED IN", b"DISCONNECT", b"PING TIMEOUT"):
                        if word in line:
                            counts[word.decode()] += 1
        except OSError:
            pass
        return counts

    # ---- socket I/O ------------------------------------------------------------------

    def send(self, conn, lines):
        data = "".join(line + "\r\n" for line in lines).encode("latin-1")
        try:
            conn.sock.sendall(data)
        except OSError as e:
            if not conn.quitting:
                self.error("disconnect", "%s: send failed: %s" % (conn.name(), e))
            self.drop(conn)
            return
        self.stats["lines_out"] += len(lines)
        self.stats["bytes_out"] += len(data)

    def drop(self, conn):
        if conn.sock is not None and not conn.eof:
            try:
                self.sel.unregister(conn.sock)
            except (KeyError, ValueError):
                pass
        conn.eof = True

    def pump(self, timeout):
        for key, _ in self.sel.select(timeout):
            self.read(key.data)

    def read(self, conn):
        try:
            data = conn.sock.recv(1 << 18)
        except (BlockingIOError, socket.timeout):
            return
        except OSError:
            data = b""
        if not data:
            self.drop(conn)
            if not conn.quitting:
                self.error("disconnect", "%s: the server closed a connection not asked to"
                           % conn.name())
            return
        self.stats["bytes_in"] += len(data)
        conn.rbuf += data
        *lines, conn.rbuf = conn.rbuf.split(b"\r\n")
        for raw in lines:
            self.on_line(conn, raw.decode("latin-1"))

    def on_line(self, conn, line):
        self.stats["lines_in"] += 1
        server = ":" + DOMAIN + " "
        if line == server + "PING :" + DOMAIN:
            self.stats["server_pings"] += 1
            conn.server_pings += 1
            self.send(conn, ["PONG :" + DOMAIN])
            return
        if line.startswith(server) and not line.startswith(server + "MODE #"):
            conn.own.append(line)
            code = line[len(server):len(server) + 3]
            if code.isdigit():
                self.numerics[code] += 1
            if line == conn.pong:
                conn.done = True
        else:
            conn.fan_got[line] += 1
        if conn.view is not None:
            for text in conn.view.feed(line):
                self.error("tracker", "%s: %s (line %r)" % (conn.name(), text, line))

    def wait(self, cond, what, timeout=ROUND_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not cond():
            left = deadline - time.monotonic()
            if left <= 0:
                raise SoakError("timed out after %.0f s waiting for %s" % (timeout, what))
            self.pump(min(left, 0.25))
            self.check_server()

    # ---- connect and register --------------------------------------------------------

    def connect(self, conn, expect_slot=None):
        """Connects, checks the greeting and registers a fresh nick; bounded retries while
        the slot that a QUIT left is not listening yet."""
        sock = None
        for _ in range(CONNECT_TRIES):
            try:
                sock = socket.create_connection((HOST, self.port), timeout=2)
                break
            except OSError:
                self.check_server()
                time.sleep(0.025)
        if sock is None:
            raise SoakError("%s could not reconnect" % conn.name())
        sock.settimeout(10)
        conn.sock, conn.rbuf, conn.eof, conn.quitting = sock, b"", False, False
        conn.own, conn.fan_got, conn.fan_exp = [], collections.Counter(), collections.Counter()
        conn.view, conn.pong, conn.done = None, None, True
        self.sel.register(sock, selectors.EVENT_READ, conn)
        self.wait(lambda: len(conn.own) >= 5 or conn.eof, "the greeting of client %d" % conn.idx)
        m = re.search(re.escape(mdl.T["TXT_AUTH_HANDLE"]) + r" (\d+)" +
                      re.escape(mdl.T["TXT_AUTH_OF_SLOTS"]), conn.own[0] if conn.own else "")
        slot = int(m.group(1)) if m else None
        if slot is None or (expect_slot is not None and slot != expect_slot):
            raise SoakError("client %d greeted on handle %s, expected %s: %r"
                            % (conn.idx, slot, expect_slot, conn.own[:1]))
        conn.slot = slot
        self.check_own(conn, self.model.connect(slot, HOST), "greeting")
        nick = "r%d_%d" % (conn.idx, conn.incarnation)
        user = "u%d" % conn.idx
        real = "Soak client %d" % conn.idx
        conn.view = View(DOMAIN, nick)
        self.send(conn, ["NICK " + nick, "USER %s 0 * :%s" % (user, real)])
        self.wait(lambda: any(" 376 " in line for line in conn.own) or conn.eof,
                  "the welcome burst of client %d" % conn.idx)
        expected = self.model.register(slot, nick, user, real)
        if self.model.version is None:
            self.model.learn_burst(conn.own)
        self.check_own(conn, expected, "registration")
        conn.incarnation += 1

    def check_own(self, conn, out, what, sent=()):
        """Holds the lines a client got for its own commands against the model's."""
        expected = []
        for slot, line in out:
            if slot == conn.slot and not self.fanout(line):
                expected.append(line)
            elif self.fanout(line):
                self.by_slot(slot).fan_exp[line] += 1
            else:
                self.error("model", "server line for slot %d from %s's command: %r"
                           % (slot, conn.name(), line))
        got, conn.own = conn.own, []
        if len(got) != len(expected) or not all(
                mdl.line_matches(e, g) for e, g in zip(expected, got)):
            self.error("reply", "%s after %s %r:\n  expected %r\n  got      %r"
                       % (conn.name(), what, list(sent), expected, got))
        for line in got:
            m = re.match(r":\S+ 317 \S+ (\S+) \d+ ?(-?\d+) :", line)
            if m:
                target = self.model.find_client(m.group(1))
                if target and self.model.clients[target].signon is None:
                    self.model.clients[target].signon = int(m.group(2))
        return got

    @staticmethod
    def fanout(line):
        if isinstance(line, mdl.Pattern):
            return False
        server = ":" + DOMAIN + " "
        return not line.startswith(server) or line.startswith(server + "MODE #")

    def by_slot(self, slot):
        for conn in self.conns:
            if conn.slot == slot and conn.live():
                return conn
        raise SoakError("the model sends to slot %d, which has no live client" % slot)

    # ---- rounds ----------------------------------------------------------------------

    def run_round(self, plan):
        """plan: [(conn, lines, model output)]. Sends, waits for every PONG, checks, and
        returns each sender's own reply lines."""
        self.round_no += 1
        token = "r%d" % self.round_no
        for conn, lines, _ in plan:
            if conn.own:
                self.error("reply", "%s got unasked server lines: %r" % (conn.name(), conn.own))
                conn.own = []
            if conn.quitting:
                conn.pong, conn.done = None, False
                self.send(conn, lines)
            else:
                conn.pong = ":%s PONG %s :%s" % (DOMAIN, DOMAIN, token)
                conn.done = False
                self.send(conn, lines + ["PING :" + token])
            self.stats["commands"] += len(lines)
            for line in lines:
                self.digest.update(b"%d " % conn.idx + line.encode("latin-1") + b"\n")
        self.wait(lambda: all(c.done or c.eof for c, _, _ in plan), "round %d" % self.round_no)
        replies = {}
        for conn, lines, out in plan:
            if conn.quitting:
                continue
            if conn.eof:
                raise SoakError("%s lost its connection in round %d" % (conn.name(),
                                                                         self.round_no))
            out = out + [(conn.slot, conn.pong)]
            replies[conn] = self.check_own(conn, out, "round %d" % self.round_no, lines)
            self.stats["handled"] += len(lines) + 1
        return replies

    def active(self):
        return [c for c in self.conns if c.live() and c.resting_since is None]

    def plan_round(self):
        live = self.active()
        size = self.rng.choice([1, 2, 4, 8, 12, 16, 16, 16])
        parts = self.rng.sample(live, min(size, len(live)))
        taken = Footprint()
        plan = []
        for conn in parts:
            own = Footprint()
            lines = []
            out = []
            for _ in range(self.rng.randint(1, self.args.batch)):
                line, f = self.generate(conn)
                if conflict(f, taken):
                    break
                out.extend(self.model.apply(conn.slot, line))
                lines.append(line)
                own.merge(f)
            if lines:
                plan.append((conn, lines, out))
                taken.merge(own)
        return plan

    def barrier(self):
        """Two PING rounds of every active client: afterwards every line the server queued
        before has been received."""
        for _ in range(2):
            self.run_round([(c, [], []) for c in self.active()])

    # ---- command generation ----------------------------------------------------------

    def next_id(self):
        self.msg_id += 1
        return self.msg_id

    def vary_case(self, name):
        r = self.rng.random()
        if r < 0.08:
            return mdl.upper(name)
        if r < 0.12:
            return name[:2].upper() + name[2:]
        return name

    def text(self):
        words = " ".join(self.rng.choice(WORDS) for _ in range(self.rng.randint(1, 6)))
        if self.rng.random() < 0.05:
            words += " a:b"
        return "m%d %s" % (self.next_id(), words)

    def other_nick(self, slot):
        others = [c.nick for s, c in sorted(self.model.clients.items()) if s != slot and c.nick]
        return self.rng.choice(others) if others else "ghost"

    def generate(self, conn):
        """One random command line for the client and its footprint, chosen from the model's
        state only, so a seed gives the same stream."""
        m = self.model
        slot = conn.slot
        mine = m.channels_of(slot)
        kinds = [("chanmsg", 24), ("privmsg", 8), ("join", 9), ("part", 6), ("topic", 4),
                 ("topicq", 3), ("names", 4), ("list", 2), ("whois", 4), ("modeq", 2),
                 ("flags", 5), ("member", 6), ("ban", 3), ("kick", 3), ("nick", 3),
                 ("oper", 1), ("info", 1), ("motd", 1), ("ping", 2), ("bad", 2)]
        weights = {k: w for k, w in kinds}
        if len(mine) < 2:
            weights["join"] *= 3
        if len(mine) > 5:
            weights["part"] *= 3
            weights["join"] //= 3
        names = [k for k, _ in kinds]
        for _ in range(4):
            kind = self.rng.choices(names, [weights[k] for k in names])[0]
            made = getattr(self, "gen_" + kind)(slot, mine)
            if made is not None:
                self.stats["kind_" + kind] += 1
                return made
        self.stats["kind_ping"] += 1
        return "PING :p%d" % self.next_id(), fp()

    def gen_chanmsg(self, slot, mine):
        m = self.model
        if mine and self.rng.random() < 0.85:
            target = self.vary_case(m.channels[self.rng.choice(mine)].name)
        else:
            target = self.rng.choice(POOL)
        command = "PRIVMSG" if self.rng.random() < 0.8 else "NOTICE"
        if self.rng.random() < 0.01:
            return "%s %s" % (command, target), fp()
        return "%s %s :%s" % (command, target, self.text()), fp(r=[ch_key(target)])

    def gen_privmsg(self, slot, mine):
        r = self.rng.random()
        if r < 0.75:
            target = self.vary_case(self.other_nick(slot))
        elif r < 0.85:
            target = self.model.clients[slot].nick
        else:
            target = "ghost%d" % self.rng.randint(1, 9)
        command = "PRIVMSG" if self.rng.random() < 0.8 else "NOTICE"
        return "%s %s :%s" % (command, target, self.text()), fp(r=[nick_key(target)])

    def join_name(self, mine_names):
        choices = [n for n in POOL if lower(n) not in mine_names] or POOL
        shared = [n for n in choices if n in SHARED]
        if shared and self.rng.random() < 0.7:
            name = self.rng.choice(shared)
        else:
            name = self.rng.choice(choices)
        r = self.rng.random()
        if r < 0.05:
            name = name[:2] + "." + name[2:]  # cleaned away by the server
        elif r < 0.12:
            name = self.vary_case(name)
        return name

    def gen_join(self, slot, mine):
        m = self.model
        r = self.rng.random()
        if r < 0.02:
            return "JOIN soak%d" % self.rng.randint(1, 9), fp()  # 401: not a channel name
        mine_names = {lower(m.channels[ch].name) for ch in mine}
        items = [self.join_name(mine_names) for _ in range(1 if r < 0.85 else 2)]
        # A ":" before the list only marks it as the last parameter.
        line = ("JOIN :" if r < 0.04 else "JOIN ") + ",".join(items)
        if len(items) == 1 and self.rng.random() < 0.05:
            line += " somekey"
        f = fp(r=["T"])
        new = 0
        for item in items:
            cleaned = mdl.sanitize_channel(item)
            f.w.add(ch_key(cleaned))
            if not m.find_channel(cleaned):
                new += 1
                f.w.add("T")
        if m.count_channels() + new >= mdl.CHANNEL_MAX:
            f.excl = True
        return line, f

    def gen_part(self, slot, mine):
        m = self.model
        if not mine:
            return None
        ch = self.rng.choice(mine)
        name = m.channels[ch].name
        f = fp(w=[ch_key(name)])
        if len(m.channels[ch].members) == 1:
            f.w.add("T")
        r = self.rng.random()
        if r < 0.2:
            return "PART %s :bye for now" % self.vary_case(name), f
        if r < 0.3 and len(mine) > 1:
            other = m.channels[self.rng.choice(mine)].name
            f.w.add(ch_key(other))
            if len(m.channels[m.find_channel(other)].members) == 1:
                f.w.add("T")
            return "PART %s,%s" % (name, other), f
        if r < 0.35:
            name = self.rng.choice(POOL)  # often one the client is not in: silence
            f = fp(w=[ch_key(name), "T"])
        return "PART " + name, f

    def pick_channel(self, slot, mine, op_only=False):
        m = self.model
        if op_only:
            ops = [ch for ch in mine if "o" in m.mm(slot, ch)]
            if ops and self.rng.random() < 0.9:
                return m.channels[self.rng.choice(ops)].name
        if mine and self.rng.random() < 0.85:
            return m.channels[self.rng.choice(mine)].name
        used = m.in_use()
        if used and self.rng.random() < 0.7:
            return m.channels[self.rng.choice(used)].name
        return self.rng.choice(POOL)

    def gen_topic(self, slot, mine):
        name = self.pick_channel(slot, mine, op_only=True)
        r = self.rng.random()
        if r < 0.05:
            text = ":" + ("x" * 480) + "-end"  # cut to 450 bytes
        elif r < 0.1:
            text = ":"
        elif r < 0.15:
            text = "plain%d words" % self.next_id()
        else:
            text = ":t%d %s" % (self.next_id(), self.rng.choice(WORDS))
        return "TOPIC %s %s" % (name, text), fp(w=[ch_key(name)])

    def gen_topicq(self, slot, mine):
        name = self.pick_channel(slot, mine)
        return "TOPIC " + name, fp(r=[ch_key(name)])

    def gen_names(self, slot, mine):
        items = [self.pick_channel(slot, mine) for _ in range(self.rng.randint(1, 3))]
        return "NAMES " + ",".join(items), fp(r=[ch_key(i) for i in items])

    def gen_list(self, slot, mine):
        if self.rng.random() < 0.1:
            return "LIST #lobby", fp()
        return "LIST", fp(rstar=True)

    def gen_whois(self, slot, mine):
        items = []
        for _ in range(self.rng.randint(1, 2)):
            r = self.rng.random()
            items.append(self.vary_case(self.other_nick(slot)) if r < 0.8 else
                         self.model.clients[slot].nick if r < 0.9 else "ghost")
        return "WHOIS " + ",".join(items), fp(r=[nick_key(i) for i in items])

    def gen_modeq(self, slot, mine):
        name = self.pick_channel(slot, mine)
        return "MODE " + name, fp(r=[ch_key(mdl.sanitize_channel(name))])

    def gen_flags(self, slot, mine):
        name = self.pick_channel(slot, mine, op_only=True)
        change = self.rng.choice(["+m", "-m", "+t", "-t", "+n", "-n", "+s", "-s", "+mt", "-mt",
                                  "+m-t", "-n+t", "+x", "m"])
        return "MODE %s %s" % (name, change), fp(w=[ch_key(name)])

    def gen_member(self, slot, mine):
        m = self.model
        name = self.pick_channel(slot, mine, op_only=True)
        ch = m.find_channel(name)
        members = [m.clients[s].nick for s in m.channels[ch].members] if ch else []
        letter = self.rng.choice("ov")
        direction = self.rng.choice("+-")
        r = self.rng.random()
        if members and r < 0.85:
            nicks = [self.rng.choice(members)]
        elif members and r < 0.92:
            nicks = [self.rng.choice(members), self.rng.choice(members)]
        else:
            nicks = [self.other_nick(slot)]
        change = direction + letter
        if self.rng.random() < 0.05:
            change = direction + "ov"  # the v finds the argument used up: 461
        line = "MODE %s %s %s" % (name, change, " ".join(nicks))
        return line, fp(r=[nick_key(n) for n in nicks], w=[ch_key(name)])

    def gen_ban(self, slot, mine):
        m = self.model
        name = self.pick_channel(slot, mine, op_only=True)
        ch = m.find_channel(name)
        r = self.rng.random()
        if r < 0.15:
            return "MODE %s +b" % name, fp(r=[ch_key(name)])
        bans = [b for b in m.channels[ch].bans if b] if ch else []
        if bans and r < 0.55:
            return "MODE %s -b %s" % (name, self.rng.choice(bans)), fp(w=[ch_key(name)])
        r = self.rng.random()
        if r < 0.65:
            mask = "*!*@10.%d.%d.%d" % (self.rng.randint(0, 9), self.rng.randint(0, 9),
                                        self.rng.randint(1, 254))
        elif r < 0.78:
            mask = "%s!*@*" % self.other_nick(slot)
        elif r < 0.88:
            mask = "*!*@127.0.0.1"  # keeps every client out but operators
        elif r < 0.93:
            mask = "*!*@127.0.0.*"  # the same by a wildcard
        else:
            mask = "no-at-sign"  # a nick: stored as no-at-sign!*@*
        return "MODE %s +b %s" % (name, mask), fp(w=[ch_key(name)])

    def gen_kick(self, slot, mine):
        m = self.model
        name = self.pick_channel(slot, mine, op_only=True)
        ch = m.find_channel(name)
        members = [s for s in m.channels[ch].members if s != slot] if ch else []
        r = self.rng.random()
        if members and r < 0.85:
            target = m.clients[self.rng.choice(members)].nick
        elif r < 0.9:
            target = m.clients[slot].nick
        elif r < 0.95:
            target = "ghost"
        else:
            target = self.other_nick(slot)
        f = fp(r=[nick_key(target)], w=[ch_key(name), "T"])
        if self.rng.random() < 0.5:
            return "KICK %s %s :soak kick %d" % (name, target, self.next_id()), f
        return "KICK %s %s" % (name, target), f

    def gen_nick(self, slot, mine):
        m = self.model
        old = m.clients[slot].nick
        r = self.rng.random()
        if r < 0.15:
            new = old.swapcase()
            line = "NICK " + new
        elif r < 0.25:
            new = self.vary_case(self.other_nick(slot))
            line = "NICK " + new  # 433
        elif r < 0.3:
            self.nick_no += 1
            new = "n%d" % self.nick_no
            line = "NICK [%s]" % new  # the brackets are dropped
        elif r < 0.33:
            return "NICK ###", fp()
        elif r < 0.35:
            return "NICK", fp()
        else:
            self.nick_no += 1
            new = "n%d" % self.nick_no
            line = "NICK " + new
        w = [nick_key(old), nick_key(mdl.sanitize_nick(new))]
        w += [ch_key(m.channels[ch].name) for ch in mine]
        return line, fp(w=w)

    def gen_oper(self, slot, mine):
        r = self.rng.random()
        if r < 0.4:
            return "OPER soakop soakpass", fp()
        if r < 0.6:
            return "OPER SoakOp2 pass, with comma", fp()
        if r < 0.85:
            return "OPER soakop wrong%d" % self.rng.randint(1, 9), fp()
        if r < 0.95:
            return "OPER soakop", fp()
        return "OPER  ", fp()  # empty name and password: every unfilled row matches

    def gen_info(self, slot, mine):
        return "INFO", fp()

    def gen_motd(self, slot, mine):
        return "MOTD", fp()

    def gen_ping(self, slot, mine):
        return "PING :p%d" % self.next_id(), fp()

    def gen_bad(self, slot, mine):
        return self.rng.choice(["WHO #lobby", "USER x 0 * :y", "KICK #lobby", "MODE", "NAMES",
                                "WHOIS", "TOPIC", "PRIVMSG", "NOTICE x", "MODE someone +i",
                                "AWAY :gone", "PART", "JOIN", " JOIN #lobby"]), fp()

    # ---- QUIT and reconnect ----------------------------------------------------------

    def quit_round(self):
        """One client leaves alone in its round, then comes back into the same slot."""
        conn = self.rng.choice(self.active())
        flood = self.rng.random() < 0.15
        message = self.rng.choice([":soak bye %d" % self.next_id(), "", "leaving now"])
        line = "QUIT " + message if message else "QUIT"
        conn.quitting = True
        self.round_no += 1
        if flood:
            # More than 2048 bytes without a line end: the server says the QUIT for it.
            line = mdl.T["FLOOD_LINE"]
            data = b"F" * (mdl.FLOOD_LIMIT + 52)
            self.digest.update(b"%d flood\n" % conn.idx)
            try:
                conn.sock.sendall(data)
            except OSError as e:
                self.error("disconnect", "%s: flood send failed: %s" % (conn.name(), e))
            self.stats["bytes_out"] += len(data)
            self.stats["floods"] += 1
        else:
            self.digest.update(b"%d " % conn.idx + line.encode("latin-1") + b"\n")
            self.send(conn, [line])
        self.stats["commands"] += 1
        out = self.model.apply(conn.slot, line)
        self.wait(lambda: conn.eof, "the server to close %s after QUIT" % conn.name())
        self.check_own(conn, out, "QUIT", [line])
        self.check_fanout(conn)
        conn.sock.close()
        slot = conn.slot
        self.model.reset(slot)
        self.quits += 1
        self.connect(conn, expect_slot=slot)

    # ---- checks ----------------------------------------------------------------------

    def check_fanout(self, conn):
        if conn.fan_got != conn.fan_exp:
            missing = conn.fan_exp - conn.fan_got
            extra = conn.fan_got - conn.fan_exp
            self.error("relay", "%s: %d relayed lines missing %r; %d unexpected %r"
                       % (conn.name(), sum(missing.values()), list(missing)[:4],
                          sum(extra.values()), list(extra)[:4]))
        conn.fan_got.clear()
        conn.fan_exp.clear()

    def checkpoint(self):
        self.checkpoints += 1
        self.barrier()
        m = self.model
        conns = self.active()
        for conn in conns:
            self.check_fanout(conn)
            want = {}
            for ch in m.channels_of(conn.slot):
                want[lower(m.channels[ch].name)] = sorted(m.clients[s].nick
                                                          for s in m.channels[ch].members)
            have = {k: sorted(v.nick for v in members.values())
                    for k, members in conn.view.channels.items()}
            if want != have:
                self.error("model", "%s: view %r, model %r" % (conn.name(), have, want))
        # LIST and NAMES from one client, checked against the model and then against views.
        asker = conns[0]
        used = [m.channels[ch].name for ch in m.in_use()]
        lines = ["LIST"] + (["NAMES " + ",".join(used)] if used else [])
        out = []
        for line in lines:
            out.extend(m.apply(asker.slot, line))
        replies = self.run_round([(asker, lines, out)])
        # A secret channel the asker is not in answers it nothing to hold the views against.
        hidden = {lower(m.channels[ch].name) for ch in m.in_use() if not m.sees(asker.slot, ch)}
        self.consistency(replies[asker], conns, hidden)

    def consistency(self, replies, conns, hidden):
        listed = {}
        names = collections.defaultdict(list)
        for line in replies:
            _, command, params = parse(line)
            if command == "322" and len(params) >= 3:
                listed[lower(params[1])] = (params[1], int(params[2]))
            elif command == "353" and len(params) >= 4:
                names[lower(params[2])].extend(n for n in params[3].split(" ") if n)
        failures = []
        for key, (name, count) in listed.items():
            if len(names.get(key, [])) != count:
                failures.append("LIST says %s has %d users, NAMES lists %d: %r"
                                % (name, count, len(names.get(key, [])), names.get(key)))
        for key in names:
            if key not in listed:
                failures.append("NAMES answers for %s, which LIST does not show" % key)
        members_of = {key: {n.lstrip("@+"): n[0] if n[0] in "@+" else "" for n in ns}
                      for key, ns in names.items()}
        for conn in conns:
            view = conn.view
            mine_by_names = {k for k, ms in members_of.items() if view.nick in ms}
            if mine_by_names != set(view.channels) - hidden:
                failures.append("%s thinks it is in %s; NAMES puts it in %s"
                                % (conn.name(), sorted(view.channels), sorted(mine_by_names)))
            for key, members in view.channels.items():
                if key in hidden:
                    continue
                told = {mem.nick: mem.mark() for mem in members.values()}
                reported = members_of.get(key, {})
                if set(told) != set(reported):
                    failures.append("%s: %s members told %s, NAMES %s"
                                    % (conn.name(), key, sorted(told), sorted(reported)))
                    continue
                for nick, mark in told.items():
                    if mark is not None and mark != reported[nick]:
                        failures.append("%s: %s mark of %s told %r, NAMES %r"
                                        % (conn.name(), key, nick, mark, reported[nick]))
        for text in failures:
            self.error("consistency", text)
        self.consistency_failures += len(failures)
        self.last_consistency = (len(listed), sum(len(v) for v in names.values()), len(failures))

    # ---- keep-alive rests ------------------------------------------------------------

    def update_rests(self):
        if self.args.ping_interval <= 0:
            return
        now = time.monotonic()
        for conn in self.conns:
            if conn.resting_since is None:
                continue
            if conn.server_pings > conn.pings_at_rest:
                conn.resting_since = None
            elif now - conn.resting_since > 3 * self.args.ping_interval + 5:
                self.error("keepalive", "%s silent %.0f s and never sent a PING"
                           % (conn.name(), now - conn.resting_since))
                conn.resting_since = None
        resting = [c for c in self.conns if c.resting_since is not None]
        if not resting and self.rng.random() < 0.002:
            conn = self.rng.choice(self.active())
            conn.resting_since = now
            conn.pings_at_rest = conn.server_pings
            self.rests += 1

    # ---- the run ---------------------------------------------------------------------

    def sample(self, t):
        status = proc_status(self.proc.pid)
        self.rss.append((t, status))
        return status

    def run(self):
        self.start_server()
        for conn in self.conns:
            self.connect(conn)
        self.marks["registered"] = proc_status(self.proc.pid)
        self.checkpoint()
        self.load_start = time.monotonic()
        cpu0 = proc_cpu(self.proc.pid)
        self.cpu["registered"] = cpu0
        next_sample = 0.0
        warm_at = self.args.warmup
        rounds = 0
        while True:
            t = time.monotonic() - self.load_start
            if t >= self.args.seconds or (self.args.rounds and rounds >= self.args.rounds):
                break
            if t >= next_sample:
                status = self.sample(t)
                next_sample += self.args.sample_every
                if "warm" not in self.marks and t >= warm_at:
                    self.marks["warm"] = status
                    self.marks["warm_t"] = t
                    self.cpu["warm"] = proc_cpu(self.proc.pid)
                    self.inspect("warm")
            self.update_rests()
            rounds += 1
            if self.rng.random() < 1.0 / self.args.quit_every:
                self.quit_round()
            else:
                self.run_round(self.plan_round())
            if rounds % self.args.checkpoint_every == 0:
                self.checkpoint()
        self.load_end = time.monotonic()
        self.wait(lambda: all(c.resting_since is None or c.server_pings > c.pings_at_rest
                              for c in self.conns),
                  "resting clients to be pinged", timeout=3 * self.args.ping_interval + 10)
        for conn in self.conns:
            conn.resting_since = None
        self.checkpoint()
        self.rounds = rounds
        self.marks["end"] = self.sample(time.monotonic() - self.load_start)
        self.cpu["end"] = proc_cpu(self.proc.pid)
        self.inspect("end")

    def inspect(self, when):
        """Runs the --inspect command (a debugger, say) on the live server, bounded."""
        if not self.args.inspect:
            return
        command = self.args.inspect.replace("{pid}", str(self.proc.pid))
        print("---- inspect at %s: %s" % (when, command), file=sys.stderr, flush=True)
        try:
            subprocess.run(command, shell=True, timeout=120, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            print("---- inspect timed out", file=sys.stderr)

    # ---- report ----------------------------------------------------------------------

    def report(self, fatal, exit_status):
        a = self.args
        s = self.stats
        load = (self.load_end or time.monotonic()) - (self.load_start or time.monotonic())
        load = max(load, 1e-9)
        cpu_end = self.cpu.get("end") or (proc_cpu(self.proc.pid) if self.proc else (0, 0))
        cpu_reg = self.cpu.get("registered", (0.0, 0.0))
        lines = []
        add = lines.append
        cpu_model = "unknown"
        try:
            with open("/proc/cpuinfo") as f:
                for line in f:
                    if line.startswith("model name"):
                        cpu_model = line.split(":", 1)[1].strip()
                        break
        except OSError:
            pass
        add("### Soak run of %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
        add("")
        add("- command: `python3 bench/soak/soak.py %s`" % " ".join(sys.argv[1:]))
        add("- seed %d, %d s of load (%.1f s measured), %d rounds, %d checkpoints, %d QUIT and "
            "reconnect, %d keep-alive rests" % (a.seed, a.seconds, load, getattr(self, "rounds", 0),
                                                self.checkpoints, self.quits, self.rests))
        add("- command stream digest (sha256 of the lines in round order, first 16 hex): %s"
            % self.digest.hexdigest()[:16])
        add("- machine: %s, %d CPUs (nproc), %s, Python %s" % (cpu_model, os.cpu_count() or 0,
                                                            platform.platform(),
                                                            platform.python_version()))
        add("")
        add("| figure | value |")
        add("|---|---|")
        add("| command lines sent | %d (%.0f/s) |" % (s["commands"], s["commands"] / load))
        add("| lines sent, all (commands, PINGs, PONGs, registrations) | %d (%.0f/s) |"
            % (s["lines_out"], s["lines_out"] / load))
        add("| lines handled (answered by the PONG behind them) | %d (%.0f/s) |"
            % (s["handled"], s["handled"] / load))
        add("| lines received | %d (%.0f/s), %.1f MB |" % (s["lines_in"], s["lines_in"] / load,
                                                         s["bytes_in"] / 1e6))
        add("| numeric replies received | %d |" % sum(self.numerics.values()))
        add("| server PINGs answered | %d |" % s["server_pings"])
        add("| QUITs / of them flood-limit boots | %d / %d |" % (self.quits, s["floods"]))
        for key, label in (("start", "at start"), ("registered", "16 clients registered"),
                           ("warm", "after warm-up"), ("end", "at the end")):
            st = self.marks.get(key)
            if st:
                extra = " (t = %.0f s)" % self.marks["warm_t"] if key == "warm" else ""
                add("| server VmRSS %s%s | %d KiB (heap %d KiB, VmData %d KiB, %d open fds) |"
                    % (label, extra, st.get("VmRSS", 0), st.get("heap", 0), st.get("VmData", 0),
                       st.get("fds", 0)))
        warm_t = self.marks.get("warm_t")
        after = [(t, st["VmRSS"]) for t, st in self.rss if warm_t is not None and t >= warm_t
                 and "VmRSS" in st]
        if len(after) >= 3:
            n = len(after)
            mt = sum(t for t, _ in after) / n
            mr = sum(r for _, r in after) / n
            den = sum((t - mt) ** 2 for t, _ in after) or 1.0
            slope = sum((t - mt) * (r - mr) for t, r in after) / den * 60
            add("| server VmRSS after warm-up: growth, fitted slope | %+d KiB, %+.2f KiB/min over %d "
                "samples |" % (after[-1][1] - after[0][1], slope, n))
        if self.rss:
            top = max(st.get("VmRSS", 0) for _, st in self.rss)
            add("| server VmRSS highest sample / VmHWM | %d KiB / %d KiB |"
                % (top, self.marks.get("end", self.rss[-1][1]).get("VmHWM", 0)))
        if "warm" in self.cpu:
            wu = sum(self.cpu["warm"])
            add("| server CPU during load (user + system) | %.2f s + %.2f s = %.1f%% of one core |"
                % (cpu_end[0] - cpu_reg[0], cpu_end[1] - cpu_reg[1],
                   100 * (sum(cpu_end) - sum(cpu_reg)) / load))
            add("| server CPU total since start | %.2f s (%.2f s by the end of warm-up) |"
                % (sum(cpu_end), wu))
        ru = resource.getrusage(resource.RUSAGE_SELF)
        add("| soak driver CPU (Python) | %.1f s |" % (ru.ru_utime + ru.ru_stime))
        total_errors = sum(self.errors.values())
        add("| errors | %d%s |" % (total_errors, "" if not total_errors else " (" + ", ".join(
            "%s %d" % kv for kv in sorted(self.errors.items())) + ")"))
        cons = getattr(self, "last_consistency", None)
        if cons:
            add("| final consistency check | %s: %d channels listed, %d NAMES entries, %d "
                "failures over the run |" % ("PASS" if self.consistency_failures == 0 else "FAIL",
                                             cons[0], cons[1], self.consistency_failures))
        add("| server exit on SIGTERM | %s |" % exit_status)
        logc = self.server_log_counts()
        add("| server log | %s |" % ", ".join("%s %d" % (k, logc[k]) for k in
                                             ("NEW CONNECT", "LOGGED IN", "DISCONNECT",
                                              "PING TIMEOUT")))
        if fatal:
            add("| fatal | %s |" % str(fatal).replace("|", "\\|"))
        add("")
        mix = sorted(((k[5:], v) for k, v in s.items() if k.startswith("kind_")),
                     key=lambda kv: -kv[1])
        add("Command mix: " + ", ".join("%s %d" % kv for kv in mix) + ".")
        add("")
        add("Numerics received: " + ", ".join("%s %d" % kv for kv in
                                              sorted(self.numerics.items())) + ".")
        if self.rss:
            add("")
            step = max(1, len(self.rss) // 12)
            add("RSS samples (s: KiB): " + ", ".join(
                "%.0f: %d" % (t, st.get("VmRSS", 0)) for t, st in self.rss[::step]) + ".")
        for category, examples in sorted(self.examples.items()):
            add("")
            add("First %s errors:" % category)
            add("")
            for text in examples:
                add("    " + text.replace("\n", "\n    ")[:3000])
        return "\n".join(lines) + "\n"


def update_doc(path, section):
    begin, end = "<!-- soak-report:begin -->", "<!-- soak-report:end -->"
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = "# Soak run\n\n"
    block = begin + "\n" + section + end
    if begin in text and end in text:
        text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=600, help="load duration (default 600)")
    p.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    p.add_argument("--rounds", type=int, default=0, help="stop after this many rounds too")
    p.add_argument("--binary", default=os.path.join(here, "..", "..", "build", "mossgate"))
    p.add_argument("--texts", help="the server's texts and bounds (default: soak_texts.json "
                   "beside the binary, written by the build)")
    p.add_argument("--batch", type=int, default=3, help="most commands per client per round")
    p.add_argument("--checkpoint-every", type=int, default=500, help="rounds between checks")
    p.add_argument("--quit-every", type=float, default=400, help="one QUIT per N rounds")
    p.add_argument("--warmup", type=float, default=None, help="seconds (default 10%% of run)")
    p.add_argument("--sample-every", type=float, default=5.0, help="seconds between RSS samples")
    p.add_argument("--ping-interval", type=int, default=0,
                   help="pinginterval for the server; >0 also rests clients until pinged")
    p.add_argument("--ping-timeout", type=int, default=30)
    p.add_argument("--inspect", help="shell command run on the live server after warm-up and "
                   "at the end, {pid} replaced by its PID (e.g. a gdb batch script)")
    p.add_argument("--doc", help="write the report section into this Markdown file")
    p.add_argument("--keep", action="store_true", help="keep the server's directory")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args()
    if args.warmup is None:
        args.warmup = min(60.0, args.seconds / 10)
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        print("no server binary at %s (build it first)" % args.binary, file=sys.stderr)
        return 1
    texts = args.texts or os.path.join(os.path.dirname(args.binary), "soak_texts.json")
    if not os.path.exists(texts):
        print("no texts file at %s (build it first)" % texts, file=sys.stderr)
        return 1
    mdl.load(texts)
    soak = Soak(args)
    fatal = None
    try:
        soak.run()
    except SoakError as e:
        fatal = e
        print("FATAL: %s" % e, file=sys.stderr)
    except KeyboardInterrupt:
        fatal = "interrupted"
    except Exception as e:  # a fault of the soak itself: still stop the server it started
        fatal = "soak fault: %r" % e
        traceback.print_exc()
    exit_status = soak.stop_server() if soak.proc else None
    section = soak.report(fatal, exit_status)
    print(section)
    if args.doc:
        update_doc(args.doc, section)
    if soak.workdir:
        if args.keep or fatal:
            print("server directory kept: %s" % soak.workdir, file=sys.stderr)
        else:
            shutil.rmtree(soak.workdir, ignore_errors=True)
    if fatal or exit_status != 0 or soak.consistency_failures:
        return 1
    return 2 if soak.errors else 0


if __name__ == "__main__":
    sys.exit(main())
