#!/usr/bin/env python3
"""A probe, beside the soak, of how much memory one client can make the server keep: it starts
mossgate in a temporary directory on a free loopback port, fills the 16 channels with 450-byte
topics, then sends N LIST lines in one write and reports the server's VmRSS before, after the
burst, after the client has gone and after a new client has taken the slot. It exists because
the soak's RSS steps are output queues keeping their largest buffer; this shows how large one
burst can make that buffer. Python 3 standard library only; every wait is bounded.

    python3 bench/soak/burst_probe.py [--lists N] [--binary build/mossgate]
"""

import argparse
import os
import select
import shutil
import socket
import subprocess
import tempfile
import time


def vm_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def read_until(sock, marker, seconds):
    """Reads until `marker` arrives, the peer closes or resets, or time runs out."""
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.2)
        if not ready:
            continue
        try:
            piece = sock.recv(1 << 20)
        except ConnectionResetError:
            return data, "reset"
        if not piece:
            return data, "closed"
        data += piece
        if marker in data:
            return data, "open"
    return data, "timed out"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--lists", type=int, default=4000, help="LIST lines in the burst")
    p.add_argument("--binary", default=os.path.join(here, "..", "..", "build", "mossgate"))
    args = p.parse_args()
    workdir = tempfile.mkdtemp(prefix="mossgate-probe-")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open(os.path.join(workdir, "MOSSGATE.INI"), "w", newline="") as f:
        f.write("port,%d\r\ndomain,probe.test\r\n" % port)
    log = open(os.path.join(workdir, "server.log"), "wb")
    server = subprocess.Popen([os.path.abspath(args.binary)], cwd=workdir,
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        sock = None
        for _ in range(200):
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=2)
                break
            except OSError:
                time.sleep(0.025)
        if sock is None:
            print("the server did not accept a connection")
            return 1
        read_until(sock, b"log in.", 5)
        sock.sendall(b"NICK probe\r\nUSER probe 0 * :probe\r\n")
        read_until(sock, b" 376 ", 5)
        for i in range(16):
            sock.sendall(("JOIN #c%d\r\nTOPIC #c%d :%s\r\n" % (i, i, "x" * 450)).encode())
        sock.sendall(b"PING :ready\r\n")
        read_until(sock, b":ready", 5)
        print("16 channels with 450-byte topics: VmRSS %d KiB" % vm_rss(server.pid))
        sock.sendall(b"LIST\r\n" * args.lists + b"PING :done\r\n")
        got, how = read_until(sock, b":done", 20)
        time.sleep(0.5)
        print("%d LIST lines (%d bytes) in one write: %d bytes came back, connection %s, "
              "VmRSS %d KiB" % (args.lists, 6 * args.lists, len(got), how, vm_rss(server.pid)))
        sock.close()
        time.sleep(1.0)
        print("the client has gone: VmRSS %d KiB" % vm_rss(server.pid))
        with socket.create_connection(("127.0.0.1", port), timeout=2) as again:
            read_until(again, b"log in.", 5)
            print("a new client in the slot: VmRSS %d KiB" % vm_rss(server.pid))
    finally:
        if server.poll() is None:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(timeout=5)
        log.close()
        shutil.rmtree(workdir, ignore_errors=True)
    print("server exit status %s" % server.returncode)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
