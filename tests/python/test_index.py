"""Index: creation, adding, collecting, query methods; FilteredIndex views and rebase."""

import collections
import gc
import pickle
import re
import weakref

import pytest

from Kavrel import FilteredIndex, Index, Indexable, PyQueryExpr as Q

from child_process import run_python


def ids(objs):
    return [id(o) for o in objs]


def same(a, b):
    """Same objects (identity), same order."""
    return ids(a) == ids(b)


def same_set(a, b):
    return sorted(ids(a)) == sorted(ids(b))


@pytest.fixture
def people():
    """Six objects with k in {0, 1}, a number n and a name, in one index."""
    scratch = Index()
    scratch.add_object_many([Indexable() for _ in range(6)])
    objs = scratch.collect()  # identifier order, whatever ids were recycled
    for i, o in enumerate(objs):
        o.k = i % 2
        o.n = i
        o.name = f"p{i}"
    idx = Index()
    for o in objs:
        idx.add_object(o)
    return idx, objs


# ---------------------------------------------------------------- creation


def test_new_index_is_empty():
    idx = Index()
    assert isinstance(idx, Index)
    assert idx.collect() == []
    assert idx.collect() is not idx.collect()


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "Index.__new__() takes 0 positional arguments but 1 was given"),
        ((1, 2), {}, "Index.__new__() takes 0 positional arguments but 2 were given"),
        ((), {"x": 1}, "Index.__new__() got an unexpected keyword argument 'x'"),
    ],
)
def test_index_constructor_rejects_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        Index(*args, **kwargs)
    assert str(exc.value) == message


def test_index_has_no_dict_and_no_weakref():
    idx = Index()
    with pytest.raises(AttributeError):
        idx.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(idx)


# ---------------------------------------------------------------- adding


def test_add_object_returns_none_and_collect_returns_the_same_object():
    a = Indexable(x=1)
    idx = Index()
    assert idx.add_object(a) is None
    got = idx.collect()
    assert len(got) == 1 and got[0] is a


def test_add_object_by_keyword():
    a = Indexable(x=1)
    idx = Index()
    idx.add_object(py_ref=a)
    assert same(idx.collect(), [a])


def test_adding_twice_lists_once_and_assignment_stays_consistent():
    a = Indexable(x=1)
    idx = Index()
    idx.add_object(a)
    idx.add_object(a)
    idx.add_object_many([a, a])
    assert same(idx.collect(), [a])
    a.x = 2
    assert same(idx.get_by_attribute(x=2), [a])
    assert idx.get_by_attribute(x=1) == []


def test_derived_objects_can_be_added():
    class Person(Indexable):
        pass

    p = Person(age=3)
    idx = Index()
    idx.add_object(p)
    idx.add_object_many([Person(age=4)])
    assert sorted(o.age for o in idx.collect()) == [3, 4]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Index.add_object() missing 1 required positional argument: 'py_ref'"),
        ((1,), {}, "argument 'py_ref': 'int' object cannot be converted to 'Indexable'"),
        (("s",), {}, "argument 'py_ref': 'str' object cannot be converted to 'Indexable'"),
        ((None,), {}, "argument 'py_ref': 'NoneType' object cannot be converted to 'Indexable'"),
        ((), {"obj": 1}, "Index.add_object() got an unexpected keyword argument 'obj'"),
    ],
)
def test_add_object_argument_errors(args, kwargs, message):
    idx = Index()
    with pytest.raises(TypeError) as exc:
        idx.add_object(*args, **kwargs)
    assert str(exc.value) == message
    assert idx.collect() == []


def test_add_object_conversion_error_chains_its_cause():
    with pytest.raises(TypeError) as exc:
        Index().add_object(1)
    assert isinstance(exc.value.__cause__, TypeError)
    assert str(exc.value) == "argument 'py_ref': " + str(exc.value.__cause__)


@pytest.mark.parametrize("empty", [[], ()], ids=["list", "tuple"])
def test_add_object_many_empty(empty):
    idx = Index()
    assert idx.add_object_many(empty) is None
    assert idx.collect() == []


