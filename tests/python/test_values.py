"""Values beyond numbers and strings: None, enum members, dates and times,
durations, bytes, decimals and fractions. Queries find them exactly where
Python's own comparisons (a list comprehension) do."""

import datetime as dt
import enum
import gc
import operator
import random
import re
from decimal import Decimal
from fractions import Fraction

import pytest

from Kavrel import Index, Indexable, PyQueryExpr as Q


class Obj(Indexable):
    pass


class Level(enum.IntEnum):
    LOW = 1
    MID = 2
    HIGH = 3


class Perm(enum.IntFlag):
    R = 4
    W = 2


class Status(enum.Enum):
    ACTIVE = "active"
    LEFT = "left"


class Color(str, enum.Enum):
    RED = "red"
    BLUE = "blue"


class Ratio(float, enum.Enum):
    HALF = 0.5


UTC = dt.timezone.utc
CET = dt.timezone(dt.timedelta(hours=1))
ODD = dt.timezone(dt.timedelta(hours=-3, minutes=-30, microseconds=-7))

# Every value is stored by one object; each is also a query operand. Bools are
# left out: Kavrel keeps True apart from 1 where Python does not.
POOL = [
    None,
    Level.LOW, Level.MID, Level.HIGH, Perm.R, Perm.R | Perm.W, Status.ACTIVE, Status.LEFT,
    Color.RED, Ratio.HALF,
    0, 1, 2, 3, 6, -1, 0.5, 0.1, 1.5, 10**30, 2**64 + 1, float("inf"), float("nan"),
    "red", "blue", "", "active",
    b"", b"a", b"ab", b"b", b"\x00", b"\xff\x00",
    dt.date(2026, 12, 15), dt.date(2026, 1, 1), dt.date(1, 1, 1), dt.date(9999, 12, 31),
    dt.datetime(2026, 12, 15), dt.datetime(2026, 12, 15, 10, 30), dt.datetime(1, 1, 1),
    dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
    dt.datetime(2026, 12, 15, 10, 30, tzinfo=UTC), dt.datetime(2026, 12, 15, 11, 30, tzinfo=CET),
    dt.datetime(2026, 12, 15, 9, 30, tzinfo=UTC), dt.datetime(2026, 12, 15, 7, 0, tzinfo=ODD),
    dt.datetime(1, 1, 1, tzinfo=CET), dt.datetime(9999, 12, 31, 23, tzinfo=ODD),
    dt.time(0), dt.time(10, 30), dt.time(23, 59, 59, 999999),
    dt.time(10, 30, tzinfo=UTC), dt.time(11, 30, tzinfo=CET), dt.time(0, 30, tzinfo=CET),
    dt.time(23, tzinfo=ODD),
    dt.timedelta(0), dt.timedelta(days=-1, seconds=1), dt.timedelta(hours=1),
    dt.timedelta(seconds=3600), dt.timedelta(microseconds=1), dt.timedelta.max, dt.timedelta.min,
    Decimal("1.5"), Decimal("0.1"), Decimal("0.10"), Decimal("-0.1"), Decimal("3"), Decimal("-0"),
    Decimal("1e30"), Decimal("1e-400"), Decimal("-1e-400"), Decimal("1.000000000000000000001"),
    Decimal("Infinity"), Decimal("NaN"),
    Fraction(1, 3), Fraction(1, 10), Fraction(-1, 10), Fraction(6, 2), Fraction(3, 4),
    Fraction(10**30 * 3 + 1, 3), Fraction(1, 2**70),
]

OPS = {"eq": operator.eq, "gt": operator.gt, "ge": operator.ge, "lt": operator.lt,
       "le": operator.le}


def python_says(op, a, b):
    """Python's answer to `a op b`; a comparison it refuses matches nothing."""
    try:
        return bool(OPS[op](a, b))
    except (TypeError, ArithmeticError):
        return False


@pytest.fixture(scope="module")
def pool_index():
    objs = [Obj(v=v) for v in POOL]
    idx = Index()
    idx.add_object_many(objs)
    return objs, idx


def found(idx, query):
    return {id(o) for o in idx.reduced_query(query).collect()}


def expected(objs, pred):
    return {id(o) for o in objs if pred(o.v)}


