"""Randomized differential tests: every query answer of Kavrel is compared with a
brute-force evaluation in plain Python over the same objects.

The generator is seeded; the seed is part of every failure message so a failing
run can be replayed with the same data and queries.
"""

import datetime as dt
import enum
import math
import operator
import os
import random
from decimal import Decimal
from fractions import Fraction

import pytest

import Kavrel
from Kavrel import Index, Indexable, PyQueryExpr as Q

from child_process import SANITIZED, run_guarded


class Obj(Indexable):
    """Derived class, so instances are weak-referenceable and hashable by identity."""


class MyInt(int):
    """An int subclass: classified as an unknown value, equal to nothing."""


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 4


class Status(enum.Enum):
    ON = 1
    OFF = 2


class Tag(str, enum.Enum):
    A = "a"
    B = "bé"


UTC = dt.timezone.utc
PLUS2 = dt.timezone(dt.timedelta(hours=2))
# Values of the kinds found beside numbers and strings: enum members, bytes,
# dates and times, durations, decimals and fractions (exact and not).
KEYED_VALUES = [
    Level.LOW, Level.HIGH, Status.ON, Status.OFF, Tag.A, Tag.B,
    b"", b"a", b"ab", b"b\x00", b"\xff",
    dt.date(2026, 12, 15), dt.date(2025, 1, 1), dt.date(1, 1, 1),
    dt.datetime(2026, 12, 15, 10, 30), dt.datetime(2026, 12, 15), dt.datetime(2025, 6, 1, 0, 0, 0, 1),
    dt.datetime(2026, 12, 15, 10, 30, tzinfo=UTC), dt.datetime(2026, 12, 15, 12, 30, tzinfo=PLUS2),
    dt.datetime(2026, 12, 15, 11, 0, tzinfo=PLUS2), dt.datetime(1, 1, 1, 1, tzinfo=PLUS2),
    dt.time(10, 30), dt.time(0), dt.time(8, 30, tzinfo=UTC), dt.time(10, 30, tzinfo=PLUS2),
    dt.time(1, 0, tzinfo=PLUS2),
    dt.timedelta(0), dt.timedelta(days=-1, seconds=5), dt.timedelta(hours=3), dt.timedelta(days=400),
    Decimal("1.5"), Decimal("0.1"), Decimal("-0.1"), Decimal("2"), Decimal("NaN"), Decimal("1e30"),
    Decimal("-Infinity"), Fraction(1, 10), Fraction(1, 3), Fraction(-7, 2), Fraction(4, 2),
]


# Every invariant of the indexes under test (Kavrel._validate) is checked at the end of
# each test; with KAVREL_VALIDATE_EACH_STEP set (make debug-tests sets it) also after
# every bulk add, narrowing, union and rebase, and after every ONE_STRIDE-th change of
# one object (an assignment, add_object or remove_object): a check costs a pass over the
# index, which after each of those would take the test past its watchdog.
EACH_STEP = bool(os.environ.get("KAVREL_VALIDATE_EACH_STEP"))
ONE_STRIDE = 40

# KAVREL_SEED=<n> replays one seed (it is printed with every failure). Under a sanitizer,
# where the brute-force oracle runs several times slower, one seed of each test runs.
SEEDS = ([int(os.environ["KAVREL_SEED"])] if os.environ.get("KAVREL_SEED")
         else [11] if SANITIZED else [11, 2024, 90017])

ATTRS = ["a", "b", "s", "l", "o", "g"]
RARE = "rare"          # only ever set by reassignments after adding
ABSENT = "zz_absent"   # never set on any object
STR_ALPHABET = "abé"
DATES = ["2026-12-15", "2026-12-1", "2026-01-05", "2025-12-31", "2026-12-15T10:00", "2026"]
BIG_INTS = [2**62, -(2**62), 2**62 - 1, 2**53 + 1, 2**60, -(2**63), 2**63 - 1,
            2**63, 2**64, 2**64 + 1, -(2**64) - 1, 10**20, -(2**70), 2**1024 + 7, -(10**400)]
SPECIAL_FLOATS = [2.0**60, 2.0**53, 2.0**53 + 2.0, 2.0**62, -(2.0**62), 1e300, -1e300, 1e20, 2.0**64,
                  -0.0, 0.0, math.inf, -math.inf, math.nan, -math.nan, 1.0, -1.0, 0.5]


# ---------------------------------------------------------------- oracle ---

def atoms(value):
    """Leaves of a value: containers (list, tuple, set; nested) are flattened, a dict
    records nothing, everything else is itself."""
    t = type(value)
    if t is list or t is tuple or t is set:
        for e in value:
            yield from atoms(e)
    elif t is dict:
        return
    else:
        yield value


def kind_of(v):
    """The family Python compares a value within (None: found by nothing)."""
    t = type(v)
    if t is bool:
        return "bool"
    if t is int or t is float or t is Decimal or t is Fraction:
        return "num"
    if t is str:
        return "str"
    if isinstance(v, enum.Enum):
        if isinstance(v, (int, float)):
            return "num"
        return "str" if isinstance(v, str) else "enum"
    if v is None:
        return "none"
    if t is bytes:
        return "bytes"
    if t is dt.datetime:
        return "datetime" if v.utcoffset() is None else "aware datetime"
    if t is dt.date:
        return "date"
    if t is dt.time:
        return "time" if v.utcoffset() is None else "aware time"
    if t is dt.timedelta:
        return "timedelta"
    if isinstance(v, Indexable):
        return "indexable"
    return None


ORDERED = {"num", "str", "bytes", "date", "datetime", "aware datetime", "time", "aware time",
           "timedelta"}


def is_num(v):
    return kind_of(v) == "num"


def python_compare(cmp, a, b):
    """Python's own comparison; one it refuses (a decimal NaN) is no match."""
    try:
        return cmp(a, b)
    except ArithmeticError:
        return False


def is_nan(v):
    return type(v) is float and math.isnan(v)


def eq_atom(a, op):
    kind = kind_of(op)
    if kind is None or kind_of(a) != kind:
        return False
    if kind in ("bool", "indexable", "none", "enum"):
        return a is op
    return python_compare(operator.eq, a, op)   # NaN: never equal


