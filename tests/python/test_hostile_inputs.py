"""Hostile inputs: huge length hints, deep query trees and deep values end in a
Python exception or an answer, never in an abort or a crashed stack.

Each risky case runs in a child interpreter: a failure there would abort or
segfault, and must fail one test instead of the run."""

import gc
import weakref

import pytest

from Kavrel import Index, Indexable, PyQueryExpr as Q

from child_process import run_child

# Prelude of every child: `outcome(f)` prints what calling f gave, so the
# parent sees an exception type or an answer, and a crash as a non-zero exit.
PRELUDE = """
import sys, threading
from Kavrel import Index, Indexable, PyQueryExpr as Q

def outcome(f):
    try:
        print("result", f())
    except BaseException as e:
        print("raised", type(e).__name__)

def in_small_thread(f, kib=512):
    threading.stack_size(kib * 1024)
    t = threading.Thread(target=f)
    t.start()
    t.join()

class Lying:
    # A sequence whose length says more than it holds.
    def __init__(self, length, items):
        self.length, self.items = length, items
    def __len__(self):
        return self.length
    def __getitem__(self, i):
        return self.items[i]

def mixed_chain(depth):
    e = Q.eq("a", 1)
    for i in range(depth - 1):
        e = (Q.and_ if i % 2 else Q.or_)(e, Q.ge("a", 0))
    return e

def not_chain(depth):
    e = Q.eq("a", 1)
    for _ in range(depth):
        e = Q.not_(e)
    return e

idx = Index()
idx.add_object_many([Indexable(a=i) for i in range(5)])
"""


@pytest.mark.parametrize(
    "code, expected",
    [
        # Lengths no memory could hold: MemoryError, as list() gives.
        ('outcome(lambda: Q.in_("x", range(10**15)))', "raised MemoryError"),
        ('outcome(lambda: Q.in_("x", range(2**62)))', "raised MemoryError"),
        ('outcome(lambda: Q.in_("x", range(2**64)))', "raised MemoryError"),
        ("outcome(lambda: Index().add_object_many(Lying(10**15, [Indexable()])))",
         "raised MemoryError"),
        ("outcome(lambda: Index().add_object_many(range(10**15)))", "raised MemoryError"),
        # A length that lies but fits is only a hint: the real elements count.
        ("i = Index(); i.add_object_many(Lying(10**7, [Indexable(v=k) for k in range(3)]));"
         " outcome(lambda: len(i.collect()))", "result 3"),
        ('outcome(lambda: len(idx.reduced_query(Q.in_("a", Lying(10**7, [1, 2]))).collect()))',
         "result 2"),
        # Trees deeper than the recursion limit are refused before evaluation.
        ("outcome(lambda: idx.reduced_query(mixed_chain(30000)))", "raised RecursionError"),
        ("outcome(lambda: idx.reduced_query(not_chain(45000)))", "raised RecursionError"),
        ("outcome(lambda: idx.reduced_query(Q.eq('a.' * 5000 + 'b', 1)))",
         "raised RecursionError"),
        # With the limit raised past what the stack holds, the stack does not decide.
        ("sys.setrecursionlimit(10**6);"
         " outcome(lambda: len(idx.reduced_query(mixed_chain(200000)).collect()))", "result 5"),
        ("sys.setrecursionlimit(10**6); in_small_thread(lambda: outcome("
         "lambda: len(idx.reduced_query(mixed_chain(20000)).collect())), kib=256)", "result 5"),
        # Within the limit, a small thread stack answers.
        ("in_small_thread(lambda: outcome(lambda: len(idx.reduced_query(mixed_chain(999)).collect())))",
         "result 5"),
        ("in_small_thread(lambda: outcome(lambda: len(idx.reduced_query(not_chain(998)).collect())))",
         "result 1"),
        # Text form and release of deep trees need no deep native stack.
        ("in_small_thread(lambda: outcome(lambda: repr(not_chain(100000)).count('Not(')))",
         "result 100000"),
        ("e = mixed_chain(200000); in_small_thread(lambda: outcome(lambda: len(repr(e)) > 0))",
         "result True"),
        ("holder = [mixed_chain(300000)]; in_small_thread(lambda: outcome(holder.clear))",
         "result None"),
    ],
    ids=[
        "in-range-1e15", "in-range-2e62", "in-range-2e64", "add-many-lying-len-1e15",
        "add-many-range-1e15", "add-many-lying-len-fits", "in-lying-len-fits",
        "mixed-chain-30000", "not-chain-45000", "dotted-path-5000", "raised-limit-main",
        "raised-limit-small-thread", "small-thread-mixed-999", "small-thread-not-998",
        "repr-not-chain", "repr-mixed-chain", "release-mixed-chain",
    ],
)
def test_hostile_input_raises_or_answers_in_a_child(code, expected):
    out = run_child(PRELUDE + code + "\nprint('child-done')\n", timeout=240, marker="child-done")
    assert expected in out, out[-2000:]


