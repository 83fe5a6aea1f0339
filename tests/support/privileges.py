"""Running a program without root's overrides, for the faults only such a
user meets: a file it may not read, a folder it may not write.

As root the child enters a user namespace of its own before exec, with no
user mapped into it: it keeps its user id, so a file's owner bits apply to
it as to anyone, but none of root's capabilities reach the files outside
(which are all unmapped there). It needs no copy of the program where
another user may enter, so the interpreter in root's home runs too. Where
such a namespace cannot be made, the child becomes nobody; as any other
user it already is such a user."""

from __future__ import annotations

import ctypes
import functools
import os
import subprocess
import sys

import pytest

NOBODY = 65534
CLONE_NEWUSER = 0x10000000
_libc = ctypes.CDLL(None, use_errno=True)


def enter_user_namespace() -> None:
    if _libc.unshare(CLONE_NEWUSER) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), "unshare(CLONE_NEWUSER)")


def drop_to_nobody() -> None:
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def _works(preexec, argv=("true",)) -> bool:
    try:
        return subprocess.run(list(argv), preexec_fn=preexec, cwd="/", capture_output=True,
                              env=dict(os.environ, PYTHONSAFEPATH="1"), timeout=120).returncode == 0
    except (OSError, subprocess.SubprocessError):  # no right to do that here
        return False


@functools.cache
def _way():
    """How a child sheds root's overrides here: None when it has none."""
    if os.geteuid() != 0:
        return None
    for preexec in (enter_user_namespace, drop_to_nobody):
        if _works(preexec):
            return preexec
    return False


def unprivileged():
    """The preexec_fn that makes a child unprivileged (None when the tests
    already run as such a user, or when no way is to be had here)."""
    return _way() or None


def can_drop_privileges() -> bool:
    return _way() is not False


@functools.cache
def python_as_nobody() -> bool:
    """Whether this interpreter, with the installed marloxio, starts
    unprivileged (as nobody it cannot, when it lives in root's home)."""
    return can_drop_privileges() and _works(unprivileged(), (sys.executable, "-c", "import marloxio._export.cli"))


def need_unprivileged_user() -> None:
    """Skips the calling test, by its name, where no unprivileged user can
    be had; call it in the cases that need one, not in a fixture shared
    with cases that do not."""
    if not can_drop_privileges():
        pytest.skip("cannot run a program as a user without root's rights here")


def need_unprivileged_python() -> None:
    if not python_as_nobody():
        pytest.skip("an unprivileged user cannot start this interpreter here")
