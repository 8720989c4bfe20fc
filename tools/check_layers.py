#!/usr/bin/env python3
"""Checks that every quoted #include in src/ and tests/cpp points down the house.

The sources stand on floors, lowest first (FLOORS below); each floor is one or
more folders and belongs to one link layer of CMakeLists.txt. A file may include
headers of its own floor and of the floors below it, never of one above. The
check also holds the table against the build: every source that CMakeLists.txt
lists in a layer's source list stands on a floor of that layer, and every source
under src/ is listed. The README's Layout section names every folder of the
table.

Run from anywhere: python3 tools/check_layers.py [REPO]. Exits 1 and names each
offending line when something is out of place.
"""

import pathlib
import re
import sys

# (floor, link layer, folders or files under the repository root). A path
# belongs to the entry with the longest matching prefix.
FLOORS = [
    ("sync", "SYNC", ["src/sync/"]),
    ("runtime", "SYNC", ["src/runtime/"]),
    ("structures", "STRUCTURES", ["src/index/core/structures/"]),
    ("objects", "CORE", ["src/index/core/objects/"]),
    ("engine", "CORE", ["src/index/core/", "src/index/core/query/"]),
    ("binding", "IMPL", ["src/python/"]),
    ("classes", "IMPL", ["src/index/interfaces/"]),
    ("module", None, ["src/kavrel.cpp"]),
]

# Native tests: those named python_* embed the interpreter and may include the
# binding; the others link the engine alone.
TEST_FLOORS = [
    ("tests/cpp/python_", "classes"),
    ("tests/cpp/", "engine"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".cpp"}


def floor_index(name):
    return [f[0] for f in FLOORS].index(name)


def floor_of(rel):
    """The index in FLOORS of the floor `rel` stands on, or None."""
    best = None
    for i, (_, _, paths) in enumerate(FLOORS):
        for p in paths:
            if rel == p or (p.endswith("/") and rel.startswith(p)):
                if best is None or len(p) > best[1]:
                    best = (i, len(p))
    if best is None:
        for prefix, name in TEST_FLOORS:
            if rel.startswith(prefix):
                return floor_index(name)
        return None
    return best[0]


def resolve(repo, including, target):
    """The repository path an include names: beside the including file, else under src/."""
    for base in (including.parent, repo / "src"):
        path = base / target
        if path.is_file():
            return path.resolve().relative_to(repo).as_posix()
    return None


def check_includes(repo, problems):
    files = sorted(
        p
        for top in ("src", "tests/cpp")
        for p in (repo / top).rglob("*")
        if p.suffix in SOURCE_SUFFIXES and p.is_file()
    )
    for path in files:
        rel = path.relative_to(repo).as_posix()
        own = floor_of(rel)
        if own is None:
            problems.append(f"{rel}: stands on no floor of the layer table")
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(repo, path, m.group(1))
            where = f"{rel}:{number}"
            if target is None:
                problems.append(f'{where}: #include "{m.group(1)}" names no file of the tree')
                continue
            other = floor_of(target)
            if other is None:
                if not target.startswith("tests/cpp/"):
                    problems.append(f"{where}: {target} stands on no floor of the layer table")
                continue
            if other > own:
                problems.append(
                    f"{where}: {FLOORS[own][0]} includes {target}, which stands higher, on {FLOORS[other][0]}"
                )


def check_build(repo, problems):
    text = (repo / "CMakeLists.txt").read_text()
    listed = {}
    layers = "|".join(sorted({layer for _, layer, _ in FLOORS if layer}))
    for layer, body in re.findall(rf"set\(KAVREL_({layers})_SOURCES\s+([^)]*)\)", text):
        for source in body.split():
            if source in listed:
                problems.append(f"CMakeLists.txt: {source} is listed in {listed[source]} and in {layer}")
            listed[source] = layer
    for source, layer in sorted(listed.items()):
        own = floor_of(source)
        if own is None or FLOORS[own][1] != layer:
            floor = "no floor" if own is None else f"floor {FLOORS[own][0]} ({FLOORS[own][1]})"
            problems.append(f"CMakeLists.txt: {source} is in the {layer} layer but stands on {floor}")
    for path in sorted((repo / "src").rglob("*.cpp")):
        rel = path.relative_to(repo).as_posix()
        own = floor_of(rel)
        if rel not in listed and not (own is not None and FLOORS[own][1] is None):
            problems.append(f"CMakeLists.txt: {rel} is in no layer's source list")


def check_readme(repo, problems):
    text = (repo / "README.md").read_text()
    m = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not m:
        problems.append("README.md: no Layout section")
        return
    for _, _, paths in FLOORS:
        for p in paths:
            if f"`{p}`" not in m.group(1):
                problems.append(f"README.md: the Layout section does not name `{p}`")


def main(argv):
    repo = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
    problems = []
    check_includes(repo, problems)
    check_build(repo, problems)
    check_readme(repo, problems)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{len(problems)} layering problem(s); the table is in {__file__}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