def test_folding_fifty_thousand_terms_costs_each_node_only():
    # Operands are shared, not copied: folding one term at a time stays linear.
    # (Quadratic copying made this take hours; the generous timeout only
    # separates the two.)
    out = run_child(
        PRELUDE
        + """
e = Q.eq("a", 0)
for i in range(1, 50000):
    e = Q.or_(e, Q.eq("a", i))
print("folded", repr(e).count("Or("))
""",
        timeout=120,
        marker="folded",
    )
    assert "folded 49999" in out


def test_deep_tree_evaluates_like_brute_force():
    objs = [Indexable(a=i, b=i % 3) for i in range(12)]
    idx = Index()
    idx.add_object_many(objs)
    query, model = Q.eq("b", 0), lambda o: o.b == 0
    for i in range(1, 400):
        term, test = Q.eq("a", i % 12), (lambda k: lambda o: o.a == k)(i % 12)
        if i % 3 == 0:
            query, model = Q.not_(query), (lambda m: lambda o: not m(o))(model)
        elif i % 2:
            query, model = Q.or_(query, term), (lambda m, t: lambda o: m(o) or t(o))(model, test)
        else:
            query = Q.and_(query, Q.not_(term))
            model = (lambda m, t: lambda o: m(o) and not t(o))(model, test)
    got = {id(o) for o in idx.reduced_query(query).collect()}
    assert got == {id(o) for o in objs if model(o)}


def test_shared_operands_print_and_evaluate_as_copies():
    idx = Index()
    a, b = Indexable(x=1), Indexable(x=5)
    idx.add_object_many([a, b])
    e = Q.gt("x", 2)
    both = Q.and_(e, e)
    inner = repr(e)[len("<QueryExpr: "):-1]
    assert repr(both) == f"<QueryExpr: And([{inner}, {inner}])>"
    assert repr(Q.not_(both)) == f"<QueryExpr: Not(And([{inner}, {inner}]))>"
    assert {id(o) for o in idx.reduced_query(both).collect()} == {id(b)}
    assert {id(o) for o in idx.reduced_query(Q.or_(both, Q.not_(e))).collect()} == {id(a), id(b)}


def test_a_subtree_shared_at_every_level_is_evaluated_once_per_node():
    # Every level uses the tree below it twice, so the tree expanded is 2**120
    # nodes: evaluating each use separately would never end. The expected set is
    # computed level by level, like the tree.
    out = run_child(
        PRELUDE
        + """
objs = [Indexable(a=i % 12, b=i % 3) for i in range(60)]
idx = Index()
idx.add_object_many(objs)
view = idx.reduced_query(Q.ne("b", 1))
every = {id(o) for o in objs}
where = lambda pred: {id(o) for o in objs if pred(o)}
e, s = Q.lt("a", 6), where(lambda o: o.a < 6)
for i in range(120):
    t, ts = Q.eq("a", i % 12), where(lambda o: o.a == i % 12)
    u, us = Q.eq("b", i % 3), where(lambda o: o.b == i % 3)
    if i % 3 == 0:
        e, s = Q.or_(Q.and_(e, t), Q.and_(e, Q.not_(u))), (s & ts) | (s - us)
    elif i % 3 == 1:
        e, s = Q.and_(Q.or_(e, t), Q.not_(Q.and_(e, u))), (s | ts) - (s & us)
    else:
        e, s = Q.or_(e, Q.and_(Q.not_(e), t)), s | (ts - s)
assert 0 < len(s) < len(objs)
assert {id(o) for o in idx.reduced_query(e).collect()} == s
assert {id(o) for o in view.reduced_query(e).collect()} == s & where(lambda o: o.b != 1)
assert {id(o) for o in idx.reduced_query(Q.and_(e, e, Q.not_(e))).collect()} == set()
print("shared-ok")
""",
        timeout=120,
        marker="shared-ok",
    )
    assert "shared-ok" in out


