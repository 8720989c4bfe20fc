"""The collection protocols of Index and FilteredIndex (len, bool, iteration,
membership), removing objects and attributes, pickling and copying."""

import copy
import dataclasses
import gc
import os
import pickle
import weakref

import pytest

import Kavrel
from Kavrel import Index, Indexable, PyQueryExpr as Q

from child_process import run_child


class Obj(Indexable):
    pass


def ids(objs):
    return [id(o) for o in objs]


@pytest.fixture
def world():
    """An index of 700 objects (more than one iteration chunk) with k in 0..2,
    and three objects that are in no index."""
    objs = [Obj(k=i % 3, n=i) for i in range(700)]
    idx = Index()
    idx.add_object_many(objs)
    outsiders = [Obj(k=0), Indexable(k=1), Obj()]
    return idx, objs, outsiders


TARGETS = {
    "index": lambda idx: idx,
    "view": lambda idx: idx.reduced(k=1),
    "view of a view": lambda idx: idx.reduced_query(Q.ge("n", 100)).reduced(k=2),
    "empty view": lambda idx: idx.reduced(k=7),
    "empty index": lambda idx: Index(),
}


@pytest.mark.parametrize("make", TARGETS.values(), ids=TARGETS.keys())
def test_len_iter_and_membership_agree_with_collect(world, make):
    idx, objs, outsiders = world
    target = make(idx)
    members = target.collect()
    assert len(target) == len(members)
    assert bool(target) == bool(members)
    assert ids(iter(target)) == ids(members)
    assert ids(target) == ids(members)  # a fresh iterator every time
    inside = {id(o) for o in members}
    for o in objs + outsiders:
        assert (o in target) == (id(o) in inside)
    for other in (3, None, "k", Index(), [objs[0]]):
        assert other not in target


def test_an_empty_view_is_falsy_and_a_non_empty_one_truthy(world):
    idx, _, _ = world
    assert not idx.reduced(k=9)
    assert idx.reduced(k=0)
    assert idx and not Index()


def test_objects_that_left_the_engine_leave_older_views(world):
    idx, objs, _ = world
    view = idx.reduced()
    idx.reduce(k=1)
    kept = [o for o in objs if o.k == 1]
    for target in (idx, view):
        assert len(target) == len(kept) == len(target.collect())
        assert ids(target) == ids(target.collect())
        assert objs[0] not in target and objs[1] in target


def test_iterator_is_its_own_iterator_and_stays_exhausted(world):
    idx, _, _ = world
    it = iter(idx.reduced(k=0))
    assert iter(it) is it
    assert len(list(it)) == len(idx.reduced(k=0))
    assert list(it) == []
    with pytest.raises(StopIteration):
        next(it)


def test_a_view_iterator_keeps_the_view_alive(world):
    idx, _, _ = world
    expected = ids(idx.reduced(k=2).collect())
    it = iter(idx.reduced(k=2))
    gc.collect()
    assert ids(it) == expected


def test_iterators_in_reference_cycles_are_collected():
    import weakref
    a, b = Obj(k=1), Obj(k=1)
    idx = Index_of([a, b])
    a.it = iter(idx.reduced(k=1))   # a -> iterator -> view -> index -> a
    b.it = iter(idx)
    next(b.it)                      # b -> iterator -> buffered objects -> b
    refs = [weakref.ref(a), weakref.ref(b)]
    del a, b, idx
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_iterating_while_the_index_changes_holds_no_lock():
    """Every change the loop body makes takes the engine's write locks; an
    iterator that held a lock between items would deadlock here."""
    run_child(r'''
        from Kavrel import Index, Indexable
        objs = [Indexable(k=i % 2) for i in range(2000)]
        idx = Index()
        idx.add_object_many(objs)
        seen, late, dropped = [], [], set()
        for i, o in enumerate(idx):
            seen.append(o)
            if i == 10:
                dropped = {id(x) for x in objs if x.k == 1}
                idx.reduce(k=0)           # half the objects leave
            if i % 100 == 0:
                o.k = 0
                x = Indexable(k=0)
                late.append(x)
                idx.add_object(x)
        assert len({id(o) for o in seen}) == len(seen)
        members = {id(o) for o in idx}
        # objects are met at most once, and only while they are members
        assert all(id(o) in members or id(o) in dropped for o in seen)
        # every object held from the start to the end is met
        assert members - {id(x) for x in late} <= {id(o) for o in seen}
        print("ok")
    ''', timeout=120, marker="ok")