@pytest.mark.parametrize("op", sorted(OPS))
def test_every_pair_compares_as_python_does(pool_index, op):
    objs, idx = pool_index
    build = {"eq": Q.eq, "gt": Q.gt, "ge": Q.ge, "lt": Q.lt, "le": Q.le}[op]
    wrong = []
    for operand in POOL:
        want = expected(objs, lambda a: python_says(op, a, operand))
        got = found(idx, build("v", operand))
        if got != want:
            by_id = {id(o): o.v for o in objs}
            wrong.append((operand, [by_id[i] for i in want - got], [by_id[i] for i in got - want]))
    assert not wrong, "operand, missing, extra:\n" + "\n".join(map(repr, wrong))


def test_ne_in_and_keywords_agree_with_python(pool_index):
    objs, idx = pool_index
    for operand in POOL:
        assert found(idx, Q.ne("v", operand)) == expected(
            objs, lambda a: not python_says("eq", a, operand)), operand
        assert {id(o) for o in idx.get_by_attribute(v=operand)} == expected(
            objs, lambda a: python_says("eq", a, operand)), operand
    rng = random.Random(5)
    for _ in range(60):
        operands = rng.sample(POOL, rng.randint(0, 4))
        assert found(idx, Q.in_("v", operands)) == expected(
            objs, lambda a: any(python_says("eq", a, x) for x in operands)), operands


def test_between_within_a_family(pool_index):
    objs, idx = pool_index
    ordered = [v for v in POOL if v is not None and not isinstance(v, (Status,))
               and v == v and not (type(v) is Decimal and v.is_nan())]
    rng = random.Random(7)
    checked = 0
    for _ in range(400):
        lo, hi = rng.sample(ordered, 2)
        try:
            lo <= hi
        except TypeError:
            continue
        checked += 1
        want = expected(objs, lambda a: python_says("le", lo, a) and python_says("le", a, hi))
        assert found(idx, Q.bt("v", lo, hi)) == want, (lo, hi)
    assert checked > 100


@pytest.mark.parametrize(
    "lo, hi",
    [(dt.date(2026, 1, 1), dt.datetime(2026, 1, 1)),
     (dt.datetime(2026, 1, 1), dt.datetime(2026, 1, 2, tzinfo=UTC)),
     (dt.time(1), dt.time(2, tzinfo=UTC)), (dt.timedelta(0), dt.time(1)),
     (b"a", None), (Status.ACTIVE, dt.date(2026, 1, 1))],
    ids=repr,
)
def test_between_bounds_python_cannot_order_are_refused(lo, hi):
    with pytest.raises(TypeError, match=r"PyQueryExpr.bt\(\) bounds must be two values"):
        Q.bt("v", lo, hi)


@pytest.mark.parametrize("lo, hi", [(None, None), (Status.ACTIVE, Status.LEFT), (None, 3),
                                    (b"a", "b"), (dt.date(2026, 1, 1), 5)], ids=repr)
def test_between_unordered_values_is_refused(lo, hi):
    with pytest.raises(TypeError, match="two numbers"):
        Q.bt("v", lo, hi)


@pytest.mark.parametrize("value", POOL, ids=repr)
def test_reading_back_gives_the_very_object(value):
    o = Obj(v=value)
    assert o.v is value
    o.w = value
    assert o.w is value
    idx = Index()
    idx.add_object(o)
    o.v = value
    assert o.v is value


class MyDate(dt.date):
    pass


class MyBytes(bytes):
    pass


class MyDecimal(Decimal):
    pass


@pytest.mark.parametrize(
    "value",
    [MyDate(2026, 1, 1), MyBytes(b"a"), MyDecimal("1.5"), bytearray(b"a"), memoryview(b"a"),
     dt.timezone.utc, complex(1, 0), Decimal("1e-5000"), Decimal("1e5000")],
    ids=repr,
)
def test_subclasses_and_other_types_stay_unfound(value):
    """As for int and str subclasses, a subclass of these types (which may
    compare otherwise) is an unknown value: stored and read back, never found.
    Decimals with exponents beyond 4096 are not captured either (their exact
    ratio would cost memory in proportion to the exponent)."""
    o = Obj(v=value)
    idx = Index()
    idx.add_object(o)
    assert o.v is value
    assert idx.reduced_query(Q.eq("v", value)).collect() == []
    assert idx.reduced_query(Q.ne("v", value)).collect() == [o]


