"""A hypothesis state machine drives Kavrel through adds, bulk adds, removals,
assignments of every value kind (objects included, so attributes close reference
cycles of any length), in-place narrowing, views, rebases, unions and object death,
and after every step compares every operator, the member count, iteration and
membership, on every index and view, with the brute-force oracle of the
differential test.

The examples are derandomized from KAVREL_SEED (default below), printed with every
run so that a failure can be replayed: KAVREL_SEED=<n> pytest tests/python/test_state_machine.py
"""

import faulthandler
import gc
import math
import os
import sys
import weakref

import pytest
from hypothesis import HealthCheck, note, seed, settings, strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition,
                                 rule, run_state_machine_as_test)

from Kavrel import Index
from test_differential import (BIG_INTS, MyInt, Obj, World, ids_of, show, to_expr)

SEED = int(os.environ.get("KAVREL_SEED", "20261215"))
OPS = ["eq", "ne", "gt", "ge", "lt", "le", "bt", "in", "sw", "ew", "ct"]
NAMES = ["a", "b", "s", "o"]
MAX_TARGETS = 6

# ------------------------------------------------------------ values ---

FLOATS = [0.0, -0.0, 0.5, -1.5, 2.0**53, 2.0**53 + 2.0, 1e300, -1e300, math.inf, -math.inf,
          math.nan]
SCALARS = st.one_of(
    st.integers(-4, 4),
    st.sampled_from(BIG_INTS),
    st.sampled_from(FLOATS),
    st.text(alphabet="abé", max_size=5),
    st.booleans(),
    st.none(),
    st.sampled_from([MyInt(1), b"a", frozenset([1])]),
)
HASHABLE = st.one_of(st.integers(-3, 3), st.text(alphabet="ab", max_size=2), st.just(2.5))


def values(objects):
    """Attribute values: scalars, containers nested two deep, and any of `objects`
    (the assigned object itself and objects made after it included)."""
    leaf = SCALARS if not objects else st.one_of(SCALARS, st.sampled_from(objects))
    nested = st.recursive(
        leaf,
        lambda inner: st.one_of(st.lists(inner, max_size=3), st.lists(inner, max_size=3).map(tuple)),
        max_leaves=5,
    )
    return st.one_of(leaf, leaf, nested, st.sets(HASHABLE, max_size=3),
                     st.just({"k": 1}))


# ------------------------------------------------------------- model ---

class Target:
    """One Index (base is None) or view (base is the Target it was made from),
    with the objects the model says it holds."""

    def __init__(self, kind, obj, base=None, chosen=None):
        self.kind, self.obj, self.base = kind, obj, base
        self.held = {}              # Index: id(o) -> o
        self.chosen = chosen        # view: the objects it matched when it was made

    def members(self):
        if self.base is None:
            return list(self.held.values())
        # A view lists the objects it matched that its index still holds.
        under = {id(o) for o in self.base.members()}
        return [o for o in self.chosen if id(o) in under]

    def index(self):
        return self if self.base is None else self.base.index()


class KavrelMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.w = World(f"machine-{SEED}", 0, 0, 0)
        self.w.all = []             # objects the machine still holds (queries draw from them)
        self.targets = []
        self.checks = 0

    # -- objects --
    def live(self):
        """Every object still alive: held by the machine or by some index."""
        seen = {id(o): o for o in self.w.all}
        for t in self.targets:
            if t.base is None:
                seen.update(t.held)
        return list(seen.values())

    def adopt(self, attrs):
        o = Obj(**attrs)
        self.w.shadow[id(o)] = dict(attrs)
        self.w.level_of[id(o)] = 1
        shadow, key = self.w.shadow, id(o)
        weakref.finalize(o, lambda: shadow.pop(key, None))
        self.w.all.append(o)
        return o

    def draw_attrs(self, data, objects):
        names = data.draw(st.lists(st.sampled_from(NAMES), unique=True, max_size=4))
        return {n: data.draw(values(objects)) for n in names}

    @initialize(data=st.data())
    def start(self, data):
        for _ in range(data.draw(st.integers(2, 6))):
            self.adopt(self.draw_attrs(data, list(self.w.all)))
        self.targets.append(Target("index", Index()))

    @rule(data=st.data())
    def create(self, data):
        self.adopt(self.draw_attrs(data, list(self.w.all)))

    @rule(data=st.data())
    def assign(self, data):
        o = data.draw(st.sampled_from(self.live()))
        name = data.draw(st.sampled_from(NAMES + ["rare"]))
        v = data.draw(values(self.live()))
        self.w.assign(o, name, v)

    @precondition(lambda self: len(self.w.all) > 1)
    @rule(data=st.data())
    def let_die(self, data):
        """The machine drops its reference; the object dies unless an index or an
        attribute value still holds it, and its identifier is then reused."""
        o = data.draw(st.sampled_from(self.w.all))
        self.w.all = [x for x in self.w.all if x is not o]
        del o
        gc.collect()

    # -- indexes --
    def indexes(self):
        return [t for t in self.targets if t.base is None]

    @precondition(lambda self: len(self.targets) < MAX_TARGETS)
    @rule()
    def new_index(self):
        self.targets.append(Target("index", Index()))

    @rule(data=st.data())
    def add(self, data):
        t = data.draw(st.sampled_from(self.indexes()))
        o = data.draw(st.sampled_from(self.live()))
        t.obj.add_object(o)
        t.held[id(o)] = o

    @rule(data=st.data())
    def add_many(self, data):
        t = data.draw(st.sampled_from(self.indexes()))
        objs = data.draw(st.lists(st.sampled_from(self.live()), max_size=8))
        t.obj.add_object_many(objs if data.draw(st.booleans()) else tuple(objs))
        t.held.update((id(o), o) for o in objs)

    @rule(data=st.data())
    def remove(self, data):
        t = data.draw(st.sampled_from(self.indexes()))
        o = data.draw(st.sampled_from(list(t.held.values()) or self.live())
                      if data.draw(st.booleans()) else st.sampled_from(self.live()))
        if id(o) in t.held:
            assert t.obj.remove_object(o) is None
            del t.held[id(o)]
        else:
            with pytest.raises(KeyError):
                t.obj.remove_object(o)

    @rule(data=st.data())
    def union(self, data):
        a = data.draw(st.sampled_from(self.indexes()))
        b = data.draw(st.sampled_from(self.indexes()))
        assert a.obj.union_with(b.obj) is None
        a.held.update(b.held)

    @rule(data=st.data())
    def reduce(self, data):
        t = data.draw(st.sampled_from(self.indexes()))
        kw = self.draw_kw(data)
        note(f"reduce(**{kw!r})")
        kept = self.w.expected_kw(kw, t.members())
        assert t.obj.reduce(**kw) is None
        t.held = {i: o for i, o in t.held.items() if i in kept}

    # -- views --
    def draw_kw(self, data):
        self.w.rng.seed(data.draw(st.integers(0, 2**32)))
        return self.w.rand_kw()

    @precondition(lambda self: len(self.targets) < MAX_TARGETS)
    @rule(data=st.data())
    def view(self, data):
        base = data.draw(st.sampled_from(self.targets))
        self.w.rng.seed(data.draw(st.integers(0, 2**32)))
        if data.draw(st.booleans()):
            q = self.w.rand_query(depth=2)
            note(f"view: reduced_query({show(q)})")
            obj = base.obj.reduced_query(to_expr(q))
            chosen = self.w.expected(q, base.members())
        else:
            kw = self.w.rand_kw()
            note(f"view: reduced(**{kw!r})")
            obj = base.obj.reduced(**kw)
            chosen = self.w.expected_kw(kw, base.members())
        self.targets.append(Target("view", obj, base, [o for o in base.members() if id(o) in chosen]))

    @precondition(lambda self: len(self.targets) < MAX_TARGETS
                  and any(t.base is not None for t in self.targets))
    @rule(data=st.data())
    def rebase(self, data):
        v = data.draw(st.sampled_from([t for t in self.targets if t.base is not None]))
        t = Target("index", v.obj.rebase())
        t.held = {id(o): o for o in v.members()}
        self.targets.append(t)

    @precondition(lambda self: len(self.targets) > 1)
    @rule(data=st.data())
    def drop_target(self, data):
        t = data.draw(st.sampled_from(self.targets))
        doomed = {id(t)}
        changed = True
        while changed:      # views made from a dropped target go with it
            changed = False
            for x in self.targets:
                if id(x) not in doomed and x.base is not None and id(x.base) in doomed:
                    doomed.add(id(x))
                    changed = True
        self.targets = [x for x in self.targets if id(x) not in doomed]
        if not self.indexes():
            self.targets.append(Target("index", Index()))
        gc.collect()

    # -- the comparison --
    def leaf_with(self, op):
        while True:
            leaf = self.w.rand_leaf()
            if leaf[0] == op:
                return leaf

    @invariant()
    def every_operator_matches_the_oracle(self):
        self.checks += 1
        self.w.rng.seed(f"{SEED}-{self.checks}")
        live = self.live()
        if not live:
            return
        held, self.w.all = self.w.all, live     # operands come from every live object
        try:
            queries = [self.leaf_with(op) for op in OPS]
            queries += [("and", [self.w.rand_query(1), self.w.rand_query(1)]),
                        ("or", [self.w.rand_query(1), self.w.rand_query(1)]),
                        ("not", self.w.rand_query(1))]
            kw = self.w.rand_kw()
        finally:
            self.w.all = held
        for t in self.targets:
            members = t.members()
            where = f"{t.kind} #{self.targets.index(t)}"
            collected = t.obj.collect()
            assert ids_of(collected) == {id(o) for o in members}, f"{where}: collect()"
            assert len(t.obj) == len(members), f"{where}: len()"
            # Iteration and collect() both list in ascending identifier order.
            assert [id(o) for o in t.obj] == [id(o) for o in collected], f"{where}: iteration"
            member_ids = {id(m) for m in members}
            for o in live:
                assert (o in t.obj) == (id(o) in member_ids), f"{where}: in"
            assert Obj() not in t.obj and 1 not in t.obj, f"{where}: in"
            for q in queries:
                got = ids_of(t.obj.reduced_query(to_expr(q)).collect())
                assert got == self.w.expected(q, members), f"{where}: {show(q)}"
            expected = self.w.expected_kw(kw, members)
            assert ids_of(t.obj.reduced(**kw).collect()) == expected, f"{where}: reduced(**{kw!r})"
            if t.base is None:
                got = ids_of(t.obj.get_by_attribute(**kw))
                assert got == expected, f"{where}: get_by_attribute(**{kw!r})"


def test_state_machine_matches_the_oracle():
    print(f"state machine KAVREL_SEED={SEED}")
    # Shrinking a failure takes far longer than the passing run; the watchdog stays
    # armed for hangs, with room for that.
    faulthandler.dump_traceback_later(1800, exit=True, file=sys.__stderr__)
    run_state_machine_as_test(
        seed(SEED)(KavrelMachine),
        # The example count comes from the hypothesis profile (conftest.py).
        settings=settings(stateful_step_count=30, deadline=None,
                          database=None, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow,
                                                 HealthCheck.filter_too_much,
                                                 HealthCheck.data_too_large]))
