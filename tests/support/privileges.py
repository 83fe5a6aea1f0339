"""Running a program as a user without root's overrides (nobody), for the
faults only such a user meets: a file it may not read, a folder it may not
write. As root the child drops to nobody before exec; as any other user it
already is such a user."""

from __future__ import annotations

import functools
import os
import subprocess
import sys

import pytest

NOBODY = 65534


def drop_to_nobody() -> None:
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def unprivileged():
    """The preexec_fn that makes a child unprivileged (None when the tests
    already run as such a user)."""
    return drop_to_nobody if os.geteuid() == 0 else None


@functools.cache
def can_drop_privileges() -> bool:
    if os.geteuid() != 0:
        return True  # already without root's overrides
    try:
        return subprocess.run(["true"], preexec_fn=drop_to_nobody).returncode == 0
    except (OSError, subprocess.SubprocessError):  # no right to change the user here
        return False


@functools.cache
def python_as_nobody() -> bool:
    """Whether an unprivileged user can start this interpreter with the
    installed marloxio (not when it lives in root's home directory)."""
    if not can_drop_privileges():
        return False
    try:
        p = subprocess.run([sys.executable, "-c", "import marloxio._export.cli"], cwd="/",
                           env=dict(os.environ, PYTHONSAFEPATH="1"), capture_output=True,
                           preexec_fn=unprivileged())
    except OSError:
        return False
    return p.returncode == 0


def need_unprivileged_user() -> None:
    """Skips the calling test, by its name, where no unprivileged user can
    be had; call it in the cases that need one, not in a fixture shared
    with cases that do not."""
    if not can_drop_privileges():
        pytest.skip("cannot run a program as a user without root's rights here")


def need_unprivileged_python() -> None:
    if not python_as_nobody():
        pytest.skip("an unprivileged user cannot start this interpreter here")
