"""Values that NumPy and pandas hand out: NumPy integer and float scalars of every width
compare as the exact int or float they equal, numpy.datetime64 as the date or datetime it
denotes, pandas.Timestamp as the datetime it equals (nanoseconds included). Every answer is
checked against Python's own comparisons of the equivalent built-in values."""

import datetime
import math
import operator
from fractions import Fraction

import pytest

from Kavrel import Index, Indexable, PyQueryExpr as Q

np = pytest.importorskip("numpy")

OPS = {"eq": operator.eq, "ne": operator.ne, "gt": operator.gt, "ge": operator.ge,
       "lt": operator.lt, "le": operator.le}


def python_answer(op, held, operand):
    """What the comparison `held <op> operand` gives in Python, a comparison Python
    refuses (TypeError) matching nothing; `held` None stands for a value equal to
    nothing (a NaN, NaT). Booleans are not numbers to Kavrel (the value model says so):
    a bool and a number compare as values of two kinds."""
    if held is None or isinstance(held, bool) != isinstance(operand, bool):
        return op == "ne"
    try:
        return bool(OPS[op](held, operand))
    except TypeError:
        return op == "ne"


def check_against_python(values, reference, operands):
    """Each value in an object of its own, every query of OPS with every operand: the
    objects found are those whose reference value Python finds."""
    objs = [Indexable(v=v) for v in values]
    idx = Index()
    idx.add_object_many(objs)
    for operand in operands:
        for op in OPS:
            found = {id(o) for o in idx.reduced_query(getattr(Q, op)("v", operand))}
            expected = {id(o) for o, v in zip(objs, values)
                        if python_answer(op, reference(v), operand)}
            assert found == expected, (op, operand)


# ---------------------------------------------------------------- integers

INTEGER_TYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
                 np.uint64, np.intc, np.uintc, np.longlong, np.ulonglong, np.intp, np.uintp,
                 np.byte, np.ubyte, np.short, np.ushort]


def integer_values(t):
    info = np.iinfo(t)
    picks = {0, 1, 7, info.max, info.max - 1, info.min, info.min + 1}
    if info.min < 0:
        picks |= {-1, -7}
    return [t(v) for v in sorted(picks)]


INTEGER_OPERANDS = [0, 1, -1, 7, 7.0, 7.5, -7, 127, 128, 255, 256, -128, -129, 2**31 - 1,
                    2**31, 2**32 - 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -2**63, 2.0**63,
                    2.0**64, float("inf"), float("nan"), 10**30, "7", None, True]


@pytest.mark.parametrize("t", INTEGER_TYPES, ids=lambda t: t.__name__)
def test_integers_of_every_width_compare_as_the_int_they_equal(t):
    values = integer_values(t)
    check_against_python(values, int, INTEGER_OPERANDS)


def test_integer_operands_find_python_numbers():
    values = [0, 7, 7.0, 7.5, 255, 2**64 - 1, -129, "7", True]
    operands = [t(7) for t in INTEGER_TYPES] + [np.uint8(255), np.uint64(2**64 - 1),
                                                 np.int16(-129), np.int8(0)]
    check_against_python(values, lambda v: v, operands)


# ---------------------------------------------------------------- floats

FLOAT_TYPES = [np.float16, np.float32, np.float64, np.longdouble]


def exact(v):
    """The exact value of a finite NumPy float, as Python holds it; NaN as None."""
    if math.isnan(float(v)):
        return None
    if math.isinf(float(v)):
        return float(v)
    return Fraction(*v.as_integer_ratio())


FLOAT_SOURCES = ["0.1", "0.5", "1", "-2.25", "1e-3", "65504", "-0.0", "inf", "-inf", "nan",
                 "3.14159265358979323846"]
FLOAT_OPERANDS = [0.1, 0.5, 1, 1.0, -2.25, 0.001, 65504, 0.0, -0.0, float("inf"),
                  float("-inf"), float("nan"), Fraction(1, 10), float(np.float32(0.1)),
                  float(np.float16(0.1)), 3.141592653589793, "0.5", None, False]


@pytest.mark.parametrize("t", FLOAT_TYPES, ids=lambda t: t.__name__)
def test_floats_of_every_width_compare_as_their_exact_value(t):
    values = [t(s) for s in FLOAT_SOURCES]
    check_against_python(values, exact, FLOAT_OPERANDS)


def test_a_float32_is_its_exact_value_not_the_decimal_it_was_written_as():
    idx = Index()
    obj = Indexable(v=np.float32(0.1))
    idx.add_object(obj)
    assert idx.get_by_attribute(v=float(np.float32(0.1))) == [obj]
    assert idx.get_by_attribute(v=0.1) == []          # 0.1 is not 0.100000001490116...
    assert idx.reduced_query(Q.gt("v", 0.1)).collect() == [obj]


