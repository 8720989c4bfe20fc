"""The repaired wheel installs into a fresh virtual environment and works there on
its own: the CRoaring it loads is the copy inside the wheel, never a system library.
Runs from `make wheel-test` (part of `make test`), which builds the wheel once and
names it in KAVREL_WHEEL."""

import email.parser
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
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


def wheel_names():
    with zipfile.ZipFile(WHEEL) as whl:
        return set(whl.namelist())


def wheel_metadata():
    with zipfile.ZipFile(WHEEL) as whl:
        (name,) = [n for n in whl.namelist() if re.fullmatch(r"[^/]+\.dist-info/METADATA", n)]
        return email.parser.Parser().parsestr(whl.read(name).decode("utf-8"))


def test_wheel_ships_one_stub_package():
    names = wheel_names()
    assert {"Kavrel-stubs/__init__.pyi", "Kavrel-stubs/py.typed"} <= names, names
    assert [n for n in names if n.endswith(".pyi")] == ["Kavrel-stubs/__init__.pyi"], names


def test_every_bundled_library_ships_its_license_and_the_expression_names_it():
    names = wheel_names()
    bundled = [n.split("/")[-1] for n in names if re.match(r"[^/]+\.libs/[^/]+$", n)]
    assert bundled, f"auditwheel bundled no library: {sorted(names)}"
    licenses = [n for n in names if re.match(r"[^/]+\.dist-info/licenses/", n)]
    with zipfile.ZipFile(WHEEL) as whl:
        texts = {n: whl.read(n).decode("utf-8", "replace") for n in licenses}
    assert any(n.endswith("/licenses/LICENSE") and "MIT License" in t for n, t in texts.items()), licenses
    for lib in bundled:
        stem = re.match(r"lib([a-z]+)", lib).group(1)
        own = {n: t for n, t in texts.items() if stem in n.lower()}
        assert own, f"no license files for the bundled {lib}: {licenses}"
        assert any("Apache License" in t and "Version 2.0" in t and "TERMS AND CONDITIONS" in t
                   for t in own.values()), f"no full license text among {sorted(own)}"
    expression = wheel_metadata()["License-Expression"]
    assert set(re.split(r"\s+AND\s+", expression)) == {"MIT", "Apache-2.0"}, expression
    # The metadata names exactly the license files the wheel carries (paths relative to
    # the licenses folder), so tools that read License-File find the bundled ones too.
    listed = set(wheel_metadata().get_all("License-File") or [])
    carried = {n.split("/licenses/", 1)[1] for n in licenses if not n.endswith("/")}
    assert listed == carried, (sorted(listed), sorted(carried))


def test_metadata_has_no_placeholders_nor_links_into_the_source_tree():
    meta = wheel_metadata()
    assert "Typing :: Typed" in meta.get_all("Classifier"), meta.get_all("Classifier")
    assert "kavrel.invalid" not in str(meta), [v for k, v in meta.items() if "invalid" in v]
    description = meta.get_payload()
    assert "Index" in description and "Indexable" in description, description[:500]
    relative = [t for t in re.findall(r"\]\(([^)\s]+)\)", description) if "://" not in t]
    assert not relative, relative
    assert "src/" not in description, "the description describes the source layout"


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


def user_script_with_one_mistake(tmp_path):
    (tmp_path / "user.py").write_text(
        "from Kavrel import Index\nIndex().add_object(42)\nn: int = len(Index())\n")


def pyright():
    """basedpyright (whose wheel carries its node) or pyright: the one pip installed beside
    the interpreter running the tests, which need not be on PATH, else one on PATH."""
    scripts = sysconfig.get_path("scripts")
    for name in ("basedpyright", "pyright"):
        found = shutil.which(name, path=scripts) or shutil.which(name)
        if found:
            return found
    return None


@pytest.mark.skipif(pyright() is None,
                    reason="pyright is not installed (make wheel-test installs basedpyright)")
def test_pyright_finds_the_installed_stubs(tmp_path, wheel_venv):
    python, clean_env = wheel_venv
    user_script_with_one_mistake(tmp_path)
    checker = pyright()
    proc = subprocess.run([checker, "--pythonpath", python, "--outputjson", "user.py"],
                          cwd=tmp_path, capture_output=True, text=True, env=clean_env,
                          timeout=300)
    report = json.loads(proc.stdout)
    errors = [d for d in report["generalDiagnostics"] if d["severity"] == "error"]
    # An unresolved import or an untyped module would be reported as something else.
    assert [(d["range"]["start"]["line"], d.get("rule")) for d in errors] == \
        [(1, "reportArgumentType")], proc.stdout
    assert '"Literal[42]"' in errors[0]["message"] and "Indexable" in errors[0]["message"], errors


@pytest.mark.skipif(importlib.util.find_spec("jedi") is None,
                    reason="jedi is not installed (make wheel-test installs it)")
def test_jedi_reads_signatures_and_types_from_the_installed_stubs(wheel_venv):
    import jedi

    python, _ = wheel_venv
    env = jedi.create_environment(os.path.dirname(os.path.dirname(python)), safe=False)
    code = "from Kavrel import Index\nIndex().reduced_query\nIndex().collect()\n"
    script = jedi.Script(code, environment=env)
    (sig,) = script.infer(2, len("Index().reduced_query"))
    assert sig.module_path is not None and sig.module_path.parts[-2:] == \
        ("Kavrel-stubs", "__init__.pyi"), sig.module_path
    assert [p.name for p in sig.get_signatures()[0].params] == ["query"], sig.get_signatures()
    (result,) = script.infer(3, len("Index().collect("))
    assert result.name == "list", result
