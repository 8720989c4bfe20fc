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
import operator
import os
import sys
import weakref

import pytest
from hypothesis import HealthCheck, note, seed, settings, strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition,
                                 rule, run_state_machine_as_test)

import Kavrel
from Kavrel import Index
from child_process import SLOWDOWN, run_guarded
from Kavrel import Indexable
from test_differential import (BIG_INTS, MyInt, Obj, World, atoms, ids_of, python_compare,
                               show, to_expr)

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

    def adding(self, t, objs):
        """Before objs join index t. Whether an object that left t and comes back shows
        up in views made before it left is left open, so those views are no longer
        checked from then on."""
        back = {id(o) for o in objs if id(o) not in t.held}
        stale = [v for v in self.targets if v.base is not None and v.index() is t
                 and any(id(o) in back for o in v.chosen)]
        if stale:
            self.drop(stale)

    @rule(data=st.data())
    def add(self, data):
        t = data.draw(st.sampled_from(self.indexes()))
        o = data.draw(st.sampled_from(self.live()))
        self.adding(t, [o])
        t.obj.add_object(o)
        t.held[id(o)] = o

    @rule(data=st.data())
    def add_many(self, data):
        t = data.draw(st.sampled_from(self.indexes()))
        objs = data.draw(st.lists(st.sampled_from(self.live()), max_size=8))
        self.adding(t, objs)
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
        self.adding(a, list(b.held.values()))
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
        self.drop([data.draw(st.sampled_from(self.targets))])

    def drop(self, targets):
        doomed = {id(t) for t in targets}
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


def machine_settings(**extra):
    return settings(stateful_step_count=30, deadline=None, database=None, print_blob=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much,
                                           HealthCheck.data_too_large], **extra)


def test_state_machine_matches_the_oracle():
    print(f"state machine KAVREL_SEED={SEED}")
    # Shrinking a failure takes far longer than the passing run; the watchdog stays
    # armed for hangs, with room for that.
    faulthandler.dump_traceback_later(1800, exit=True, file=sys.__stderr__)
    # The example count comes from the hypothesis profile (conftest.py).
    run_state_machine_as_test(seed(SEED)(KavrelMachine), settings=machine_settings())


# ------------------------------------------------------------ graphs ---

LINKS = ["o", "p", "nb"]        # attributes the graph rules point at other objects


