"""The documentation under docs/ tells the truth: every `python` code block runs (the blocks
of one page in order, in one fresh interpreter, their asserts checked), the API reference
names every public name of the module, and every relative link leads to a file."""

import os
import re

import pytest

import Kavrel
from child_process import run_child

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DOCS = os.path.join(ROOT, "docs")
PAGES = sorted(f for f in os.listdir(DOCS) if f.endswith(".md"))
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)


def read(*parts):
    with open(os.path.join(*parts), encoding="utf-8") as f:
        return f.read()


def python_blocks(page):
    return BLOCK.findall(read(DOCS, page))


@pytest.mark.parametrize("page", [p for p in PAGES if python_blocks(p)])
def test_every_example_of_a_page_runs(page):
    blocks = python_blocks(page)
    # Each block is compiled under its own name, so a failure points at the block.
    script = "\n".join(
        f"exec(compile({block!r}, {f'{page} block {i + 1}'!r}, 'exec'))"
        for i, block in enumerate(blocks))
    run_child(script + "\nprint('DOC-OK')\n", timeout=120, marker="DOC-OK")


def public_names():
    names = {n for n in dir(Kavrel) if not n.startswith("_")} | {"__version__"}
    for cls in (Kavrel.Index, Kavrel.FilteredIndex, Kavrel.Indexable, Kavrel.PyQueryExpr):
        names |= {f"{cls.__name__}.{m}" for m in vars(cls) if not m.startswith("_")}
    return names


def test_the_api_reference_names_every_public_name():
    text = read(DOCS, "api.md")
    headings = set()
    for line in text.splitlines():
        if line.startswith("#"):
            headings.update(re.findall(r"`([\w.]+)(?:\(|`)", line))
    missing = sorted(public_names() - headings)
    assert not missing, f"not described under a heading of docs/api.md: {missing}"


@pytest.mark.parametrize("page", PAGES + ["../README.md"])
def test_relative_links_lead_to_files(page):
    text = read(DOCS, page)
    for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text):
        if "://" in target:
            continue
        assert os.path.exists(os.path.join(DOCS, os.path.dirname(page), target)), (page, target)


def test_the_readme_leads_to_the_documentation():
    assert "docs/index.md" in read(ROOT, "README.md")
