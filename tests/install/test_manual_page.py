"""The manual page mossgate(8): groff formats it without a single warning (as lintian checks it
in the package) and mandoc's lint without a warning, and it documents every option that
`mossgate --help` lists."""

import os
import re
import subprocess
import unittest

import install_util as util

PAGE = os.path.join(util.SOURCE_DIR, "docs", "mossgate.8")


class ManualPageTest(unittest.TestCase):
    def test_groff_formats_it_without_a_warning(self):
        man = util.need_program("man")
        env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
        result = subprocess.run([man, "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", PAGE],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_mandoc_lint_gives_no_warning(self):
        mandoc = util.need_program("mandoc")
        result = util.run([mandoc, "-Tlint", "-W", "warning", PAGE])
        self.assertEqual((result.returncode, result.stdout), (0, ""))

    def test_it_documents_every_option_of_the_help_text(self):
        result = util.run([util.BINARY, "--help"])
        self.assertEqual(result.returncode, 0, result.stdout)
        options = re.findall(r"^\s+(--[a-z-]+|/[A-Z]+)", result.stdout, re.M)
        self.assertIn("/NOFLOOD", options)
        with open(PAGE) as f:
            # In roff a minus sign is written \-.
            page = f.read().replace("\\-", "-")
        self.assertEqual([option for option in options if option not in page], [])


if __name__ == "__main__":
    util.main()