class IndexSequence:
    """A user-defined sequence (old-style __getitem__ protocol)."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "wrap",
    [list, tuple, IndexSequence, lambda xs: collections.deque(xs)],
    ids=["list", "tuple", "user-sequence", "deque"],
)
def test_add_object_many_accepts_sequences_like_single_adds(wrap):
    objs = [Indexable(x=i) for i in range(3)]
    bulk, single = Index(), Index()
    assert bulk.add_object_many(wrap(objs)) is None
    for o in objs:
        single.add_object(o)
    assert same(bulk.collect(), single.collect())
    assert same_set(bulk.collect(), objs)
    assert same(bulk.get_by_attribute(x=1), [objs[1]])


def test_add_object_many_by_keyword():
    a = Indexable(x=1)
    idx = Index()
    idx.add_object_many(objs=[a])
    assert same(idx.collect(), [a])


def test_add_object_many_len_error_is_ignored():
    a = Indexable(x=1)

    class BadLen(IndexSequence):
        def __len__(self):
            raise ValueError("no length")

    idx = Index()
    idx.add_object_many(BadLen([a]))
    assert same(idx.collect(), [a])


def _gen(a):
    yield a


@pytest.mark.parametrize(
    "make_arg, message",
    [
        (lambda a: "ab", "argument 'objs': Can't extract `str` to `Vec`"),
        (lambda a: {a}, "argument 'objs': 'set' object cannot be converted to 'Sequence'"),
        (lambda a: {a: 1}, "argument 'objs': 'dict' object cannot be converted to 'Sequence'"),
        (lambda a: _gen(a), "argument 'objs': 'generator' object cannot be converted to 'Sequence'"),
        (lambda a: iter([a]), "argument 'objs': 'list_iterator' object cannot be converted to 'Sequence'"),
        (lambda a: 5, "argument 'objs': 'int' object cannot be converted to 'Sequence'"),
        (lambda a: [a, 1], "argument 'objs': 'int' object cannot be converted to 'Indexable'"),
        (lambda a: (a, "x"), "argument 'objs': 'str' object cannot be converted to 'Indexable'"),
        (lambda a: [1, a], "argument 'objs': 'int' object cannot be converted to 'Indexable'"),
    ],
    ids=["str", "set", "dict", "generator", "iterator", "int", "list-int-tail", "tuple-str", "list-int-head"],
)
def test_add_object_many_conversion_errors_add_nothing(make_arg, message):
    a = Indexable(x=1)
    idx = Index()
    with pytest.raises(TypeError) as exc:
        idx.add_object_many(make_arg(a))
    assert str(exc.value) == message
    assert isinstance(exc.value.__cause__, TypeError)
    assert idx.collect() == []
    assert idx.get_by_attribute(x=1) == []
    # the failed call did not register the index on the object
    a.x = 2
    assert idx.get_by_attribute(x=2) == []


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Index.add_object_many() missing 1 required positional argument: 'objs'"),
        (([], []), {}, "Index.add_object_many() takes 1 positional argument but 2 were given"),
        (([],), {"objs": []}, "Index.add_object_many() got multiple values for argument 'objs'"),
        ((), {"objs": [], "x": 1}, "Index.add_object_many() got an unexpected keyword argument 'x'"),
    ],
)
def test_add_object_many_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        Index().add_object_many(*args, **kwargs)
    assert str(exc.value) == message


def test_add_object_many_iteration_errors():
    a = Indexable(x=1)

    class RaisesType(IndexSequence):
        def __getitem__(self, i):
            if i == 0:
                return a
            raise TypeError("boom")

    class RaisesKey(IndexSequence):
        def __getitem__(self, i):
            if i == 0:
                return a
            raise KeyError("boom")

    idx = Index()
    with pytest.raises(TypeError) as exc:
        idx.add_object_many(RaisesType([a, a]))
    assert str(exc.value) == "argument 'objs': boom"
    with pytest.raises(KeyError):
        idx.add_object_many(RaisesKey([a, a]))
    assert idx.collect() == []


def test_collect_order_does_not_depend_on_add_order():
    objs = [Indexable(i=i) for i in range(8)]
    forward, backward, bulk = Index(), Index(), Index()
    for o in objs:
        forward.add_object(o)
    for o in reversed(objs):
        backward.add_object(o)
    bulk.add_object_many(objs[::-1])
    assert same(forward.collect(), backward.collect())
    assert same(forward.collect(), bulk.collect())
    assert same_set(forward.collect(), objs)


def test_collect_lists_objects_in_creation_order_in_a_fresh_process():
    proc = run_python(
        """
        from Kavrel import Index, Indexable
        objs = [Indexable(i=i) for i in range(50)]
        idx = Index()
        for o in reversed(objs):
            idx.add_object(o)
        idx.add_object_many(objs[10:20][::-1])
        got = [o.i for o in idx.collect()]
        print(got == list(range(50)), got)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("True"), proc.stdout


