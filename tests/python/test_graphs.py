"""Object graphs: objects whose attributes hold each other, directly or in lists, with
cycles of every length (rings, back-pointers, self-references, friends of friends).
An index holds every object once however many references lead to it, dotted paths
answer as the list comprehension over getattr chains does (a list on the way matches
when any element matches), and references that go away give their objects and
identifiers back.

Every scenario runs in a child whose address space, resident size and time are capped
(child_process.run_guarded): an engine that copies what a reference reaches grows
exponentially with cycles through lists, and must fail the test, not take the run down.
"""

import gc
import random
import weakref

import pytest

import Kavrel
from child_process import SANITIZED, run_guarded
from Kavrel import Index, Indexable, PyQueryExpr as Q

DONE = "scenario done"


class Obj(Indexable):
    """Derived, so instances are weak-referenceable and hashable by identity."""


def in_child(name, *args, timeout=60, memory=1 << 30):
    """Runs the scenario function `name` of this module in a capped child."""
    run_guarded(f"import test_graphs as t\nt.{name}(*{args!r})\nprint({DONE!r})\n",
                timeout=timeout, memory=memory, marker=DONE)


# ---------------------------------------------------------------- oracle ---

def flat(v):
    """The elements of lists, tuples and sets at any depth; anything else is itself."""
    if type(v) in (list, tuple, set):
        for e in v:
            yield from flat(e)
    else:
        yield v


def reach(o, path):
    """Every value the getattr chain `path` reaches from o, through containers; a
    missing attribute (or a step from something that is not an Indexable) reaches
    nothing."""
    values = [o]
    for name in path.split("."):
        nxt = []
        for v in values:
            if isinstance(v, Indexable):
                try:
                    got = getattr(v, name)
                except AttributeError:
                    continue
                nxt.extend(flat(got))
        values = nxt
    return values


def eq(path, x):
    """Q.eq and the matching predicate: same kind (ints, strings, the same object)."""
    if isinstance(x, Indexable):
        return Q.eq(path, x), lambda o: any(v is x for v in reach(o, path))
    return Q.eq(path, x), lambda o: any(type(v) is type(x) and v == x for v in reach(o, path))


def gt(path, x):
    return Q.gt(path, x), lambda o: any(type(v) is int and v > x for v in reach(o, path))


def lt(path, x):
    return Q.lt(path, x), lambda o: any(type(v) is int and v < x for v in reach(o, path))


def bt(path, lo, hi):
    return Q.bt(path, lo, hi), lambda o: any(type(v) is int and lo <= v <= hi
                                             for v in reach(o, path))


def in_(path, xs):
    return Q.in_(path, xs), lambda o: any(type(v) is type(x) and v == x
                                          for v in reach(o, path) for x in xs)


def sw(path, prefix):
    return Q.starts_with(path, prefix), lambda o: any(type(v) is str and v.startswith(prefix)
                                                      for v in reach(o, path))


def not_(case):
    q, f = case
    return Q.not_(q), lambda o: not f(o)


def ne(path, x):
    q, f = eq(path, x)
    return Q.ne(path, x), lambda o: not f(o)


def and_(*cases):
    return Q.and_(*[q for q, _ in cases]), lambda o: all(f(o) for _, f in cases)


def or_(*cases):
    return Q.or_(*[q for q, _ in cases]), lambda o: any(f(o) for _, f in cases)


def answer(idx, q):
    got = idx.reduced_query(q).collect()
    ids = {id(o) for o in got}
    assert len(ids) == len(got), f"{q!r}: an object listed twice"
    return ids


def check(idx, members, cases, where=""):
    """Every case answers as its predicate over the members; the invariants hold."""
    try:
        Kavrel._validate(idx)
    except BaseException as e:  # FatalError derives from BaseException
        raise AssertionError(f"{where}: {e}") from None
    for q, f in cases:
        expected = {id(o) for o in members if f(o)}
        assert answer(idx, q) == expected, f"{where}: {q!r}"


def elements(objs):
    """How many container elements (nested containers counted too) the attribute
    values of objs hold."""
    def count(v):
        if type(v) in (list, tuple, set):
            return len(v) + sum(count(e) for e in v)
        return 0
    return sum(count(getattr(o, name)) for o in objs for name in dir(o)
               if not name.startswith("_") and not callable(getattr(o, name)))


def collect_garbage():
    for _ in range(3):
        gc.collect()


