"""An attribute's values change representation with what it holds: numbers
of few distinct keys are postings alone, many keys a key column with its
order; few strings are postings alone, many are laid into positions too.
Every query, ordering and aggregate must answer the same before, across and
after each change, added one by one, in bulk, through assignment and through
container elements, and every invariant must hold (Kavrel._validate)."""

import random

import pytest

import Kavrel
from Kavrel import Index, Indexable, PyQueryExpr as Q


class Item(Indexable):
    pass


N = 600


def few_ints(rng):
    return rng.randrange(4)


def many_floats(rng):
    return rng.uniform(-1000, 1000)


def few_strings(rng):
    return rng.choice(["ab", "abc", "b", "cab"])


def many_strings(rng):
    return "".join(rng.choice("abcd") for _ in range(rng.randint(1, 9)))


def number_queries(rng, values):
    pivots = [rng.choice(values) for _ in range(4)] + [0, 0.5, -2000, 2000, 3]
    for p in pivots:
        yield Q.eq("v", p), lambda x, p=p: x == p
        yield Q.gt("v", p), lambda x, p=p: x > p
        yield Q.ge("v", p), lambda x, p=p: x >= p
        yield Q.lt("v", p), lambda x, p=p: x < p
        yield Q.le("v", p), lambda x, p=p: x <= p
    lo, hi = sorted(rng.sample(values, 2))
    yield Q.bt("v", lo, hi), lambda x: lo <= x <= hi
    members = rng.sample(values, 3) + [12345]
    yield Q.in_("v", members), lambda x: x in members


def string_queries(rng, values):
    pieces = ["", "a", "ab", "b", "ca", "dd", "abc", "zz"] + [rng.choice(values)[:2]]
    for p in pieces:
        yield Q.starts_with("v", p), lambda x, p=p: x.startswith(p)
        yield Q.ends_with("v", p), lambda x, p=p: x.endswith(p)
        yield Q.contains("v", p), lambda x, p=p: p in x
        yield Q.eq("v", p), lambda x, p=p: x == p
    yield Q.bt("v", "ab", "c"), lambda x: "ab" <= x <= "c"
    yield Q.gt("v", "b"), lambda x: x > "b"


def check(idx, objs, queries, where):
    Kavrel._validate(idx)
    for q, pred in queries:
        expected = {id(o) for o in objs if any(pred(x) for x in o.held())}
        got = {id(o) for o in idx.reduced_query(q).collect()}
        assert got == expected, f"{where}: {q!r}"
    # The order of values, read from whichever form holds them.
    values = [x for o in objs for x in o.held()]
    assert idx.min("v") == min(values), where
    assert idx.max("v") == max(values), where
    assert sorted(idx.distinct("v")) == sorted(set(values)), where
    counts = idx.count_by("v")
    for value in set(values):
        assert counts[value] == sum(1 for o in objs if value in o.held()), where
    if not isinstance(objs[0].v, list):
        for reverse in (False, True):
            keys = [o.v for o in idx.sorted_by("v", reverse=reverse)]
            assert keys == sorted(keys, reverse=reverse) and len(keys) == len(objs), where
            first = [o.v for o in idx.sorted_by("v", reverse=reverse, limit=5)]
            assert first == keys[:5], where


class Holder(Item):
    def held(self):
        return self.v if isinstance(self.v, list) else [self.v]


@pytest.mark.parametrize("kind", ["numbers", "strings"])
@pytest.mark.parametrize("bulk", [False, True])
@pytest.mark.parametrize("in_lists", [False, True])
def test_queries_agree_across_changes_of_form(kind, bulk, in_lists):
    rng = random.Random(f"{kind}{bulk}{in_lists}")
    few, many = (few_ints, many_floats) if kind == "numbers" else (few_strings, many_strings)
    queries = number_queries if kind == "numbers" else string_queries

    def value(draw):
        return [draw(rng), draw(rng)] if in_lists else draw(rng)

    def flat(objs):
        return [x for o in objs for x in o.held()]

    objs = [Holder(v=value(few)) for _ in range(N)]
    idx = Index()
    if bulk:
        idx.add_object_many(objs)
    else:
        for o in objs:
            idx.add_object(o)
    check(idx, objs, list(queries(rng, flat(objs))), "few values")
    # Many distinct values, assigned one by one: the form changes part way.
    for o in objs:
        o.v = value(many)
    check(idx, objs, list(queries(rng, flat(objs))), "many values")
    # Many more objects in bulk, then back to few values.
    more = [Holder(v=value(many)) for _ in range(N)]
    idx.add_object_many(more)
    objs += more
    check(idx, objs, list(queries(rng, flat(objs))), "many values, grown in bulk")
    for o in objs:
        o.v = value(few)
    check(idx, objs, list(queries(rng, flat(objs))), "few values again")
    # Removals down to a handful keep answering too.
    for o in objs[10:]:
        idx.remove_object(o)
    check(idx, objs[:10], list(queries(rng, flat(objs[:10]))), "after removals")
