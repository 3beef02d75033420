"""The status page over a bare TCP connection to a real mossgate, as the simplest browser would
see it: the server sends the page as soon as the connection is established, without waiting for
a request, and then closes the connection itself, with a FIN and no reset, so a reader that
reads to the end of the stream gets the whole page. The page lists the 16 slots, the two
registered clients as nick!user@host with the markup of a user name gone, and the handle
serves again on a later pass. A reader that does send a request first (as every real browser
does) must get the same whole page and a clean close too, although the server never reads it.
"""

import re
import socket
import time

import harness
from harness import wait_for

HEAD = (b"HTTP/1.1 200 OK\r\nContent-type: text/html\r\n\r\n"
        b"<html><title>MOSSGATE v1.0 alpha [build 83008]</title>")
ROW = re.compile(rb"<b>Handle (\d+):</b> (.*?)<br>")


def fetch(port, request=b"", timeout=10.0):
    """Connects, optionally sends a request, and reads until the server ends the stream.
    Returns (bytes, how): how is "eof" for a clean close, or the error that ended it."""
    data = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        if request:
            sock.sendall(request)
        deadline = time.monotonic() + timeout
        for _ in range(10000):
            if time.monotonic() >= deadline:
                return data, "timed out"
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                return data, "reset"
            except socket.timeout:
                return data, "timed out"
            if not chunk:
                return data, "eof"
            data += chunk
    return data, "too many reads"


class StatusPageRaw(harness.InteropTest):
    def setUp(self):
        super().setUp()
        self.server = self.start_server(webport=True)
        self.ann = self.raw_client(self.server, "ann", user="annuser")
        self.ann.wait_registered()
        self.mal = self.raw_client(self.server, "mal", user="<script>alert(1)</script>")
        self.mal.wait_registered()
        self.expected_rows = [(b"1", b"ann!annuser@127.0.0.1"),
                              # The server keeps only name characters of a user name.
                              (b"2", b"mal!scriptalert1scri@127.0.0.1")]
        self.expected_rows += [(str(n).encode(), b"Waiting for connection...")
                               for n in range(3, 17)]

    def check_page(self, page, how):
        self.assertEqual(how, "eof", "the server did not end the page with a clean close")
        self.assertTrue(page.startswith(HEAD), f"page starts {page[:120]!r}")
        self.assertEqual(page.count(b"<b>Handle"), 16)
        self.assertEqual(ROW.findall(page), self.expected_rows)
        self.assertNotIn(b"<script>", page)
        self.assertIn(b"<font size=+1>HTTP status interface</font>", page)
        stamp = re.search(rb"Generated dynamically at (\d\d:\d\d:\d\d) on (\d\d-\d\d-\d{4})</i>",
                          page)
        self.assertIsNotNone(stamp, "no generation time")
        when = time.mktime(time.strptime(f"{stamp.group(2).decode()} {stamp.group(1).decode()}",
                                         "%m-%d-%Y %H:%M:%S"))
        self.assertLess(abs(when - time.time()), 300, "the page's time is not the local time")

    def fetch_when_listening(self, request=b""):
        """The handle listens again a pass after each page: a connection made in between is
        refused, so try again a bounded number of times."""
        def attempt():
            try:
                return fetch(self.server.webport, request)
            except ConnectionRefusedError:
                return None
        return wait_for(attempt, "the status handle to listen again", 10, interval=0.05)

    def test_page_without_request_then_again(self):
        page, how = self.fetch_when_listening()
        self.check_page(page, how)
        page, how = self.fetch_when_listening()
        self.check_page(page, how)
        self.stop_server(self.server)

    def test_page_after_a_request(self):
        request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: interop-test\r\n\r\n"
        for _ in range(3):
            page, how = self.fetch_when_listening(request)
            self.check_page(page, how)
        self.stop_server(self.server)


if __name__ == "__main__":
    harness.main()
