"""marlox as other projects and users take it: installed by `cmake --install`
and found with find_package or pkg-config, built inside another project with
add_subdirectory, and the wheel that `pip install .` makes.

The consumer is tests/consumer, a project that reads a raw file through
<marlox/marlox.hpp> alone and asks for no C++ standard of its own, so it
builds only when marlox::marlox brings C++20 along. The installed tree comes
from $MARLOX_BUILD_DIR (default: build/ in the repository). Every build goes
into the test's own temporary directory, so these tests run beside any others.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from rawfile import EXPECTED, SCENARIOS

REPO = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("MARLOX_BUILD_DIR", REPO / "build")).resolve()
CONSUMER = REPO / "tests" / "consumer"
PROGRAMS = ["marlox-convert", "marlox-info", "marlox-merge"]
# The one place the version is written.
VERSION = re.search(r"^project\(marlox VERSION ([0-9.]+)",
                    (REPO / "CMakeLists.txt").read_text(), re.MULTILINE).group(1)
GENERATOR = ["-G", "Ninja"] if shutil.which("ninja") else []

SCENARIO = "time_offset"  # negative times and values, a last time that is not round


def sh(*args, env=None, cwd=None) -> str:
    """Runs a command that must succeed; its standard output and error."""
    p = subprocess.run([str(a) for a in args], env=env, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=600)
    if p.returncode != 0:
        pytest.fail(f"{' '.join(map(str, args))} failed with status {p.returncode}:\n{p.stdout}")
    return p.stdout


def cmake_build(source: Path, build: Path, *options: str) -> str:
    """Configures and builds a project; what the configure step printed."""
    out = sh("cmake", "-S", source, "-B", build, *GENERATOR, *options)
    sh("cmake", "--build", build, "-j", "8")
    return out


def files_under(root: Path) -> set[str]:
    return {p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file()}


def app_output(scenario: str) -> str:
    """What tests/consumer/app.cpp prints for a scenario's file."""
    e = EXPECTED[scenario]
    return (f"name {e.name.decode()}\nsamples {len(e.values)}\n"
            f"first {e.times[0]:.17g} {e.values[0]:.17g}\n"
            f"last {e.times[-1]:.17g} {e.values[-1]:.17g}\n")


def run_app(app: Path, path: Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(app), str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)


def check_app(app: Path, channel: Path) -> None:
    """The consumer reads the channel, and a reader failure reaches it as the
    reader's exception."""
    r = run_app(app, channel)
    assert (r.stdout, r.stderr, r.returncode) == (app_output(SCENARIO), "", 0)
    r = run_app(app, channel.parent)
    assert (r.stdout, r.stderr, r.returncode) == ("", f"{channel.parent}: failed to open file\n", 1)


