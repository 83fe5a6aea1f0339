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


def copy_tree(tmp_path: Path, rels: list[str] | None = None) -> Path:
    """The tree's sources (or the files `rels`) copied below tmp_path."""
    for rel in sources(REPO) if rels is None else rels:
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


# --- the package marloxio ---------------------------------------------------------------
#
# The layers of ARCHITECTURE.md's table "The package's layers", read from it:
# a module imports only modules of its own layer or a lower one; a module of
# a package inside marloxio uses no private name of a module outside it.

import ast  # noqa: E402

PACKAGE_LAYERS = ("core", "channel", "export", "command line", "surface")  # lowest first


def package_layers(root: Path) -> dict[str, int]:
    """Module (dotted below marloxio, "" for __init__) -> its layer, from
    the table in ARCHITECTURE.md."""
    text = (root / "ARCHITECTURE.md").read_text()
    section = text.split("## The package's layers", 1)[1].split("\n## ", 1)[0]
    placed: dict[str, int] = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 2 and cells[0] in PACKAGE_LAYERS:
            modules = cells[1]
            while True:  # what a module does is said in parentheses: only the names outside count
                shorter = re.sub(r"\([^()]*\)", "", modules)
                if shorter == modules:
                    break
                modules = shorter
            for name in re.findall(r"`([\w.]+)`", modules):
                placed["" if name == "__init__" else name] = PACKAGE_LAYERS.index(cells[0])
    return placed


def package_modules(root: Path) -> dict[str, Path]:
    """Every Python module of marloxio: dotted name below it -> path."""
    found = {}
    for p in sorted((root / "marloxio").rglob("*.py")):
        parts = list(p.relative_to(root / "marloxio").with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = p
    for p in sorted((root / "marloxio").glob("*.cpp")):  # the native modules
        found[p.stem] = p
    return found


def layer_of(name: str, placed: dict[str, int]) -> int | None:
    """A module's layer: its own entry, else its package's."""
    while True:
        if name in placed:
            return placed[name]
        if "." not in name:
            return None
        name = name.rsplit(".", 1)[0]


def imported(module: str, tree: ast.AST, is_package: bool) -> list[tuple[str, list[str]]]:
    """(module of marloxio, names taken from it) of every import, lazy ones too."""
    here = module.split(".") if module else []
    base = here if is_package else here[:-1]
    out = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                target = base[:len(base) - (node.level - 1)] + (node.module.split(".") if node.module else [])
            elif node.module and node.module.split(".")[0] == "marloxio":
                target = node.module.split(".")[1:]
            else:
                continue
            names = [a.name for a in node.names]
            if not node.module and node.level:  # from . import _core
                out.extend((".".join(target + [n]), []) for n in names)
            else:
                out.append((".".join(target), names))
        elif isinstance(node, ast.Import):
            out.extend((".".join(a.name.split(".")[1:]), []) for a in node.names
                       if a.name.split(".")[0] == "marloxio")
    return out


def package_violations(root: Path) -> list[str]:
    placed = package_layers(root)
    modules = package_modules(root)
    found = []
    for module, path in modules.items():
        layer = layer_of(module, placed)
        shown = f"marloxio/{path.relative_to(root / 'marloxio').as_posix()}"
        if layer is None:
            found.append(f"{shown} has no layer in ARCHITECTURE.md")
            continue
        if path.suffix != ".py":
            continue
        tree = ast.parse(path.read_text(), str(path))
        package = module if path.name == "__init__.py" else module.rpartition(".")[0]
        for target, names in imported(module, tree, path.name == "__init__.py"):
            t_layer = layer_of(target, placed)
            if t_layer == PACKAGE_LAYERS.index("command line") and target != module:
                found.append(f"{shown} imports the command line")
            elif t_layer is not None and t_layer > layer:
                found.append(f"{shown} imports marloxio.{target}, which is not below it")
            t_package = target if target in modules and modules[target].name == "__init__.py" \
                else target.rpartition(".")[0]
            if package and t_package != package and not t_package.startswith(package + "."):
                found.extend(f"{shown} takes the private {n} of marloxio.{target}" for n in names
                             if n.startswith("_") and not n.startswith("__"))
        if package:  # inside a package of marloxio: attributes too
            found.extend(f"{shown}:{node.lineno} uses the private .{node.attr}" for node in ast.walk(tree)
                         if isinstance(node, ast.Attribute) and node.attr.startswith("_")
                         and not node.attr.startswith("__")
                         and not (isinstance(node.value, ast.Name) and node.value.id in ("self", "cls")))
    return found


def test_the_package_keeps_its_layers():
    placed = package_layers(REPO)
    assert {"", "_export.cli", "_export", "_channel", "_arrow", "_atomic", "_errors", "_core"} <= set(placed)
    assert placed["_core"] < placed["_channel"] < placed["_export"] < placed["_export.cli"] < placed[""]
    assert package_violations(REPO) == []


def copy_package(tmp_path: Path) -> Path:
    files = [*(REPO / "marloxio").rglob("*.py"), *(REPO / "marloxio").glob("*.cpp"), REPO / "ARCHITECTURE.md"]
    return copy_tree(tmp_path, [p.relative_to(REPO).as_posix() for p in files])


@pytest.mark.parametrize("rel, line, expected", [
    # the core reaching up for the channel, as the errors once imported export
    ("marloxio/_atomic.py", "from ._channel import Channel",
     "marloxio/_atomic.py imports marloxio._channel, which is not below it"),
    ("marloxio/_recording.py", "def later():\n    from ._export import export",
     "marloxio/_recording.py imports marloxio._export, which is not below it"),
    ("marloxio/_export/run.py", "from .cli import main",
     "marloxio/_export/run.py imports the command line"),
    ("marloxio/__init__.py", "from ._export.cli import main",
     "marloxio/__init__.py imports the command line"),
    # export re-wrapping the channel through its private parts, as it once did
    ("marloxio/_export/formats.py", "from .._channel import _FIELD_KEYS",
     "marloxio/_export/formats.py takes the private _FIELD_KEYS of marloxio._channel"),
    ("marloxio/_export/task.py", "x = ch._recording",
     "marloxio/_export/task.py:1 uses the private ._recording"),
    ("marloxio/_new.py", "", "marloxio/_new.py has no layer in ARCHITECTURE.md"),
])
def test_a_package_import_against_the_layers_is_reported(tmp_path, rel, line, expected):
    root = copy_package(tmp_path)
    path = root / rel
    path.write_text(line + "\n" + (path.read_text() if path.exists() else ""))
    assert package_violations(root) == [expected]


def test_no_module_of_the_package_outgrows_one_concern():
    """A module past 400 lines holds more than one concern: split it."""
    long = {p.relative_to(REPO).as_posix(): n for p in sorted((REPO / "marloxio").rglob("*.py"))
            if (n := len(p.read_text().splitlines())) > 400}
    assert long == {}


def test_one_module_renames_into_place():
    """Placing a file whole is _atomic's alone: a second rename elsewhere
    would be a second set of rules for temporaries and leftovers."""
    renames = []
    for p in sorted((REPO / "marloxio").rglob("*.py")):
        rel = p.relative_to(REPO).as_posix()
        for node in ast.walk(ast.parse(p.read_text(), rel)):
            if isinstance(node, ast.Attribute) and node.attr in ("replace", "rename", "renames") \
                    and isinstance(node.value, ast.Name) and node.value.id == "os":
                renames.append(f"{rel}:{node.lineno}")
    assert [r.split(":")[0] for r in renames] == ["marloxio/_atomic.py"], renames
