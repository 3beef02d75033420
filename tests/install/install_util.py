"""What the install and packaging tests share: the paths CTest hands them, running a command
as an unprivileged user, and one run of an installed server in a temporary directory on a free
loopback port, stopped by SIGTERM. Every wait is bounded in time; only processes started here
are signalled, by their PID."""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SKIP_RETURN_CODE = 77  # registered with CTest as SKIP_RETURN_CODE

SOURCE_DIR = os.environ.get("MOSSGATE_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("MOSSGATE_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
BINARY = os.environ.get("MOSSGATE_BINARY", os.path.join(BUILD_DIR, "mossgate"))
DYNAMIC_BINARY = os.environ.get("MOSSGATE_DYNAMIC_BINARY",
                                os.path.join(BUILD_DIR, "mossgate_dynamic"))
VERSION_LINE = "MOSSGATE v1.0 alpha [build 83008]"


def need_program(name):
    """The path of a program, or a skip: the tools these tests use (systemd-analyze, lintian,
    dpkg-deb) exist only on some systems, and `make test` installs them where they can."""
    path = shutil.which(name)
    if path is None:
        raise unittest.SkipTest(f"{name} is not on this system")
    return path


def temp_dir(test, prefix):
    """A new directory removed when the test ends, readable by every user (the tests may hand
    it to an unprivileged one)."""
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o755)
    test.addCleanup(shutil.rmtree, path, True)
    return path


def as_unprivileged(argv):
    """argv to run as the user `nobody` when the tests run as root, so that a step that would
    need root fails here as it would for a user; argv itself otherwise."""
    if os.geteuid() != 0:
        return argv
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise unittest.SkipTest("running as root without setpriv to drop to an unprivileged user")
    return [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + argv


def run(argv, timeout=120, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout, **kwargs)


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


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"gave up after {seconds} s waiting for {what}")


def write_dos(path, lines):
    with open(path, "wb") as f:
        f.write(b"".join(line.encode() + b"\r\n" for line in lines))


class ServerRun:
    """A server started in `directory` with its output in a file. `argv` starts it, possibly
    under another program (strace); `server_pid` finds the server's own PID from the PID of
    what argv started."""

    def __init__(self, test, argv, directory, server_pid=lambda pid: pid):
        self.directory = directory
        self.log_path = os.path.join(directory, "console.log")
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen(argv, cwd=directory, stdin=subprocess.DEVNULL,
                                        stdout=self.log_file, stderr=subprocess.STDOUT)
        self.server_pid_of = server_pid
        test.addCleanup(self.kill)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def wait_online(self, port, seconds=20):
        def online_or_ended():
            log = self.log()
            return (b"Configured for port " in log and f":{port}\n".encode() in log or
                    self.process.poll() is not None)

        wait_for(online_or_ended, seconds, "the start-up's last line")
        if self.process.poll() is not None:
            raise AssertionError("the server ended at start-up:\n" + self.log().decode("latin-1"))

    def terminate(self, seconds=20):
        """SIGTERM to the server; returns the exit status of what argv started."""
        os.kill(self.server_pid_of(self.process.pid), signal.SIGTERM)
        try:
            return self.process.wait(timeout=seconds)
        finally:
            self.log_file.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=20)
        if not self.log_file.closed:
            self.log_file.close()


def read_line(sock, seconds=10):
    sock.settimeout(seconds)
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def main():
    """Runs the calling module's tests. A run in which every test was skipped exits with
    SKIP_RETURN_CODE, so CTest reports it as skipped with the reason printed."""
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        for _, why in result.skipped:
            print(f"SKIPPED: {why}")
        sys.exit(SKIP_RETURN_CODE)
    sys.exit(0)