def test_collect_takes_no_arguments():
    with pytest.raises(TypeError):
        Index().collect(1)


# ---------------------------------------------------------------- query methods


@pytest.mark.parametrize(
    "method, message",
    [
        ("reduce", "Index.reduce() takes 0 positional arguments but 1 was given"),
        ("reduced", "Index.reduced() takes 0 positional arguments but 1 was given"),
        ("get_by_attribute", "Index.get_by_attribute() takes 0 positional arguments but 1 was given"),
    ],
)
def test_keyword_methods_reject_positional_arguments(people, method, message):
    idx, objs = people
    with pytest.raises(TypeError) as exc:
        getattr(idx, method)(1)
    assert str(exc.value) == message
    assert same(idx.collect(), objs)


@pytest.mark.parametrize(
    "arg, type_name",
    [({"k": 1}, "dict"), (1, "int"), (None, "NoneType"), ("k", "str")],
)
def test_reduced_query_rejects_non_query(people, arg, type_name):
    idx, _ = people
    with pytest.raises(TypeError) as exc:
        idx.reduced_query(arg)
    assert str(exc.value) == f"argument 'query': '{type_name}' object cannot be converted to 'PyQueryExpr'"
    assert isinstance(exc.value.__cause__, TypeError)


def test_reduced_query_missing_argument(people):
    idx, _ = people
    with pytest.raises(TypeError) as exc:
        idx.reduced_query()
    assert str(exc.value) == "Index.reduced_query() missing 1 required positional argument: 'query'"


def test_reduced_without_keywords_is_every_object(people):
    idx, objs = people
    view = idx.reduced()
    assert isinstance(view, FilteredIndex)
    assert same(view.collect(), idx.collect())
    assert same(idx.get_by_attribute(), idx.collect())


def test_reduce_without_keywords_leaves_index_unchanged(people):
    idx, objs = people
    before = idx.collect()
    assert idx.reduce() is None
    assert same(idx.collect(), before)
    assert same(idx.get_by_attribute(k=1), [o for o in before if o.k == 1])


def test_get_by_attribute_on_missing_attribute_is_empty(people):
    idx, _ = people
    assert idx.get_by_attribute(nosuch=1) == []
    assert idx.reduced(nosuch=1).collect() == []


@pytest.mark.parametrize(
    "kwargs",
    [{"k": 1}, {"k": 0}, {"n": 3}, {"name": "p2"}, {"k": 1, "n": 3}, {"k": 0, "n": 3}, {"name": "zz"}],
    ids=repr,
)
def test_reduced_get_by_attribute_and_reduced_query_agree(people, kwargs):
    idx, objs = people
    expected = [o for o in idx.collect() if all(getattr(o, k) == v for k, v in kwargs.items())]
    got = idx.get_by_attribute(**kwargs)
    assert isinstance(got, list)
    assert same(got, expected)
    assert same(idx.reduced(**kwargs).collect(), expected)
    query = Q.and_(*[Q.eq(k, v) for k, v in kwargs.items()])
    assert same(idx.reduced_query(query).collect(), expected)
    assert same(idx.reduced_query(query=query).collect(), expected)
    # reordering the keyword terms changes nothing
    assert same(idx.get_by_attribute(**dict(reversed(list(kwargs.items())))), expected)


def test_reduced_does_not_change_the_index(people):
    idx, objs = people
    before = idx.collect()
    idx.reduced(k=1)
    idx.reduced_query(Q.eq("k", 1))
    idx.get_by_attribute(k=1)
    assert same(idx.collect(), before)