def test_a_shared_subtree_prints_like_its_copies():
    def shared(k):
        e = Q.ge("x", 2)
        for _ in range(k):
            e = Q.or_(Q.not_(e), e)
        return e

    def copied(k):
        return Q.ge("x", 2) if k == 0 else Q.or_(Q.not_(copied(k - 1)), copied(k - 1))

    assert repr(shared(5)) == repr(copied(5))
    assert repr(shared(5)).count("Ge(") == 2**5


def test_operands_live_as_long_as_the_trees_that_use_them():
    idx = Index()
    a, b = Indexable(x=1), Indexable(x=5)
    idx.add_object_many([a, b])

    class Value:
        pass

    value = Value()  # a value only the operand holds
    probe = weakref.ref(value)
    query = Q.or_(Q.not_(Q.eq("x", value)), Q.gt("x", 2))
    del value
    gc.collect()
    assert probe() is not None
    assert len(idx.reduced_query(query).collect()) == 2
    del query
    gc.collect()
    assert probe() is None


# ---------------------------------------------------------------- deep values

DEEP_PRELUDE = PRELUDE + """
def nested_list(depth, leaf="red"):
    v = [leaf]
    for _ in range(depth - 1):
        v = [v]
    return v

def chain(n):
    head = None
    for i in range(n):
        head = Indexable(v=i, next=head)
    return head

def found(index, path, value):
    return len(index.reduced_query(Q.eq(path, value)).collect())
"""


def _deep_list_lifecycle(depth):
    # Classify, index, query, replace and free a nested list.
    return f"""
def work():
    o = Indexable(x=nested_list({depth}))
    i = Index()
    i.add_object(o)
    n = found(i, "x", "red")
    o.x = 1
    return n, found(i, "x", "red"), found(i, "x", 1)
"""


@pytest.mark.parametrize(
    "code, expected",
    [
        # Nesting within the interpreter's limit works on a 512 KiB stack, as
        # the interpreter's own repr of the same list does.
        (_deep_list_lifecycle(900) + "in_small_thread(lambda: outcome(work))", "result (1, 0, 1)"),
        # Past the limit: RecursionError, as repr gives.
        ("in_small_thread(lambda: outcome(lambda: Indexable(x=nested_list(5000))))",
         "raised RecursionError"),
        ("in_small_thread(lambda: outcome(lambda: Q.in_('x', [nested_list(5000)])))",
         "raised RecursionError"),
        ("o = Indexable(); in_small_thread(lambda: outcome("
         "lambda: setattr(o, 'x', nested_list(5000))))", "raised RecursionError"),
        # With the limit raised, far deeper values need no deeper native stack.
        ("sys.setrecursionlimit(300000);" + _deep_list_lifecycle(100000) +
         "in_small_thread(lambda: outcome(work), kib=1024)", "result (1, 0, 1)"),
        # A 900-long chain of nested objects, all on a small stack: indexed to
        # the end, queried, re-linked, narrowed and dropped.
        ("""
def work():
    head = chain(900)
    i = Index()
    i.add_object(head)
    deep = found(i, "next." * 898 + "v", 1)
    head.next.next = None
    after = found(i, "next." * 898 + "v", 1), found(i, "next.next.v", 897)
    i.reduce(v=899)
    return deep, after, len(i.collect())
in_small_thread(lambda: outcome(work))
""", "result (1, (0, 0), 1)"),
        # Indexed on the main thread's big stack, changed and dropped on a small one.
        ("""
head = chain(3000)
main_index = Index()
main_index.add_object(head)
def work():
    global main_index
    deep = found(main_index, "next." * 900 + "v", 2099)
    head.next = None
    cut = found(main_index, "next.v", 2998)
    main_index.add_object(chain(2000))
    main_index.reduce(v=2999)
    main_index = None
    return deep, cut
in_small_thread(lambda: outcome(work), kib=256)
""", "result (1, 0)"),
    ],
    ids=["list-900-small-stack", "list-past-limit-classify", "list-past-limit-query",
         "list-past-limit-assign", "list-100000-raised-limit", "chain-900-small-stack",
         "chain-3000-changed-on-small-stack"],
)
def test_deep_values_on_small_stacks_in_a_child(code, expected):
    out = run_child(DEEP_PRELUDE + code + "\nprint('child-done')\n", timeout=240,
                    marker="child-done")
    assert expected in out, out[-2000:]
