"""The Debian package as scripts/make-deb.sh builds it (here from the dynamically linked
build of the binary, which is what `make deb` ships; `make deb` adds only Debian's compiler
flags): its name, control fields, exact file list and conffiles, its licence, lintian's
verdict, a second build that gives the same bytes, and the package unpacked into a scratch
root with `dpkg -x`, whose binary runs there: --version, then a start on the three files the
package ships (on a free port) in a directory it cannot write, stopped by SIGTERM."""

import hashlib
import os
import re
import shutil
import socket
import unittest

import install_util as util

EXPECTED_FILES = [
    "etc/mossgate/MOSSGATE.INI",
    "etc/mossgate/MOTD.TXT",
    "etc/mossgate/OPERS.INI",
    "lib/systemd/system/mossgate.service",
    "usr/sbin/mossgate",
    "usr/share/doc/mossgate/COMMANDS.md",
    "usr/share/doc/mossgate/INTEROP.md",
    "usr/share/doc/mossgate/README.Debian",
    "usr/share/doc/mossgate/changelog.gz",
    "usr/share/doc/mossgate/copyright",
    "usr/share/lintian/overrides/mossgate",
    "usr/share/man/man8/mossgate.8.gz",
]
CONFFILES = ["/etc/mossgate/MOSSGATE.INI", "/etc/mossgate/MOTD.TXT", "/etc/mossgate/OPERS.INI"]


def build(out):
    result = util.run([os.path.join(util.SOURCE_DIR, "scripts/make-deb.sh"),
                       util.DYNAMIC_BINARY, out], timeout=300)
    if result.returncode != 0:
        raise AssertionError("make-deb.sh failed:\n" + result.stdout)
    return result.stdout.strip().splitlines()[-1]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dpkg_deb = util.need_program("dpkg-deb")
        util.need_program("dpkg-shlibdeps")
        cls.out = util.make_temp_dir("mossgate-deb-")
        cls.deb = build(cls.out)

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
        files, owners, modes = [], set(), {}
        for line in result.stdout.splitlines():
            mode, owner, _size, _day, _time, path = line.split(None, 5)
            owners.add(owner)
            if not mode.startswith("d"):
                files.append(path.removeprefix("./"))
                modes[files[-1]] = mode
        self.assertEqual(sorted(files), EXPECTED_FILES)
        self.assertEqual(owners, {"root/root"})
        # Passwords: never readable by every user (postinst gives it to the group mossgate).
        self.assertEqual(modes["etc/mossgate/OPERS.INI"], "-rw-r-----")

    def test_the_three_files_are_conffiles_and_the_unit_runs_there(self):
        # They lived in /var/lib/mossgate, outside dpkg's care: an upgrade could not tell the
        # admin's edits from its own.
        result = util.run([self.dpkg_deb, "--info", self.deb, "conffiles"])
        self.assertEqual((result.returncode, result.stdout.split()), (0, CONFFILES))
        with open(os.path.join(self.unpacked(), "lib/systemd/system/mossgate.service")) as f:
            text = f.read()
        self.assertIn("\nWorkingDirectory=/etc/mossgate\n", text)
        self.assertIn("\nExecReload=/bin/kill -HUP $MAINPID\n", text)
        self.assertIn("\nProtectSystem=strict\n", text)

    def test_it_is_released_under_the_mit_licence(self):
        # The copyright file said all rights were reserved: nobody could pass the package on.
        with open(os.path.join(self.unpacked(), "usr/share/doc/mossgate/copyright")) as f:
            copyright_text = f.read()
        self.assertIn("\nLicense: Expat\n", copyright_text)
        self.assertNotIn("rights are reserved", copyright_text)
        with open(os.path.join(util.SOURCE_DIR, "LICENSE")) as f:
            self.assertTrue(f.read().startswith("MIT License\n"))
        with open(os.path.join(util.SOURCE_DIR, "README.md")) as f:
            self.assertIn("MIT licence", f.read())

    def test_a_second_build_gives_the_same_package(self):
        again = util.temp_dir(self, "mossgate-deb-again-")
        self.assertEqual(sha256(build(again)), sha256(self.deb))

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

    def test_the_unpacked_server_runs_on_its_files_in_a_directory_it_cannot_write(self):
        root = self.unpacked()
        directory = util.temp_dir(self, "mossgate-run-")
        conf = os.path.join(directory, "etc")
        shutil.copytree(os.path.join(root, "etc/mossgate"), conf)
        with open(os.path.join(conf, "MOSSGATE.INI"), "rb") as f:
            example = f.read()
        # As the package installs it, with only the port changed.
        port = util.free_port()
        configured, count = re.subn(rb"(?m)^port, \d+$", f"port, {port}".encode(), example)
        self.assertEqual(count, 1, example)
        with open(os.path.join(conf, "MOSSGATE.INI"), "wb") as f:
            f.write(configured)
        # Readable by the user the server runs as here, as the group mossgate makes it there.
        for name in os.listdir(conf):
            os.chmod(os.path.join(conf, name), 0o444)
        os.chmod(conf, 0o555)
        self.addCleanup(os.chmod, conf, 0o755)

        binary = os.path.join(root, "usr/sbin/mossgate")
        server = util.ServerRun(self, util.as_unprivileged([binary, "--dir", conf]), directory)
        server.wait_online(port)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            first = util.read_line(client)
        self.assertTrue(first.startswith(b":irc.example.org NOTICE AUTH :*** Welcome"), first)
        self.assertEqual(server.terminate(), 0, server.log().decode("latin-1"))

        log = server.log()
        self.assertIn(b"] Local domain: irc.example.org\n", log)
        # What the journal receives: plain lines, no terminal escape.
        self.assertNotIn(b"\x1b", log)
        self.assertEqual(sorted(os.listdir(conf)), ["MOSSGATE.INI", "MOTD.TXT", "OPERS.INI"])


if __name__ == "__main__":
    util.main()
