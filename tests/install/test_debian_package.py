"""The Debian package as scripts/make-deb.sh builds it (here from the dynamically linked
build of the binary, which is what `make deb` ships; `make deb` adds only Debian's compiler
flags): its name, control fields and exact file list, lintian's verdict, and the package
unpacked into a scratch root with `dpkg -x`, whose binary runs there: --version, then a start
on the example MOSSGATE.INI the package ships (on a free port), stopped by SIGTERM."""

import os
import re
import socket
import unittest

import install_util as util

EXPECTED_FILES = [
    "lib/systemd/system/mossgate.service",
    "usr/sbin/mossgate",
    "usr/share/doc/mossgate/README.Debian",
    "usr/share/doc/mossgate/changelog.gz",
    "usr/share/doc/mossgate/copyright",
    "usr/share/man/man8/mossgate.8.gz",
    "usr/share/mossgate/MOSSGATE.INI",
]


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dpkg_deb = util.need_program("dpkg-deb")
        util.need_program("dpkg-shlibdeps")
        cls.out = util.make_temp_dir("mossgate-deb-")
        result = util.run([os.path.join(util.SOURCE_DIR, "scripts/make-deb.sh"),
                           util.DYNAMIC_BINARY, cls.out], timeout=300)
        if result.returncode != 0:
            raise AssertionError("make-deb.sh failed:\n" + result.stdout)
        cls.deb = result.stdout.strip().splitlines()[-1]

    @classmethod
    def tearDownClass(cls):
        util.remove_temp_dir(cls.out)

    def field(self, name):
        result = util.run([self.dpkg_deb, "--field", self.deb, name])
        self.assertEqual(result.returncode, 0, result.stdout)
        return result.stdout.strip()

    def test_name_and_control_fields(self):
        version, arch = self.field("Version"), self.field("Architecture")
        self.assertEqual(os.path.basename(self.deb), f"mossgate_{version}_{arch}.deb")
        self.assertEqual(arch, util.run(["dpkg", "--print-architecture"]).stdout.strip())
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        # adduser for the system user; the C library because the binary links it.
        self.assertIn("adduser", depends)
        self.assertIn("libc6", depends)

    def test_it_holds_exactly_the_expected_files_owned_by_root(self):
        result = util.run([self.dpkg_deb, "--contents", self.deb])
        self.assertEqual(result.returncode, 0, result.stdout)
        files, owners = [], set()
        for line in result.stdout.splitlines():
            mode, owner, _size, _day, _time, path = line.split(None, 5)
            owners.add(owner)
            if not mode.startswith("d"):
                files.append(path.removeprefix("./"))
        self.assertEqual(sorted(files), EXPECTED_FILES)
        self.assertEqual(owners, {"root/root"})

    def test_lintian_reports_no_error(self):
        lintian = util.need_program("lintian")
        result = util.run([lintian, "--fail-on", "error", self.deb], timeout=300)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual((result.returncode, errors), (0, []), result.stdout)

    def unpacked(self):
        root = util.temp_dir(self, "mossgate-root-")
        result = util.run(["dpkg", "-x", self.deb, root])
        self.assertEqual(result.returncode, 0, result.stdout)
        return root

    def test_the_unpacked_binary_prints_its_version(self):
        binary = os.path.join(self.unpacked(), "usr/sbin/mossgate")
        result = util.run([binary, "--version"])
        self.assertEqual((result.returncode, result.stdout), (0, util.VERSION_LINE + "\n"))

    def test_the_unpacked_server_runs_on_the_example_configuration(self):
        root = self.unpacked()
        with open(os.path.join(root, "usr/share/mossgate/MOSSGATE.INI"), "rb") as f:
            example = f.read()
        # As the package's first install copies it, with only the port changed.
        port = util.free_port()
        directory = util.temp_dir(self, "mossgate-state-")
        configured, count = re.subn(rb"(?m)^port, \d+\r$", f"port, {port}\r".encode(), example)
        self.assertEqual(count, 1, example)
        with open(os.path.join(directory, "MOSSGATE.INI"), "wb") as f:
            f.write(configured)

        server = util.ServerRun(self, [os.path.join(root, "usr/sbin/mossgate")], directory)
        server.wait_online(port)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            first = util.read_line(client)
        self.assertTrue(first.startswith(b":irc.example.org NOTICE AUTH :*** Welcome"), first)
        self.assertEqual(server.terminate(), 0, server.log().decode("latin-1"))

        log = server.log()
        self.assertIn(b"] Local domain: irc.example.org\n", log)
        # What the journal receives: plain lines, no terminal escape.
        self.assertNotIn(b"\x1b", log)
        self.assertEqual(sorted(os.listdir(directory)),
                         ["MOSSGATE.INI", "MOTD.TXT", "OPERS.INI", "console.log"])


if __name__ == "__main__":
    util.main()