# ---------------------------------------------------------------- removal


@pytest.fixture
def linked():
    """Owners holding a shared child directly, in a container and in a tuple of
    lists, plus plain members; all in one index."""
    child = Obj(name="c", n=1)
    owners = [Obj(p=child, l=[1, "a", child], t=([True, 2.5], "x"), k=i) for i in range(3)]
    plain = [Obj(k=i, s=f"s{i}") for i in range(5)]
    idx = Index()
    idx.add_object_many(owners + plain + [child])
    return idx, child, owners, plain


FINDERS = [
    Q.eq("k", 0), Q.eq("p.name", "c"), Q.eq("l", "a"), Q.eq("l", 1), Q.eq("l.name", "c"),
    Q.eq("t", True), Q.eq("t", "x"), Q.gt("t", 2.0), Q.ne("k", 99), Q.not_(Q.eq("k", 1)),
]


def test_removed_object_answers_like_a_fresh_index_without_it(linked):
    idx, child, owners, plain = linked
    assert idx.remove_object(owners[0]) is None
    assert owners[0] not in idx and len(idx) == 8
    fresh = Index_of(owners[1:] + plain + [child])
    for q in FINDERS:
        expected = fresh.reduced_query(q).collect()
        assert expected, q  # every probe finds something
        assert idx.reduced_query(q).collect() == expected
    # assignments on the removed object no longer reach the index
    owners[0].k = 77
    assert idx.get_by_attribute(k=77) == []


def Index_of(objs):
    idx = Index()
    idx.add_object_many(objs)
    return idx


def test_child_leaves_nested_paths_with_its_last_owner(linked):
    idx, child, owners, plain = linked
    for o in owners:
        idx.remove_object(o)
    for q in FINDERS[1:5]:
        assert idx.reduced_query(q).collect() == []
    # the child itself is still a member with its own values
    assert idx.get_by_attribute(name="c") == [child]


def test_views_made_before_never_return_a_removed_object(linked):
    idx, child, owners, plain = linked
    view = idx.reduced_query(Q.or_(Q.eq("p.name", "c"), Q.lt("k", 3)))
    sub = view.reduced(k=0)
    idx.remove_object(owners[0])
    idx.remove_object(plain[1])
    for target in (view, sub):
        objs = target.collect()
        assert owners[0] not in objs and plain[1] not in objs
        assert list(target) == objs and len(target) == len(objs)
        assert owners[0] not in target
    # narrowing a view again still leaves them out
    assert owners[0] not in view.reduced_query(Q.not_(Q.eq("k", 99))).collect()
    assert owners[0] not in view.rebase().collect()


def test_remove_then_add_again_indexes_current_values(linked):
    idx, child, owners, plain = linked
    o = owners[1]
    idx.remove_object(o)
    o.k = 41
    o.l = ["again"]
    idx.add_object(o)
    assert idx.get_by_attribute(k=41) == [o]
    assert idx.reduced_query(Q.eq("l", "again")).collect() == [o]
    assert set(ids(idx.reduced_query(Q.eq("l", "a")).collect())) == set(ids([owners[0], owners[2]]))
    o.k = 42  # assignments reach the index once more
    assert idx.get_by_attribute(k=42) == [o]


def test_remove_object_errors(linked):
    idx, child, owners, plain = linked
    outsider = Obj(k=0)
    for obj in (outsider, Indexable()):
        with pytest.raises(KeyError) as exc:
            idx.remove_object(obj)
        assert exc.value.args == (obj,)
    idx.remove_object(plain[0])
    with pytest.raises(KeyError):
        idx.remove_object(plain[0])
    with pytest.raises(TypeError, match=r"^argument 'obj': 'int' object cannot be converted to "
                                        r"'Indexable'$"):
        idx.remove_object(3)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'obj'"):
        idx.remove_object()
    assert idx.remove_object(obj=plain[1]) is None
    assert len(idx) == 7


def test_removal_from_one_index_leaves_the_others(linked):
    idx, child, owners, plain = linked
    other = Index_of(owners)
    idx.remove_object(owners[2])
    owners[2].k = 50
    assert other.get_by_attribute(k=50) == [owners[2]]
    assert set(ids(other.reduced_query(Q.eq("p.name", "c")).collect())) == set(ids(owners))