def test_numeric_scalars_read_back_as_the_builtin_they_equal():
    for value in ([t(7) for t in INTEGER_TYPES] + [np.uint64(2**64 - 1)]
                  + [t("0.5") for t in FLOAT_TYPES] + [np.float32(0.1)]):
        back = Indexable(v=value).v
        same = int(value) if isinstance(value, np.integer) else exact(value)
        assert type(back) in (int, float) and back == same, repr(value)
    # A long double that no double holds stays what it is.
    third = np.longdouble(1) / np.longdouble(3)
    if Fraction(*third.as_integer_ratio()) != Fraction(float(third)):
        assert Indexable(v=third).v is not None and type(Indexable(v=third).v) is np.longdouble


# ---------------------------------------------------------------- datetime64

DT = datetime.datetime


def datetime64_reference(v):
    """What a datetime64 compares as: its item() when that is a date or a datetime;
    for finer units (whose item() is a bare int) the instant, as a pair of the datetime
    and the attoseconds past its microsecond, which orders like the instant."""
    if np.isnat(v):
        return None
    item = v.item()
    if isinstance(item, (datetime.date, datetime.datetime)):
        return item
    unit, count = np.datetime_data(v.dtype)
    attos = int(v.astype(np.int64)) * count * {"ns": 10**9, "ps": 10**6, "fs": 10**3,
                                               "as": 1}[unit]
    micros, rest = divmod(attos, 10**12)
    return Instant(DT(1970, 1, 1) + datetime.timedelta(microseconds=micros), rest)


class Instant:
    """A naive datetime with attoseconds beyond its microsecond, comparing with naive
    datetimes (which have none) by the instant; against anything else as the datetime
    would (so a date or an aware datetime is refused)."""

    def __init__(self, when, attos):
        self.key = (when, attos)

    def _other(self, other):
        if isinstance(other, DT) and other.tzinfo is None:
            return (other, 0)
        if isinstance(other, (datetime.date, DT)):
            raise TypeError("not comparable")
        return NotImplemented

    def __eq__(self, other):
        try:
            o = self._other(other)
        except TypeError:
            return False
        return NotImplemented if o is NotImplemented else self.key == o

    def __ne__(self, other):
        r = self.__eq__(other)
        return r if r is NotImplemented else not r

    def __lt__(self, other):
        o = self._other(other)
        return NotImplemented if o is NotImplemented else self.key < o

    def __le__(self, other):
        o = self._other(other)
        return NotImplemented if o is NotImplemented else self.key <= o

    def __gt__(self, other):
        o = self._other(other)
        return NotImplemented if o is NotImplemented else self.key > o

    def __ge__(self, other):
        o = self._other(other)
        return NotImplemented if o is NotImplemented else self.key >= o


DATETIME64_VALUES = [
    np.datetime64("2026-03-01T10:30", "m"), np.datetime64("2026-03-01T10:30:00", "s"),
    np.datetime64("2026-03-01T10:30:00.250", "ms"), np.datetime64("2026-03-01T10:30:00", "us"),
    np.datetime64("2026-03-01T10", "h"), np.datetime64("2026-03-01T10:30", "ns"),
    np.datetime64("2026-03-01T10:30:00.000000001", "ns"),
    np.datetime64("2026-03-01T10:29:59.999999999", "ns"),
    np.datetime64("1969-12-31T23:59:59.999999500", "ns"),
    np.datetime64("1970-01-01T00:00:00.000000000001", "ps"),
    np.datetime64("2026-03-01", "D"), np.datetime64("2026-03", "M"), np.datetime64("2026", "Y"),
    np.datetime64("2026-02-26", "W"), np.datetime64(3, "10s"),
    np.datetime64("NaT"), np.datetime64("NaT", "ns"), np.datetime64("0500-01-01", "D"),
]
DATETIME64_OPERANDS = [
    DT(2026, 3, 1, 10, 30), DT(2026, 3, 1, 10, 30, 0, 1), DT(2026, 3, 1, 10, 30, 0, 250000),
    DT(2026, 3, 1, 10), DT(2026, 3, 1), DT(1969, 12, 31, 23, 59, 59, 999999), DT(1970, 1, 1),
    DT(1970, 1, 1, 0, 0, 30), DT(2026, 3, 1, 10, 30, tzinfo=datetime.timezone.utc),
    datetime.date(2026, 3, 1), datetime.date(2026, 1, 1), datetime.date(2026, 2, 26),
    datetime.date(500, 1, 1), np.datetime64("2026-03-01T10:30", "s"),
    np.datetime64("2026-03-01", "D"), "2026-03-01", 0, None,
]


