"""Drivers for the real IRC clients of the interop tests, each run headless in the test's own
temporary directory and read through what the client itself shows or reports:

- Irssi: in a private tmux server (its own socket), typed into with send-keys and read with
  capture-pane, so the test sees the text of irssi's windows as a user would.
- WeeChat: weechat-headless with its own --dir, commands through its fifo plugin, and buffer
  lines through its logger plugin (one file per buffer, flushed at once).
- ii: its in fifos and out files.
- python3-irc and irc-framework: the small programs pyirc_client.py and node_client.js, which
  print the library's events as JSON lines.

Every driver registers its processes with the test (InteropTest.spawn), so each is stopped by
PID even when the test fails half-way. Every wait is bounded (harness.wait_for).
"""

import json
import os
import re
import shutil
import subprocess
import threading
import time
import unittest

import harness
from harness import wait_for, read_text


class JsonLineClient:
    """A client program that takes JSON commands on stdin and prints JSON events on stdout."""

    def __init__(self, test, name, argv, cwd):
        self.test = test
        self.name = name
        self.events = []
        self.lock = threading.Lock()
        self.log_path = os.path.join(cwd, f"{name}.events")
        self.err_path = os.path.join(cwd, f"{name}.stderr")
        err = open(self.err_path, "wb")
        self.proc = test.spawn(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=err)
        err.close()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        test.diagnose(f"{name} events", lambda: read_text(self.log_path))
        test.diagnose(f"{name} stderr", lambda: read_text(self.err_path))

    def _read(self):
        with open(self.log_path, "w", encoding="utf-8") as log:
            for raw in self.proc.stdout:
                text = raw.decode("utf-8", "replace").strip()
                log.write(text + "\n")
                log.flush()
                try:
                    event = json.loads(text)
                except ValueError:
                    continue
                with self.lock:
                    self.events.append(event)

    def send(self, cmd, **fields):
        fields["cmd"] = cmd
        self.proc.stdin.write((json.dumps(fields) + "\n").encode())
        self.proc.stdin.flush()

    def find(self, predicate):
        with self.lock:
            return [e for e in self.events if predicate(e)]

    def wait(self, predicate, what, timeout=20.0):
        """The first event (oldest first) that satisfies predicate, waiting for it if needed."""
        found = wait_for(lambda: self.find(predicate), f"{self.name} to report {what}", timeout)
        return found[0]

    def wait_exit(self, timeout=15.0):
        return wait_for(lambda: self.proc.poll() is not None, f"{self.name} to exit", timeout)