def bulk_world(n=300):
    """Members with scalars, containers and references (a ring through `nxt`,
    a shared child), so that removed members stay reachable from the others."""
    child = Obj(name="c", n=1)
    objs = [Obj(k=i % 7, s=f"s{i % 11}", l=[i % 5, "a" if i % 2 else "b"], p=child) for i in range(n)]
    for i, o in enumerate(objs):
        o.nxt = objs[(i + 1) % n]
    return objs, child


BULK_PROBES = [Q.eq("k", 3), Q.eq("l", "a"), Q.eq("nxt.k", 2), Q.eq("nxt.nxt.s", "s4"),
               Q.eq("p.name", "c"), Q.ne("k", 1), Q.gt("nxt.l", 3)]


@pytest.mark.parametrize("share", [0.02, 0.25, 0.9, 1.0])
@pytest.mark.parametrize("how", ["objects", "matching"])
def test_bulk_removal_answers_like_an_index_of_the_rest(share, how):
    objs, child = bulk_world()
    idx = Index_of(objs)
    cut = int(len(objs) * share)
    if how == "objects":
        gone = objs[:cut:2] + objs[1:cut:2]  # any order, any iterable
        assert idx.remove_objects(iter(gone)) is None
    else:
        marks = {id(o) for o in objs[:cut]}
        for o in objs:
            o.cut = id(o) in marks
        gone = objs[:cut]
        assert idx.remove_matching(Q.eq("cut", True)) == len(gone)
    Kavrel._validate(idx)
    rest = [o for o in objs if all(o is not g for g in gone)]
    fresh = Index_of(rest)
    assert idx.collect() == fresh.collect() and len(idx) == len(rest)
    for q in BULK_PROBES:
        assert idx.reduced_query(q).collect() == fresh.reduced_query(q).collect(), q
    # the removed ones can come back, with their current values
    if gone:
        gone[0].k = 99
        idx.add_object(gone[0])
        assert idx.get_by_attribute(k=99) == [gone[0]]


def test_bulk_removal_is_all_or_nothing():
    objs, child = bulk_world(20)
    idx = Index_of(objs[:10])
    before = idx.collect()
    with pytest.raises(KeyError) as exc:
        idx.remove_objects([objs[0], objs[12], objs[1], objs[13]])
    assert exc.value.args == (objs[12],)
    assert idx.collect() == before
    with pytest.raises(TypeError, match=r"^argument 'objects': 'int' object cannot be converted "
                                        r"to 'Indexable'$"):
        idx.remove_objects([objs[0], 3])
    with pytest.raises(TypeError, match="^argument 'objects': 'int' object is not iterable$"):
        idx.remove_objects(3)
    with pytest.raises(TypeError, match=r"^argument 'query': "):
        idx.remove_matching("k == 1")
    assert idx.collect() == before
    # repeats are removed once; an empty iterable and a query matching nothing change nothing
    idx.remove_objects([objs[0], objs[0]])
    idx.remove_objects([])
    assert idx.remove_matching(Q.eq("k", 12345)) == 0
    assert idx.collect() == [o for o in before if o is not objs[0]]
    Kavrel._validate(idx)


def test_bulk_removal_lets_go_of_what_only_the_removed_held():
    class Leaf(Indexable):
        pass

    leaves = [Leaf(v=i) for i in range(50)]
    owners = [Obj(k=i, leaf=leaves[i], ring=None) for i in range(50)]
    for i, o in enumerate(owners[:10]):
        o.ring = owners[(i + 1) % 10]  # a cycle among the first ten
    idx = Index_of(owners)
    refs = [weakref.ref(x) for x in leaves + owners]
    idx.remove_objects(owners)
    Kavrel._validate(idx)
    assert len(idx) == 0
    del leaves, owners, o
    gc.collect()
    assert all(r() is None for r in refs)


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.rss_threshold
def test_remove_and_delete_cycles_keep_memory_flat():
    """Adding and removing objects that hold containers and children, and
    deleting and setting such attributes: elements, links and slots are freed."""
    run_child(r'''
        import gc, os
        from Kavrel import Index, Indexable
        PAGE = os.sysconf("SC_PAGE_SIZE")
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * PAGE
        child = Indexable(name="c")
        objs = [Indexable(l=[1, "a", child, [True]], p=child, k=i) for i in range(50)]
        idx = Index()
        def cycle(n):
            for _ in range(n):
                idx.add_object_many(objs)
                for o in objs:
                    idx.remove_object(o)
                o = objs[0]
                idx.add_object(o)
                del o.l
                del o.p
                o.l = [1, "a", child, [True]]
                o.p = child
                idx.remove_object(o)
        cycle(300)
        gc.collect()
        before = rss()
        cycle(3000)
        gc.collect()
        after = rss()
        assert after - before < 12 * 2**20, ("RSS grew by", (after - before) / 2**20, "MB")
        print("ok")
    ''', timeout=300, marker="ok")