@pytest.fixture(scope="module")
def channel(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("channel") / "channel.raw"
    path.write_bytes(SCENARIOS[SCENARIO]())
    return path


@pytest.fixture(scope="module")
def prefix(tmp_path_factory) -> Path:
    """The build tree installed under a prefix given only at install time."""
    if not (BUILD / "cmake_install.cmake").exists():
        pytest.fail(f"{BUILD} is not a configured build (set MARLOX_BUILD_DIR to the build directory)")
    p = tmp_path_factory.mktemp("prefix")
    sh("cmake", "--install", BUILD, "--prefix", p)
    return p


# --- cmake --install -----------------------------------------------------------

def test_install_holds_the_programs_library_public_headers_and_package_files(prefix):
    files = files_under(prefix)
    public = {"include/" + h for h in files_under(REPO / "include")}
    assert {f for f in files if f.startswith("include/")} == public | {"include/marlox/version.hpp"}
    # No header elsewhere: none of lib/'s private helpers (fixed_format.hpp, ...).
    assert [f for f in files if f.endswith(".hpp") and not f.startswith("include/")] == []
    assert {f"bin/{p}" for p in PROGRAMS} | {
        "lib/libmarlox.a",
        "lib/cmake/marlox/marloxConfig.cmake",
        "lib/cmake/marlox/marloxConfigVersion.cmake",
        "lib/pkgconfig/marlox.pc",
    } <= files
    assert {f.split("/")[0] for f in files} == {"bin", "include", "lib"}


def test_every_installed_header_compiles_on_its_own(prefix, tmp_path):
    """A public header that includes a private one, or leans on an include
    it does not make, fails here: a consumer has only the installed folder."""
    units = []
    for header in sorted(f for f in files_under(prefix) if f.startswith("include/")):
        unit = tmp_path / (header.replace("/", "_") + ".cpp")
        unit.write_text(f"#include <{header.removeprefix('include/')}>\n")
        units.append(unit)
    sh("g++", "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror", "-I", prefix / "include",
       *units)


def test_one_version_in_the_programs_and_the_header(prefix, tmp_path):
    for info in (BUILD / "marlox-info", prefix / "bin" / "marlox-info"):
        r = subprocess.run([str(info), "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        assert (r.stdout, r.stderr, r.returncode) == (f"marlox-info {VERSION}\n".encode(), b"", 0)
    (tmp_path / "v.cpp").write_text("#include <marlox/version.hpp>\nMARLOX_VERSION\n")
    expanded = sh("g++", "-E", "-P", "-I", prefix / "include", tmp_path / "v.cpp")
    assert expanded.split() == [f'"{VERSION}"']


# --- marlox-info --version ------------------------------------------------------

@pytest.mark.parametrize("args", [
    ("--version",),
    ("x.raw", "--json", "--version"),  # an option anywhere before "--"
    ("--version", "--help"),           # the first of the two wins
])
def test_info_version_option(tmp_path, args):
    r = subprocess.run([str(BUILD / "marlox-info"), *args], cwd=tmp_path, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    assert (r.stdout, r.stderr, r.returncode) == (f"marlox-info {VERSION}\n".encode(), b"", 0)


def test_info_version_after_dashes_is_a_file(tmp_path):
    r = subprocess.run([str(BUILD / "marlox-info"), "--", "--version"], cwd=tmp_path,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 1
    assert b"--version" in r.stdout and VERSION.encode() not in r.stdout


# --- tests/consumer: find_package, pkg-config, add_subdirectory ------------------

def test_consumer_with_find_package(prefix, channel, tmp_path):
    build = tmp_path / "build"
    cmake_build(CONSUMER, build, f"-DCMAKE_PREFIX_PATH={prefix}")
    cache = (build / "CMakeCache.txt").read_text()
    assert re.search(r"^marlox_DIR:PATH=(.*)$", cache, re.MULTILINE).group(1) == \
        str(prefix / "lib" / "cmake" / "marlox")
    check_app(build / "app", channel)


@pytest.mark.skipif(shutil.which("pkg-config") is None, reason="pkg-config is not installed")
def test_consumer_with_pkg_config(prefix, channel, tmp_path):
    env = {**os.environ, "PKG_CONFIG_PATH": str(prefix / "lib" / "pkgconfig")}
    assert sh("pkg-config", "--modversion", "marlox", env=env) == f"{VERSION}\n"
    flags = sh("pkg-config", "--cflags", "--libs", "marlox", env=env).split()
    app = tmp_path / "app"
    sh("g++", "-std=c++20", CONSUMER / "app.cpp", *flags, "-o", app)
    check_app(app, channel)


def readme_block_after(marker: str) -> str:
    """The first ```sh block of the README after the line `marker`."""
    text = (REPO / "README.md").read_text()
    after = text[text.index(marker + "\n"):]
    return re.search(r"```sh\n(.*?)```", after, re.S).group(1)


@pytest.mark.skipif(shutil.which("pkg-config") is None, reason="pkg-config is not installed")
def test_consumer_with_pkg_config_as_the_readme_prints_it(prefix, channel, tmp_path):
    # The README's line, P the prefix, run by a shell: the variable must reach
    # the pkg-config it is meant for.
    line = readme_block_after("to the project's install. Without CMake:").strip()
    shutil.copy(CONSUMER / "app.cpp", tmp_path / "app.cpp")
    r = subprocess.run(["sh", "-c", line.replace("P/", f"{prefix}/")], cwd=tmp_path,
                       capture_output=True, text=True, env={**os.environ, "PKG_CONFIG_PATH": ""})
    assert r.returncode == 0, r.stderr
    check_app(tmp_path / "app", channel)


def test_the_readmes_pip_lines_quote_their_extras():
    # Unquoted, a shell may expand .[export] as a pattern (zsh refuses it).
    lines = [line for line in (REPO / "README.md").read_text().splitlines() if "pip install ." in line]
    assert lines and not [line for line in lines if re.search(r"pip install \.\[", line)]


def test_consumer_with_add_subdirectory_and_no_googletest(channel, tmp_path):
    build = tmp_path / "build"
    out = cmake_build(CONSUMER, build, "-DCONSUMER_EMBED_MARLOX=ON", f"-DMARLOX_SOURCE_DIR={REPO}",
                      "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
    assert "GoogleTest" not in out  # the tests are off, so nothing looks for it
    check_app(build / "app", channel)
    # Its own build makes only its program: no tests, benchmarks or marlox programs.
    built = {p.name for p in build.rglob("*")
             if p.is_file() and os.access(p, os.X_OK) and "CMakeFiles" not in p.parts}
    assert built == {"app"}
    # marlox's -ffp-contract=off is on marlox's sources, not on the consumer's.
    commands = {Path(c["file"]).name: c["command"].split()
                for c in json.loads((build / "compile_commands.json").read_text())}
    assert "-ffp-contract=off" not in commands.pop("app.cpp")
    assert commands and all("-ffp-contract=off" in c for c in commands.values())
    # Installing the consumer installs the consumer alone.
    installed = tmp_path / "installed"
    sh("cmake", "--install", build, "--prefix", installed)
    assert files_under(installed) == {"bin/app"}


def test_top_level_build_without_googletest(tmp_path):
    build = tmp_path / "build"
    out = cmake_build(REPO, build, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                      "-DMARLOX_BUILD_BENCH=OFF", "-DMARLOX_BUILD_PYTHON=OFF")
    assert [line for line in out.splitlines() if "GoogleTest" in line] == [
        "-- GoogleTest not found: the C++ tests are off; the library and the programs build"]
    assert all((build / p).is_file() for p in PROGRAMS)
    assert not (build / "marlox_tests").exists()


# --- the wheel ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("wheel")
    sh(sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", REPO,
       "-w", out)
    (whl,) = out.glob("marlox-*.whl")
    return whl


@pytest.fixture(scope="module")
def venv_bin(wheel, tmp_path_factory) -> Path:
    """A new environment with the wheel installed: its bin."""
    venv = tmp_path_factory.mktemp("venv")
    sh(sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", venv)
    sh(sys.executable, "-m", "pip", "--python", venv / "bin" / "python", "install", "-q",
       "--no-deps", "--no-index", wheel)
    return venv / "bin"


def test_wheel_holds_module_stub_programs_and_license(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = {i.filename: i for i in z.infolist()}
        metadata = z.read(f"marlox-{VERSION}.dist-info/METADATA").decode()
        licenses = {n: z.read(n) for n in names if n.startswith(f"marlox-{VERSION}.dist-info/licenses/")}
    assert [n for n in names if re.fullmatch(r"marlox\.cpython-\d+-[\w-]+\.so", n)]
    assert "marlox-stubs/__init__.pyi" in names
    scripts = f"marlox-{VERSION}.data/scripts/"
    assert sorted(n for n in names if n.startswith(scripts)) == [scripts + p for p in PROGRAMS]
    assert all(names[scripts + p].external_attr >> 16 & 0o111 == 0o111 for p in PROGRAMS)
    headers = dict(line.split(": ", 1) for line in metadata.split("\n\n")[0].splitlines()
                   if ": " in line)
    assert (headers["Version"], headers["License-Expression"]) == (VERSION, "MIT")
    if (REPO / "LICENSE").exists():
        assert licenses == {f"marlox-{VERSION}.dist-info/licenses/LICENSE":
                            (REPO / "LICENSE").read_bytes()}


def _run_by_name(path_dir: Path, program: str, args, cwd: Path) -> tuple:
    env = {**os.environ, "PATH": f"{path_dir}{os.pathsep}{os.environ.get('PATH', '')}"}
    assert shutil.which(program, path=env["PATH"]) == str(path_dir / program)
    p = subprocess.run([program, *args], env=env, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    return p.stdout, p.stderr, p.returncode, {f: (cwd / f).read_bytes() for f in sorted(files_under(cwd))}


# Each program of the wheel, started by name from the new environment's PATH,
# does what the build tree's program does, byte for byte.
@pytest.mark.parametrize("program, args", [
    ("marlox-info", ["--version"]),
    ("marlox-info", ["in.raw"]),
    ("marlox-convert", ["in.raw", "out.csv"]),
    ("marlox-merge", ["in.raw", "in.raw", "merged.csv"]),
])
def test_wheel_programs_are_on_path_and_match_the_build(venv_bin, channel, tmp_path, program, args):
    runs = []
    for where, bin_dir in (("wheel", venv_bin), ("build", BUILD)):
        cwd = tmp_path / where
        cwd.mkdir()
        shutil.copy(channel, cwd / "in.raw")
        runs.append(_run_by_name(bin_dir, program, args, cwd))
    assert runs[0][2] == 0
    assert runs[0] == runs[1]
