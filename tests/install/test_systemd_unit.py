"""The systemd unit as systemd itself reads it: `systemd-analyze verify` accepts it alone and
with the drop-in that mossgate(8) gives for a port below 1024, its sandbox keeps the exposure
that `systemd-analyze security` rates "OK", and its system call filter lets through every call
the server makes in a run that touches each of its paths (start-up, clients, the status page,
the flood limit, the keep-alive, a lost connection, SIGTERM), so the service is never killed
by the filter. The unit is not started: these tests need no running systemd."""

import os
import re
import socket
import struct
import time
import unittest

import install_util as util

# The drop-in that mossgate(8) and README.Debian give for a port below 1024.
LOW_PORT_DROP_IN = """
[Service]
AmbientCapabilities=CAP_NET_BIND_SERVICE
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
"""


def installed_unit(test):
    """The unit as `make install` writes it, into a prefix of its own without DESTDIR, so
    that its ExecStart names a binary that exists (verify checks that)."""
    prefix = util.temp_dir(test, "mossgate-prefix-")
    result = util.run(["make", "--no-print-directory", "-s", "-C", util.SOURCE_DIR,
                       "install-files", f"BUILD={util.BUILD_DIR}", f"PREFIX={prefix}"])
    test.assertEqual(result.returncode, 0, result.stdout)
    return os.path.join(prefix, "lib/systemd/system/mossgate.service")


def syscall_group(analyze, name, seen=None):
    """The system calls of a systemd filter group, its nested groups expanded."""
    seen = set() if seen is None else seen
    if name in seen:
        return set()
    seen.add(name)
    result = util.run([analyze, "syscall-filter", name])
    if result.returncode != 0:
        raise AssertionError(f"systemd-analyze syscall-filter {name}: {result.stdout}")
    calls = set()
    for line in result.stdout.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        word = word.split()[0]
        calls |= syscall_group(analyze, word, seen) if word.startswith("@") else {word}
    return calls


def unit_filter(analyze, unit_text):
    """The calls a unit's SystemCallFilter= lines allow: the union of its allow lists less
    everything that a "~" line names."""
    allowed, denied = set(), set()
    for value in re.findall(r"^SystemCallFilter=(.*)$", unit_text, re.M):
        deny = value.startswith("~")
        names = value.lstrip("~").split()
        calls = set()
        for name in names:
            calls |= syscall_group(analyze, name) if name.startswith("@") else {name}
        (denied if deny else allowed).update(calls)
    return allowed - denied


