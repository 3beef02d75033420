"""The status page in a real browser: Debian's Chromium, headless, loads the page of a real
mossgate with two registered clients. The DOM that Chromium built (--dump-dom) shows the page's
text: the title, "HTTP status interface", a "Handle N:" row per slot with the two clients'
nick!user@host and "Waiting for connection..." for the others, and the footer, which proves
the browser took the whole response although the server sends no length and never reads the
request. A screenshot (--screenshot) shows that the page is drawn with text on it. Setting
MOSSGATE_STATUS_SCREENSHOT=path copies that screenshot there (docs/status-page.png is made so).
"""

import html.parser
import os
import shutil
import struct
import subprocess
import zlib

import harness


class PageText(html.parser.HTMLParser):
    """The text of a page as lines, a line ending at each <br>, <p>, <tr> or <hr>."""

    BREAKS = {"br", "p", "tr", "hr", "table"}

    def __init__(self):
        super().__init__()
        self.parts = []
        self.title = ""
        self.in_title = False
        self.links = []

    def handle_starttag(self, tag, attrs):
        if tag in self.BREAKS:
            self.parts.append("\n")
        self.in_title = tag == "title"
        if tag == "a":
            self.links.append(dict(attrs).get("href"))

    def handle_endtag(self, tag):
        self.in_title = False
        if tag in ("p", "td", "tr"):
            self.parts.append("\n")

    def handle_data(self, data):
        if self.in_title:
            self.title += data
        else:
            self.parts.append(data)

    def lines(self):
        return [" ".join(l.split()) for l in "".join(self.parts).split("\n") if l.strip()]


def png_pixels(path):
    """Width, height and rows of (r, g, b) of an 8-bit RGB or RGBA PNG, decoded with zlib."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, color = header[:4]
    assert depth == 8 and color in (2, 6), f"unexpected PNG format {depth}/{color}"
    size = 3 if color == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * size
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - size] if i >= size else 0
            up = previous[i]
            corner = previous[i - size] if i >= size else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                      else corner)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, size)])
        previous = line
    return width, height, rows


class StatusPageInChromium(harness.InteropTest):
    def setUp(self):
        super().setUp()
        self.chromium = harness.find_program("chromium")
        self.server = self.start_server(webport=True)
        for nick, user in (("ann", "annuser"), ("bob", "bobuser")):
            self.raw_client(self.server, nick, user=user).wait_registered()

    def run_chromium(self, *args):
        """One headless Chromium run on the status page, in a new profile; returns its stdout."""
        self.runs = getattr(self, "runs", 0) + 1
        home = self.subdir("chromium-home")
        profile = self.subdir(f"chromium-profile-{self.runs}")  # a new profile for each run
        argv = [self.chromium, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        argv += list(args) + [f"http://127.0.0.1:{self.server.webport}/"]
        out_path = os.path.join(profile, "stdout")
        err_path = os.path.join(profile, "stderr")
        env = dict(os.environ, HOME=home)
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = self.spawn(argv, stdout=out, stderr=err, env=env)
            self.diagnose("chromium stderr", lambda: harness.read_text(err_path))
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.stop_process(proc)
                raise AssertionError("chromium did not finish within 60 s")
        self.assertEqual(proc.returncode, 0, "chromium failed")
        return harness.read_text(out_path)

    def test_dom_shows_the_slots(self):
        dom = self.run_chromium("--dump-dom")
        page = PageText()
        page.feed(dom)
        lines = page.lines()
        self.assertEqual(page.title, "MOSSGATE v1.0 alpha [build 83008]")
        self.assertIn("HTTP status interface", lines)
        rows = [l for l in lines if l.startswith("Handle")]
        expected = ["Handle 1: ann!annuser@127.0.0.1", "Handle 2: bob!bobuser@127.0.0.1"]
        expected += [f"Handle {n}: Waiting for connection..." for n in range(3, 17)]
        self.assertEqual(rows, expected)
        # The footer, with its one link, is the last thing the server sends: the browser has
        # the whole page.
        self.assertTrue(lines[-2].startswith("MOSSGATE v1.0 alpha [build 83008] "), lines[-2:])
        self.assertEqual(len(page.links), 1)
        self.stop_server(self.server)

    def test_screenshot_shows_text(self):
        shot = os.path.join(self.tmp, "status-page.png")
        self.run_chromium(f"--screenshot={shot}", "--window-size=1024,700",
                          "--hide-scrollbars")
        width, height, rows = png_pixels(shot)
        self.assertEqual((width, height), (1024, 700))
        # The page's header table is light grey (#F0F0F0) across the width, and text is dark:
        # a blank render or a browser error page has neither in such amounts.
        grey = sum(1 for row in rows for pixel in row if pixel == (240, 240, 240))
        dark = sum(1 for row in rows[:height // 2] for (r, g, b) in row if r + g + b < 200)
        self.assertGreater(grey, 20000, "the screenshot lacks the page's grey header")
        self.assertGreater(dark, 2000, "the screenshot shows almost no text")
        target = os.environ.get("MOSSGATE_STATUS_SCREENSHOT")
        if target:
            shutil.copyfile(shot, target)
        self.stop_server(self.server)


if __name__ == "__main__":
    harness.main()
