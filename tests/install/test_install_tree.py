"""`make install` with DESTDIR: run as an unprivileged user it installs exactly the stripped
binary, the manual page, the systemd unit and the three files the service reads under PREFIX,
with the unit pointing at the installed binary and directory; an admin's file there is never
replaced; `make install` builds first and installs the same; and `make uninstall` takes the
program away and leaves the admin's files."""

import os
import shutil
import stat
import unittest

import install_util as util


def tree(root):
    """{relative path: (kind, mode)} of everything below root."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            kind = "dir" if stat.S_ISDIR(info.st_mode) else "file"
            found[os.path.relpath(path, root)] = (kind, stat.S_IMODE(info.st_mode))
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


# What `make install-files` reads, copied for an unprivileged user, who may not be able to
# read the tree the tests run from (a clone in root's home).
INSTALL_INPUTS = ["Makefile", "docs/mossgate.8", "packaging/mossgate.service.in",
                  "packaging/MOSSGATE.INI", "packaging/MOTD.TXT", "packaging/OPERS.INI"]
CONFIG_FILES = ["usr/local/etc/mossgate/MOSSGATE.INI", "usr/local/etc/mossgate/MOTD.TXT",
                "usr/local/etc/mossgate/OPERS.INI"]

EXPECTED_TREE = {
    "usr": ("dir", 0o755),
    "usr/local": ("dir", 0o755),
    "usr/local/sbin": ("dir", 0o755),
    "usr/local/sbin/mossgate": ("file", 0o755),
    "usr/local/share": ("dir", 0o755),
    "usr/local/share/man": ("dir", 0o755),
    "usr/local/share/man/man8": ("dir", 0o755),
    "usr/local/share/man/man8/mossgate.8": ("file", 0o644),
    "usr/local/etc": ("dir", 0o755),
    "usr/local/etc/mossgate": ("dir", 0o755),
    "usr/local/etc/mossgate/MOSSGATE.INI": ("file", 0o644),
    "usr/local/etc/mossgate/MOTD.TXT": ("file", 0o644),
    "usr/local/etc/mossgate/OPERS.INI": ("file", 0o640),
    "usr/local/lib": ("dir", 0o755),
    "usr/local/lib/systemd": ("dir", 0o755),
    "usr/local/lib/systemd/system": ("dir", 0o755),
    "usr/local/lib/systemd/system/mossgate.service": ("file", 0o644),
}


class InstallTreeTest(unittest.TestCase):
    def destdir(self):
        path = util.temp_dir(self, "mossgate-destdir-")
        os.chmod(path, 0o777)  # the unprivileged user writes into it
        return path

    def make(self, *args, destdir=None):
        """`make` in the source tree with DESTDIR, as the user running the tests."""
        destdir = destdir or self.destdir()
        result = util.run(["make", "--no-print-directory", "-C", util.SOURCE_DIR,
                           f"BUILD={util.BUILD_DIR}", f"DESTDIR={destdir}", *args], timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout)
        return destdir

    def make_unprivileged(self, *args):
        """`make install-files` with DESTDIR as an unprivileged user (nobody, when the tests
        run as root), from a copy of its inputs that the user can read."""
        inputs = util.temp_dir(self, "mossgate-inputs-")
        for name in INSTALL_INPUTS:
            os.makedirs(os.path.join(inputs, os.path.dirname(name)), exist_ok=True)
            shutil.copy(os.path.join(util.SOURCE_DIR, name), os.path.join(inputs, name))
        binary = os.path.join(inputs, "mossgate")
        shutil.copy(util.BINARY, binary)
        destdir = self.destdir()
        argv = util.as_unprivileged(["make", "--no-print-directory", "-C", inputs,
                                     f"BINARY={binary}", f"DESTDIR={destdir}", "install-files",
                                     *args])
        result = util.run(argv, env=dict(os.environ, HOME=destdir))
        self.assertEqual(result.returncode, 0, result.stdout)
        return destdir

    def assert_stripped(self, path):
        # The unstripped binary was 12.9 MB, almost all of it symbols and debug sections.
        readelf = util.need_program("readelf")
        sections = util.run([readelf, "-S", "-W", path]).stdout
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_info", sections)

    def test_an_unprivileged_user_installs_exactly_these_files(self):
        destdir = self.make_unprivileged()
        self.assertEqual(tree(destdir), EXPECTED_TREE)
        prefix = os.path.join(destdir, "usr/local")
        self.assert_stripped(os.path.join(prefix, "sbin/mossgate"))
        self.assertEqual(read(os.path.join(prefix, "share/man/man8/mossgate.8")),
                         read(os.path.join(util.SOURCE_DIR, "docs/mossgate.8")))

        result = util.run([os.path.join(prefix, "sbin/mossgate"), "--version"])
        self.assertEqual((result.returncode, result.stdout), (0, util.VERSION_LINE + "\n"))

        unit = read(os.path.join(prefix, "lib/systemd/system/mossgate.service")).decode()
        self.assertIn("\nExecStart=/usr/local/sbin/mossgate\n", unit)
        self.assertIn("\nWorkingDirectory=/usr/local/etc/mossgate\n", unit)
        self.assertNotIn("@SBINDIR@", unit)
        self.assertNotIn("@CONFDIR@", unit)

        # Copied as they are: LF ends a line as well as CR LF does.
        for name in ("MOSSGATE.INI", "MOTD.TXT", "OPERS.INI"):
            self.assertEqual(read(os.path.join(prefix, "etc/mossgate", name)),
                             read(os.path.join(util.SOURCE_DIR, "packaging", name)))

    def test_an_admins_files_are_never_replaced(self):
        destdir = self.destdir()
        for name in CONFIG_FILES:
            os.makedirs(os.path.dirname(os.path.join(destdir, name)), exist_ok=True)
            with open(os.path.join(destdir, name), "wb") as f:
                f.write(b"edited\n")
        self.make("install-files", destdir=destdir)
        for name in CONFIG_FILES:
            self.assertEqual(read(os.path.join(destdir, name)), b"edited\n", name)
        self.make("uninstall", destdir=destdir)
        left = sorted(p for p, (kind, _) in tree(destdir).items() if kind == "file")
        self.assertEqual(left, CONFIG_FILES)

    def test_make_install_builds_and_installs_the_same_tree(self):
        destdir = self.make("install")
        self.assertEqual(tree(destdir), EXPECTED_TREE)
        self.assert_stripped(os.path.join(destdir, "usr/local/sbin/mossgate"))

    def test_the_unit_runs_the_binary_of_the_prefix_given(self):
        destdir = self.make_unprivileged("PREFIX=/opt/mossgate")
        unit = read(os.path.join(destdir, "opt/mossgate/lib/systemd/system/mossgate.service"))
        self.assertIn(b"\nExecStart=/opt/mossgate/sbin/mossgate\n", unit)
        self.assertTrue(os.path.isfile(os.path.join(destdir, "opt/mossgate/sbin/mossgate")))

    def test_uninstall_removes_the_program_and_keeps_the_files_it_reads(self):
        destdir = self.make("install-files")
        self.make("uninstall", destdir=destdir)
        left = sorted(p for p, (kind, _) in tree(destdir).items() if kind == "file")
        self.assertEqual(left, CONFIG_FILES)


if __name__ == "__main__":
    util.main()