class SystemdUnitTest(unittest.TestCase):
    def setUp(self):
        self.analyze = util.need_program("systemd-analyze")

    def verify(self, unit_path):
        result = util.run([self.analyze, "verify", "--man=no", unit_path])
        self.assertEqual((result.returncode, result.stdout), (0, ""))

    def test_verify_accepts_the_unit(self):
        self.verify(installed_unit(self))

    def test_it_reloads_with_sighup_reports_ready_and_gives_up_on_a_broken_start(self):
        # A reload stopped the server for good, and a configuration that could not start was
        # restarted every 5 s for ever.
        with open(installed_unit(self)) as f:
            unit = f.read()
        for line in ("ExecReload=/bin/kill -HUP $MAINPID", "Type=notify", "Restart=on-failure",
                     "StartLimitIntervalSec=60", "StartLimitBurst=3"):
            self.assertIn("\n" + line + "\n", unit)
        self.assertNotIn("StateDirectory=", unit)

    def test_verify_accepts_the_unit_with_the_low_port_drop_in(self):
        unit = installed_unit(self)
        with open(unit, "a") as f:
            f.write(LOW_PORT_DROP_IN)
        self.verify(unit)

    def test_the_sandbox_rates_ok(self):
        # The threshold is the exposure level times ten: at most 2.0 of 10, in the band that
        # systemd rates "OK". A unit that lost a part of its sandbox rates higher.
        result = util.run([self.analyze, "security", "--offline=yes", "--threshold=20",
                           installed_unit(self)])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Overall exposure level for mossgate.service:", result.stdout)

    def test_the_system_call_filter_allows_every_call_the_server_makes(self):
        strace = util.need_program("strace")
        with open(installed_unit(self)) as f:
            allowed = unit_filter(self.analyze, f.read())
        self.assertIn("poll", allowed)

        directory = util.temp_dir(self, "mossgate-strace-")
        port, web_port = util.free_port(), util.free_port()
        util.write_dos(os.path.join(directory, "MOSSGATE.INI"), [
            f"port, {port}", f"webport, {web_port}", "domain,irc.example.org",
            "pinginterval, 1", "pingtimeout, 1"])
        hashed = util.run([util.BINARY, "--hash-password"], input="secret\n")
        self.assertEqual(hashed.returncode, 0, hashed.stdout)
        util.write_dos(os.path.join(directory, "OPERS.INI"),
                       [f"op, {hashed.stdout.strip()}, o"])
        trace = os.path.join(directory, "trace")

        def server_pid(strace_pid):
            with open(f"/proc/{strace_pid}/task/{strace_pid}/children") as f:
                return int(f.read().split()[0])

        server = util.ServerRun(self, [strace, "-f", "-qq", "-o", trace, util.BINARY],
                                directory, server_pid)
        server.wait_online(port)
        self.exercise(port, web_port, server)
        self.assertEqual(server.terminate(), 0, server.log().decode("latin-1"))

        calls = set()
        with open(trace) as f:
            for line in f:
                match = re.match(r"\d+\s+([a-z0-9_]+)\(", line)
                if match:
                    calls.add(match.group(1))
        self.assertTrue({"accept", "accept4"} & calls, "the trace holds no accept")
        self.assertEqual(sorted(calls - allowed), [],
                         "system calls the unit's SystemCallFilter= would kill the server for")

    def exercise(self, port, web_port, server):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(b"NICK ann\r\nUSER ann 0 * :Ann\r\n")
            util.wait_for(lambda: b"LOGGED IN #" in server.log(), 10, "the login")
            c.sendall(b"OPER op secret\r\nJOIN #x\r\nPRIVMSG #x :hi\r\nMODE #x +b *!*@10.0.0.1\r\n"
                      b"TOPIC #x :t\r\nWHOIS ann\r\nLIST\r\nNAMES #x\r\nMOTD\r\nPART #x\r\n"
                      b"QUIT :bye\r\n")
            util.wait_for(lambda: b"DISCONNECT #" in server.log(), 10, "the QUIT")
        with socket.create_connection(("127.0.0.1", web_port), timeout=10) as w:
            w.sendall(b"GET / HTTP/1.0\r\n\r\n")
            page = b""
            while True:
                chunk = w.recv(65536)
                if not chunk:
                    break
                page += chunk
            self.assertIn(b"HTTP/1.", page.split(b"\r\n", 1)[0])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as f:
            f.sendall(b"NICK cy\r\nUSER cy 0 * :Cy\r\n")
            util.wait_for(lambda: server.log().count(b"LOGGED IN #") >= 2, 10, "the login")
            f.sendall(b"X" * 5000)  # past the flood limit, no line end
            util.wait_for(lambda: server.log().count(b"DISCONNECT #") >= 2, 10, "the flood")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as q:
            q.sendall(b"NICK bob\r\nUSER bob 0 * :Bob\r\n")
            util.wait_for(lambda: b"PING TIMEOUT #" in server.log(), 10, "the keep-alive")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as r:
            util.wait_for(lambda: server.log().count(b"NEW CONNECT #") >= 4, 10, "the connect")
            # Closed with linger 0: a reset.
            r.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        util.wait_for(lambda: server.log().count(b"DISCONNECT #") >= 4, 10, "the reset")
        time.sleep(0.2)


if __name__ == "__main__":
    util.main()