def test_datetime64_compares_as_the_date_or_datetime_it_denotes():
    # numpy.datetime64 operands are references themselves, as values held.
    operands = [datetime64_reference(o) if isinstance(o, np.datetime64) else o
                for o in DATETIME64_OPERANDS]
    values = DATETIME64_VALUES
    objs = [Indexable(v=v) for v in values]
    idx = Index()
    idx.add_object_many(objs)
    for raw, operand in zip(DATETIME64_OPERANDS, operands):
        for op in OPS:
            found = {id(o) for o in idx.reduced_query(getattr(Q, op)("v", raw))}
            expected = {id(o) for o, v in zip(objs, values)
                        if python_answer(op, datetime64_reference(v), operand)}
            assert found == expected, (op, raw)


def test_datetime64_values_in_ranges_of_datetimes():
    ns = [np.datetime64("2026-03-01T10:30", "ns") + np.timedelta64(k, "ns") for k in (-1, 0, 1)]
    objs = [Indexable(t=v) for v in ns]
    idx = Index()
    idx.add_object_many(objs)
    at = DT(2026, 3, 1, 10, 30)
    # Results come in identifier order, which recycled identifiers make
    # unrelated to the order of creation.
    between = idx.reduced_query(Q.bt("t", at, DT(2026, 3, 1, 10, 31))).collect()
    assert sorted(map(id, between)) == sorted(map(id, objs[1:]))
    assert idx.reduced_query(Q.lt("t", at)).collect() == objs[:1]
    assert idx.get_by_attribute(t=at) == [objs[1]]
    assert Indexable(t=ns[0]).t == ns[0] and type(Indexable(t=ns[0]).t) is np.datetime64


# ---------------------------------------------------------------- pandas.Timestamp


def pandas():
    return pytest.importorskip("pandas")


def test_timestamps_compare_as_the_datetimes_they_equal():
    pd = pandas()
    utc = datetime.timezone.utc
    plus2 = datetime.timezone(datetime.timedelta(hours=2))
    values = [
        pd.Timestamp("2026-03-01 10:30"), pd.Timestamp("2026-03-01 10:30:00.000000001"),
        pd.Timestamp("2026-03-01 10:29:59.999999999"), pd.Timestamp("2026-03-01 10:30:00.000001"),
        pd.Timestamp("2026-03-01"), pd.Timestamp("2026-03-01 10:30", tz="UTC"),
        pd.Timestamp("2026-03-01 12:30:00.000000005", tz="Europe/Paris"),
        pd.Timestamp("1970-01-01"), pd.NaT,
    ]
    operands = [
        DT(2026, 3, 1, 10, 30), DT(2026, 3, 1, 10, 30, 0, 1), DT(2026, 3, 1),
        DT(2026, 3, 1, 10, 30, tzinfo=utc), DT(2026, 3, 1, 12, 30, tzinfo=plus2),
        DT(2026, 3, 1, 11, 30, tzinfo=utc), datetime.date(2026, 3, 1),
        pd.Timestamp("2026-03-01 10:30:00.000000001"),
        pd.Timestamp("2026-03-01 11:30:00.000000005", tz="UTC"), DT(1970, 1, 1), "2026-03-01",
        None,
    ]

    def reference(v):
        return None if v is pd.NaT else v

    check_against_python(values, reference, operands)


def test_records_from_a_data_frame_are_found_by_datetime():
    pd = pandas()
    frame = pd.DataFrame({"flight": ["UA1", "AA2", "UA3"],
                          "dep": pd.to_datetime(["2026-03-01 08:00", "2026-03-01 09:30",
                                                 "2026-03-02 07:15"]),
                          "seats": np.array([180, 150, 220], dtype=np.int32)})
    rows = [Indexable(**r) for r in frame.to_dict("records")]
    idx = Index()
    idx.add_object_many(rows)
    found = idx.reduced_query(Q.lt("dep", DT(2026, 3, 2)) & Q.gt("seats", 160)).collect()
    assert found == [r for r in rows if r.dep < DT(2026, 3, 2) and r.seats > 160] == rows[:1]
    assert idx.get_by_attribute(dep=DT(2026, 3, 1, 9, 30)) == [rows[1]]
    assert type(rows[0].dep) is pd.Timestamp      # read back as stored


def test_query_text_shows_instants_to_the_attosecond():
    pd = pandas()
    stamps = [pd.Timestamp("2026-03-01 10:30:00.000000001"),
              pd.Timestamp("2026-03-01 10:30:00.000120300"),
              pd.Timestamp("2026-03-01 10:30:00.5"),
              pd.Timestamp("2026-03-01 10:30:00.000000009", tz="UTC")]
    for ts in stamps:
        text = ts.tz_convert(None).isoformat() if ts.tzinfo else ts.isoformat()
        suffix = "+00:00)" if ts.tzinfo else ")"
        assert f"DateTime({text}{suffix}" in repr(Q.eq("t", ts)), repr(Q.eq("t", ts))
    value = np.datetime64("2026-03-01T10:30:00.000000000005", "ps")
    assert f"DateTime({value})" in repr(Q.eq("t", value))