class GraphMachine(KavrelMachine):
    """The machine above, plus rules that point objects at each other (one object,
    the object itself, lists and nested lists of objects), cut and delete those
    references, and take objects out of an index and put them back; after every step,
    dotted paths of one to four steps through the graph are checked against the model
    on every index and view."""

    @rule(data=st.data())
    def link(self, data):
        """One to three references assigned at once, so that cycles form and re-form
        within a few steps."""
        live = self.live()
        other = st.sampled_from(live)
        for _ in range(data.draw(st.integers(1, 3))):
            o = data.draw(other)
            name = data.draw(st.sampled_from(LINKS))
            v = data.draw(st.one_of(
                other,
                st.just(o),
                st.lists(other, min_size=1, max_size=3),
                st.tuples(other, st.lists(other, max_size=2), st.integers(0, 3)),
                st.lists(st.one_of(other, st.integers(0, 3)), max_size=3).map(lambda l: [o] + l),
            ))
            self.w.assign(o, name, v)

    @rule(data=st.data())
    def close_cycle(self, data):
        """Follows one to three references from an object and points the object
        reached back at it (the object itself when no reference leads on)."""
        o = data.draw(st.sampled_from(self.live()))
        far = o
        for _ in range(data.draw(st.integers(1, 3))):
            nxt = [a for v in self.w.shadow[id(far)].values() for a in atoms(v)
                   if isinstance(a, Indexable)]
            if not nxt:
                break
            far = data.draw(st.sampled_from(nxt))
        name = data.draw(st.sampled_from(LINKS))
        self.w.assign(far, name, o if data.draw(st.booleans()) else [o, far])

    @rule(data=st.data())
    def unlink(self, data):
        o = data.draw(st.sampled_from(self.live()))
        name = data.draw(st.sampled_from(LINKS + NAMES))
        if data.draw(st.booleans()):
            self.w.assign(o, name, data.draw(st.sampled_from([None, 0, "", []])))
        elif name in self.w.shadow[id(o)]:
            delattr(o, name)
            del self.w.shadow[id(o)][name]
        else:
            with pytest.raises(AttributeError):
                delattr(o, name)

    @precondition(lambda self: any(t.held for t in self.indexes()))
    @rule(data=st.data())
    def remove_and_add_again(self, data):
        """An object leaves an index, may be changed or re-pointed meanwhile, and is
        added back, alone or with others."""
        t = data.draw(st.sampled_from([t for t in self.indexes() if t.held]))
        o = data.draw(st.sampled_from(list(t.held.values())))
        assert t.obj.remove_object(o) is None
        del t.held[id(o)]
        if data.draw(st.booleans()):
            self.w.assign(o, data.draw(st.sampled_from(LINKS + NAMES)),
                          data.draw(values(self.live())))
        if data.draw(st.booleans()):
            self.adding(t, [o])
            t.obj.add_object(o)
        else:
            more = data.draw(st.lists(st.sampled_from(self.live()), max_size=3))
            self.adding(t, [o] + more)
            t.obj.add_object_many([o] + more)
            t.held.update((id(x), x) for x in more)
        t.held[id(o)] = o

    def graph_path(self):
        r = self.w.rng
        hops = [r.choice(LINKS) for _ in range(r.randint(1, 4))]
        return ".".join(hops + [r.choice(NAMES + ["p", "nb"])])

    def graph_queries(self):
        w, r = self.w, self.w.rng
        out = []
        for _ in range(6):
            path = self.graph_path()
            op = r.choice(["eq", "ne", "gt", "lt", "bt", "in", "sw"])
            if op in ("eq", "ne"):
                out.append((op, path, w.operand(path)))
            elif op in ("gt", "lt"):
                out.append((op, path, w.num_operand(path)))
            elif op == "bt":
                lo, hi = w.num_operand(path), w.num_operand(path)
                if python_compare(operator.lt, hi, lo):
                    lo, hi = hi, lo
                out.append(("bt", path, lo, hi))
            elif op == "in":
                out.append(("in", path, [w.operand(path) for _ in range(r.randint(1, 3))]))
            else:
                out.append(("sw", path, w.str_operand(path)))
        out += [("not", out[0]), ("and", out[1:3]), ("or", out[3:5])]
        return out

    @invariant()
    def dotted_paths_match_the_oracle(self):
        self.w.rng.seed(f"{SEED}-graph-{self.checks}")
        live = self.live()
        if not live:
            return
        held, self.w.all = self.w.all, live
        try:
            queries = self.graph_queries()
        finally:
            self.w.all = held
        for t in self.targets:
            where = f"{t.kind} #{self.targets.index(t)}"
            if t.base is None:
                # The indexes are a few dozen objects: checking every invariant after
                # every step costs little here.
                try:
                    Kavrel._validate(t.obj)
                except BaseException as e:  # FatalError derives from BaseException
                    raise AssertionError(f"{where}: {e}") from None
            members = t.members()
            for q in queries:
                got = ids_of(t.obj.reduced_query(to_expr(q)).collect())
                assert got == self.w.expected(q, members), f"{where}: {show(q)}"


GRAPH_MACHINE_DONE = "graph machine done"


# Shrinking a failure of the graph machine is bounded so that the child reports it
# within its time limit (hypothesis's own bound is five minutes); the explanation phase
# traces every line and is left out for the same reason.
GRAPH_SHRINKING_SECONDS = 90
GRAPH_TIMEOUT = 420


def run_graph_machine(max_examples):
    """The body of test_graph_state_machine_matches_the_oracle, run in a child."""
    from hypothesis import Phase
    from hypothesis.internal.conjecture import engine

    print(f"graph state machine KAVREL_SEED={SEED}", flush=True)
    if hasattr(engine, "MAX_SHRINKING_SECONDS"):
        engine.MAX_SHRINKING_SECONDS = GRAPH_SHRINKING_SECONDS
    run_state_machine_as_test(seed(SEED)(GraphMachine), settings=machine_settings(
        max_examples=max_examples, phases=[Phase.explicit, Phase.generate, Phase.shrink]))
    print(GRAPH_MACHINE_DONE)


def test_graph_state_machine_matches_the_oracle():
    """In a child whose memory and time are capped: an engine that copies what a
    reference reaches grows without bound on cycles through lists."""
    print(f"graph state machine KAVREL_SEED={SEED}")
    # Room for a bounded shrink after a slow failing run; the child's own limit stops hangs.
    faulthandler.dump_traceback_later((GRAPH_TIMEOUT + 60) * SLOWDOWN, exit=True,
                                      file=sys.__stderr__)
    # The example count of the loaded profile (conftest.py), which the child does not load.
    examples = settings().max_examples
    run_guarded(f"import test_state_machine as t\nt.run_graph_machine({examples})\n",
                timeout=GRAPH_TIMEOUT, memory=1536 << 20, marker=GRAPH_MACHINE_DONE)
