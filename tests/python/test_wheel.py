"""The repaired wheel installs into a fresh virtual environment and works there on
its own: the CRoaring it loads is the copy inside the wheel, never a system library.
Runs from `make wheel-test` (part of `make test`), which builds the wheel once and
names it in KAVREL_WHEEL."""

import importlib.util
import os
import subprocess
import sys
import textwrap
import venv
import zipfile

import pytest

WHEEL = os.environ.get("KAVREL_WHEEL")
pytestmark = pytest.mark.skipif(not WHEEL, reason="needs KAVREL_WHEEL (make wheel-test)")

USER_SCRIPT = """
import importlib.metadata, os, sys, sysconfig
import Kavrel
from Kavrel import Index, Indexable, PyQueryExpr as Q

class Item(Indexable):
    pass

items = [Item(n=i, name=f"item{i}", tags=["even" if i % 2 == 0 else "odd"]) for i in range(100)]
idx = Index()
idx.add_object_many(items)
assert idx.reduced_query(Q.and_(Q.gt("n", 90), Q.eq("tags", "odd"))).collect() == \\
    [items[i] for i in (91, 93, 95, 97, 99)]
assert idx.get_by_attribute(name="item7") == [items[7]]
assert Kavrel.__version__ == importlib.metadata.version("Kavrel")

site = os.path.realpath(sysconfig.get_paths()["platlib"])
assert os.path.realpath(Kavrel.__file__).startswith(site + os.sep), Kavrel.__file__
with open("/proc/self/maps") as f:
    mapped = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
roaring = sorted(p for p in mapped if "roaring" in os.path.basename(p))
assert roaring, "no CRoaring library mapped at all"
outside = [p for p in roaring if not os.path.realpath(p).startswith(site + os.sep)]
assert not outside, f"CRoaring mapped from outside the wheel: {outside}"
print("WHEEL-OK", roaring)
"""


@pytest.fixture(scope="module")
def wheel_venv(tmp_path_factory):
    """The wheel installed into a fresh virtual environment: (python, clean environment)."""
    env_dir = tmp_path_factory.mktemp("wheel") / "venv"
    venv.create(env_dir, with_pip=True, system_site_packages=False)
    python = str(env_dir / "bin" / "python")
    clean_env = {k: v for k, v in os.environ.items()
                 if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONHOME",
                              "MYPYPATH")}
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", WHEEL],
                   check=True, env=clean_env, timeout=300)
    return python, clean_env


def test_repaired_wheel_works_alone_in_a_fresh_venv(tmp_path, wheel_venv):
    assert os.path.basename(WHEEL).lower().startswith("kavrel-") and "manylinux" in WHEEL, WHEEL
    python, clean_env = wheel_venv
    # From an empty directory, so nothing of the source tree or its builds is importable.
    proc = subprocess.run([python, "-c", textwrap.dedent(USER_SCRIPT)], cwd=tmp_path,
                          capture_output=True, text=True, env=clean_env, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "WHEEL-OK" in proc.stdout


def test_wheel_ships_the_stubs_where_type_checkers_look():
    with zipfile.ZipFile(WHEEL) as whl:
        names = set(whl.namelist())
    assert {"Kavrel.pyi", "Kavrel-stubs/__init__.pyi", "Kavrel-stubs/py.typed"} <= names, names


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                    reason="mypy is not installed (make test installs it)")
def test_mypy_finds_the_installed_stubs(tmp_path, wheel_venv):
    """mypy, pointed at the fresh environment, types the module from the wheel's stubs:
    a mistake is reported as one (not as a module without type information)."""
    python, clean_env = wheel_venv
    (tmp_path / "user.py").write_text(
        "from Kavrel import Index\nIndex().add_object(42)\nn: int = len(Index())\n")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-executable", python,
         "--cache-dir", str(tmp_path / "cache"), "user.py"],
        cwd=tmp_path, capture_output=True, text=True, env=clean_env, timeout=300)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    errors = [l for l in proc.stdout.splitlines() if ": error:" in l]
    assert len(errors) == 1 and errors[0].startswith("user.py:2:"), proc.stdout
    assert 'expected "Indexable"  [arg-type]' in errors[0], proc.stdout