def make_atom_pred(op, args):
    if op == "eq":
        v = args[0]
        return lambda a: eq_atom(a, v)
    if op == "in":
        vals = list(args[0])
        return lambda a: any(eq_atom(a, v) for v in vals)
    if op in ("gt", "ge", "lt", "le"):
        v = args[0]
        cmp = {"gt": operator.gt, "ge": operator.ge, "lt": operator.lt, "le": operator.le}[op]
        # Python's own comparison (exact between ints, floats, decimals and
        # fractions, False with a NaN, code point order for str) within one
        # ordered family.
        kind = kind_of(v)
        if kind in ORDERED:
            return lambda a: kind_of(a) == kind and python_compare(cmp, a, v)
        return lambda a: False
    if op == "bt":
        lo, hi = args
        kind = kind_of(lo)
        return lambda a: (kind_of(a) == kind and python_compare(operator.le, lo, a)
                          and python_compare(operator.le, a, hi))
    if op in ("sw", "ew", "ct"):
        v = args[0]
        if op == "sw" and type(v) is bytes:
            return lambda a: type(a) is bytes and a.startswith(v)
        if type(v) is not str:
            return lambda a: False
        # str-valued enum members are strings too
        meth = {"sw": str.startswith, "ew": str.endswith, "ct": str.__contains__}[op]
        return lambda a: kind_of(a) == "str" and meth(a, v)
    raise AssertionError(op)