def test_reduce_narrows_in_place(people):
    idx, objs = people
    kept = [o for o in objs if o.k == 1]
    assert idx.reduce(k=1) is None
    assert same_set(idx.collect(), kept)
    # later queries only search the kept objects
    assert idx.get_by_attribute(n=0) == []
    assert same(idx.get_by_attribute(n=1), [objs[1]])
    assert same_set(idx.reduced_query(Q.ge("n", 0)).collect(), kept)
    assert same_set(idx.reduced_query(Q.ne("k", 5)).collect(), kept)
    assert same_set(idx.reduced_query(Q.starts_with("name", "p")).collect(), kept)


def test_reduce_twice_and_to_nothing(people):
    idx, objs = people
    idx.reduce(k=1)
    idx.reduce(n=3)
    assert same(idx.collect(), [objs[3]])
    idx.reduce(n=99)
    assert idx.collect() == []
    assert idx.get_by_attribute() == []


def test_dropped_objects_do_not_come_back_by_assignment(people):
    idx, objs = people
    idx.reduce(k=1)
    dropped = objs[0]
    dropped.k = 1
    dropped.n = 1
    assert dropped not in idx.collect()
    assert all(o is not dropped for o in idx.get_by_attribute(k=1))
    assert same(idx.get_by_attribute(n=1), [objs[1]])
    for query in (Q.eq("k", 1), Q.eq("n", 1), Q.or_(Q.eq("n", 1), Q.eq("n", 0)), Q.starts_with("name", "p0")):
        assert all(o is not dropped for o in idx.reduced_query(query).collect())


def test_reduce_keeps_container_elements_of_kept_objects():
    keep = Indexable(k=1, tags=["red", "blue"], nums=(1, 2))
    drop = Indexable(k=0, tags=["red"], nums=(1,))
    idx = Index()
    idx.add_object_many([keep, drop])
    idx.reduce(k=1)
    assert same(idx.get_by_attribute(tags="red"), [keep])
    assert same(idx.get_by_attribute(nums=2), [keep])
    assert same(idx.reduced_query(Q.eq("tags", "blue")).collect(), [keep])
    # and a later assignment still replaces the container's elements
    keep.tags = ["green"]
    assert idx.get_by_attribute(tags="red") == []
    assert same(idx.get_by_attribute(tags="green"), [keep])


def test_reduce_with_nested_objects():
    owners = [Indexable(name="ann"), Indexable(name="bob")]
    pets = [Indexable(k=i % 2, owner=owners[i % 2]) for i in range(4)]
    idx = Index()
    idx.add_object_many(pets)
    idx.reduce(k=1)
    assert same_set(idx.get_by_attribute(**{"owner.name": "bob"}), [pets[1], pets[3]])
    assert idx.get_by_attribute(**{"owner.name": "ann"}) == []
    owners[1].name = "carl"
    assert same_set(idx.get_by_attribute(**{"owner.name": "carl"}), [pets[1], pets[3]])


def test_objects_added_after_reduce_are_found(people):
    idx, objs = people
    idx.reduce(k=1)
    late = Indexable(k=0, n=100)
    idx.add_object(late)
    assert same(idx.get_by_attribute(k=0), [late])
    assert late in idx.collect()


def test_keyword_value_that_cannot_be_classified_raises(people):
    idx, objs = people
    # an int of any size is a value like any other
    assert idx.get_by_attribute(n=2**64) == []
    assert idx.reduced(n=2**64).collect() == []
    with pytest.raises(UnicodeEncodeError):
        idx.reduced(name="\ud800")
    assert same(idx.collect(), objs)


def test_keyword_dotted_path_by_dict_unpacking():
    owner = Indexable(name="x")
    holder = Indexable(owner=owner)
    other = Indexable(owner=Indexable(name="y"))
    idx = Index()
    idx.add_object_many([holder, other])
    assert same(idx.get_by_attribute(**{"owner.name": "x"}), [holder])
    assert same(idx.reduced(**{"owner.name": "y"}).collect(), [other])


# ---------------------------------------------------------------- reduce writes to stderr

LINE = re.compile(r"^0x[0-9a-f]+ Keeping children of parent id \d+$")