HUGE = Decimal("1e5000")
TINY = Decimal("-1e-5000")


@pytest.mark.parametrize("lower, upper, which", [
    (HUGE, Decimal("2e5000"), "lower"), (TINY, 3, "lower"), (0, HUGE, "upper"),
    ("a", TINY, "upper"), (Decimal("1e4097"), 1.5, "lower"),
])
def test_range_bounded_by_uncaptured_decimal_says_why(lower, upper, which):
    """bt refuses a Decimal it does not compare, naming the bound and the reason,
    rather than calling it something that is not a number."""
    with pytest.raises(TypeError) as exc:
        Q.bt("v", lower, upper)
    message = str(exc.value)
    assert f"{which} bound is a Decimal whose exponent is beyond ±4096" in message
    assert "never compares them" in message


@pytest.mark.parametrize("lower, upper", [
    (Decimal("1e4096"), Decimal("2e4096")), (Decimal("-1e-4096"), 1),
])
def test_range_bounds_at_the_edges_of_capture(lower, upper):
    """Exponents of ±4096 are numbers like any other."""
    o = Obj(v=(lower + upper) / 2)
    idx = Index()
    idx.add_object(o)
    assert idx.reduced_query(Q.bt("v", lower, upper)).collect() == [o]


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "None"),
        (b"a\x00\"\\\n", 'Bytes(b"a\\x00\\"\\\\\\n")'),
        (dt.date(2026, 12, 15), "Date(2026-12-15)"),
        (dt.date(1, 1, 1), "Date(0001-01-01)"),
        (dt.datetime(2026, 12, 15, 10, 30), "DateTime(2026-12-15T10:30:00)"),
        (dt.datetime(2026, 12, 15, 10, 30, 0, 250), "DateTime(2026-12-15T10:30:00.000250)"),
        (dt.datetime(2026, 12, 15, 0, 30, tzinfo=CET), "DateTime(2026-12-14T23:30:00+00:00)"),
        (dt.time(10, 30), "Time(10:30:00)"),
        (dt.time(10, 30, tzinfo=CET), "Time(09:30:00+00:00)"),
        (dt.timedelta(days=-1, seconds=5), "TimeDelta(-1 day, 0:00:05)"),
        (dt.timedelta(days=2, microseconds=5), "TimeDelta(2 days, 0:00:00.000005)"),
        (dt.timedelta(hours=25), "TimeDelta(1 day, 1:00:00)"),
        (dt.timedelta(0), "TimeDelta(0:00:00)"),
        (Level.MID, "Int(2)"),
        (Color.RED, 'Str("red")'),
        (Ratio.HALF, "Float(0.5)"),
        (Decimal("2.50"), "Float(2.5)"),
        (Decimal("-7"), "Int(-7)"),
        (Decimal("0.1"), "Rational(1/10)"),
        (Fraction(-2, 6), "Rational(-1/3)"),
        (Decimal("NaN"), "Float(NaN)"),
    ],
    ids=repr,
)
def test_query_text_of_the_new_kinds(value, text):
    assert f"primitave: {text}, hash: " in repr(Q.eq("a", value))


def test_query_text_of_an_identity_enum_member_names_the_member():
    m = re.search(r"primitave: Enum\(Py\((0x[0-9a-f]+)\)\)", repr(Q.eq("a", Status.LEFT)))
    assert m and int(m.group(1), 16) == id(Status.LEFT)


def test_containers_find_their_owners():
    a = Obj(tags=[Status.ACTIVE, None, (dt.date(2026, 3, 1), b"x")])
    b = Obj(tags={Level.HIGH, "x"})
    c = Obj(tags=(Decimal("0.1"), [dt.timedelta(hours=2)]))
    idx = Index()
    idx.add_object_many([a, b, c])
    cases = [
        (Q.eq("tags", None), [a]),
        (Q.eq("tags", Status.ACTIVE), [a]),
        (Q.eq("tags", 3), [b]),
        (Q.eq("tags", b"x"), [a]),
        (Q.eq("tags", Fraction(1, 10)), [c]),
        (Q.gt("tags", dt.date(2026, 1, 1)), [a]),
        (Q.lt("tags", dt.date(2026, 1, 1)), []),
        (Q.ge("tags", dt.timedelta(hours=2)), [c]),
        (Q.bt("tags", 0.09, 0.11), [c]),
        (Q.in_("tags", [None, Level.HIGH]), [a, b]),
        (Q.ne("tags", None), [b, c]),
    ]
    for query, want in cases:
        assert sorted(map(id, idx.reduced_query(query).collect())) == sorted(map(id, want)), query
    a.tags = [1]
    assert idx.reduced_query(Q.eq("tags", None)).collect() == []