# -------------------------------------------------------------- graphs ---

def ring(n, cls=Obj):
    """o.nb = [next, prev], o.me = o: two cycles through a list at every object."""
    objs = [cls(i=i, name=f"r{i}") for i in range(n)]
    for i, o in enumerate(objs):
        o.nb = [objs[(i + 1) % n], objs[i - 1]]
        o.me = o
    return objs


def friends(n, k=5, seed=7):
    rng = random.Random(seed)
    people = [Obj(name=f"p{i}", age=rng.randint(0, 99)) for i in range(n)]
    for p in people:
        p.friends = rng.sample(people, k)
    return people


def tree(parents, per_parent, seed=3):
    """Parents with lists of children pointing back; every fifth parent has a parent."""
    rng = random.Random(seed)
    ps = [Obj(name=f"P{i}", age=rng.randint(30, 90)) for i in range(parents)]
    kids = []
    for p in ps:
        p.children = [Obj(name=f"{p.name}c{j}", age=rng.randint(0, 29)) for j in range(per_parent)]
        for c in p.children:
            c.parent = p
        kids += p.children
    for i, p in enumerate(ps):
        if i % 5 and i >= 5:
            p.parent = ps[i - i % 5]
            p.parent.children = p.parent.children + [p]
    return ps, kids


def owned(n, owners):
    bosses = [Obj(name=f"o{i}", age=i % 100) for i in range(owners)]
    return [Obj(i=i, owner=bosses[i % owners]) for i in range(n)], bosses


# ------------------------------------------------------- fault sequences ---

# Steps over items I0..I4 (attribute `child`) and children K0..K4 (`parent`, and
# `k` = their number) that once left an index with a value held for an identifier
# that was no longer an object (nor, while elements had identifiers of their own, an
# element of one).
FAULT_SEQUENCES = {
    "child-parent-8": ["I3.child = K3", "K0.parent = I2", "I0.child = K3", "idx.add_object(I0)",
                       "K3.parent = I3", "idx.add_object(I3)", "I0.child = K0", "I3.child = K2"],
    "child-parent-10": ["I1.child = K2", "K1.parent = I0", "I0.child = K2", "idx.add_object(I0)",
                        "K0.parent = I2", "K2.parent = I1", "idx.add_object(I1)", "I0.child = K0",
                        "K1.parent = I0", "I1.child = K1"],
    # the first sequence with the references held in lists
    "child-parent-lists": ["I3.child = [K3]", "K0.parent = [I2]", "I0.child = [K3, 1]",
                           "idx.add_object(I0)", "K3.parent = [I3]", "idx.add_object(I3)",
                           "I0.child = [K0]", "I3.child = [K2, K3]"],
    # and added in bulk, the children too, then taken apart again
    "child-parent-bulk": ["I3.child = K3", "K0.parent = I2", "I0.child = K3",
                          "idx.add_object_many([I0, K3])", "K3.parent = I3",
                          "idx.add_object_many([I3, K0])", "I0.child = K0", "I3.child = K2",
                          "idx.remove_object(K3)", "K2.parent = I0", "del I0.child",
                          "idx.add_object(K3)", "idx.reduce(**{'child.parent.child.k': 2})"],
}
FAULT_PATHS = ["child.parent.child.k", "child.k", "child.parent.child.parent.child.k",
               "parent.child.k"]


def fault_sequence(name):
    ns = {"idx": Index()}
    for i in range(5):
        ns[f"I{i}"] = Obj(name=f"I{i}")
        ns[f"K{i}"] = Obj(name=f"K{i}", k=i)
    idx = ns["idx"]
    members = []
    cases = [eq(path, v) for path in FAULT_PATHS for v in range(6)]
    cases += [ne("child.parent.child.k", 2), eq("child.parent", ns["I3"])]
    for step, stmt in enumerate(FAULT_SEQUENCES[name]):
        exec(stmt, ns)
        if stmt.startswith("idx.reduce("):
            kw = eval(stmt[len("idx.reduce(**"):-1])
            (path, v), = kw.items()
            members = [o for o in members if eq(path, v)[1](o)]
        elif stmt.startswith("idx.remove_object("):
            gone = ns[stmt[len("idx.remove_object("):-1]]
            members = [o for o in members if o is not gone]
        elif stmt.startswith("idx.add_object"):
            members = list({id(o): o for o in members + list(idx)}.values())
        check(idx, members, cases, f"after step {step + 1} ({stmt})")
    assert {id(o) for o in idx} == {id(o) for o in members}


