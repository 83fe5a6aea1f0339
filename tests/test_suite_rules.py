"""The test suite's own rules, read from its sources: no test module imports
another (a helper there moves or gains a module-level skip, and its users
break or vanish), and the shared helpers are defined once, in
tests/support/."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
# Names that mean the same thing wherever they are used: one definition.
SHARED = {"bits", "c_format", "run_python", "run_limited", "smallest_start", "with_address_space",
          "drop_to_nobody", "can_drop_privileges", "check_parquet", "make_tree", "no_temps", "run_cli",
          "single_table", "write_inputs", "merged", "listing", "info_json", "sanitized", "measure"}


def imported(tree: ast.AST) -> set[str]:
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names |= {a.name.split(".")[0] for a in node.names}
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            names.add(node.module.split(".")[0])
    return names


def modules() -> list[Path]:
    return sorted(TESTS.glob("test_*.py")) + [TESTS / "conftest.py"]


@pytest.mark.parametrize("path", modules(), ids=lambda p: p.name)
def test_no_test_module_imports_another_nor_defines_a_shared_helper(path):
    tree = ast.parse(path.read_text(), str(path))
    others = {n for n in imported(tree) if n.startswith("test_") or n == "conftest"}
    assert not others, f"{path.name} imports {sorted(others)}: move what it needs to tests/support/"
    mine = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert not mine & SHARED, f"{path.name} defines {sorted(mine & SHARED)}: use the one in tests/support/"


def test_the_rules_see_what_they_forbid(tmp_path):
    bad = ast.parse("import os\ndef f():\n    from test_programs import run\nfrom test_faults import x\n")
    assert imported(bad) == {"os", "test_programs", "test_faults"}
