"""A TCP port for a test's server, as free_port.cpp gives the C++ tests: drawn at random from
below the ephemeral range (from which every client connection of a parallel test run takes its
local port, so the kernel's choice for port 0 could be taken by another test's client before
the server binds it), and taken only when nothing holds it on 127.0.0.1 nor on every interface
(IPv6 and IPv4, where the server listens by default)."""

import random
import socket

TRIES = 64  # random draws before falling back to the kernel's choice
LOWEST_PORT = 10000  # below this, ports of the machine's own services
DEFAULT_EPHEMERAL = 32768  # Linux's usual start of the ephemeral range

_draw = random.SystemRandom()
_handed_out = set()  # a test takes several ports before its server binds any


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return DEFAULT_EPHEMERAL


def _binds(family, port):
    try:
        s = socket.socket(family, socket.SOCK_STREAM)
    except OSError:
        return family == socket.AF_INET6  # a family the system lacks holds nothing
    with s:
        try:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", port))
            else:
                s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    """A loopback TCP port that nothing listens on right now."""
    top = _ephemeral_start()
    if top - LOWEST_PORT >= 1000:
        for _ in range(TRIES):
            port = _draw.randrange(LOWEST_PORT, top)
            if port not in _handed_out and _binds(socket.AF_INET, port) and \
                    _binds(socket.AF_INET6, port):
                _handed_out.add(port)
                return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