def pyirc_interpreter():
    """A Python that can import Debian's python3-irc (the tests may run under another one)."""
    candidates = []
    for path in (os.environ.get("PYTHON_IRC_INTERPRETER"), "/usr/bin/python3", shutil.which("python3")):
        if path and path not in candidates and os.access(path, os.X_OK):
            candidates.append(path)
    for path in candidates:
        probe = subprocess.run([path, "-c", "import irc.client"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)
        if probe.returncode == 0:
            return path
    raise unittest.SkipTest("python3-irc is not installed (scripts/install-interop-clients.sh)")


def start_pyirc(test, server, nick, user=None, realname=None):
    python = pyirc_interpreter()
    script = os.path.join(harness.HERE, "pyirc_client.py")
    argv = [python, script, "127.0.0.1", str(server.client_port), nick, user or nick,
            realname or f"{nick} on python3-irc"]
    return JsonLineClient(test, f"python3-irc {nick}", argv, test.subdir(f"pyirc-{nick}"))


def start_node(test, server, nick, user=None, gecos=None):
    node = harness.find_program("node")
    module = os.path.join(harness.HERE, "node_modules", "irc-framework")
    if not os.path.isdir(module):
        raise unittest.SkipTest("irc-framework is not installed in tests/interop/node_modules "
                                "(scripts/install-interop-clients.sh)")
    script = os.path.join(harness.HERE, "node_client.js")
    argv = [node, script, "127.0.0.1", str(server.client_port), nick, user or nick,
            gecos or f"{nick} on irc-framework"]
    return JsonLineClient(test, f"irc-framework {nick}", argv, test.subdir(f"node-{nick}"))


class Irssi:
    """Irssi in a private tmux server. The config has no networks and no servers, so it connects
    only where the test tells it to, and it names the user with settings core real_name,
    user_name and nick."""

    WIDTH = 220
    HEIGHT = 60

    def __init__(self, test, nick, user=None, realname=None, irc_core=None, home=None):
        self.test = test
        self.nick = nick
        self.tmux = harness.find_program("tmux")
        self.irssi = harness.find_program("irssi")
        self.home = test.subdir(home or f"irssi-{nick}")
        self.socket = os.path.join(self.home, "tmux.sock")
        core = {
            "real_name": realname or f"{nick} on irssi",
            "user_name": user or nick,
            "nick": nick,
            "settings_autosave": "no",
            "awaylog_file": os.path.join(self.home, "away.log"),
        }
        # Irssi spaces out what it sends (2.2 s a command after the first few); the tests type
        # faster than that, and the spacing only slows them down.
        irc = {"cmd_queue_speed": "0msec"}
        irc.update(irc_core or {})
        entries = "".join(f'    {k} = "{v}";\n' for k, v in core.items())
        irc_entries = "".join(f'    {k} = "{v}";\n' for k, v in irc.items())
        config = (
            "servers = ( );\nchatnets = { };\nchannels = ( );\n"
            "settings = {\n"
            f"  core = {{\n{entries}  }};\n"
            f'  "irc/core" = {{\n{irc_entries}  }};\n'
            '  "fe-common/core" = {\n'
            '    theme = "default";\n    autolog = "no";\n    beep_msg_level = "";\n  };\n'
            '  "fe-text" = { actlist_sort = "refnum"; };\n'
            "};\n"
        )
        with open(os.path.join(self.home, "config"), "w") as f:
            f.write(config)
        self.server_proc = test.spawn([self.tmux, "-D", "-S", self.socket, "-f", os.devnull])
        wait_for(lambda: os.path.exists(self.socket), "the tmux server socket", 10)
        env_irssi = f"TERM=screen-256color LANG=C.UTF-8 exec {self.irssi} --home={self.home}"
        self._tmux("new-session", "-d", "-s", "irc", "-x", str(self.WIDTH), "-y",
                   str(self.HEIGHT), env_irssi)
        self.pane_pid = int(self._tmux("display", "-p", "-t", "irc", "#{pane_pid}").strip())
        test.addCleanup(self._stop)
        test.diagnose(f"irssi {nick} screen", self.screen)
        wait_for(lambda: "Irssi" in self.screen(), "irssi to draw its window", 20)

    def _tmux(self, *args):
        done = subprocess.run([self.tmux, "-S", self.socket, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=20)
        if done.returncode != 0:
            raise AssertionError(f"tmux {args[0]} failed: {done.stderr.decode(errors='replace')}")
        return done.stdout.decode("utf-8", "replace")

    def _stop(self):
        self.test.snapshot()
        # irssi runs under the tmux server we started; it is ended by its own PID first.
        if os.path.exists(f"/proc/{self.pane_pid}"):
            try:
                os.kill(self.pane_pid, 15)
            except ProcessLookupError:
                pass
            for _ in range(50):
                if not _alive(self.pane_pid):
                    break
                time.sleep(0.1)

    def type(self, text):
        """Types one line into irssi's input line and presses Enter."""
        self._tmux("send-keys", "-t", "irc", "-l", "--", text)
        self._tmux("send-keys", "-t", "irc", "Enter")

    def screen(self, history=2000):
        """The text of the active window, scroll-back included, wrapped lines joined."""
        try:
            return self._tmux("capture-pane", "-p", "-J", "-t", "irc", "-S", f"-{history}")
        except (AssertionError, subprocess.TimeoutExpired, FileNotFoundError):
            return ""

    def window(self, name):
        """Makes the window of a channel or query (or 1 for the status window) the active one."""
        self.type(f"/window goto {name}")

    def wait_screen(self, pattern, what, timeout=20.0):
        """Waits until the active window shows a line matching pattern; returns the match."""
        regex = re.compile(pattern, re.M)
        return wait_for(lambda: regex.search(self.screen()), f"irssi {self.nick} to show {what}",
                        timeout)

    def connect(self, server):
        self.type(f"/connect 127.0.0.1 {server.client_port}")
        # The 001 line, not the greeting notice that begins with the same words: irssi takes
        # commands for the server only once 001 has come.
        self.wait_screen(rf"-!- Welcome to the IRC server at {harness.DOMAIN} {self.nick}!",
                         "the 001 welcome", 20)


def _alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


class WeeChat:
    """weechat-headless with its own directory, commands through its fifo, buffers read from
    the logger's files (one per buffer, written at once)."""

    def __init__(self, test, server, nick, user=None, realname=None):
        self.test = test
        self.nick = nick
        program = harness.find_program("weechat-headless")
        self.dir = test.subdir(f"weechat-{nick}")
        self.fifo = os.path.join(self.dir, "weechat.fifo")
        self.logs = os.path.join(self.dir, "logs")
        port = server.client_port
        commands = ";".join([
            "/set weechat.look.buffer_time_format %H:%M:%S",
            "/set logger.file.flush_delay 0",
            f"/set logger.file.path {self.logs}",
            "/set logger.file.mask $plugin.$name.weechatlog",
            "/set logger.level.irc 9",
            "/set logger.file.info_lines on",
            "/set fifo.file.enabled on",
            f"/set fifo.file.path {self.fifo}",
            "/set irc.look.smart_filter off",
            "/set irc.server_default.autoreconnect off",
            f"/server add moss 127.0.0.1/{port}",
            "/set irc.server.moss.ssl off",
            # WeeChat holds back what it sends by up to 2 s a message against flooding.
            "/set irc.server.moss.anti_flood_prio_high 0",
            "/set irc.server.moss.anti_flood_prio_low 0",
            f"/set irc.server.moss.nicks {nick}",
            f"/set irc.server.moss.username {user or nick}",
            f"/set irc.server.moss.realname \"{realname or nick + ' on weechat'}\"",
            "/connect moss",
        ])
        out = open(os.path.join(self.dir, "stdout.log"), "wb")
        self.proc = test.spawn([program, "--dir", self.dir, "--stdout", "-r", commands],
                               stdout=out)
        out.close()
        test.diagnose(f"weechat {nick} server buffer", lambda: self.buffer("irc.server.moss"))
        test.diagnose(f"weechat {nick} core buffer", lambda: self.buffer("core.weechat"))
        test.diagnose(f"weechat {nick} stdout", lambda: read_text(os.path.join(self.dir,
                                                                               "stdout.log")))
        wait_for(lambda: os.path.exists(self.fifo), "weechat's fifo", 20)

    def command(self, text, buffer=None):
        """Runs a command (or says a line) in a buffer (default: the current buffer)."""
        target = buffer or ""
        line = f"{target} *{text}\n" if target else f"*{text}\n"
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)

    def buffer(self, name):
        """The lines that the buffer shows, as the logger wrote them."""
        return read_text(os.path.join(self.logs, f"{name}.weechatlog"))

    def channel_buffer(self, channel):
        return self.buffer(f"irc.moss.{channel.lower()}")

    def wait_line(self, buffer_name, pattern, what, timeout=20.0):
        regex = re.compile(pattern, re.M)
        return wait_for(lambda: regex.search(self.buffer(buffer_name)),
                        f"weechat {self.nick} to show {what}", timeout)

    def wait_registered(self):
        self.wait_line("irc.server.moss",
                       rf"\tWelcome to the IRC server at {harness.DOMAIN} {self.nick}!",
                       "the 001 welcome")


class Ii:
    """ii with its irc directory in the test's temporary directory."""

    def __init__(self, test, server, nick, realname=None):
        self.test = test
        self.nick = nick
        program = harness.find_program("ii")
        self.root = test.subdir(f"ii-{nick}")
        self.dir = os.path.join(self.root, "127.0.0.1")
        out = open(os.path.join(self.root, "stdout.log"), "wb")
        self.proc = test.spawn([program, "-s", "127.0.0.1", "-p", str(server.client_port), "-n",
                                nick, "-i", self.root, "-f", realname or f"{nick} on ii"],
                               stdout=out)
        out.close()
        test.diagnose(f"ii {nick} server out", lambda: self.out(""))
        wait_for(lambda: os.path.exists(os.path.join(self.dir, "in")), "ii's in fifo", 20)

    def write(self, text, where=""):
        """Writes one line to the in fifo of the server ("") or of a channel or query."""
        path = os.path.join(self.dir, where.lower(), "in") if where else os.path.join(self.dir,
                                                                                        "in")
        wait_for(lambda: os.path.exists(path), f"ii's fifo {path}", 20)
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (text + "\n").encode())
        finally:
            os.close(fd)

    def out(self, where):
        path = os.path.join(self.dir, where.lower(), "out") if where else os.path.join(self.dir,
                                                                                         "out")
        return read_text(path)

    def wait_out(self, where, pattern, what, timeout=20.0):
        regex = re.compile(pattern, re.M)
        return wait_for(lambda: regex.search(self.out(where)), f"ii {self.nick} to show {what}",
                        timeout)
