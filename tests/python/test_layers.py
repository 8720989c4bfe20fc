# The include check of tools/check_layers.py, run on small trees laid out like the
# project's: an include that runs back up, a source in no layer or in the wrong one,
# and a folder the README does not name must each fail the check, naming the place.
import pathlib
import subprocess
import sys

import pytest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_layers.py"

# A header on every floor of the table, so that includes between floors resolve.
HEADERS = [
    "src/sync/mutex.h",
    "src/runtime/fork_gate.h",
    "src/index/core/structures/bitmap.h",
    "src/index/core/objects/value.h",
    "src/index/core/index.h",
    "src/index/core/query/query.h",
    "src/python/gil.h",
    "src/index/interfaces/index.h",
]

CMAKE = """\
set(KAVREL_SYNC_SOURCES
  src/sync/lock_order.cpp)
set(KAVREL_CORE_SOURCES
  src/index/core/index.cpp)
"""

FOLDERS = ["src/sync/", "src/runtime/", "src/index/core/structures/", "src/index/core/objects/",
           "src/index/core/", "src/index/core/query/", "src/python/", "src/index/interfaces/",
           "src/kavrel.cpp"]


def make_tree(root, extra=None, cmake=CMAKE, readme_folders=FOLDERS):
    files = {h: "#pragma once\n" for h in HEADERS}
    files["src/sync/lock_order.cpp"] = '#include "sync/mutex.h"\n'
    files["src/index/core/index.cpp"] = '#include "index/core/index.h"\n'
    files["src/kavrel.cpp"] = '#include "index/interfaces/index.h"\n'
    files.update(extra or {})
    files["CMakeLists.txt"] = cmake
    files["README.md"] = "# K\n\n## Layout\n\n" + "".join(f"- `{f}`\n" for f in readme_folders)
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def check(root):
    return subprocess.run([sys.executable, str(CHECKER), str(root)], capture_output=True,
                          text=True, timeout=60)


UP = "stands higher"


@pytest.mark.parametrize("path, include, fails_with", [
    # down, or within one floor
    ("src/index/core/objects/value_extra.h", "sync/mutex.h", None),
    ("src/index/core/objects/value_extra.h", "index/core/structures/bitmap.h", None),
    ("src/index/core/index_extra.h", "index/core/query/query.h", None),
    ("src/index/core/query/query_extra.h", "index/core/index.h", None),
    ("src/index/interfaces/index_extra.h", "python/gil.h", None),
    ("src/python/gil_extra.h", "index/core/objects/value.h", None),
    ("src/kavrel.cpp", "runtime/fork_gate.h", None),
    ("tests/cpp/python_gil_test.cpp", "index/interfaces/index.h", None),
    ("tests/cpp/bitmap_test.cpp", "index/core/index.h", None),
    # up: across link layers, and to a higher floor of the same layer
    ("src/sync/mutex_extra.h", "runtime/fork_gate.h", UP),
    ("src/runtime/at_fork.h", "index/core/index.h", UP),
    ("src/index/core/structures/posting.h", "index/core/objects/value.h", UP),
    ("src/index/core/objects/indexable.h", "index/core/index.h", UP),
    ("src/index/core/index_extra.h", "python/gil.h", UP),
    ("src/python/errors.h", "index/interfaces/index.h", UP),
    ("tests/cpp/bitmap_test.cpp", "python/gil.h", UP),
    # a file that exists nowhere, and a file outside every floor
    ("src/index/core/index_extra.h", "index/core/missing.h", "names no file"),
    ("src/misc/helper.h", "sync/mutex.h", "stands on no floor"),
])
def test_includes_are_held_against_the_floors(tmp_path, path, include, fails_with):
    make_tree(tmp_path, {path: f'// x\n#include <vector>\n#include "{include}"\n'})
    result = check(tmp_path)
    assert (result.returncode == 0) == (fails_with is None), result.stderr
    if fails_with:
        assert f"{path}" in result.stderr and fails_with in result.stderr, result.stderr


def test_a_clean_tree_passes_and_an_include_beside_the_file_resolves(tmp_path):
    make_tree(tmp_path, {"tests/cpp/support.h": '#include "sync/mutex.h"\n',
                         "tests/cpp/lock_test.cpp": '#include "support.h"\n'})
    result = check(tmp_path)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("cmake, readme_folders, named", [
    # a source in the list of another layer than its folder's
    (CMAKE.replace("src/sync/lock_order.cpp", "src/sync/lock_order.cpp\n  src/index/core/index.cpp"),
     FOLDERS, "src/index/core/index.cpp"),
    # a source in no layer's list
    (CMAKE.replace("  src/index/core/index.cpp", ""), FOLDERS, "src/index/core/index.cpp"),
    # a folder the README's Layout section leaves out
    (CMAKE, [f for f in FOLDERS if f != "src/runtime/"], "src/runtime/"),
])
def test_the_build_and_the_readme_say_what_the_table_says(tmp_path, cmake, readme_folders, named):
    make_tree(tmp_path, cmake=cmake, readme_folders=readme_folders)
    result = check(tmp_path)
    assert result.returncode == 1
    assert named in result.stderr


def test_the_project_itself_passes():
    result = check(CHECKER.parents[1])
    assert result.returncode == 0, result.stderr