class World:
    """Objects in three levels (leaves, mids that may refer to leaves, tops that may
    refer to mids and leaves), plus a shadow copy of every attribute value. Some
    objects of every level then refer to any object (themselves included), so
    dotted paths run through reference cycles of every length."""

    def __init__(self, seed, n_leaf=500, n_mid=500, n_top=1000, long_strings=False):
        self.seed = seed
        self.rng = random.Random(seed)
        self.long_strings = long_strings
        self.shadow = {}
        self.level_of = {}
        self.all = None
        self.levels = [[], [], []]
        self.shared_lists = [[1, "a", True], [2.5, ["b", 0]], ("é", -1)]
        self.indexes = []   # checked by changed() and validate_all()
        self.single_changes = 0
        for level, n in enumerate((n_leaf, n_mid, n_top)):
            for _ in range(n):
                self.create(level)
        self.all = self.levels[0] + self.levels[1] + self.levels[2]
        self.close_cycles(len(self.all) // 25)

    def close_cycles(self, n):
        """Points `o` (directly or inside a list) of n random objects at any object."""
        for _ in range(n if self.all else 0):
            o, target = self.rng.choice(self.all), self.rng.choice(self.all)
            self.assign(o, "o", target if self.rng.random() < 0.8 else [target, 1])

    # -- values --
    def rand_str(self):
        r = self.rng
        if r.random() < 0.08:
            return ""
        if r.random() < 0.08:
            return r.choice(DATES)       # strings sharing long prefixes
        hi = 14 if self.long_strings else 4
        if r.random() < 0.1:
            hi = 9
        return "".join(r.choice(STR_ALPHABET) for _ in range(r.randint(1, hi)))

    def scalar(self):
        r = self.rng
        x = r.random()
        if x < 0.30:
            return r.randint(-4, 4)
        if x < 0.36:
            return r.choice(BIG_INTS)
        if x < 0.50:
            return r.choice([r.randint(-8, 8) / 2, r.choice(SPECIAL_FLOATS)])
        if x < 0.74:
            return self.rand_str()
        if x < 0.80:
            return r.random() < 0.5
        if x < 0.86:
            return None
        if x < 0.96:
            return r.choice(KEYED_VALUES)
        return r.choice([MyInt(1), bytearray(b"a"), {"k": 1}, object(), frozenset([1])])

    def value(self, level, depth=0):
        """A random attribute value for an object of the given level."""
        r = self.rng
        x = r.random()
        if level > 0 and x < 0.12:
            return self.lower_object(level)
        if x < 0.02 and self.shared_lists:
            return self.rng.choice(self.shared_lists)      # one list object held by many
        if depth < 2 and x < 0.27:
            n = r.randint(0, 4)
            items = [self.value(level, depth + 1) for _ in range(n)]
            return items if r.random() < 0.7 else tuple(items)
        if depth < 2 and x < 0.30:
            return {r.choice([r.randint(-3, 3), self.rand_str(), 2.5]) for _ in range(r.randint(0, 3))}
        return self.scalar()

    def lower_object(self, level):
        lower = self.levels[0] if level == 1 or self.rng.random() < 0.3 else self.levels[1]
        return self.rng.choice(lower)

    def attr_value(self, level, name):
        r = self.rng
        if name == "g":
            return r.randint(0, 2)
        if name == "o" and level > 0:
            x = r.random()
            if x < 0.55:
                return self.lower_object(level)
            if x < 0.7:
                return [self.lower_object(level), r.randint(0, 3)]
            if x < 0.75:
                return ([self.lower_object(level)], "a")
            if x < 0.85:
                return None
        if name == "s" and r.random() < 0.8:
            return self.rand_str()
        return self.value(level)

    def create(self, level):
        attrs = {}
        for name in ATTRS:
            if name == "g" or self.rng.random() < 0.85:
                attrs[name] = self.attr_value(level, name)
        o = self.adopt(attrs, level)
        self.levels[level].append(o)
        return o

    def adopt(self, attrs, level=0):
        o = Obj(**attrs)
        self.level_of[id(o)] = level
        self.shadow[id(o)] = dict(attrs)
        if self.all is not None:
            self.all.append(o)
        return o

    def assign(self, o, name, v):
        setattr(o, name, v)
        self.shadow[id(o)][name] = v
        self.changed_one("assignment")

    def watch(self, index):
        """Registers an index whose invariants are checked; returns it."""
        self.indexes.append(index)
        return index

    def validate_all(self, where):
        for n, index in enumerate(self.indexes):
            try:
                Kavrel._validate(index)
            except BaseException as e:  # FatalError derives from BaseException
                raise AssertionError(f"[seed {self.seed}] {where}: index #{n}: {e}") from None

    def changed(self, where):
        """After a change to the watched indexes: their invariants in debug runs."""
        if EACH_STEP:
            self.validate_all(where)

    def changed_one(self, where):
        """After a change of one object: changed() every ONE_STRIDE-th time."""
        self.single_changes += 1
        if self.single_changes % ONE_STRIDE == 0:
            self.changed(f"{where} (change #{self.single_changes})")

    def reassign_random(self, n, pool=None):
        pool = pool or self.all
        for _ in range(n):
            o = self.rng.choice(pool)
            r = self.rng.random()
            name = RARE if r < 0.05 else self.rng.choice(ATTRS)
            if 0.91 < r <= 0.94 and name in self.shadow[id(o)]:
                v = self.shadow[id(o)][name]                  # the value it already has
            elif r > 0.97 and self.level_of[id(o)] > 0:
                v = self.lower_object(self.level_of[id(o)])          # Indexable
            elif r > 0.94:
                v = None
            else:
                v = self.attr_value(self.level_of[id(o)], name)
            self.assign(o, name, v)

    # -- oracle --
    def path_any(self, o, parts, pred):
        d = self.shadow[id(o)]
        if parts[0] not in d:
            return False
        v = d[parts[0]]
        if len(parts) == 1:
            return any(pred(a) for a in atoms(v))
        rest = parts[1:]
        return any(self.path_any(c, rest, pred) for c in atoms(v) if isinstance(c, Indexable))

    def compile(self, q):
        kind = q[0]
        if kind == "and":
            subs = [self.compile(s) for s in q[1]]
            return lambda o: all(f(o) for f in subs)
        if kind == "or":
            subs = [self.compile(s) for s in q[1]]
            return lambda o: any(f(o) for f in subs)
        if kind == "not":
            f = self.compile(q[1])
            return lambda o: not f(o)
        if kind == "ne":
            f = self.compile(("eq", q[1], q[2]))
            return lambda o: not f(o)
        parts = q[1].split(".")
        pred = make_atom_pred(kind, q[2:])
        return lambda o: self.path_any(o, parts, pred)

    def expected(self, q, members):
        f = self.compile(q)
        return {id(o) for o in members if f(o)}

    def expected_kw(self, kw, members):
        return self.expected(("and", [("eq", k, v) for k, v in kw.items()]), members)

    # -- random queries --
    def rand_path(self):
        r = self.rng
        x = r.random()
        names = ATTRS + [RARE]
        if x < 0.55:
            return r.choice(names) if r.random() > 0.03 else ABSENT
        head = "o" if r.random() < 0.7 else r.choice(names)
        if x < 0.9:
            return head + "." + (r.choice(names) if r.random() > 0.05 else ABSENT)
        if x < 0.95:
            return head + "." + r.choice(["o", "o", "l", "a"]) + "." + r.choice(names)
        return ".".join(["o"] * r.randint(3, 6)) + "." + r.choice(names)

    def atoms_at(self, o, parts):
        d = self.shadow[id(o)]
        if parts[0] not in d:
            return []
        vals = list(atoms(d[parts[0]]))
        if len(parts) == 1:
            return vals
        return [a for c in vals if isinstance(c, Indexable) for a in self.atoms_at(c, parts[1:])]

    def existing_atom(self, path=None):
        """A value found in the data, preferably under the given path."""
        for _ in range(30):
            o = self.rng.choice(self.all)
            if path is None:
                d = self.shadow[id(o)]
                if not d:
                    continue
                vals = list(atoms(d[self.rng.choice(list(d))]))
            else:
                vals = self.atoms_at(o, path.split("."))
            if vals:
                return self.rng.choice(vals)
        return 1

    def operand(self, path=None):
        r = self.rng.random()
        if r < 0.6:
            return self.existing_atom(path)
        if r < 0.9:
            return self.scalar()
        if r < 0.95:
            return self.rng.choice(self.all)
        return self.rng.choice([[1], (1,), None, True, False, 0, 1.0, ""])

    def num_operand(self, path=None):
        for _ in range(10):
            v = self.operand(path)
            if is_num(v):
                return v
        return self.rng.choice([self.rng.randint(-5, 5), self.rng.choice(SPECIAL_FLOATS)])

    def str_operand(self, path=None):
        r = self.rng.random()
        if r < 0.1:
            return ""
        if r < 0.15:
            return self.rng.choice([5, None, True, 2.5, b"a", b""])
        for _ in range(10):
            v = self.existing_atom(path)
            if type(v) is str and v:
                i = self.rng.randint(0, len(v) - 1)
                j = self.rng.randint(i + 1, len(v))
                return v[i:j] if self.rng.random() < 0.8 else v
        return self.rand_str()

    def str_bound(self, path=None):
        """A string bound: a stored string, a prefix of one or a fresh string."""
        for _ in range(10):
            v = self.existing_atom(path)
            if type(v) is str:
                return v[:self.rng.randint(0, len(v))] if self.rng.random() < 0.4 else v
        return self.rand_str()

    def ordered_operand(self, path=None):
        """A date, time, duration, bytes or number of the other kinds."""
        for _ in range(10):
            v = self.existing_atom(path)
            if kind_of(v) in ORDERED - {"str"} and not is_num(v):
                return v
        return self.rng.choice([v for v in KEYED_VALUES if kind_of(v) in ORDERED])

    def same_kind(self, v):
        return self.rng.choice([w for w in KEYED_VALUES if kind_of(w) == kind_of(v)] + [v])

    def rand_leaf(self):
        r = self.rng
        op = r.choice(["eq", "eq", "ne", "gt", "ge", "lt", "le", "bt", "in", "sw", "ew", "ct"])
        path = self.rand_path()
        if op in ("eq", "ne"):
            return (op, path, self.operand(path))
        if op in ("gt", "ge", "lt", "le"):
            x = r.random()
            v = (self.num_operand(path) if x < 0.5 else
                 self.str_bound(path) if x < 0.75 else
                 self.ordered_operand(path) if x < 0.9 else self.operand(path))
            return (op, path, v)
        if op == "bt":
            x = r.random()
            if x < 0.5:
                lo, hi = self.num_operand(path), self.num_operand(path)
            elif x < 0.8:
                lo, hi = self.str_bound(path), self.str_bound(path)
            else:
                lo = self.ordered_operand(path)
                hi = self.same_kind(lo)
            if r.random() < 0.8 and python_compare(operator.lt, hi, lo):
                lo, hi = hi, lo
            return ("bt", path, lo, hi)
        if op == "in":
            vals = [self.operand(path) for _ in range(r.randint(0, 4))]
            return ("in", path, tuple(vals) if r.random() < 0.3 else vals)
        return (op, path, self.str_operand(path))

    def rand_query(self, depth=3):
        r = self.rng
        if depth == 0 or r.random() < 0.45:
            return self.rand_leaf()
        x = r.random()
        if x < 0.4:
            return ("and", [self.rand_query(depth - 1) for _ in range(r.randint(0, 3))])
        if x < 0.75:
            return ("or", [self.rand_query(depth - 1) for _ in range(r.randint(0, 3))])
        return ("not", self.rand_query(depth - 1))

    def rand_kw(self):
        r = self.rng
        kw = {}
        for _ in range(r.randint(0, 2)):
            path = r.choice(["a", "b", "s", "g", "l", "o", "o.a", "o.s", "o.g", "o.o.g", "l.g"])
            kw[path] = self.operand(path) if r.random() < 0.7 else r.randint(0, 2)
        return kw


# ---------------------------------------------------------- translation ---

def to_expr(q):
    kind = q[0]
    if kind == "and":
        return Q.and_(*[to_expr(s) for s in q[1]])
    if kind == "or":
        return Q.or_(*[to_expr(s) for s in q[1]])
    if kind == "not":
        return Q.not_(to_expr(q[1]))
    if kind == "bt":
        return Q.bt(q[1], q[2], q[3])
    fn = {"eq": Q.eq, "ne": Q.ne, "gt": Q.gt, "ge": Q.ge, "lt": Q.lt, "le": Q.le,
          "in": Q.in_, "sw": Q.starts_with, "ew": Q.ends_with, "ct": Q.contains}[kind]
    return fn(q[1], q[2])


def show(q):
    kind = q[0]
    if kind in ("and", "or"):
        return f"{kind}_(" + ", ".join(show(s) for s in q[1]) + ")"
    if kind == "not":
        return f"not_({show(q[1])})"
    return f"{kind}({', '.join(repr(a) if not isinstance(a, Indexable) else f'<obj {id(a):#x}>' for a in q[1:])})"


def ids_of(objs):
    lst = list(objs)
    s = {id(o) for o in lst}
    assert len(s) == len(lst), "collect() returned an object twice"
    return s


class Checker:
    def __init__(self, world):
        self.w = world
        self.failures = []

    def record(self, where, what, expected, actual):
        if expected != actual:
            w = self.w
            by_id = {id(o): o for o in w.all}
            missing = sorted(expected - actual)[:3]
            extra = sorted(actual - expected)[:3]
            def desc(i):
                o = by_id.get(i)
                return repr(w.shadow.get(i)) if o is not None else f"<unknown object {i:#x}>"
            self.failures.append(
                f"[seed {w.seed}] {where}: {what}\n"
                f"   missing {len(expected - actual)} e.g. {[desc(i) for i in missing]}\n"
                f"   extra {len(actual - expected)} e.g. {[desc(i) for i in extra]}")

    def query(self, where, target, members, q):
        try:
            actual = ids_of(target.reduced_query(to_expr(q)).collect())
        except BaseException as e:  # FatalError derives from BaseException
            self.failures.append(f"[seed {self.w.seed}] {where}: {show(q)} raised {e!r}")
            return None
        self.record(where, show(q), self.w.expected(q, members), actual)
        return actual

    def kw(self, where, target, members, kw, method):
        expected = self.w.expected_kw(kw, members)
        try:
            if method == "get_by_attribute":
                actual = ids_of(target.get_by_attribute(**kw))
            else:
                actual = ids_of(target.reduced(**kw).collect())
        except BaseException as e:
            self.failures.append(f"[seed {self.w.seed}] {where}: {method}(**{kw!r}) raised {e!r}")
            return
        self.record(where, f"{method}(**{kw!r})", expected, actual)

    def battery(self, where, target, members, n_queries=45, n_kw=8, is_index=True):
        self.record(where, "collect()", {id(o) for o in members}, ids_of(target.collect()))
        for _ in range(n_queries):
            self.query(where, target, members, self.w.rand_query())
        for _ in range(n_kw):
            kw = self.w.rand_kw()
            methods = ["reduced"] + (["get_by_attribute"] if is_index else [])
            self.kw(where, target, members, kw, self.w.rng.choice(methods))

    def assert_clean(self):
        self.w.validate_all("end of the test")
        assert not self.failures, (
            f"{len(self.failures)} divergences; first ones:\n" + "\n".join(self.failures[:8]))


def add_mixed(world, index, objs):
    """Adds objs with a mix of add_object and add_object_many (list and tuple chunks)."""
    i = 0
    rng = world.rng
    while i < len(objs):
        k = rng.randint(1, 200)
        chunk = objs[i:i + k]
        if rng.random() < 0.3:
            for o in chunk:
                index.add_object(o)
                world.changed_one("add_object")
        else:
            index.add_object_many(chunk if rng.random() < 0.7 else tuple(chunk))
            world.changed("add_object_many")
        i += k


# ---------------------------------------------------------------- tests ---

@pytest.mark.parametrize("seed", SEEDS)
def test_queries_match_brute_force(seed):
    """Random expression and keyword queries on an index, after reassignments,
    on views, after in-place narrowing and on rebased indexes."""
    print(f"differential seed={seed}")
    w = World(seed)
    rng = w.rng
    members = w.levels[2] + w.levels[1][::2] + w.levels[0][::3]
    rng.shuffle(members)
    idx = w.watch(Index())
    add_mixed(w, idx, members)
    # adding some objects a second time changes nothing
    idx.add_object_many(members[:50])
    w.changed("adding again")
    c = Checker(w)
    c.battery("fresh index", idx, members)

    # reassignments: changing types, containers <-> scalars, Indexable <-> None
    w.reassign_random(1500)
    c.battery("after reassignments", idx, members)
    # cycles closed and opened after adding
    w.close_cycles(200)
    c.battery("after closing cycles", idx, members, n_queries=30)

    # views: fixed object sets, current values
    q_view = ("or", [("eq", "g", 0), ("eq", "g", 1)])
    view = idx.reduced_query(to_expr(q_view))
    view_members = [o for o in members if id(o) in w.expected(q_view, members)]
    c.battery("view", view, view_members, n_queries=25, is_index=False)
    sub_kw = {"g": 1}
    sub = view.reduced(**sub_kw)
    sub_members = [o for o in view_members if id(o) in w.expected_kw(sub_kw, view_members)]
    w.reassign_random(600)
    c.battery("view after reassignments", view, view_members, n_queries=20, is_index=False)
    c.battery("view of view after reassignments", sub, sub_members, n_queries=15, is_index=False)

    # objects added after a view was made never enter it
    late = [w.create(rng.randint(0, 2)) for _ in range(30)]
    idx.add_object_many(late)
    w.changed("late adds")
    members = members + late
    c.battery("index with late objects", idx, members, n_queries=15)
    c.record("view after late adds", "collect()", {id(o) for o in view_members}, ids_of(view.collect()))

    # removal: objects leave as if never added, also from views made before;
    # assignments to removed objects (random reassignments reach them) change
    # nothing in the index; removed objects can be added again
    before_removal = idx.reduced()
    gone = rng.sample(members, 200)
    for o in gone:
        assert idx.remove_object(o) is None
        w.changed_one("remove_object")
    gone_ids = {id(o) for o in gone}
    members = [o for o in members if id(o) not in gone_ids]
    c.battery("after removals", idx, members, n_queries=25)
    c.battery("view made before removals", before_removal, members, n_queries=10, n_kw=3,
              is_index=False)
    w.reassign_random(400)
    c.battery("after removals and reassignments", idx, members, n_queries=20)
    back = gone[:100]
    idx.add_object_many(back[:50])
    w.changed("adding removed objects again")
    for o in back[50:]:
        idx.add_object(o)
        w.changed_one("adding a removed object again")
    members = members + back
    c.battery("after adding removed objects again", idx, members, n_queries=20)

    # in-place narrowing, twice, with reassignments in between (also of dropped objects)
    old_view = idx.reduced()
    old_members = list(members)
    for step, kw in enumerate(({"g": rng.choice([0, 1])}, {"o.g": rng.choice([0, 1, 2])})):
        kept_ids = w.expected_kw(kw, members)
        assert idx.reduce(**kw) is None
        w.changed(f"reduce #{step + 1}")
        members = [o for o in members if id(o) in kept_ids]
        c.battery(f"after reduce #{step + 1} {kw}", idx, members, n_queries=30)
        w.reassign_random(500)
        c.battery(f"after reduce #{step + 1} and reassignments", idx, members, n_queries=30)
        # a view made before the narrowing lists and finds only objects still held
        still = [o for o in old_members if id(o) in {id(m) for m in members}]
        c.battery(f"older view after reduce #{step + 1}", old_view, still, n_queries=15,
                  n_kw=3, is_index=False)
        c.battery(f"rebase of older view after reduce #{step + 1}", w.watch(old_view.rebase()),
                  still, n_queries=10, n_kw=2)
        w.changed(f"rebase after reduce #{step + 1}")
    # objects dropped by the narrowing (reassigned meanwhile or not) can be added again
    kept = {id(o) for o in members}
    dropped = [o for o in old_members if id(o) not in kept]
    back = rng.sample(dropped, min(150, len(dropped)))
    idx.add_object_many(back[:75])
    w.changed("adding dropped objects again")
    for o in back[75:]:
        idx.add_object(o)
        w.changed_one("adding a dropped object again")
    members = members + back
    c.battery("after adding dropped objects again", idx, members, n_queries=25)
    w.reassign_random(300, pool=back)
    c.battery("after reassigning re-added objects", idx, members, n_queries=20)

    # rebase a view: a fresh, independent index of exactly the view's objects
    q_rb = ("ne", "g", 2)
    rb_members = [o for o in members if id(o) in w.expected(q_rb, members)]
    rebased = w.watch(idx.reduced_query(to_expr(q_rb)).rebase())
    w.changed("rebase")
    c.battery("rebased index", rebased, rb_members, n_queries=20)
    w.reassign_random(400)
    c.battery("rebased index after reassignments", rebased, rb_members, n_queries=20)
    c.battery("narrowed index after more reassignments", idx, members, n_queries=20)
    c.assert_clean()


@pytest.mark.parametrize("seed", SEEDS)
def test_bulk_and_union_match_single_adds(seed):
    """add_object_many and union_with answer every operator exactly like add_object
    one by one, also after later assignments on the objects of either side."""
    print(f"bulk/union seed={seed}")
    w = World(seed + 1, n_leaf=250, n_mid=250, n_top=500, long_strings=(seed % 2 == 0))
    rng = w.rng
    objs = list(w.levels[2] + w.levels[1][::2] + w.levels[0][::2])
    rng.shuffle(objs)
    half = len(objs) // 2
    part_a, part_b = objs[:half], objs[half - 40:]   # 40 objects in both
    # give the two halves strings of very different lengths so the frames differ
    for o in (part_a if seed % 2 else part_b)[:200]:
        w.assign(o, "s", "".join(rng.choice(STR_ALPHABET) for _ in range(rng.randint(10, 16))))
    # attributes that only one side has
    for o in part_b[:150]:
        w.assign(o, "only_b", rng.choice([rng.randint(0, 3), w.rand_str(), True, [1, "a"]]))
    for o in part_a[:150]:
        w.assign(o, "only_a", rng.choice([rng.randint(0, 3), w.rand_str(), False]))

    one_by_one = w.watch(Index())
    for o in part_a + part_b:
        one_by_one.add_object(o)
        w.changed_one("add_object")
    bulk = w.watch(Index())
    bulk.add_object_many(part_a + part_b)
    a, b = w.watch(Index()), w.watch(Index())
    a.add_object_many(part_a)
    w.changed("add_object_many")
    for o in part_b:
        b.add_object(o)
        w.changed_one("add_object")
    assert a.union_with(b) is None
    w.changed("union_with")
    assert a.union_with(a) is None
    w.changed("union_with itself")

    members = list({id(o): o for o in part_a + part_b}.values())
    c = Checker(w)

    def compare_all(where, n):
        ops = ["eq", "ne", "gt", "ge", "lt", "le", "bt", "in", "sw", "ew", "ct"]
        queries = []
        while len(queries) < n:
            leaf = w.rand_leaf()
            if leaf[0] == ops[len(queries) % len(ops)]:
                queries.append(leaf)
        queries += [w.rand_query() for _ in range(n // 2)]
        queries += [("eq", "only_b", v) for v in (0, 1, "a", True)]
        queries += [("ew", "only_b", "a"), ("eq", "only_a", 2), ("ct", "s", "ab")]
        for q in queries:
            single = c.query(f"{where} one-by-one", one_by_one, members, q)
            for name, target in (("add_object_many", bulk), ("union_with", a)):
                got = c.query(f"{where} {name}", target, members, q)
                # direct comparison with single adds, independent of the brute force
                if single is not None and got is not None:
                    c.record(f"{where} {name} vs one-by-one", show(q), single, got)
            c.query(f"{where} other index of the union", b, part_b, q)
        for _ in range(6):
            kw = w.rand_kw()
            for name, target in (("one-by-one", one_by_one), ("bulk", bulk), ("union", a)):
                c.kw(f"{where} {name}", target, members, kw, "get_by_attribute")
        c.record(where, "union collect()", {id(o) for o in members}, ids_of(a.collect()))

    compare_all("after adding", 66)
    # later assignments on either side's objects keep all three indexes current
    w.reassign_random(500, pool=part_b)
    w.reassign_random(300, pool=part_a)
    for o in part_b[:100]:
        w.assign(o, "s", w.rand_str())
    compare_all("after reassignments", 44)
    c.assert_clean()


def test_unfound_and_awkward_operands():
    """Fixed cases the random generator reaches only rarely."""
    w = World("fixed", 0, 0, 0)
    a = w.adopt(dict(x=1, f=1.0, t=True, s="xa", e="", l=[[1, [2]], ("é",)], n=math.nan, z=0.0))
    b = w.adopt(dict(x=2**60, f=2.0**60, t=1, s="a", e="b", l=[], n=-math.nan, z=-0.0))
    c = w.adopt(dict(x=MyInt(1), s=None, l={"k": 1}, o=a))
    objs = w.all
    idx = w.watch(Index())
    idx.add_object_many(objs)
    chk = Checker(w)
    cases = [
        ("eq", "x", 1), ("eq", "x", True), ("eq", "t", 1), ("eq", "t", True), ("eq", "f", 2**60),
        ("eq", "x", 2.0**60), ("eq", "x", 2**60 + 1), ("eq", "x", MyInt(1)), ("eq", "x", None),
        ("eq", "s", "a"), ("eq", "s", "xa"), ("sw", "s", "a"), ("ew", "s", "a"), ("ct", "s", "x"),
        ("eq", "e", ""), ("sw", "e", ""), ("ew", "e", ""), ("ct", "e", ""), ("eq", "l", 2),
        ("eq", "l", "é"), ("eq", "l", [1, [2]]), ("eq", "n", math.nan), ("ne", "n", math.nan),
        ("in", "n", [math.nan, 7]), ("gt", "n", 1e308), ("lt", "n", -1e308), ("ge", "n", math.inf),
        ("eq", "z", 0.0), ("eq", "z", -0.0), ("eq", "z", 0), ("gt", "x", "a"), ("sw", "s", 5),
        ("gt", "t", 0), ("ge", "x", True), ("bt", "x", 1, 3), ("bt", "x", 3, 1),
        ("bt", "f", 0.5, 2**60), ("eq", "o", a), ("eq", "o", b), ("eq", "o.x", 1), ("ne", "o.x", 1),
        ("eq", "nosuch.y", 3), ("ne", "nosuch", 3), ("in", "x", []), ("or", []), ("and", []),
        ("not", ("eq", "x", 1)), ("in", "x", range(0, 3)), ("eq", "l", {"k": 1}),
        ("ge", "l", 2), ("lt", "l", 2), ("bt", "l", 2, 2), ("gt", "l", 0.5),
    ]
    for q in cases:
        chk.query("fixed objects", idx, objs, q)
    # bounds of bt are two numbers or two strings; anything else is refused
    for q in (("bt", "s", "a", "z"), ("bt", "o.s", "", "xa"), ("bt", "l", "a", "é")):
        chk.query("fixed objects", idx, objs, q)
    for lo, hi in ((1, "z"), (None, 3), (True, 3), ("a", 2.5)):
        with pytest.raises(TypeError, match="two numbers"):
            Q.bt("x", lo, hi)
    fresh_name = f"never_set_{random.randrange(10**9)}"
    assert idx.reduced_query(Q.bt(fresh_name, "a", "z")).collect() == []
    chk.assert_clean()


@pytest.mark.parametrize("seed", SEEDS)
def test_many_distinct_values_match_brute_force(seed):
    """Attributes with thousands of distinct numbers (ints and floats sharing keys)
    and strings: equality, membership, negation, ranges and prefixes, alone and in
    conjunctions of every selectivity (so that ranges run over the distinct keys
    and over the candidates' keys), agree with brute force on an index, after
    reassignments, after narrowing and after a union."""
    print(f"distinct-values seed={seed}")
    w = World(seed, 0, 0, 0)
    rng = w.rng

    def num():
        x = rng.random()
        if x < 0.45:
            return rng.randint(-3000, 3000)
        if x < 0.9:
            return rng.randint(-6000, 6000) / 2      # floats, half of them whole
        return rng.choice(SPECIAL_FLOATS + BIG_INTS + [True, False])

    def word():
        return "".join(rng.choice("abcdé") for _ in range(rng.randint(0, 7)))

    def value(name):
        if name == "m":
            return rng.randint(0, 30)
        x = rng.random()
        if x < 0.1:
            return [num(), word()]                   # elements found under their holder
        if x < 0.15:
            return None
        return num() if name == "n" else word()

    def attrs():
        return {name: value(name) for name in ("n", "m", "w") if rng.random() < 0.95}

    objs = [w.adopt(attrs()) for _ in range(2000)]

    def existing(path):
        for _ in range(20):
            vals = list(atoms(w.shadow[id(rng.choice(w.all))].get(path, None)))
            vals = [v for v in vals if v is not None]
            if vals:
                return rng.choice(vals)
        return num()

    def number(path):
        v = existing(path) if rng.random() < 0.7 else num()
        return v if is_num(v) else rng.randint(-3000, 3000)

    def bound(path):
        """A range bound of the attribute's own kind: strings on `w` (a stored
        string, a prefix of one or a fresh word), numbers elsewhere."""
        if path != "w":
            return number(path)
        v = existing(path)
        if type(v) is not str or rng.random() < 0.2:
            return word()
        return v[:rng.randint(0, len(v))] if rng.random() < 0.4 else v

    def leaf():
        op = rng.choice(["eq", "eq", "ne", "in", "gt", "ge", "lt", "le", "bt", "sw"])
        path = rng.choice(["n", "n", "m", "w"])
        if op in ("eq", "ne"):
            return (op, path, existing(path) if rng.random() < 0.8 else num())
        if op == "in":
            return ("in", path, [existing(path) for _ in range(rng.randint(0, 5))])
        if op == "bt":
            lo, hi = bound(path), bound(path)
            if rng.random() < 0.8 and hi < lo:
                lo, hi = hi, lo
            return ("bt", path, lo, hi)
        if op == "sw":
            v = existing("w")
            return ("sw", "w", v[:rng.randint(0, 3)] if type(v) is str else word()[:2])
        return (op, path, bound(path) if rng.random() < 0.9 else existing(path))

    def query():
        x = rng.random()
        if x < 0.4:
            return leaf()
        if x < 0.85:
            return ("and", [leaf() for _ in range(rng.randint(2, 4))])
        return ("or", [leaf(), ("and", [leaf(), leaf()])])

    def battery(where, target, members, n=60):
        for _ in range(n):
            c.query(where, target, members, query())

    c = Checker(w)
    idx = w.watch(Index())
    add_mixed(w, idx, objs)
    battery("fresh index", idx, objs)

    for _ in range(2000):
        o = rng.choice(objs)
        name = rng.choice(["n", "m", "w"])
        same = name in w.shadow[id(o)] and rng.random() < 0.1
        w.assign(o, name, w.shadow[id(o)][name] if same else value(name))
    battery("after reassignments", idx, objs)

    kw = {"m": rng.randint(0, 30)}
    idx.reduce(**kw)
    w.changed("reduce")
    kept = [o for o in objs if id(o) in w.expected_kw(kw, objs)]
    battery("after reduce", idx, kept, n=30)

    left, right = w.watch(Index()), w.watch(Index())
    left.add_object_many(objs[:1400])
    right.add_object_many(objs[1000:])
    w.changed("add_object_many")
    left.union_with(right)
    w.changed("union_with")
    battery("union", left, objs)
    c.assert_clean()


# ---------------------------------------------------------------- graphs ---
#
# Objects whose attributes hold each other: rings through lists (`nb = [next, prev]`),
# self-references (`me`), trees with back-pointers (`kids` / `up`) whose children are
# sometimes shared by two parents, and single references anywhere (`p`). Dotted paths of
# one to four reference steps run through them, so every answer depends on objects the
# index holds only as targets of references, and on cycles closed and broken after adding.

GRAPH_REFS = ["p", "nb", "me", "kids", "up"]
GRAPH_VALUES = ["n", "s", "g"]
# The scenario runs in a child whose memory and time are capped: an engine that copies
# what references reach instead of relating it grows without bound on these graphs.
GRAPH_MEMORY = 1536 << 20
GRAPH_DONE = "graph scenario done"


class GraphWorld(World):
    def __init__(self, seed, n=150):
        super().__init__(seed, 0, 0, 0)
        r = self.rng
        for _ in range(n):
            self.adopt({name: self.graph_value(name) for name in GRAPH_VALUES
                        if name == "g" or r.random() < 0.9})
        nodes = list(self.all)
        r.shuffle(nodes)
        # rings of 1 to 9 objects through lists, over the first third
        i = 0
        while i < n // 3:
            ring = nodes[i:i + r.randint(1, 9)]
            for k, o in enumerate(ring):
                self.assign(o, "nb", [ring[(k + 1) % len(ring)], ring[k - 1]])
                if r.random() < 0.5:
                    self.assign(o, "me", o)
            i += len(ring)
        # trees over the second third: parents with 1 to 4 children pointing back
        parents = nodes[n // 3:n // 2]
        children = nodes[n // 2:2 * n // 3]
        for c in children:
            p = r.choice(parents)
            self.assign(c, "up", p)
            self.assign(p, "kids", self.shadow[id(p)].get("kids", []) + [c])
        for _ in range(len(children) // 6):     # a child shared by a second parent
            c, p = r.choice(children), r.choice(parents)
            self.assign(p, "kids", self.shadow[id(p)].get("kids", []) + [c])
        # single references, self-references and lists of references everywhere
        for o in nodes:
            for name in GRAPH_REFS:
                if r.random() < 0.2:
                    self.assign(o, name, self.ref_value(o, name))

    def graph_value(self, name):
        r = self.rng
        if name == "g":
            return r.randint(0, 2)
        if name == "s":
            return self.rand_str() if r.random() < 0.9 else self.scalar()
        x = r.random()
        if x < 0.75:
            return r.randint(0, 99)
        if x < 0.85:
            return [r.randint(0, 99), r.randint(0, 99) / 2]
        return self.scalar()

    def ref_value(self, o, name):
        """A random value for a reference attribute of o: one object, o itself, lists
        (tuples, sets, nested) of objects mixed with scalars, or something that refers
        to nothing."""
        r = self.rng
        pick = lambda: r.choice(self.all)
        x = r.random()
        if name == "me" and x < 0.7:
            return o
        if name in ("p", "up", "me") and x < 0.75:
            return pick()
        if x < 0.55:
            return [pick() for _ in range(r.randint(0, 3))]
        if x < 0.65:
            return (pick(), [pick(), (pick(),)], r.randint(0, 99))
        if x < 0.72:
            return {pick(), pick(), r.randint(0, 99)}
        if x < 0.8:
            return [o, pick()]
        if x < 0.88:
            return pick()
        if x < 0.94:
            return None
        return self.scalar()

    def delete(self, o, name):
        delattr(o, name)
        del self.shadow[id(o)][name]
        self.changed_one("deletion")

    def walk(self, o, steps):
        """An object reached from o through `steps` references (o when none leads on)."""
        for _ in range(steps):
            d = self.shadow[id(o)]
            nxt = [a for name in GRAPH_REFS if name in d for a in atoms(d[name])
                   if isinstance(a, Indexable)]
            if not nxt:
                break
            o = self.rng.choice(nxt)
        return o

    def rewire(self, n, pool=None, targets=None):
        """n random changes on objects of pool: references re-pointed (into targets),
        cycles closed through an object reached from the changed one, references
        broken or deleted, values under the paths reassigned or deleted."""
        pool = pool or self.all
        targets = targets or self.all
        r = self.rng
        for _ in range(n):
            o = r.choice(pool)
            d = self.shadow[id(o)]
            x = r.random()
            if x < 0.3:
                name = r.choice(GRAPH_REFS)
                held, self.all = self.all, targets
                try:
                    self.assign(o, name, self.ref_value(o, name))
                finally:
                    self.all = held
            elif x < 0.45 and targets is self.all:
                far = self.walk(o, r.randint(1, 4))     # closes a cycle through o
                name = r.choice(["p", "nb", "up"])
                self.assign(far, name, o if r.random() < 0.6 else [o, self.walk(o, 1)])
            elif x < 0.55:
                name = r.choice(GRAPH_REFS)
                self.assign(o, name, r.choice([None, 0, "", []]))
            elif x < 0.65:
                present = [k for k in d if k in GRAPH_REFS or r.random() < 0.3]
                if present:
                    self.delete(o, r.choice(present))
            elif x < 0.7 and d:
                name = r.choice(list(d))
                self.assign(o, name, d[name])            # the value it already holds
            else:
                name = r.choice(GRAPH_VALUES)
                self.assign(o, name, self.graph_value(name))

    def reachable(self, roots):
        """ids of every object a chain of references leads to from roots (roots included)."""
        seen = {id(o): o for o in roots}
        todo = list(roots)
        while todo:
            for v in self.shadow[id(todo.pop())].values():
                for a in atoms(v):
                    if isinstance(a, Indexable) and id(a) not in seen:
                        seen[id(a)] = a
                        todo.append(a)
        return seen

    def rand_path(self):
        r = self.rng
        hops = [r.choice(GRAPH_REFS) for _ in range(r.choice([0, 1, 1, 2, 2, 3, 4]))]
        x = r.random()
        last = (r.choice(GRAPH_VALUES) if x < 0.8 else r.choice(GRAPH_REFS) if x < 0.96
                else ABSENT)
        return ".".join(hops + [last])

    def rand_kw(self):
        kw = {}
        for _ in range(self.rng.randint(0, 2)):
            path = self.rand_path()
            kw[path] = self.operand(path) if self.rng.random() < 0.7 else self.rng.randint(0, 2)
        return kw


def graph_scenario(seed):
    """The body of test_graph_paths_match_brute_force, run in a child."""
    print(f"graph seed={seed}", flush=True)
    w = GraphWorld(seed)
    rng = w.rng
    # A third of the objects are held only as targets of references (or not at all).
    members = rng.sample(w.all, 2 * len(w.all) // 3)
    idx = w.watch(Index())
    add_mixed(w, idx, members)
    idx.add_object_many(members[:20])
    w.changed("adding again")
    c = Checker(w)
    c.battery("fresh graph", idx, members)
    others = rng.sample(w.all, 40)
    other = w.watch(Index())
    other.add_object_many(others)
    w.changed("second index")
    c.battery("second index over the same graph", other, others, n_queries=15)

    w.rewire(300)
    c.battery("after rewiring", idx, members)
    c.battery("second index after rewiring", other, others, n_queries=15)

    # Objects no reference from a member leads to never change an answer, whatever
    # they are changed to, as long as nothing held comes to refer to them.
    near = w.reachable(members)
    far = [o for o in w.all if id(o) not in near]
    if far:
        fixed = [w.rand_query() for _ in range(20)]
        before = [c.query("before changing unreachable objects", idx, members, q) for q in fixed]
        w.rewire(100, pool=far, targets=far)
        for q, got in zip(fixed, before):
            after = c.query("after changing unreachable objects", idx, members, q)
            if got is not None and after is not None:
                c.record("unreachable objects changed an answer", show(q), got, after)

    # removal: removed objects stay reachable from members, and their changes count there
    gone = rng.sample(members, 40)
    for o in gone:
        assert idx.remove_object(o) is None
        w.changed_one("remove_object")
    gone_ids = {id(o) for o in gone}
    members = [o for o in members if id(o) not in gone_ids]
    c.battery("after removals", idx, members, n_queries=30)
    w.rewire(150, pool=gone)
    c.battery("after rewiring removed objects", idx, members, n_queries=30)
    idx.add_object_many(gone[:20])
    w.changed("adding removed objects again")
    for o in gone[20:]:
        idx.add_object(o)
        w.changed_one("adding a removed object again")
    members = members + gone
    c.battery("after adding removed objects again", idx, members, n_queries=30)

    # union of two indexes over one graph
    left, right = w.watch(Index()), w.watch(Index())
    left.add_object_many(members[:60])
    right.add_object_many(members[40:90])
    left.union_with(right)
    w.changed("union_with")
    c.battery("union", left, members[:90], n_queries=20)

    # narrowing on a dotted path, then changes to kept and dropped objects
    for step in range(2):
        kw = {rng.choice(["me.g", "p.g", "nb.g", "up.g", "kids.up.g", "nb.nb.g"]): rng.randint(0, 2)}
        kept = w.expected_kw(kw, members)
        assert idx.reduce(**kw) is None
        w.changed(f"reduce #{step + 1}")
        members = [o for o in members if id(o) in kept]
        c.battery(f"after reduce #{step + 1} {kw}", idx, members, n_queries=30)
        w.rewire(200)
        c.battery(f"after reduce #{step + 1} and rewiring", idx, members, n_queries=30)
    c.battery("second index at the end", other, others, n_queries=15)
    c.assert_clean()
    print(GRAPH_DONE)


@pytest.mark.parametrize("seed", SEEDS)
def test_graph_paths_match_brute_force(seed):
    """Dotted paths of one to four steps through rings, self-references, shared
    children and back-pointers, on an index holding only some of the graph's objects, after
    references are re-pointed, cycles closed and broken, objects removed and added
    again, on a union and after narrowing by a dotted path."""
    print(f"graph seed={seed}")
    run_guarded(f"import test_differential as t\nt.graph_scenario({seed!r})\n",
                timeout=150, memory=GRAPH_MEMORY, marker=GRAPH_DONE)
