"""Identifiers are reused as soon as an object dies. No index, view or value index
may ever credit the values, links or membership of a dropped or dead object to
the object that receives its identifier next; and a view keeps its engine alive
and current."""

import gc
import random

import pytest

from Kavrel import Index, Indexable, PyQueryExpr as Q


class Obj(Indexable):
    pass


def names(objs):
    return sorted(o.name for o in objs)


def recycle(doomed, **attrs):
    """Lets the objects in the list `doomed` die, then creates an object, which
    takes the identifier freed last (the allocator reuses the most recently
    freed first)."""
    gc.collect()
    doomed.clear()
    return Obj(**attrs)


@pytest.fixture
def dropped():
    """An index that held X (name "X", g=0) and K (g=1), then kept only K; a view
    of both made before the narrowing. X is handed over in a list, so that a
    test can let it die."""
    idx = Index()
    x, k = Obj(name="X", g=0), Obj(name="K", g=1)
    idx.add_object_many([x, k])
    view = idx.reduced()
    idx.reduce(g=1)
    return idx, view, [x], k


def test_values_assigned_after_a_drop_reach_no_index(dropped):
    idx, view, box, k = dropped
    box[0].n = 7
    box[0].p = Obj(name="C")
    y = recycle(box, name="Y", g=1)
    idx.add_object(y)
    for q in (Q.eq("n", 7), Q.gt("n", 5), Q.eq("p.name", "C"), Q.in_("n", [7])):
        assert idx.reduced_query(q).collect() == [], q
        assert view.reduced_query(q).collect() == [], q
    assert names(idx.collect()) == ["K", "Y"]


def test_links_of_a_dropped_owner_are_not_inherited():
    idx = Index()
    c = Obj(name="C")
    box, k = [Obj(name="X", p=c, g=0)], Obj(name="K", g=1)
    idx.add_object_many([box[0], k])
    idx.reduce(g=1)
    y = recycle(box, name="Y", g=1)
    idx.add_object(y)
    assert idx.reduced_query(Q.eq("p.name", "C")).collect() == []
    assert idx.get_by_attribute(**{"p.name": "C"}) == []
    # the child itself is still findable from an owner that is kept
    k.p = c
    assert idx.get_by_attribute(**{"p.name": "C"}) == [k]


@pytest.mark.parametrize("derive", [
    lambda v: v,
    lambda v: v.reduced(),
    lambda v: v.reduced_query(Q.ne("g", 5)),
    lambda v: v.rebase(),
], ids=["view", "reduced", "reduced_query", "rebase"])
def test_a_view_never_lists_an_object_added_after_it(dropped, derive):
    idx, view, box, k = dropped
    y = recycle(box, name="Y", g=1)
    idx.add_object(y)
    assert names(derive(view).collect()) == ["K"]


@pytest.mark.parametrize("derive", [
    lambda v: v,
    lambda v: v.reduced(),
    lambda v: v.reduced_query(Q.ne("g", 5)),
], ids=["view", "reduced", "reduced_query"])
def test_a_view_neither_counts_nor_yields_an_object_added_after_it(dropped, derive):
    idx, view, box, k = dropped
    y = recycle(box, name="Y", g=1)
    idx.add_object(y)
    v = derive(view)
    assert len(v) == 1
    assert list(v) == [k]
    assert y not in v
    assert k in v
    assert len(idx) == 2


def test_an_object_dropped_and_added_again_is_not_a_member_of_older_views():
    idx = Index()
    x, k = Obj(name="X", g=0), Obj(name="K", g=1)
    idx.add_object_many([x, k])
    view = idx.reduced()
    assert len(view) == 2
    idx.reduce(g=1)
    idx.add_object(x)
    assert len(view) == 1
    assert list(view) == [k]
    assert x not in view
    assert names(view.collect()) == ["K"]
    assert len(idx) == 2 and x in idx


def test_a_sub_view_made_after_a_narrowing_stays_closed():
    idx = Index()
    x, k = Obj(name="X", x=2, g=0), Obj(name="K", x=1, g=1)
    idx.add_object_many([x, k])
    view = idx.reduced()
    idx.reduce(g=1)
    sub = view.reduced_query(Q.ne("x", 2))
    assert names(sub.collect()) == ["K"]
    idx.add_object(x)  # the dropped object comes back, with x == 2
    assert names(sub.collect()) == ["K"]
    assert sub.reduced_query(Q.eq("x", 2)).collect() == []
    # ... and is found by the index itself
    assert names(idx.reduced_query(Q.eq("x", 2)).collect()) == ["X"]


