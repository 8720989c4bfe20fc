"""Type information for Kavrel, a native module that indexes Python objects by attribute.

Typing your own classes: derive them from `Indexable` and declare the attributes you read
as class-level annotations. Kavrel stores them in the object's attribute map, so the
annotations create nothing at run time; they only tell the type checker what the
attributes hold:

    class Person(Indexable):
        name: str
        age: int

Attributes that are not declared read as `Any` (see `Indexable.__getattr__`).

Results are typed as `Indexable`, because an index may hold objects of any class derived
from it: `collect()`, `get_by_attribute()` and iteration give `Indexable` objects. When an
index holds only your class, say so once with `typing.cast`, or narrow each object with
`isinstance`:

    people = cast(list[Person], idx.collect())
    adults = [p for p in idx.reduced_query(PyQueryExpr.ge("age", 18)) if isinstance(p, Person)]

`Index` and `FilteredIndex` are not generic: `Index[Person]` would fail at run time.
"""

import datetime
from collections.abc import Iterable, Iterator, Sequence
from decimal import Decimal
from fractions import Fraction
from typing import Any, SupportsIndex, final, overload

from typing_extensions import Self, disjoint_base

__version__: str
__all__ = ["sum_as_string", "Index", "Indexable", "FilteredIndex", "PyQueryExpr"]

def sum_as_string(a: SupportsIndex, b: SupportsIndex) -> str:
    """Formats the sum of two non-negative integers as a decimal string.

    Raises OverflowError for a negative argument or one beyond 64 bits.
    """

def set_narrowing_log(enabled: bool) -> None:
    """Turns the standard-error lines that `Index.reduce()` writes on (True, the default) or
    off (False) for the whole process. `enabled` must be a `bool`."""

class FatalError(BaseException):
    """An internal invariant of Kavrel was broken; the affected index may be unusable.

    Derives from `BaseException`, not `Exception`, so `except Exception` does not swallow
    it. A lock held by the failing operation stays marked failed: later operations that
    need it raise `FatalError` too.
    """

