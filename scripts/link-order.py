#!/usr/bin/env python3
"""Writes src/platform/startup.order, the functions lld places first in the static binary.

The kernel maps a file's pages in 64 KiB windows around each page a fault touches, so what a
start with 16 idle clients keeps resident of the text is the number of windows its functions
are spread over. This script finds those functions and lists them, so that the link puts them
side by side:

  1. the server runs under callgrind from exec to 16 joined clients and one quiet second
     (loadgen --scenario memory), and once more for a short 400-byte relay run;
     each executed instruction is mapped to its function with nm: the first list is the
     start-up and idle path, what only the second runs the relay path;
  2. callgrind's CPU is not the machine's: glibc picks its string functions (memcpy,
     strlen, ...) for the CPU it finds, and a few start-up paths (the vDSO) run only
     natively. So the binary is relinked with the list and run natively under
     `perf record -e exceptions:page_fault_user`; a fault on text past the listed functions
     names a function the list lacks, which joins the idle part, and so on until a native
     start faults on none (at most --rounds times).

Needs valgrind, perf (as root or with perf_event_paranoid <= 1), a configured build directory
whose mossgate links with lld, and its bench/loadgen. Run from the repository:

  scripts/link-order.py [--build build] [--rounds 8]
"""
import argparse
import bisect
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORDER = os.path.join(ROOT, "src", "platform", "startup.order")
HEADER = """\
# The functions lld places first in the static mossgate, in this order: the start-up and idle
# path (exec to 16 joined clients), then the relay path. Written by scripts/link-order.py; a
# name the toolchain no longer has is skipped, so a stale list costs pages, never a failure.
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, seconds):
    """Waits for a listener on the port, read from /proc/net/tcp: a probing connection would
    count against the server's own connection limits."""
    end = time.time() + seconds
    hex_port = "%04X" % port
    while time.time() < end:
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    p = line.split()
                    if p[1].endswith(":" + hex_port) and p[3] == "0A":
                        return True
        time.sleep(0.1)
    return False


def server_dir(port):
    d = tempfile.mkdtemp(prefix="link-order.")
    with open(os.path.join(d, "MOSSGATE.INI"), "w", newline="") as f:
        f.write("port, %d\r\ndomain,bench.local\r\n" % port)
    with open(os.path.join(d, "MOTD.TXT"), "w", newline="") as f:
        f.write("MOSSGATE benchmark message of the day.\r\n")
    open(os.path.join(d, "OPERS.INI"), "w").close()
    return d


def drive(build, port, relay):
    """The load: 16 clients joined and quiet for a second, or a short relay run (which joins
    its 16 clients the same way first)."""
    loadgen = os.path.join(build, "bench", "loadgen")
    base = [loadgen, "--port", str(port), "--clients", "16", "--timeout", "120"]
    if relay:
        base += ["--scenario", "throughput", "--size", "400", "--messages", "200", "--window", "16"]
    else:
        base += ["--scenario", "memory"]
    subprocess.run(base, check=True, capture_output=True)


def run_server(build, wrapper, relay):
    port = free_port()
    d = server_dir(port)
    server = subprocess.Popen(wrapper + [os.path.join(build, "mossgate")], cwd=d,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        if not wait_listening(port, 60):
            sys.exit("link-order: the server did not start")
        drive(build, port, relay)
    finally:
        # perf and valgrind both pass the signal on and write their files on the way out.
        server.terminate()
        server.wait(timeout=60)
    return d


def text_symbols(binary):
    """(start, size, name) of every function in the binary, sorted by address."""
    out = subprocess.run(["nm", "-S", "--defined-only", binary], check=True,
                         capture_output=True, text=True).stdout
    syms = []
    for line in out.splitlines():
        p = line.split()
        if len(p) == 4 and p[2] in "tTwWiI":
            syms.append((int(p[0], 16), int(p[1], 16), p[3]))
    syms.sort()
    return syms


def function_at(syms, starts, address):
    i = bisect.bisect_right(starts, address) - 1
    if i >= 0 and syms[i][0] <= address < syms[i][0] + max(syms[i][1], 1):
        return syms[i][2]
    return None


def callgrind_functions(build, relay):
    out = tempfile.mktemp(prefix="link-order.callgrind.")
    d = run_server(build, ["valgrind", "-q", "--tool=callgrind", "--dump-instr=yes",
                           "--callgrind-out-file=" + out], relay)
    shutil.rmtree(d, ignore_errors=True)
    syms = text_symbols(os.path.join(build, "mossgate"))
    starts = [s[0] for s in syms]
    names = set()
    at = 0
    with open(out) as f:
        for line in f:
            token = line.split(maxsplit=1)[0] if line.strip() else ""
            if token.startswith("0x"):
                at = int(token, 16)
            elif re.fullmatch(r"\+\d+", token):
                at += int(token[1:])
            elif re.fullmatch(r"-\d+", token):
                at -= int(token[1:])
            elif token != "*":
                continue
            name = function_at(syms, starts, at)
            if name:
                names.add(name)
    os.unlink(out)
    return names


def native_cold_faults(build, listed):
    """Functions past the listed ones whose text a native start faults on."""
    data = tempfile.mktemp(prefix="link-order.perf.")
    d = run_server(build, ["perf", "record", "-q", "-e", "exceptions:page_fault_user", "-o",
                           data], False)
    shutil.rmtree(d, ignore_errors=True)
    script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,trace"], check=True,
                            capture_output=True, text=True).stdout
    os.unlink(data)
    syms = text_symbols(os.path.join(build, "mossgate"))
    starts = [s[0] for s in syms]
    hot_end = max((s[0] + s[1] for s in syms if s[2] in listed), default=0)
    text_end = syms[-1][0] + syms[-1][1] if syms else 0
    missed = set()
    for line in script.splitlines():
        m = re.search(r"mossgate\s+address=(0x[0-9a-f]+)", line)
        if not m:
            continue
        address = int(m.group(1), 16)
        if hot_end <= address < text_end:
            name = function_at(syms, starts, address)
            if name and name not in listed:
                missed.add(name)
    return missed


def write_order(idle, relay):
    with open(ORDER, "w") as f:
        f.write(HEADER)
        for name in sorted(idle) + sorted(relay - idle):
            f.write(name + "\n")


def relink(build):
    subprocess.run(["cmake", "--build", build, "--target", "mossgate"], check=True,
                   capture_output=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=8)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    idle = callgrind_functions(build, False)
    relay = callgrind_functions(build, True)
    print("callgrind: %d functions at start and idle, %d more in the relay" %
          (len(idle), len(relay - idle)))
    write_order(idle, relay)
    for round_no in range(1, args.rounds + 1):
        relink(build)
        missed = native_cold_faults(build, idle | relay)
        print("native round %d: %d functions faulted past the list" % (round_no, len(missed)))
        if not missed:
            break
        idle |= missed
        write_order(idle, relay)
    relink(build)


if __name__ == "__main__":
    main()