def test_reduce_writes_keeping_lines_to_stderr():
    proc = run_python(
        """
        from Kavrel import Index, Indexable
        objs = [Indexable(k=i % 2, s="v", f=1.5) for i in range(6)]
        idx = Index()
        idx.add_object_many(objs)
        idx.reduce(k=1)
        print(len(idx.collect()))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "3"
    lines = proc.stderr.splitlines()
    assert lines, "nothing written to standard error"
    for line in lines:
        assert LINE.match(line), line
    by_address = collections.defaultdict(list)
    for line in lines:
        address, _, parent = line.partition(" Keeping children of parent id ")
        by_address[address].append(int(parent))
    # one group per value index (at least k, s, f), each listing the same
    # three kept identifiers in ascending order
    assert len(by_address) >= 3
    groups = list(by_address.values())
    for group in groups:
        assert group == sorted(group)
        assert len(group) == 3 and len(set(group)) == 3
        assert group == groups[0]


def test_reduce_without_value_indexes_writes_nothing():
    proc = run_python(
        """
        from Kavrel import Index, Indexable
        idx = Index()
        idx.reduce()
        idx.add_object_many([Indexable(), Indexable()])
        idx.reduce()
        print(len(idx.collect()))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "2"
    assert proc.stderr == ""


def test_reduced_and_queries_write_nothing_to_stderr():
    proc = run_python(
        """
        from Kavrel import Index, Indexable, PyQueryExpr as Q
        idx = Index()
        idx.add_object_many([Indexable(k=i) for i in range(4)])
        v = idx.reduced(k=1)
        v.reduced_query(Q.gt("k", 0)).rebase().collect()
        idx.get_by_attribute(k=2)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""


# ---------------------------------------------------------------- FilteredIndex views


@pytest.fixture
def empty_view(people):
    idx, _ = people
    view = idx.reduced(k=99)
    assert view.collect() == []
    return view


def test_empty_view_operations(empty_view):
    assert empty_view.collect() == []
    assert empty_view.reduced().collect() == []
    assert empty_view.reduced(k=1).collect() == []
    assert empty_view.reduced_query(Q.not_(Q.eq("k", 99))).collect() == []
    assert empty_view.reduced_query(Q.and_()).collect() == []
    rebased = empty_view.rebase()
    assert type(rebased) is Index
    assert rebased.collect() == []
    assert rebased.get_by_attribute() == []


def test_view_reduced_without_keywords_keeps_the_same_objects(people):
    idx, objs = people
    view = idx.reduced(k=1)
    again = view.reduced()
    assert isinstance(again, FilteredIndex)
    assert again is not view
    assert same(again.collect(), view.collect())


def test_view_narrowing_is_chained(people):
    idx, objs = people
    view = idx.reduced(k=1)
    assert same(view.reduced(n=3).collect(), [objs[3]])
    assert view.reduced(n=2).collect() == []
    assert same(view.reduced_query(Q.gt("n", 1)).collect(), [objs[3], objs[5]])
    assert same(view.reduced_query(query=Q.lt("n", 2)).collect(), [objs[1]])
    # the view itself is unchanged
    assert same(view.collect(), [objs[1], objs[3], objs[5]])


def test_view_collect_order_matches_index_order(people):
    idx, objs = people
    full = idx.collect()
    view = idx.reduced_query(Q.or_(Q.eq("n", 4), Q.eq("n", 1), Q.eq("n", 2)))
    assert same(view.collect(), [o for o in full if o.n in (1, 2, 4)])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda v: v.reduced(1), "FilteredIndex.reduced() takes 0 positional arguments but 1 was given"),
        (lambda v: v.reduced_query(), "FilteredIndex.reduced_query() missing 1 required positional argument: 'query'"),
        (lambda v: v.reduced_query({"k": 1}), "argument 'query': 'dict' object cannot be converted to 'PyQueryExpr'"),
        (lambda v: v.reduced_query(q=Q.eq("k", 1)), "FilteredIndex.reduced_query() got an unexpected keyword argument 'q'"),
    ],
    ids=["reduced-positional", "reduced_query-missing", "reduced_query-dict", "reduced_query-bad-keyword"],
)
def test_view_argument_errors(people, call, message):
    idx, _ = people
    with pytest.raises(TypeError) as exc:
        call(idx.reduced())
    assert str(exc.value) == message


def test_view_methods_take_no_extra_arguments(people):
    idx, _ = people
    view = idx.reduced()
    with pytest.raises(TypeError):
        view.collect(1)
    with pytest.raises(TypeError):
        view.rebase(1)


def test_view_sees_later_assignments_but_not_later_adds(people):
    idx, objs = people
    view = idx.reduced(k=1)  # objs 1, 3, 5
    objs[1].n = 50
    objs[0].n = 50  # not in the view
    late = Indexable(k=1, n=50)
    idx.add_object(late)
    assert same(view.reduced(n=50).collect(), [objs[1]])
    assert same(view.reduced_query(Q.ge("n", 50)).collect(), [objs[1]])
    assert view.reduced(n=1).collect() == []
    assert same(view.collect(), [objs[1], objs[3], objs[5]])
    # the index itself sees the new object
    assert same_set(idx.get_by_attribute(n=50), [objs[0], objs[1], late])


def test_view_outlives_its_index(people):
    idx, objs = people
    view = idx.reduced(k=0)
    del idx, people
    gc.collect()
    assert same(view.collect(), [objs[0], objs[2], objs[4]])
    assert same(view.reduced(n=2).collect(), [objs[2]])


def test_query_object_is_reusable(people):
    idx, objs = people
    query = Q.eq("k", 1)
    first = idx.reduced_query(query).collect()
    second = idx.reduced_query(query).collect()
    third = idx.reduced().reduced_query(query).collect()
    assert same(first, second) and same(first, third)


# ---------------------------------------------------------------- text form


def test_repr_counts_what_len_counts(people):
    idx, objs = people
    view = idx.reduced(k=1)
    nested = view.reduced_query(Q.gt("n", 1))
    rebased = nested.rebase()
    single = Index()
    single.add_object(objs[0])
    steps = [
        lambda: None,
        lambda: idx.remove_object(objs[1]),   # leaves the index and both views
        lambda: idx.add_object(Indexable(k=1, n=9)),   # joins the index, no view
        lambda: idx.reduce(k=0),              # every k=1 object leaves
        lambda: [idx.remove_object(o) for o in idx.collect()],
    ]
    sizes = set()
    for step in steps:
        step()
        for target, name in ((idx, "Index"), (view, "FilteredIndex"),
                             (nested, "FilteredIndex"), (rebased, "Index"), (single, "Index"), (Index(), "Index")):
            assert repr(target) == f"<{name} of {len(target)} objects>"
            sizes.add(len(target))
    assert {0, 1, 2, 3} <= sizes


# ---------------------------------------------------------------- rebase


def test_rebase_holds_exactly_the_view_objects(people):
    idx, objs = people
    rebased = idx.reduced(k=1).rebase()
    assert type(rebased) is Index
    assert same(rebased.collect(), [objs[1], objs[3], objs[5]])
    assert same(rebased.get_by_attribute(n=3), [objs[3]])
    assert rebased.get_by_attribute(n=2) == []
    assert same(rebased.reduced_query(Q.starts_with("name", "p")).collect(), [objs[1], objs[3], objs[5]])


def test_rebase_is_independent_of_the_source(people):
    idx, objs = people
    rebased = idx.reduced(k=1).rebase()
    # narrowing the source does not affect the rebased index
    idx.reduce(n=0)
    assert same(rebased.collect(), [objs[1], objs[3], objs[5]])
    # narrowing the rebased index does not affect the source
    rebased.reduce(n=5)
    assert same(rebased.collect(), [objs[5]])
    assert same(idx.collect(), [objs[0]])
    # adding to the rebased index does not affect the source
    extra = Indexable(k=1, n=0)
    rebased.add_object(extra)
    assert same(idx.get_by_attribute(n=0), [objs[0]])
    assert same(rebased.get_by_attribute(n=0), [extra])


def test_assignment_updates_the_rebased_index(people):
    idx, objs = people
    rebased = idx.reduced(k=1).rebase()
    del idx
    gc.collect()
    objs[3].n = 333
    objs[3].name = "renamed"
    assert same(rebased.get_by_attribute(n=333), [objs[3]])
    assert rebased.get_by_attribute(n=3) == []
    assert same(rebased.reduced_query(Q.ends_with("name", "named")).collect(), [objs[3]])
    # objects outside the view do not enter the rebased index
    objs[0].n = 333
    assert same(rebased.get_by_attribute(n=333), [objs[3]])


def test_rebase_indexes_containers_and_nested_objects():
    owner = Indexable(name="ann")
    a = Indexable(k=1, tags=["x", "y"], owner=owner)
    b = Indexable(k=0, tags=["x"], owner=owner)
    idx = Index()
    idx.add_object_many([a, b])
    rebased = idx.reduced(k=1).rebase()
    assert same(rebased.get_by_attribute(tags="y"), [a])
    assert same(rebased.get_by_attribute(tags="x"), [a])
    assert same(rebased.get_by_attribute(**{"owner.name": "ann"}), [a])
    owner.name = "bea"
    assert same(rebased.get_by_attribute(**{"owner.name": "bea"}), [a])
    assert same_set(idx.get_by_attribute(**{"owner.name": "bea"}), [a, b])


# ---------------------------------------------------------------- views after reduce


def test_views_made_before_reduce_return_only_kept_objects(people):
    idx, objs = people
    view = idx.reduced()
    narrowed = idx.reduced(n=0)  # a view of an object that will be dropped
    idx.reduce(k=1)
    kept = [objs[1], objs[3], objs[5]]
    assert same(view.collect(), kept)
    assert same(view.reduced().collect(), kept)
    assert same(view.reduced_query(Q.and_()).collect(), kept)
    assert same(view.reduced_query(Q.not_(Q.eq("k", 5))).collect(), kept)
    assert narrowed.collect() == []
    rebased = view.rebase()
    assert same(rebased.collect(), kept)
    assert same(rebased.get_by_attribute(k=1), kept)
    assert narrowed.rebase().collect() == []
    # a dropped object changed afterwards is not returned by the old views
    objs[0].k = 1
    objs[0].n = 3
    for got in (
        view.reduced_query(Q.eq("k", 1)).collect(),
        view.reduced_query(Q.or_(Q.eq("n", 3), Q.eq("n", 0))).collect(),
        view.reduced(k=1).collect(),
        narrowed.reduced_query(Q.eq("n", 3)).collect(),
    ):
        assert all(o is not objs[0] for o in got)
        assert all(o in kept for o in got)
    # no placeholder object anywhere
    for got in (view.collect(), rebased.collect()):
        assert all(repr(o) != "<Indexable with 0 attributes>" for o in got)


def test_long_chains_of_nested_objects_neither_overflow_nor_lose_near_paths():
    # A linked list far deeper than any sensible nesting: indexing it, reassigning
    # its head, dropping the index and freeing the chain must not exhaust the stack.
    proc = run_python(
        """
        import threading
        from Kavrel import Index, Indexable, PyQueryExpr as Q

        def chain(n):
            head = None
            for i in range(n):
                head = Indexable(v=i, next=head)
            return head

        def run():
            head = chain(20000)
            idx = Index()
            idx.add_object(head)
            assert idx.reduced_query(Q.eq("next.next.v", 19997)).collect() == [head]
            assert idx.reduced_query(Q.eq("next.v", 0)).collect() == []
            head.next = None
            assert idx.reduced_query(Q.eq("next.v", 19998)).collect() == []
            del idx, head
            long_chain = chain(300000)
            del long_chain

        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
        run()
        print("chains-ok")
        """,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "chains-ok" in proc.stdout


# Objects read ahead by an iterator that leave before it reaches them are
# skipped, however they left.
LEAVING = {
    "remove_object": lambda idx, objs: [idx.remove_object(o) for o in objs[5::2]],
    "reduce": lambda idx, objs: idx.reduce(keep=True),
}


@pytest.mark.parametrize("how", sorted(LEAVING))
@pytest.mark.parametrize("through_view", [False, True], ids=["index", "view"])
def test_iteration_skips_objects_that_left_after_it_started(how, through_view):
    objs = [Indexable(n=i, keep=(i < 5 or i % 2 == 0)) for i in range(40)]
    idx = Index()
    idx.add_object_many(objs)
    source = idx.reduced() if through_view else idx
    it = iter(source)
    first = next(it)  # met before the change
    LEAVING[how](idx, objs)
    met = list(it)
    assert all(o in idx for o in met), [o.n for o in met if o not in idx]
    assert sorted(o.n for o in [first] + met if o.keep) == [o.n for o in objs if o.keep]


def test_iterator_keeps_an_index_reachable_only_through_its_objects():
    """`obj.home = idx` makes the Index reachable only through one of its
    objects; a collection during the loop, once that object is behind, must
    not clear the objects still to come."""
    idx = Index()
    objs = [Indexable(n=i) for i in range(1000)]
    idx.add_object_many(objs)
    first = next(iter(idx))  # the object the loop meets first
    first.home = idx
    it = iter(idx)
    del idx, objs, first
    seen = []
    for i, obj in enumerate(it):
        if i == 300:  # past the first chunk read ahead
            gc.collect()
        seen.append(obj.n)
    assert sorted(seen) == list(range(1000))


def test_iterator_held_by_an_object_of_its_index_is_collected():
    class Marker:
        pass

    idx = Index()
    a = Indexable(n=1, marker=Marker())
    idx.add_object(a)
    a.it = iter(idx)
    gone = weakref.ref(a.marker)
    del idx, a
    gc.collect()
    assert gone() is None


def test_attributes_lists_what_the_members_hold():
    """Sorted as Python sorts the names, members only, following removals,
    deletions and narrowing."""
    class O(Indexable):
        pass

    owner = O(name="x", zeta=1)
    a = O(b=1, owner=owner, **{"é": 2, "B": 3})
    c = O(a=[1], b=None)
    idx = Index()
    assert idx.attributes() == []
    idx.add_object_many([a, c])
    assert idx.attributes() == sorted(["a", "b", "B", "é", "owner"])
    del a.owner
    assert idx.attributes() == sorted(["a", "b", "B", "é"])
    idx.remove_object(c)
    assert idx.attributes() == sorted(["b", "B", "é"])
    idx.add_object(c)
    idx.reduce(b=None)
    assert idx.attributes() == ["a", "b"]


@pytest.mark.parametrize("call", [
    lambda idx: idx.get_by_attribute(ctiy="x"),
    lambda idx: idx.reduced(ctiy="x"),
    lambda idx: idx.reduce(ctiy="x"),
    lambda idx: idx.reduced_query(Q.eq("ctiy", "x")),
    lambda idx: idx.reduced_query(Q.and_(Q.eq("city", "x"), Q.not_(Q.gt("ctiy", 1)))),
    lambda idx: idx.reduced_query(Q.eq("ctiy.name", "n")),
    lambda idx: idx.remove_matching(Q.eq("ctiy", "x")),
    lambda idx: idx.reduced(city="x").reduced_query(Q.eq("ctiy", 1)),
    lambda idx: idx.reduced(city="x").reduced(ctiy=1),
    lambda idx: idx.reduced(city="x").rebase().reduced_query(Q.eq("ctiy", 1)),
    lambda idx: pickle.loads(pickle.dumps(idx)).get_by_attribute(ctiy=1),
])
def test_strict_index_refuses_unknown_names(call):
    owner = Indexable(name="n")
    objs = [Indexable(city="x", owner=owner), Indexable(city="y")]
    strict, lenient = Index(strict=True), Index()
    strict.add_object_many(objs)
    lenient.add_object_many(objs)
    before = strict.collect()
    with pytest.raises(KeyError) as exc:
        call(strict)
    assert exc.value.args == ("ctiy",)
    assert strict.collect() == before  # nothing narrowed or removed
    call(lenient)  # the default stays lenient
    # known names, dotted paths included (only their first name is checked)
    assert strict.get_by_attribute(city="x") == [objs[0]]
    assert strict.reduced_query(Q.eq("owner.name", "n")).collect() == [objs[0]]
    assert strict.reduced_query(Q.eq("owner.nme", "n")).collect() == []


def test_strict_is_keyword_only():
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        Index(True)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'strct'"):
        Index(strct=True)
