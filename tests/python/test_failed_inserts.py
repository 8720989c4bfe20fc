"""A value that cannot be indexed (identifiers run out part way through a
container) leaves no trace: the assignment fails as a whole, the old value stays
in the object and in every index, and no identifier is kept."""
import gc

import pytest

import Kavrel
from Kavrel import Index, Indexable, PyQueryExpr as Q

NEW = [1, 2, [3, "x"]]  # four aliases per index
ABSENT = object()


class Obj(Indexable):
    pass


@pytest.fixture(autouse=True)
def no_injected_failure():
    yield
    Kavrel._fail_id_alloc_after(-1)


def finds(index, path, value, obj):
    return obj in index.reduced_query(Q.eq(path, value)).collect()


def build(layout, old):
    """The object `o` and a list of (index, path prefix) that hold it."""
    o = Obj() if old is ABSENT else Obj(l=old)
    holders = []
    if layout in ("one", "two"):
        for _ in range(1 if layout == "one" else 2):
            idx = Index()
            idx.add_object(o)
            holders.append((idx, "", o))
    else:  # the object is the child of an indexed object, in a nested engine
        p = Obj(child=o)
        idx = Index()
        idx.add_object(p)
        holders.append((idx, "child.", p))
    return o, holders


# (where the object is held, allocations that succeed before the one that
# fails): in "two" at 5 the second index fails after the first took its four.
CASES = [("one", 0), ("one", 1), ("one", 3), ("two", 1), ("two", 5), ("nested", 0), ("nested", 3)]


@pytest.mark.parametrize("layout, fail_after", CASES)
@pytest.mark.parametrize("old", [ABSENT, 7, [7, "y"]], ids=["absent", "scalar", "list"])
def test_failed_container_assignment_changes_nothing(layout, fail_after, old):
    o, holders = build(layout, old)
    gc.collect()
    live = Kavrel._live_identifiers()
    Kavrel._fail_id_alloc_after(fail_after)
    with pytest.raises(OverflowError):
        o.l = NEW
    Kavrel._fail_id_alloc_after(-1)
    gc.collect()
    assert Kavrel._live_identifiers() == live
    if old is ABSENT:
        assert not hasattr(o, "l")
    else:
        assert o.l == old
    for idx, prefix, top in holders:
        for element in (1, 2, 3, "x"):
            assert not finds(idx, prefix + "l", element, top)
        if old == 7:
            assert finds(idx, prefix + "l", 7, top)
        if isinstance(old, list):
            assert finds(idx, prefix + "l", "y", top)

    # The object is still indexed exactly by what it holds.
    o.l = 5
    for idx, prefix, top in holders:
        assert finds(idx, prefix + "l", 5, top)
        for element in (1, 2, 3, "x", 7, "y"):
            assert not finds(idx, prefix + "l", element, top)
    o.l = NEW
    for idx, prefix, top in holders:
        assert all(finds(idx, prefix + "l", e, top) for e in (1, 2, 3, "x"))