@pytest.mark.parametrize("prefix", [b"", b"a", b"ab", b"abc", b"\x00", b"\xff", b"b"], ids=repr)
def test_bytes_found_by_prefix(prefix):
    values = [b"", b"a", b"ab", b"abc", b"abd", b"b", b"\x00\x01", b"\xff", "ab", [b"ax"]]
    objs = [Obj(v=v) for v in values]
    idx = Index()
    idx.add_object_many(objs)
    want = {id(o) for o, v in zip(objs, values)
            if any(type(a) is bytes and a.startswith(prefix)
                   for a in (v if type(v) is list else [v]))}
    assert found(idx, Q.starts_with("v", prefix)) == want
    # the other string patterns apply to str only
    assert found(idx, Q.ends_with("v", prefix)) == set()
    assert found(idx, Q.contains("v", prefix)) == set()


def test_dotted_paths_reach_the_new_kinds():
    boss = Obj(manager=None, since=dt.date(2020, 5, 1))
    alice = Obj(manager=boss, since=dt.date(2024, 1, 1))
    bob = Obj(manager=alice, since=dt.date(2025, 1, 1))
    idx = Index()
    idx.add_object_many([boss, alice, bob])
    assert idx.reduced_query(Q.eq("manager.manager", None)).collect() == [alice]
    assert idx.reduced_query(Q.lt("manager.since", dt.date(2021, 1, 1))).collect() == [alice]
    boss.manager = bob  # a cycle: the path still resolves
    assert idx.reduced_query(Q.eq("manager.manager", None)).collect() == []


def test_views_narrowing_and_union_keep_the_new_kinds():
    objs = [Obj(v=v) for v in POOL]
    half = len(objs) // 2
    first, second = Index(), Index()
    first.add_object_many(objs[:half])
    second.add_object_many(objs[half:])
    first.union_with(second)
    for operand in (None, b"ab", dt.date(2026, 12, 15), Status.LEFT, Decimal("0.1")):
        want = expected(objs, lambda a: python_says("eq", a, operand))
        assert found(first, Q.eq("v", operand)) == want
    dates = first.reduced_query(Q.ge("v", dt.date(2026, 1, 1)))
    assert {o.v for o in dates.collect()} == {dt.date(2026, 12, 15), dt.date(2026, 1, 1),
                                              dt.date(9999, 12, 31)}
    assert dates.reduced_query(Q.lt("v", dt.date(2026, 6, 1))).collect()[0].v == dt.date(2026, 1, 1)
    rebased = dates.rebase()
    assert len(rebased.reduced_query(Q.gt("v", dt.date(2026, 2, 1))).collect()) == 2
    first.reduce(v=None)
    assert [o.v for o in first.collect()] == [None]
    assert len(rebased.reduced_query(Q.gt("v", dt.date(2026, 2, 1))).collect()) == 2


def test_identity_enum_member_stays_alive_while_indexed():
    Temp = enum.Enum("Temp", "A B")
    o = Obj(v=Temp.A)
    idx = Index()
    idx.add_object(o)
    del Temp
    gc.collect()
    member = o.v
    assert member.name == "A"
    assert idx.reduced_query(Q.eq("v", member)).collect() == [o]


def test_aware_datetimes_compare_by_instant_across_zones():
    instants = [dt.datetime(2026, 3, 29, h, tzinfo=UTC) for h in range(6)]
    zones = [UTC, CET, ODD, dt.timezone(dt.timedelta(hours=5, minutes=45))]
    rng = random.Random(3)
    objs = [Obj(v=i.astimezone(rng.choice(zones))) for i in instants for _ in range(3)]
    idx = Index()
    idx.add_object_many(objs)
    for probe in instants:
        local = probe.astimezone(CET)
        assert found(idx, Q.eq("v", local)) == expected(objs, lambda a: a == local)
        assert found(idx, Q.gt("v", local)) == expected(objs, lambda a: a > local)
        assert idx.reduced_query(Q.eq("v", probe.replace(tzinfo=None))).collect() == []