def test_removal_and_deletion_race_with_queries_and_iteration():
    """Removing and re-adding, deleting and re-setting attributes, in threads
    that run alongside readers counting, iterating and querying."""
    run_child(r'''
        import threading, time
        from Kavrel import Index, Indexable, PyQueryExpr as Q
        child = Indexable(name="c")
        objs = [Indexable(k=i % 5, l=[i % 3, "x"], p=child) for i in range(3000)]
        stable = objs[1000:]          # never removed, attributes never deleted
        idx = Index()
        idx.add_object_many(objs)
        stop = threading.Event()
        errors = []

        def loop(step):
            def run():
                try:
                    while not stop.is_set():
                        step()
                except BaseException as e:
                    errors.append(repr(e))
                    stop.set()
            return run

        def remover():
            for o in objs[:500]:
                idx.remove_object(o)
            idx.add_object_many(objs[:500])

        def deleter():
            for o in objs[500:1000:7]:
                del o.l
                del o.p
                o.l = [1, "x"]
                o.p = child

        def reader():
            assert len(idx) >= len(stable)
            seen = {id(o) for o in idx}
            assert len(seen) >= len(stable)
            assert all(o in idx for o in stable[::97])
            assert len(idx.reduced_query(Q.eq("l", "x"))) >= len(stable)
            assert len(idx.reduced_query(Q.eq("p.name", "c"))) >= len(stable)

        threads = [threading.Thread(target=loop(f)) for f in (remover, deleter, reader, reader)]
        for t in threads:
            t.start()
        time.sleep(3)
        stop.set()
        for t in threads:
            t.join()
        assert not errors, errors
        remover()
        assert len(idx) == 3000
        assert len(idx.reduced_query(Q.eq("l", "x"))) == 3000
        assert len(idx.reduced_query(Q.eq("p.name", "c"))) == 3000
        print("ok")
    ''', timeout=180, marker="ok")


# ---------------------------------------------------------------- deletion


VALUES = [5, 2.5, "text", True, None, [1, "a"], ("x", [2]), {3, 4}, {"k": 1}]


@pytest.mark.parametrize("value", VALUES, ids=[type(v).__name__ for v in VALUES])
def test_deleted_value_leaves_every_index_and_comes_back_on_assignment(value):
    o, other = Obj(x=value, y=1), Obj(x=value, y=2)
    idx1, idx2 = Index_of([o, other]), Index_of([o])
    probe = Q.eq("x", next(iter(value)) if isinstance(value, (list, tuple, set)) else value)
    before = [ix.reduced_query(probe).collect() for ix in (idx1, idx2)]
    del o.x
    with pytest.raises(AttributeError, match="'x'|x"):
        o.x
    assert "x" not in dir(o) and repr(o) == "<Indexable with 1 attributes>"
    for ix, was in zip((idx1, idx2), before):
        assert o not in ix.reduced_query(probe).collect()
        assert [m for m in was if m is not o] == ix.reduced_query(probe).collect()
        assert o in ix.reduced_query(Q.ne("x", 12345)).collect()  # no value equals nothing
        assert o in ix  # the object stays a member
    o.x = value
    assert [ix.reduced_query(probe).collect() for ix in (idx1, idx2)] == before


def test_deleting_nested_values_drops_dotted_paths():
    child = Obj(name="c")
    owner = Obj(p=child, l=[child])
    idx = Index_of([owner])
    del child.name
    assert idx.reduced_query(Q.eq("p.name", "c")).collect() == []
    child.name = "c"
    assert idx.reduced_query(Q.eq("p.name", "c")).collect() == [owner]
    del owner.p
    del owner.l
    assert idx.reduced_query(Q.eq("p.name", "c")).collect() == []
    assert idx.reduced_query(Q.eq("l.name", "c")).collect() == []
    assert idx.reduced_query(Q.eq("l", child)).collect() == []
    owner.l = [child]
    assert idx.reduced_query(Q.eq("l.name", "c")).collect() == [owner]


