"""The one temporary directory of the Python tests (interop, install), as temp_dir.cpp is of
the C++ ones: a fresh directory under $TMPDIR (or /tmp), removed with all it holds."""

import os
import shutil
import tempfile


def make_temp_dir(prefix, mode=None):
    """A new directory whose name starts with `prefix`; given `mode` when one is named (it is
    0700 otherwise)."""
    path = tempfile.mkdtemp(prefix=prefix)
    if mode is not None:
        os.chmod(path, mode)
    return path


def remove_temp_dir(path):
    """Removes the directory and what it holds, as far as it can: a cleanup never fails."""
    shutil.rmtree(path, ignore_errors=True)


def temp_dir_for(test, prefix, mode=None):
    """make_temp_dir, removed when `test` (a unittest.TestCase) ends."""
    path = make_temp_dir(prefix, mode)
    test.addCleanup(remove_temp_dir, path)
    return path