def test_repeated_wall_clock_hour_in_one_zone_compares_by_instant():
    """A known difference: Python compares two datetimes sharing one tzinfo object
    by their wall-clock fields alone, so 02:30 before and after a clock change
    (fold=0, fold=1) are equal to Python though they are an hour apart. Kavrel
    compares every aware datetime by its instant, which keeps equality
    transitive across zones; it finds only the one at the same instant."""
    zoneinfo = pytest.importorskip("zoneinfo")
    try:
        paris = zoneinfo.ZoneInfo("Europe/Paris")
    except zoneinfo.ZoneInfoNotFoundError:
        pytest.skip("no time zone database")
    first = dt.datetime(2026, 10, 25, 2, 30, tzinfo=paris, fold=0)
    second = dt.datetime(2026, 10, 25, 2, 30, tzinfo=paris, fold=1)
    assert first == second and first.utcoffset() != second.utcoffset()
    a, b = Obj(t=first), Obj(t=second)
    idx = Index()
    idx.add_object_many([a, b])
    assert idx.reduced_query(Q.eq("t", first)).collect() == [a]
    assert idx.reduced_query(Q.eq("t", second.astimezone(UTC))).collect() == [b]


def test_a_user_model_queried_like_a_list_comprehension():
    class Employee(Indexable):
        pass

    rng = random.Random(2026)
    people = []
    for i in range(300):
        people.append(Employee(
            name=f"e{i}",
            manager=rng.choice([None, None] + people[-5:]),
            status=rng.choice(list(Status)),
            level=rng.choice(list(Level)),
            hired=dt.date(2015, 1, 1) + dt.timedelta(days=rng.randrange(4000)),
            last_login=rng.choice([None, dt.datetime(2026, 1, 1, tzinfo=UTC)
                                   + dt.timedelta(minutes=rng.randrange(500000))]),
            salary=Decimal(rng.randrange(300000, 900000)) / 100,
            badge=rng.randbytes(2),
        ))
    idx = Index()
    idx.add_object_many(people)
    cutoff = dt.datetime(2026, 6, 1, 12, tzinfo=CET)
    checks = [
        (Q.eq("manager", None), lambda p: p.manager is None),
        (Q.ne("manager", None), lambda p: p.manager is not None),
        (Q.eq("status", Status.ACTIVE), lambda p: p.status == Status.ACTIVE),
        (Q.eq("level", 2), lambda p: p.level == 2),
        (Q.ge("level", Level.MID), lambda p: p.level >= Level.MID),
        (Q.gt("hired", dt.date(2020, 1, 1)), lambda p: p.hired > dt.date(2020, 1, 1)),
        (Q.bt("hired", dt.date(2018, 1, 1), dt.date(2018, 12, 31)),
         lambda p: dt.date(2018, 1, 1) <= p.hired <= dt.date(2018, 12, 31)),
        (Q.lt("last_login", cutoff), lambda p: p.last_login is not None and p.last_login < cutoff),
        (Q.gt("salary", 5000), lambda p: p.salary > 5000),
        (Q.eq("salary", people[7].salary), lambda p: p.salary == people[7].salary),
        (Q.lt("badge", b"\x10"), lambda p: p.badge < b"\x10"),
        (Q.and_(Q.eq("status", Status.ACTIVE), Q.eq("manager.manager", None)),
         lambda p: p.status == Status.ACTIVE and p.manager is not None
         and p.manager.manager is None),
    ]
    def same(got, want):
        return sorted(map(id, got)) == sorted(map(id, want))

    for query, pred in checks:
        assert same(idx.reduced_query(query).collect(), [p for p in people if pred(p)]), query
    assert same(idx.get_by_attribute(status=Status.LEFT, manager=None),
                [p for p in people if p.status == Status.LEFT and p.manager is None])
    for p in people[::3]:
        p.status = Status.LEFT
        p.last_login = None
    assert same(idx.reduced_query(Q.eq("last_login", None)).collect(),
                [p for p in people if p.last_login is None])
    assert same(idx.reduced_query(Q.eq("status", Status.ACTIVE)).collect(),
                [p for p in people if p.status is Status.ACTIVE])