@pytest.mark.parametrize("name", FAULT_SEQUENCES)
def test_fault_sequences(name):
    """After every step the invariants hold and every path answers as the comprehension."""
    in_child("fault_sequence", name)


# ---------------------------------------------------------------- rings ---

def ring_scenario(n, bulk):
    collect_garbage()
    baseline = Kavrel._live_identifiers()
    objs = ring(n)
    idx = Index()
    if bulk:
        idx.add_object_many(objs)
    else:
        for o in objs:
            idx.add_object(o)
    used = Kavrel._live_identifiers() - baseline
    bound = len(objs) + elements(objs)
    assert used <= bound, f"{used} identifiers for {len(objs)} objects and their elements"
    rng = random.Random(n)
    picks = rng.sample(range(n), min(n, 6))
    cases = [eq(p, k) for k in picks
             for p in ("i", "nb.i", "nb.nb.i", "me.nb.me.nb.i", "nb.nb.nb.nb.i")]
    cases += [gt("nb.nb.i", n - 3), lt("me.nb.i", 2), bt("nb.nb.nb.i", 1, 2),
              not_(eq("nb.nb.i", 0)), eq("nb", objs[0]), eq("me.me", objs[-1]),
              and_(sw("nb.name", "r1"), lt("i", n // 2)), in_("nb.me.i", [0, n - 1])]
    check(idx, objs, cases, "ring")
    # broken at one place, closed again through another object, self-loops
    objs[0].nb = [objs[1]]
    check(idx, objs, cases, "ring broken")
    objs[0].nb = [objs[1], objs[n // 2]]
    objs[n // 2].me = objs[0]
    check(idx, objs, cases, "ring closed through the middle")
    idx.remove_object(objs[1])
    objs[1].i = -1
    members = [o for o in objs if o is not objs[1]]
    check(idx, members, cases + [eq("nb.i", -1)], "one object removed and changed")
    idx.add_object(objs[1])
    check(idx, objs, cases + [eq("nb.i", -1)], "added again")


@pytest.mark.parametrize("bulk", [True, False], ids=["add_object_many", "add_object"])
@pytest.mark.parametrize("n", [16, 1000])
def test_rings_add_and_answer(n, bulk):
    """Rings `o.nb = [next, prev]; o.me = o` index in one pass over the objects: the
    child is capped at 1 GiB and a minute, far above what one pass costs."""
    in_child("ring_scenario", n, bulk)


# -------------------------------------------------------------- friends ---

def friends_scenario():
    rng = random.Random(11)
    people = friends(300)
    members = people[:250]          # the others are reached through friends only
    idx = Index()
    idx.add_object_many(members[:100])
    for p in members[100:]:
        idx.add_object(p)

    def cases():
        someone = rng.choice(people)
        return [gt("friends.age", 70), gt("friends.friends.age", 95),
                lt("friends.friends.friends.age", 2), eq("friends.name", someone.name),
                eq("friends", someone), eq("friends.friends", someone),
                in_("friends.friends.age", [3, 50]), not_(gt("friends.age", 20)),
                and_(gt("age", 50), lt("friends.age", 10)),
                or_(eq("friends.friends.friends.friends.name", "p7"), bt("friends.age", 40, 41)),
                sw("friends.friends.name", "p29"), ne("friends.age", 30)]

    check(idx, members, cases(), "fresh")
    for p in rng.sample(people, 40):      # members and the others alike
        p.age = rng.randint(0, 99)
    check(idx, members, cases(), "ages changed")
    for p in rng.sample(people, 30):
        x = rng.random()
        if x < 0.5:
            p.friends = rng.sample(people, rng.randint(0, 6))
        elif x < 0.7:
            p.friends = p.friends + [p]      # a friend of oneself
        elif x < 0.85:
            del p.friends
        else:
            p.friends = (rng.choice(people), [rng.choice(people)])
    check(idx, members, cases(), "friendships changed")
    gone = rng.sample(members, 25)
    for p in gone:
        idx.remove_object(p)
    members = [p for p in members if p not in gone]
    for p in gone:
        p.age = 100                       # still reached as friends of members
    check(idx, members, cases() + [eq("friends.age", 100)], "removed and changed")
    idx.add_object_many(gone)
    members += gone
    check(idx, members, cases() + [eq("friends.age", 100)], "added again")
    v = rng.choice([a for p in members for a in reach(p, "friends.age")] or [5])
    idx.reduce(**{"friends.age": v})
    members = [p for p in members if eq("friends.age", v)[1](p)]
    check(idx, members, cases(), "narrowed by a dotted path")


def test_friends_graph():
    in_child("friends_scenario")


# ---------------------------------------------------------------- trees ---

def tree_scenario():
    rng = random.Random(5)
    parents, kids = tree(30, 5)
    members = parents + kids[::2]
    idx = Index()
    idx.add_object_many(members)

    def cases():
        p, c = rng.choice(parents), rng.choice(kids)
        return [eq("children.parent", p), eq("children.parent.name", p.name),
                eq("parent.children", c), eq("parent.children.name", c.name),
                gt("parent.children.age", 25), eq("parent.parent.name", parents[5].name),
                lt("children.children.age", 5), eq("children.parent.children.parent", p),
                not_(eq("parent.parent.children.parent.name", parents[10].name)),
                and_(lt("age", 10), gt("parent.age", 60))]

    check(idx, members, cases(), "fresh")
    for _ in range(20):                  # a child moves to another parent, both sides updated
        c, new = rng.choice(kids), rng.choice(parents)
        old = c.parent
        if isinstance(old, Obj) and hasattr(old, "children"):
            old.children = [x for x in old.children if x is not c]
        c.parent = new
        new.children = new.children + [c]
    check(idx, members, cases(), "children moved")
    parents[7].parent = parents[7]            # its own parent
    parents[8].children = [parents[8], parents[9]]
    parents[9].parent = parents[8]
    del kids[0].parent
    check(idx, members, cases(), "self-parent, a parent among the children, one orphan")
    idx.reduce(**{"parent.name": parents[0].name})
    members = [o for o in members if eq("parent.name", parents[0].name)[1](o)]
    check(idx, members, cases(), "narrowed to the children of one parent")


def test_parent_children_trees():
    in_child("tree_scenario")


# ---------------------------------------------------------- unreachable ---

def unreachable_scenario():
    """Objects no reference from a member leads to never change an answer, whatever
    is done to them, including removed members and objects that once were reachable."""
    a, b, c = Obj(n=1, name="a"), Obj(n=2, name="b"), Obj(n=3, name="c")
    x, y = Obj(n=10, name="x"), Obj(n=20, name="y")
    a.nb, b.nb, c.nb = [b, x], [c, a], [a, y]
    x.nb, y.nb = [y, a], [x]
    idx = Index()
    members = [a, b, c]
    idx.add_object_many(members)
    cases = [eq(p, v) for p in ("nb.n", "nb.nb.n", "nb.nb.nb.n", "nb.nb.nb.nb.n")
             for v in (1, 2, 3, 10, 20, 30)] + [gt("nb.nb.n", 5), eq("nb", x), eq("nb.nb", y)]
    check(idx, members, cases, "fresh")
    a.nb, c.nb = [b], [a]                     # x and y are now out of reach
    detached = [answer(idx, q) for q, _ in cases]
    check(idx, members, cases, "x and y detached")
    x.n, y.n = 30, 30
    x.nb, y.nb = [a, b, c], [y, [x, a]]       # they point at members: still out of reach
    y.me = y
    del x.name
    check(idx, members, cases, "x and y changed")
    assert [answer(idx, q) for q, _ in cases] == detached
    idx.remove_object(c)                      # c was reached from b: b.nb still holds it
    members = [a, b]
    check(idx, members, cases, "c removed")
    b.nb = [a]
    left = [answer(idx, q) for q, _ in cases]
    c.n, c.nb = 99, [x, y, c]
    check(idx, members, cases + [eq("nb.n", 99)], "c out of reach and changed")
    assert [answer(idx, q) for q, _ in cases] == left
    b.nb = [a, c]                             # back in reach: its values count again
    check(idx, members, cases + [eq("nb.n", 99), eq("nb.nb.nb.n", 30)], "c in reach again")


def test_unreachable_objects_never_change_an_answer():
    in_child("unreachable_scenario")


# --------------------------------------------------------------- memory ---

def freed_scenario(how, ring_size):
    """An object only an indexed object refers to (cycles included) is freed once
    nothing refers to it any more: the index keeps no reference of its own to objects
    it holds only as targets of references."""
    idx = Index()
    keep = Obj(name="keep")
    holder = Obj(name="holder")
    child = Obj(name="child", n=1)
    child.back = holder                  # a cycle holder -> child -> holder
    child.me = child
    holder.kids = [child, keep]
    holder.first = child
    hung = ring(ring_size)
    if hung:
        holder.ring = hung[0]
    idx.add_object_many([keep, holder])
    assert answer(idx, Q.eq("kids.n", 1)) == {id(holder)}
    if ring_size > 2:
        assert answer(idx, Q.eq("ring.nb.nb.i", 2)) == {id(holder)}
    watched = [weakref.ref(child)] + [weakref.ref(o) for o in hung]
    del child, hung
    if how == "reassign":
        holder.kids = [keep]
        holder.first = None
        if ring_size:
            del holder.ring
        expected = {id(keep), id(holder)}
    elif how == "remove_object":
        idx.remove_object(holder)
        watched.append(weakref.ref(holder))
        del holder
        expected = {id(keep)}
    elif how == "reduce":
        idx.reduce(name="keep")
        watched.append(weakref.ref(holder))
        del holder
        expected = {id(keep)}
    elif how == "drop the index":
        watched.append(weakref.ref(holder))
        del holder, idx
        idx = None
        expected = None
    collect_garbage()
    alive = [w for w in watched if w() is not None]
    assert not alive, f"{len(alive)} of {len(watched)} objects still alive after {how}"
    if idx is not None:
        assert {id(o) for o in idx} == expected
        assert answer(idx, Q.eq("kids.n", 1)) == set()
        Kavrel._validate(idx)


@pytest.mark.parametrize("ring_size", [0, 16], ids=["cycle", "cycle and ring"])
@pytest.mark.parametrize("how", ["reassign", "remove_object", "reduce", "drop the index"])
def test_objects_only_references_held_are_freed(how, ring_size):
    in_child("freed_scenario", how, ring_size)


def identifiers_scenario(graph):
    """The identifiers in use after adding a graph are at most one per object plus
    one per container element; dropping the index gives back all but the objects'."""
    collect_garbage()
    baseline = Kavrel._live_identifiers()
    if graph == "ring":
        objs = ring(64)
    elif graph == "friends":
        objs = friends(500)
    elif graph == "tree":
        ps, kids = tree(50, 10)
        objs = ps + kids
    else:
        items, bosses = owned(2000, 20)
        objs = items + bosses
    created = Kavrel._live_identifiers() - baseline
    idx = Index()
    idx.add_object_many(objs)
    used = Kavrel._live_identifiers() - baseline
    bound = len(objs) + elements(objs)
    assert used <= bound, (f"{graph}: {used} identifiers for {len(objs)} objects and "
                           f"{bound - len(objs)} container elements")
    Kavrel._validate(idx)
    del idx
    collect_garbage()
    assert Kavrel._live_identifiers() - baseline == created


@pytest.mark.parametrize("graph", ["ring", "friends", "tree", "owners"])
def test_identifiers_follow_objects_and_elements(graph):
    in_child("identifiers_scenario", graph)


def churn_scenario(rounds):
    """Fresh rings are hooked onto members, indexed, re-pointed, removed and dropped,
    round after round: the identifiers in use come back to where they were."""
    rng = random.Random(1)
    members = [Obj(i=i) for i in range(40)]
    for i, o in enumerate(members):
        o.nb = [members[(i + 1) % 40]]
    idx = Index()
    idx.add_object_many(members)
    collect_garbage()
    start = Kavrel._live_identifiers()
    peaks = []
    for r in range(rounds):
        fresh = ring(rng.randint(2, 8))
        host = rng.choice(members)
        host.extra = [fresh[0], host]
        idx.add_object_many(fresh[::2])
        for o in fresh:
            o.nb = o.nb + [rng.choice(members), rng.choice(fresh)]
        rng.choice(fresh).me = host
        assert answer(idx, Q.eq("extra.nb.i", fresh[1].i)) >= {id(host)}
        for o in fresh[::2]:
            idx.remove_object(o)
        del host.extra
        del fresh, o
        if r % 10 == 9:
            collect_garbage()
            peaks.append(Kavrel._live_identifiers() - start)
    Kavrel._validate(idx)
    assert peaks[-1] == 0, f"identifiers left over after each ten rounds: {peaks}"


def test_identifiers_come_back_under_churn():
    in_child("churn_scenario", 30 if SANITIZED else 200)