def test_adding_a_held_object_again_keeps_it_in_older_views():
    idx = Index()
    a = Obj(name="A")
    idx.add_object(a)
    view = idx.reduced()
    idx.add_object(a)
    idx.add_object_many([a])
    assert view.collect() == [a]


def test_a_view_keeps_its_engine_current_after_the_index_is_gone():
    idx = Index()
    b = Obj(name="b", n=5)
    idx.add_object(b)
    view = idx.reduced()
    del idx
    gc.collect()
    b.n = 6
    assert view.reduced(n=6).collect() == [b]
    assert view.reduced(n=5).collect() == []
    assert view.reduced_query(Q.gt("n", 5)).collect() == [b]
    assert view.rebase().get_by_attribute(n=6) == [b]


# ------------------------------------------------------------- randomized

def holds(o, query):
    """The Python answer: `n` or `p.n` (through an Indexable p) compared with k."""
    op, path, k = query
    v = o.n if path == "n" else getattr(o, "p", None)
    if path == "p.n":
        v = v.n if isinstance(v, Indexable) else None
    return (v == k) == (op == "eq")


def to_q(query):
    op, path, k = query
    return getattr(Q, op)(path, k)


class Model:
    """Brute-force shadow of one index and its views. An object belongs to a view
    if it matched when the view was made and the index has held it without a
    break since."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.seed = seed
        self.idx = Index()
        self.live = []          # objects the test keeps alive
        self.held_since = {}    # id(obj) -> tick at which its current stay began
        self.tick = 0
        self.views = []         # (view, candidate ids, tick at which it was made)

    def held(self):
        return [o for o in self.live if id(o) in self.held_since]

    def matching(self, query):
        return {id(o) for o in self.held() if holds(o, query)}

    def add(self, o):
        self.held_since.setdefault(id(o), self.tick)
        self.tick += 1
        self.idx.add_object(o)

    def forget(self, o):
        """Drops every reference the test holds, so the object dies and its
        identifier is handed out again."""
        self.live.remove(o)
        for other in self.live:
            if getattr(other, "p", None) is o:
                other.p = None
        gc.collect()

    def narrow(self, query):
        kept = self.matching(query)
        for o in self.held():
            o.keep = id(o) in kept
        self.idx.reduce(keep=True)
        for key in [key for key in self.held_since if key not in kept]:
            del self.held_since[key]

    def step(self):
        r = self.rng
        x = r.random()
        query = (r.choice(["eq", "ne"]), r.choice(["n", "p.n"]), r.randint(0, 3))
        if x < 0.3 or len(self.live) < 4:
            o = Obj(n=r.randint(0, 3))
            if self.live and r.random() < 0.5:
                o.p = r.choice(self.live)
            self.live.append(o)
            self.add(o)
        elif x < 0.45:
            o = r.choice(self.live)
            if id(o) not in self.held_since:
                self.forget(o)
        elif x < 0.55:
            self.narrow(query)
        elif x < 0.75:
            o = r.choice(self.live)  # held or dropped
            o.n = r.randint(0, 3)
            if r.random() < 0.3:
                o.p = r.choice(self.live + [None])
        elif x < 0.85:
            self.add(r.choice(self.live))
        elif self.views and r.random() < 0.4:
            parent, candidates, made_at = r.choice(self.views)
            # held objects of the parent that match now
            self.views.append((parent.reduced_query(to_q(query)),
                               candidates & self.matching(query), made_at))
        else:
            self.views.append((self.idx.reduced_query(to_q(query)), self.matching(query), self.tick))
            self.tick += 1

    def check(self):
        where = f"[seed {self.seed}]"
        assert {id(o) for o in self.idx.collect()} == {id(o) for o in self.held()}, where
        for op in ("eq", "ne"):
            for path in ("n", "p.n"):
                for k in range(4):
                    q = (op, path, k)
                    got = {id(o) for o in self.idx.reduced_query(to_q(q)).collect()}
                    assert got == self.matching(q), f"{where} index {q}"
        for view, candidates, made_at in self.views:
            members = {i for i in candidates
                       if i in self.held_since and self.held_since[i] < made_at}
            assert {id(o) for o in view.collect()} == members, f"{where} view collect"
            q = (self.rng.choice(["eq", "ne"]), self.rng.choice(["n", "p.n"]), self.rng.randint(0, 3))
            got = {id(o) for o in view.reduced_query(to_q(q)).collect()}
            assert got == members & self.matching(q), f"{where} view {q}"


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_drops_deaths_and_recreations_under_views(seed):
    m = Model(seed)
    for i in range(400):
        m.step()
        if i % 10 == 0:
            m.check()
    m.check()