@disjoint_base
class Indexable:
    """Base class of the objects an `Index` can hold.

    Keyword arguments become attributes: `Indexable(name="Ann", age=31)`. Positional
    arguments are ignored (so a subclass may define an `__init__` of its own). Attributes
    live in the object's own attribute map, not in an instance dictionary; every
    assignment and deletion updates every index that holds the object.
    """

    def __new__(cls, *_args: Any, **kwargs: Any) -> Self:
        """Creates an object whose attributes are the keyword arguments."""

    def __getattr__(self, name: str) -> Any:
        """Reads an attribute that the class does not declare: its value is `Any` to a type
        checker. A missing attribute raises `AttributeError`."""

    def __setattr__(self, name: str, value: Any, /) -> None:
        """Stores the value and updates every index that holds the object."""

    def __delattr__(self, name: str, /) -> None:
        """Removes the value from the object and from every index that holds it; a missing
        attribute raises `AttributeError`."""

    def __dir__(self) -> list[str]:
        """The attribute names of the object, then the usual listing of its class."""

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickles as the class and the attribute values; the copy is in no index."""

@final
class Index:
    """A set of `Indexable` objects with one value index per attribute name.

    Queries never visit the objects: they read the value indexes, so every attribute
    assignment on a held object keeps them current. `len(idx)`, `obj in idx` (by
    identity) and iteration (ascending identifier order) work as on collections.
    """

    def __new__(cls, *, strict: bool = False) -> Self:
        """Creates an empty index. A strict index (and its views) raises `KeyError` for a
        query naming an attribute (or the first name of a dotted path) that no object it
        holds has, and `TypeError` (in Python's words) for a range whose bound compares
        with none of the values the attribute holds: a str against numbers, a naive
        datetime against aware ones."""

    def add_object(self, py_ref: Indexable) -> None:
        """Adds one object (adding it again changes nothing)."""

    def add_object_many(self, objs: Sequence[Indexable]) -> None:
        """Adds every object of a sequence (list, tuple, ...), all or none: when an element
        is not an `Indexable`, `TypeError` is raised and nothing is added."""

    def remove_object(self, obj: Indexable) -> None:
        """Removes one object, as if it had never been added; `KeyError` if the index does
        not hold it."""

    def remove_objects(self, objects: Iterable[Indexable]) -> None:
        """Removes every object of an iterable in one pass, all or none: `KeyError` naming
        the first the index does not hold, before anything changes."""

    def remove_matching(self, query: PyQueryExpr) -> int:
        """Removes the objects matching `query` in one pass; returns how many."""

    def attributes(self) -> list[str]:
        """The names of the attributes some object of the index holds, sorted."""

    def collect(self) -> list[Indexable]:
        """A new list of every object, in ascending identifier order."""

    def get_by_attribute(self, **kwargs: object) -> list[Indexable]:
        """The objects whose attributes equal every keyword value, as a new list."""

    def reduced(self, **kwargs: object) -> FilteredIndex:
        """A view of the objects whose attributes equal every keyword value. The index is
        unchanged."""

    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex:
        """A view of the objects that satisfy `query`. The index is unchanged."""

    def reduce(self, **kwargs: object) -> None:
        """Narrows the index in place to the objects whose attributes equal every keyword
        value; the others leave it. Writes one line per kept object per value index to
        standard error (see `set_narrowing_log`)."""

    def union_with(self, other: Index) -> None:
        """Adds every object of `other` to this index; `other` is unchanged."""

    def sorted_by(
        self, attr: str, /, *, reverse: bool = False, limit: int | None = None
    ) -> list[Indexable]:
        """A new list of the objects ordered by the value of `attr` (a name or a dotted path),
        read from the value indexes' order: numbers and bools by value, then strs, then bytes,
        dates, naive datetimes, aware datetimes, naive times, aware times and timedeltas, each
        as Python orders it. Objects of equal value keep identifier order. Objects without
        the attribute, or holding NaN, None, an enum member, an object, a container or another
        unordered value, come last in identifier order. `reverse=True` reverses the order of
        values only: equal values keep identifier order (as `sorted(reverse=True)` keeps
        them) and the unordered objects stay last. `limit=k` returns the first k only, at a
        cost that follows k rather than the number of objects."""

    def count_by(self, attr: str, /) -> dict[Any, int]:
        """A new dict from each value of `attr` to the number of objects holding it, read from
        the value indexes. An object whose value is a list, tuple or set counts once for each
        distinct element. Only ordered values are counted (see `sorted_by`). A dict holds
        True and 1 (False and 0) under one key: where both occur, it counts the objects
        holding either."""

    def distinct(self, attr: str, /) -> list[Any]:
        """A new list of the distinct ordered values of `attr`, container elements included, in
        `sorted_by` order. Values are distinct as queries tell them apart: 1 and 1.0 are one
        value, True and 1 two."""

    def min(self, attr: str, /) -> Any:
        """The least ordered value of `attr` (container elements included), read from the value
        indexes; `ValueError` when there is none, as `min([])` raises."""

    def max(self, attr: str, /) -> Any:
        """The greatest ordered value of `attr` (container elements included), read from the
        value indexes; `ValueError` when there is none, as `max([])` raises."""

    def __len__(self) -> int:
        """The number of objects, counted without building a list."""

    def __iter__(self) -> Iterator[Indexable]:
        """The objects in ascending identifier order; no lock is held between objects."""

    def __contains__(self, obj: object, /) -> bool:
        """Whether the index holds this very object (identity, not equality)."""

@final
class FilteredIndex:
    """A view: a fixed set of objects of an index, made by `reduced` or `reduced_query`.

    A view shares the index's value indexes and objects (nothing is copied), so it answers
    with the objects' current values. Objects added to the index later never join it;
    objects that leave the index leave it too. Views have no constructor.
    """

    def reduced(self, **kwargs: object) -> FilteredIndex:
        """A new view of the objects of this view whose attributes equal every keyword
        value."""

    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex:
        """A new view of the objects of this view that satisfy `query`."""

    def collect(self) -> list[Indexable]:
        """A new list of the view's objects, in ascending identifier order."""

    def rebase(self) -> Index:
        """A new, independent `Index` holding exactly the view's objects."""

    def sorted_by(
        self, attr: str, /, *, reverse: bool = False, limit: int | None = None
    ) -> list[Indexable]:
        """A new list of the objects ordered by the value of `attr` (a name or a dotted path),
        read from the value indexes' order: numbers and bools by value, then strs, then bytes,
        dates, naive datetimes, aware datetimes, naive times, aware times and timedeltas, each
        as Python orders it. Objects of equal value keep identifier order. Objects without
        the attribute, or holding NaN, None, an enum member, an object, a container or another
        unordered value, come last in identifier order. `reverse=True` reverses the order of
        values only: equal values keep identifier order (as `sorted(reverse=True)` keeps
        them) and the unordered objects stay last. `limit=k` returns the first k only, at a
        cost that follows k rather than the number of objects."""

    def count_by(self, attr: str, /) -> dict[Any, int]:
        """A new dict from each value of `attr` to the number of objects holding it, read from
        the value indexes. An object whose value is a list, tuple or set counts once for each
        distinct element. Only ordered values are counted (see `sorted_by`). A dict holds
        True and 1 (False and 0) under one key: where both occur, it counts the objects
        holding either."""

    def distinct(self, attr: str, /) -> list[Any]:
        """A new list of the distinct ordered values of `attr`, container elements included, in
        `sorted_by` order. Values are distinct as queries tell them apart: 1 and 1.0 are one
        value, True and 1 two."""

    def min(self, attr: str, /) -> Any:
        """The least ordered value of `attr` (container elements included), read from the value
        indexes; `ValueError` when there is none, as `min([])` raises."""

    def max(self, attr: str, /) -> Any:
        """The greatest ordered value of `attr` (container elements included), read from the
        value indexes; `ValueError` when there is none, as `max([])` raises."""

    def __len__(self) -> int:
        """The number of objects of the view that the index still holds."""

    def __iter__(self) -> Iterator[Indexable]:
        """The view's objects in ascending identifier order."""

    def __contains__(self, obj: object, /) -> bool:
        """Whether the view holds this very object (identity, not equality)."""

@final
class PyQueryExpr:
    """A query expression, built by the static constructors below and evaluated by
    `Index.reduced_query` or `FilteredIndex.reduced_query`.

    `attr` is an attribute name or a dotted path through nested `Indexable` objects
    (`"owner.name"`). An object that lacks the attribute matches no comparison except
    `ne` and `not_`. Expressions are immutable and can be reused and combined; they
    cannot be constructed directly or pickled.

    `q1 & q2`, `q1 | q2` and `~q` build the trees of `and_`, `or_` and `not_`; a chain of
    one operator is one node (`a & b & c` is `and_(a, b, c)`). `==` is identity.
    """

    def __and__(self, other: PyQueryExpr, /) -> PyQueryExpr:
        """Both hold: `and_(self, other)`, extending an `&` chain on either side."""

    def __or__(self, other: PyQueryExpr, /) -> PyQueryExpr:
        """At least one holds: `or_(self, other)`, extending a `|` chain on either side."""

    def __rand__(self, other: PyQueryExpr, /) -> PyQueryExpr:
        """`other & self`."""

    def __ror__(self, other: PyQueryExpr, /) -> PyQueryExpr:
        """`other | self`."""

    def __invert__(self) -> PyQueryExpr:
        """The expression does not hold: `not_(self)`."""

    @staticmethod
    def eq(attr: str, value: object) -> PyQueryExpr:
        """The attribute equals `value`; for a list, tuple or set attribute, one of its
        elements (at any depth) equals it."""

    @staticmethod
    def ne(attr: str, value: object) -> PyQueryExpr:
        """The negation of `eq`: objects without the attribute match too."""

    @staticmethod
    def gt(attr: str, value: object) -> PyQueryExpr:
        """The attribute is greater than `value`, compared as Python compares them within
        one family (numbers, strings, bytes, dates, ...), never across families."""

    @staticmethod
    def ge(attr: str, value: object) -> PyQueryExpr:
        """The attribute is greater than or equal to `value`."""

    @staticmethod
    def le(attr: str, value: object) -> PyQueryExpr:
        """The attribute is less than or equal to `value`."""

    @overload
    @staticmethod
    def bt(
        attr: str, lower: float | Decimal | Fraction, upper: float | Decimal | Fraction
    ) -> PyQueryExpr:
        """The attribute lies between two numbers, both bounds included."""

    @overload
    @staticmethod
    def bt(attr: str, lower: str, upper: str) -> PyQueryExpr:
        """The attribute lies between two strings, both bounds included."""

    @overload
    @staticmethod
    def bt(attr: str, lower: bytes, upper: bytes) -> PyQueryExpr:
        """The attribute lies between two byte strings, both bounds included."""

    @overload
    @staticmethod
    def bt(attr: str, lower: datetime.date, upper: datetime.date) -> PyQueryExpr:
        """The attribute lies between two dates, or two datetimes (both naive or both
        aware), both bounds included."""

    @overload
    @staticmethod
    def bt(attr: str, lower: datetime.time, upper: datetime.time) -> PyQueryExpr:
        """The attribute lies between two times of day, both bounds included."""

    @overload
    @staticmethod
    def bt(attr: str, lower: datetime.timedelta, upper: datetime.timedelta) -> PyQueryExpr:
        """The attribute lies between two durations, both bounds included."""

    @staticmethod
    def lt(attr: str, value: object) -> PyQueryExpr:
        """The attribute is less than `value`."""

    @staticmethod
    def in_(attr: str, values: Sequence[object]) -> PyQueryExpr:
        """The attribute equals one of `values` (a list, tuple or other sequence)."""

    @staticmethod
    def and_(*exprs: PyQueryExpr) -> PyQueryExpr:
        """Every expression holds; with none, every object matches."""

    @staticmethod
    def or_(*exprs: PyQueryExpr) -> PyQueryExpr:
        """At least one expression holds; with none, no object matches."""

    @staticmethod
    def not_(exprs: PyQueryExpr) -> PyQueryExpr:
        """The expression does not hold."""

    @staticmethod
    def starts_with(attr: str, value: str | bytes) -> PyQueryExpr:
        """The string (or bytes) attribute starts with `value`."""

    @staticmethod
    def ends_with(attr: str, value: str) -> PyQueryExpr:
        """The string attribute ends with `value`."""

    @staticmethod
    def contains(attr: str, value: str) -> PyQueryExpr:
        """The string attribute contains `value`."""