def test_deleting_a_missing_attribute_raises_attribute_error():
    o = Obj(a=1)
    with pytest.raises(AttributeError, match="nope"):
        del o.nope
    del o.a
    with pytest.raises(AttributeError, match="a"):
        del o.a


def test_mock_patch_object_restores_the_indexed_value():
    from unittest import mock
    o = Obj(a=1)
    idx = Index_of([o])
    with mock.patch.object(o, "a", 2):
        assert o.a == 2 and idx.get_by_attribute(a=2) == [o]
    assert o.a == 1
    assert idx.get_by_attribute(a=1) == [o] and idx.get_by_attribute(a=2) == []
    with mock.patch.object(o, "b", 3, create=True):
        assert idx.get_by_attribute(b=3) == [o]
    assert not hasattr(o, "b") and idx.get_by_attribute(b=3) == []


# ---------------------------------------------------------------- pickling and copying


@dataclasses.dataclass
class Point(Indexable):
    x: int
    y: list


@dataclasses.dataclass(slots=True)
class SlottedPoint(Indexable):
    x: int
    y: list


class Guarded(Indexable):
    """__init__ with required arguments and a refusing __setattr__: restoring
    must use neither."""

    def __init__(self, x, y):
        Indexable.__setattr__(self, "x", x)
        Indexable.__setattr__(self, "y", y)

    def __setattr__(self, name, value):
        raise AttributeError("read-only")


def pickled(protocol):
    def run(obj):
        return pickle.loads(pickle.dumps(obj, protocol))
    run.__name__ = f"pickle{protocol}"
    return run


COPIERS = [pickled(p) for p in range(pickle.HIGHEST_PROTOCOL + 1)] + [copy.copy, copy.deepcopy]
MAKERS = {
    "Indexable": lambda child: Indexable(x=1, y=[2, "a", child]),
    "subclass": lambda child: Obj(x=1, y=[2, "a", child]),
    "dataclass": lambda child: Point(1, [2, "a", child]),
    "slotted dataclass": lambda child: SlottedPoint(1, [2, "a", child]),
    "guarded": lambda child: Guarded(1, [2, "a", child]),
}


