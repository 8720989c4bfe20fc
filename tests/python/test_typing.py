"""The type information shipped beside the module: mypy --strict accepts well-typed user
code, reports the usual mistakes at their lines, and stubtest finds the stubs true to the
module that is loaded (the one under test, with the stubs its build put beside it)."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import Kavrel
from child_process import SANITIZED, child_env, run_child

try:
    import mypy  # noqa: F401

    HAVE_MYPY = True
except ImportError:
    HAVE_MYPY = False

pytestmark = [
    pytest.mark.skipif(not HAVE_MYPY, reason="mypy is not installed (make test installs it)"),
    pytest.mark.skipif(SANITIZED, reason="type checking finds nothing a sanitizer could"),
]

MODULE_DIR = os.path.dirname(os.path.abspath(Kavrel.__file__))
ALLOWLIST = os.path.join(os.path.dirname(__file__), "stubtest_allowlist.txt")

GOOD_SCRIPT = """\
import datetime
from typing import cast

import Kavrel
from Kavrel import FilteredIndex, Index, Indexable, PyQueryExpr as Q


class Person(Indexable):
    name: str
    age: int


ann = Person(name="Ann", age=31)
ben = Person(name="Ben", age=25)
idx = Index()
idx.add_object(ann)
idx.add_object_many([ben])
view: FilteredIndex = idx.reduced_query(Q.and_(Q.gt("age", 20), Q.starts_with("name", "A")))
people = cast(list[Person], view.collect())
ages: list[int] = [p.age for p in people]
names: list[str] = [p.name for p in idx if isinstance(p, Person)]
found: list[Indexable] = idx.get_by_attribute(name="Ben")
either: Q = (Q.eq("name", "Ann") | Q.eq("name", "Ben")) & ~Q.lt("age", 18)
between = idx.reduced_query(Q.or_(Q.bt("age", 30, 40.5), Q.bt("name", "A", "Az"),
                                  Q.bt("born", datetime.date(1990, 1, 1), datetime.date(1999, 1, 1))))
assert ages == [31] and sorted(names) == ["Ann", "Ben"] and found == [ben]
assert idx.reduced_query(either).collect() == [ann, ben]
assert between.collect() == [ann] and len(idx) == 2 and ann in idx
idx.remove_object(ben)
ben.age = 26
del ben.age
Kavrel.set_narrowing_log(True)
try:
    idx.reduce(name="Ann")
except Kavrel.FatalError:
    raise
assert len(idx) == 1 and isinstance(Kavrel.__version__, str)
print("TYPED-OK")
"""

# Each mistake with the line mypy must report it on and its error code.
MISTAKES = [
    ('idx.reduced_query({"age": 3})', "arg-type", '"dict[str, int]"; expected "PyQueryExpr"'),
    ('Q.gt(1, "age")', "arg-type", 'Argument 1 to "gt"'),
    ("idx.add_object(42)", "arg-type", 'expected "Indexable"'),
    ('idx.get_by_atribute(name="Ann")', "attr-defined", 'has no attribute "get_by_atribute"'),
    ('Q.bt("age", 1, "z")', "call-overload", 'No overload variant of "bt"'),
    ("Index().collect()[0].no_such_method()", None, None),
    ("idx.add_object_many(Person())", "arg-type", 'expected "Sequence[Indexable]"'),
    ('Q.eq("age", 3) & 1', "operator", 'Unsupported operand types for &'),
    ('Q.eq("age", 3) | "age"', "operator", 'Unsupported operand types for |'),
]
BAD_PREFIX = """\
from Kavrel import Index, Indexable, PyQueryExpr as Q


class Person(Indexable):
    pass


idx = Index()
"""


def run_mypy(tmp_path, *args):
    """mypy in a child, finding Kavrel (module and stubs) where the tests import it from."""
    env = child_env()
    env["PYTHONPATH"] = MODULE_DIR
    env.pop("MYPYPATH", None)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "mypy-cache"), *args],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=600)
    return proc


def test_the_build_puts_one_stub_package_beside_the_module():
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "src", "Kavrel.pyi")) as f:
        source = f.read()
    with open(os.path.join(MODULE_DIR, "Kavrel-stubs", "__init__.pyi")) as f:
        assert f.read() == source
    assert os.path.isfile(os.path.join(MODULE_DIR, "Kavrel-stubs", "py.typed"))
    # A second copy beside the module could drift from the one type checkers read.
    assert not os.path.exists(os.path.join(MODULE_DIR, "Kavrel.pyi"))


def test_strict_mypy_accepts_typed_user_code_that_runs(tmp_path):
    (tmp_path / "good.py").write_text(GOOD_SCRIPT)
    proc = run_mypy(tmp_path, "--strict", "good.py")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success" in proc.stdout
    run_child(GOOD_SCRIPT, timeout=60, marker="TYPED-OK")


def test_strict_mypy_reports_each_mistake_on_its_line(tmp_path):
    lines = BAD_PREFIX.splitlines() + [code for code, _, _ in MISTAKES]
    (tmp_path / "bad.py").write_text("\n".join(lines) + "\n")
    proc = run_mypy(tmp_path, "--strict", "--show-error-codes", "bad.py")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    errors = {}
    for line in proc.stdout.splitlines():
        m = re.match(r"bad\.py:(\d+): error: (.*)  \[([a-z-]+)\]$", line)
        if m:
            errors.setdefault(int(m.group(1)), []).append((m.group(3), m.group(2)))
    first = len(BAD_PREFIX.splitlines()) + 1
    expected_lines = set()
    for offset, (code, error_code, fragment) in enumerate(MISTAKES):
        line = first + offset
        if error_code is None:
            # Attributes of an Indexable are open (they read as Any): no error here.
            assert line not in errors, (code, errors.get(line))
            continue
        expected_lines.add(line)
        reported = errors.get(line, [])
        assert any(c == error_code and fragment in text for c, text in reported), (
            code, reported, proc.stdout)
    assert set(errors) == expected_lines, proc.stdout


def test_stubtest_finds_the_stubs_true_to_the_module(tmp_path):
    env = child_env()
    env["PYTHONPATH"] = MODULE_DIR
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "Kavrel", "--allowlist", ALLOWLIST,
         "--mypy-config-file", os.devnull],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # Entries that no longer match anything would be reported as unused allowlist entries.
    assert "unused allowlist" not in proc.stdout, proc.stdout
