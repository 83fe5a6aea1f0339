"""The include direction of ARCHITECTURE.md, checked on the tree: a file
includes only files of a lower layer or of its own unit (a .cpp its .hpp),
helpers excepted, which may include each other; the public headers include
only public headers, since they are installed without lib/.

Layers, lowest first: helpers (lib/ but for the units named below, and the
leaf public headers), the reader, the summary and the merge engine, the
programs' shared header, the front ends (programs and native modules).
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent

HELPER, READER, ENGINE, PROGRAM_SUPPORT, FRONT_END = range(5)
UNITS = {  # unit: (layer, its files)
    "marlox": (READER, {"include/marlox/marlox.hpp", "lib/marlox.cpp"}),
    "bounded": (READER, {"include/marlox/bounded.hpp", "lib/bounded.cpp", "lib/overview.cpp"}),
    "summary": (ENGINE, {"include/marlox/summary.hpp", "lib/summary.cpp"}),
    "merge": (ENGINE, {"lib/merge.hpp", "lib/merge.cpp"}),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def layer_and_unit(rel: str) -> tuple[int, str]:
    for unit, (layer, files) in UNITS.items():
        if rel in files:
            return layer, unit
    if rel.startswith("src/") and rel.endswith(".hpp"):
        return PROGRAM_SUPPORT, rel
    if rel.startswith("src/") or rel == "marlox.cpp" or rel.startswith("marloxio/"):
        return FRONT_END, rel
    return HELPER, "helpers"


def sources(root: Path) -> list[str]:
    found = [*root.glob("include/marlox/**/*.hpp"), *root.glob("lib/*.[ch]pp"),
             *root.glob("src/*.[ch]pp"), *root.glob("marlox.cpp"), *root.glob("marloxio/*.cpp")]
    return sorted(p.relative_to(root).as_posix() for p in found)


def resolve(root: Path, rel: str, bracket: str, name: str) -> str | None:
    """The tree's file an include names (our targets see include/ and lib/),
    or None for the standard library, the system and generated headers."""
    here = Path(rel).parent.as_posix()
    candidates = [f"include/{name}"] if bracket == "<" else [f"{here}/{name}", f"lib/{name}"]
    return next((c for c in candidates if (root / c).is_file()), None)


def violations(root: Path) -> list[str]:
    found = []
    for rel in sources(root):
        layer, unit = layer_and_unit(rel)
        for bracket, name in INCLUDE.findall((root / rel).read_text(errors="replace")):
            if rel.startswith("include/") and bracket == '"':
                found.append(f'{rel}: public header includes "{name}"')
                continue
            target = resolve(root, rel, bracket, name)
            if target is None:
                continue
            if rel.startswith("include/") and not target.startswith("include/"):
                found.append(f"{rel}: public header includes {target}")
            t_layer, t_unit = layer_and_unit(target)
            same_unit = t_unit == unit
            if t_layer > layer or (t_layer == layer and not same_unit and layer != HELPER):
                found.append(f"{rel} includes {target}, which is not below it")
    return found


def test_the_tree_keeps_the_include_direction():
    scanned = sources(REPO)
    assert {"include/marlox/marlox.hpp", "lib/marlox.cpp", "lib/output_file.hpp",
            "src/marlox-convert.cpp", "marlox.cpp"} <= set(scanned)
    assert violations(REPO) == []


def copy_tree(tmp_path: Path) -> Path:
    for rel in sources(REPO):
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_bytes((REPO / rel).read_bytes())
    return tmp_path


@pytest.mark.parametrize("rel, line, expected", [
    # a helper taking the write-failure type from the reader, as output_file once did
    ("lib/output_file.hpp", "#include <marlox/marlox.hpp>",
     "lib/output_file.hpp includes include/marlox/marlox.hpp, which is not below it"),
    ("lib/fixed_format.hpp", '#include "merge.hpp"',
     "lib/fixed_format.hpp includes lib/merge.hpp, which is not below it"),
    ("lib/marlox.cpp", "#include <marlox/summary.hpp>",
     "lib/marlox.cpp includes include/marlox/summary.hpp, which is not below it"),
    ("lib/merge.cpp", "#include <marlox/summary.hpp>",
     "lib/merge.cpp includes include/marlox/summary.hpp, which is not below it"),
    ("src/program.hpp", '#include "marlox-info.cpp"',
     "src/program.hpp includes src/marlox-info.cpp, which is not below it"),
    ("include/marlox/marlox.hpp", '#include "big_buffer.hpp"',
     'include/marlox/marlox.hpp: public header includes "big_buffer.hpp"'),
    ("include/marlox/write_error.hpp", "#include <marlox/marlox.hpp>",
     "include/marlox/write_error.hpp includes include/marlox/marlox.hpp, which is not below it"),
])
def test_an_include_against_the_direction_is_reported(tmp_path, rel, line, expected):
    root = copy_tree(tmp_path)
    path = root / rel
    path.write_text(line + "\n" + path.read_text())
    assert violations(root) == [expected]