@pytest.mark.parametrize("copier", COPIERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_copies_have_the_class_and_values_and_are_in_no_index(make, copier):
    child = Obj(name="c")
    orig = make(child)
    idx = Index_of([orig])
    dup = copier(orig)
    assert type(dup) is type(orig) and dup is not orig
    assert dup.x == 1 and dup.y[:2] == [2, "a"] and dup.y[2].name == "c"
    assert sorted(dir(dup)) == sorted(dir(orig))
    shallow = copier is copy.copy
    assert (dup.y is orig.y) == shallow
    assert (dup.y[2] is child) == shallow
    assert dup not in idx and idx.collect() == [orig]
    # the copy is an ordinary object: it can be indexed, and changing it
    # changes nothing in the original's index
    Indexable.__setattr__(dup, "x", 99)
    assert idx.get_by_attribute(x=99) == [] and idx.get_by_attribute(x=1) == [orig]
    assert Index_of([dup]).get_by_attribute(x=99) == [dup]


@pytest.mark.parametrize("copier", [pickled(2), pickled(pickle.HIGHEST_PROTOCOL), copy.deepcopy],
                         ids=lambda c: c.__name__)
def test_self_references_and_instance_dict_entries_survive(copier):
    a = Obj(n=1)
    a.me = a
    a.items = [a, 2]
    a.__dict__["extra"] = "kept"
    dup = copier(a)
    assert dup.me is dup and dup.items[0] is dup and dup.items[1] == 2
    assert dup.__dict__ == {"extra": "kept"}
    assert Index_of([dup]).reduced_query(Q.eq("me.n", 1)).collect() == [dup]


def test_setstate_rejects_other_states():
    o = Obj()
    for bad in (1, [("x", 1)], ({"x": 1}, 5)):
        with pytest.raises(TypeError, match="expects a dict of attribute values"):
            o.__setstate__(bad)
    with pytest.raises(TypeError):
        o.__setstate__({1: "not a name"})


def test_index_pickles_as_its_objects_and_shared_objects_stay_shared():
    shared = Obj(k=0, s="both", p=Obj(name="child"))
    only1 = [Obj(k=i % 2, s=f"one{i}") for i in range(300)]
    only2 = [Obj(k=i % 3, s=f"two{i}") for i in range(5)]
    i1, i2 = Index_of(only1 + [shared]), Index_of([shared] + only2)
    for copier in [pickled(p) for p in range(pickle.HIGHEST_PROTOCOL + 1)] + [copy.deepcopy]:
        j1, j2 = copier((i1, i2))
        assert type(j1) is Index and len(j1) == len(i1) and len(j2) == len(i2)
        new_shared = j1.get_by_attribute(s="both")
        assert len(new_shared) == 1 and new_shared[0] is not shared
        assert j2.get_by_attribute(s="both")[0] is new_shared[0]
        # the loaded objects list the loaded indexes: assignments reach both
        new_shared[0].k = 5
        assert j1.get_by_attribute(k=5) == new_shared == j2.get_by_attribute(k=5)
        assert i1.get_by_attribute(k=5) == []
        assert [o.s for o in j1.reduced_query(Q.eq("p.name", "child")).collect()] == ["both"]
        assert sorted(o.s for o in j1) == sorted(o.s for o in i1)
    # pickled as its objects in identifier order (loaded objects get new identifiers)
    assert ids(i1.__reduce__()[2]) == ids(i1.collect())
    shallow = copy.copy(i1)
    assert type(shallow) is Index and shallow is not i1
    assert ids(shallow) == ids(i1)


def test_index_pickled_to_a_file_loads_in_another_process(tmp_path):
    path = tmp_path / "index.pickle"
    objs = [Indexable(n=i, tag=["even" if i % 2 == 0 else "odd"]) for i in range(1000)]
    with open(path, "wb") as f:
        pickle.dump(Index_of(objs), f)
    run_child(rf'''
        import pickle
        from Kavrel import Index, PyQueryExpr as Q
        with open({str(path)!r}, "rb") as f:
            idx = pickle.load(f)
        assert type(idx) is Index and len(idx) == 1000
        assert len(idx.reduced_query(Q.eq("tag", "even"))) == 500
        assert sorted(o.n for o in idx.reduced_query(Q.lt("n", 3))) == [0, 1, 2]
        print("ok")
    ''', timeout=120, marker="ok")


@pytest.mark.parametrize("make, message", [
    (lambda: Index_of([Obj(k=1)]).reduced(k=1),
     "cannot pickle 'FilteredIndex' object: collect() its objects or rebase() it into an Index"),
    (lambda: Q.and_(Q.eq("k", 1), Q.gt("n", 2)),
     "cannot pickle 'PyQueryExpr' object: pickle the values it is built from and build it "
     "again with the PyQueryExpr constructors"),
])
def test_views_and_queries_refuse_pickling_and_say_what_to_do(make, message):
    obj = make()
    for attempt in [lambda: pickle.dumps(obj, p) for p in range(pickle.HIGHEST_PROTOCOL + 1)] + [
            lambda: copy.copy(obj), lambda: copy.deepcopy(obj)]:
        with pytest.raises(TypeError) as exc:
            attempt()
        assert str(exc.value) == message


# ---------------------------------------------------------------- class patterns


class PlainClass(Indexable):
    def __init__(self, x, y):
        self.x = x
        self.y = y


@pytest.mark.parametrize("cls", [PlainClass, Point, SlottedPoint])
def test_class_patterns_that_work(cls):
    o = cls(1, ["a"])
    idx = Index_of([o])
    assert idx.get_by_attribute(x=1) == [o]
    assert idx.reduced_query(Q.eq("y", "a")).collect() == [o]
    o.x = 2
    assert idx.get_by_attribute(x=2) == [o]
    assert {"x", "y"} <= set(dir(o))
    # attributes live in the object's own map, not in an instance dictionary
    if hasattr(o, "__dict__"):
        assert vars(o) == {}
    if dataclasses.is_dataclass(o):
        assert o == cls(2, ["a"]) and dataclasses.asdict(o) == {"x": 2, "y": ["a"]}
        assert repr(o) == f"{cls.__qualname__}(x=2, y=['a'])"


def test_frozen_dataclass_fails_with_a_message_that_says_why():
    @dataclasses.dataclass(frozen=True)
    class Frozen(Indexable):
        x: int

    with pytest.raises(TypeError, match=r"^cannot create 'Frozen' object: a frozen dataclass "
                                        r"cannot derive from Indexable"):
        Frozen(1)
