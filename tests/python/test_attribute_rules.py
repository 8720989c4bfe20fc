"""Classes derived from Indexable follow Python's attribute rules: data descriptors of the
class (properties, objects with __set__ or __delete__) handle assignment and deletion,
__setattr__ of a derived class sees every assignment, keyword construction included, and
__slots__ members stay stored and indexed. Each scenario runs on a class derived from
Indexable and on the same class body over a plain Python base, and both must agree."""

import dataclasses

import pytest

from Kavrel import Index, Indexable, PyQueryExpr as Q


class PlainBase:
    """What keyword construction means for Indexable, spelled in Python: each keyword
    assigned with setattr(), in order."""

    def __init__(self, **kwargs):
        for name, value in kwargs.items():
            setattr(self, name, value)


BASES = {"indexable": Indexable, "plain": PlainBase}


def outcome(action):
    """What an action gives: its result, or the type and text of what it raised."""
    try:
        return ("ok", action())
    except Exception as e:  # noqa: BLE001 - the exception is the observation
        return (type(e).__name__, str(e))


def read(obj, name):
    """A read, with a missing attribute as one observation: the text of that
    AttributeError is the bare name on an Indexable, a sentence on a plain object."""
    try:
        return ("ok", getattr(obj, name))
    except AttributeError:
        return ("missing", name)


def stored(obj):
    """The names and values the object holds itself: the instance dictionary of a plain
    object; the attribute map (the names dir() lists first) and the instance dictionary
    of an Indexable."""
    held = dict(getattr(obj, "__dict__", {}))
    if isinstance(obj, Indexable):
        names = obj.__dir__()[: len(obj.__dir__()) - len(object.__dir__(obj))]
        held.update({n: getattr(obj, n) for n in names})
    return held


class Logged:
    """A data descriptor that keeps its values in the instance under another name and
    logs each call."""

    def __init__(self, log):
        self.log = log

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        self.log.append(("get", self.name))
        return getattr(obj, "_" + self.name)

    def __set__(self, obj, value):
        self.log.append(("set", self.name, value))
        setattr(obj, "_" + self.name, value * 10)

    def __delete__(self, obj):
        self.log.append(("delete", self.name))
        delattr(obj, "_" + self.name)


class SetOnly:
    """A descriptor with __set__ and no __get__: reads find the descriptor itself."""

    def __set__(self, obj, value):
        obj.__dict__["seen"] = value


class DeleteOnly:
    """A descriptor with __delete__ alone: it is a data descriptor, and assignment
    through it fails as Python makes it fail."""

    def __delete__(self, obj):
        obj.__dict__["deleted"] = True


def make_class(base, log):
    class Account(base):
        owner = Logged(log)
        set_only = SetOnly()
        delete_only = DeleteOnly()
        kind = "class attribute"          # not a descriptor: instances shadow it

        @property
        def price(self):
            log.append(("get price",))
            return self._price

        @price.setter
        def price(self, value):
            if value < 0:
                raise ValueError("price must not be negative")
            log.append(("set price", value))
            self._price = value

        @price.deleter
        def price(self):
            log.append(("delete price",))
            del self._price

        @property
        def full(self):
            return f"{self.first} {self.last}"

        @full.setter
        def full(self, text):
            self.first, self.last = text.split(" ")

        @property
        def readonly(self):
            return "fixed"

        def method(self):
            return "method"

    return Account


# Each scenario acts on a fresh object of the class and returns what it observed.
SCENARIOS = {
    "setter runs": lambda o: [outcome(lambda: setattr(o, "price", 3)), o.price, o._price],
    "setter refuses": lambda o: [outcome(lambda: setattr(o, "price", 3)),
                                 outcome(lambda: setattr(o, "price", -1)), o.price],
    "deleter runs": lambda o: [outcome(lambda: setattr(o, "price", 3)),
                               outcome(lambda: delattr(o, "price")),
                               read(o, "price"), read(o, "_price")],
    "no setter": lambda o: [outcome(lambda: setattr(o, "readonly", 1)), o.readonly],
    "no deleter": lambda o: [outcome(lambda: delattr(o, "readonly")), o.readonly],
    "property over two names": lambda o: [outcome(lambda: setattr(o, "full", "Ann Lee")),
                                          o.first, o.last, o.full],
    "descriptor with __set__": lambda o: [outcome(lambda: setattr(o, "owner", 4)), o.owner,
                                          o._owner, outcome(lambda: delattr(o, "owner")),
                                          read(o, "owner")],
    "descriptor with __set__ only": lambda o: [outcome(lambda: setattr(o, "set_only", 5)),
                                               type(o.set_only).__name__, o.seen],
    "descriptor with __delete__ only": lambda o: [
        outcome(lambda: setattr(o, "delete_only", 5)),
        outcome(lambda: delattr(o, "delete_only")), o.deleted],
    "class attribute shadowed": lambda o: [outcome(lambda: setattr(o, "kind", "own")), o.kind,
                                           type(o).kind, outcome(lambda: delattr(o, "kind")),
                                           o.kind],
    "method shadowed": lambda o: [outcome(lambda: setattr(o, "method", 7)), o.method,
                                  type(o).method(o)],
    "deleting what is not there": lambda o: [outcome(lambda: delattr(o, "price")),
                                             outcome(lambda: delattr(o, "nothing"))],
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_assignment_follows_the_class_as_on_a_plain_class(scenario):
    seen = {}
    for name, base in BASES.items():
        log = []
        obj = make_class(base, log)()
        result = SCENARIOS[scenario](obj)
        seen[name] = (result, log, stored(obj))
    assert seen["indexable"] == seen["plain"]


# Keyword arguments, in order; the setters see them in that order as setattr() would.
CONSTRUCTIONS = [
    {"price": 3},
    {"price": -1},
    {"readonly": 1},
    {"full": "Ann Lee"},
    {"full": "Ann Lee", "first": "Bo"},      # a later keyword overwrites what a setter stored
    {"first": "Bo", "full": "Ann Lee"},      # a setter overwrites an earlier keyword
    {"a": 1, "owner": 2, "b": 3, "price": 4, "c": 5},
    {"kind": "own", "method": 1},
    {"_price": 8},
]


@pytest.mark.parametrize("kwargs", CONSTRUCTIONS, ids=repr)
def test_keyword_construction_assigns_as_setattr_does(kwargs):
    seen = {}
    for name, base in BASES.items():
        log = []
        cls = make_class(base, log)
        made = outcome(lambda: cls(**kwargs))
        obj = made[1] if made[0] == "ok" else None
        seen[name] = (made[0] if obj else made, log, stored(obj) if obj else None)
    assert seen["indexable"] == seen["plain"]


def test_what_setters_store_is_indexed_under_its_own_name():
    log = []
    cls = make_class(Indexable, log)
    a, b = cls(price=3, full="Ann Lee"), cls(owner=2)
    idx = Index()
    idx.add_object_many([a, b])
    assert idx.get_by_attribute(_price=3) == [a]
    assert idx.get_by_attribute(first="Ann", last="Lee") == [a]
    assert idx.get_by_attribute(_owner=20) == [b]
    assert idx.get_by_attribute(price=3) == [] and idx.get_by_attribute(full="Ann Lee") == []
    a.price = 5
    assert idx.reduced_query(Q.gt("_price", 4)).collect() == [a]
    with pytest.raises(ValueError):
        a.price = -1
    assert idx.get_by_attribute(_price=5) == [a]     # a refused value changes nothing
    del a.price
    assert idx.reduced_query(Q.eq("_price", 5)).collect() == []
    with pytest.raises(AttributeError):
        a.readonly = 1
    assert idx.get_by_attribute(readonly=1) == []


def test_setattr_of_a_derived_class_sees_every_assignment():
    calls = []

    def make(base):
        class Audited(base):
            def __setattr__(self, name, value):
                calls.append((name, value))
                super().__setattr__(name, value.upper() if isinstance(value, str) else value)

            def __delattr__(self, name):
                calls.append(("del", name))
                super().__delattr__(name)

        return Audited

    traces = {}
    for name, base in BASES.items():
        calls.clear()
        obj = make(base)(city="paris", n=1)
        obj.city = "rome"
        del obj.n
        traces[name] = (list(calls), stored(obj))
    assert traces["indexable"] == traces["plain"]
    assert traces["plain"][0] == [("city", "paris"), ("n", 1), ("city", "rome"), ("del", "n")]

    obj = make(Indexable)(city="paris")
    idx = Index()
    idx.add_object(obj)
    assert idx.get_by_attribute(city="PARIS") == [obj]


def make_slotted(base):
    @dataclasses.dataclass(slots=True)
    class Road(base):
        length: float
        name: str = "unnamed"

        @property
        def half(self):
            return self.length / 2

        @half.setter
        def half(self, value):
            self.length = value * 2

    return Road


class SlottedPlainBase:
    __slots__ = ()


def test_slots_members_are_stored_and_indexed():
    roads = {name: make_slotted(base) for name, base in
             {"indexable": Indexable, "plain": SlottedPlainBase}.items()}
    traces = {}
    for name, cls in roads.items():
        r = cls(3.0)
        trace = [r.length, r.name, r.half, outcome(lambda: setattr(r, "half", 4.0)), r.length,
                 outcome(lambda: delattr(r, "name")), outcome(lambda: r.name),
                 dataclasses.asdict(r) if hasattr(r, "name") else None,
                 outcome(lambda: setattr(r, "other", 1))]
        traces[name] = trace
    # A slotted plain class refuses names it has no slot for; an Indexable holds every
    # name in its attribute map.
    assert traces["indexable"][:-1] == traces["plain"][:-1]
    assert traces["plain"][-1][0] == "AttributeError" and traces["indexable"][-1] == ("ok", None)

    cls = roads["indexable"]
    a, b = cls(3.0, "north"), cls(5.0)
    idx = Index()
    idx.add_object_many([a, b])
    assert idx.get_by_attribute(length=3.0) == [a] and idx.get_by_attribute(name="unnamed") == [b]
    b.half = 1.0
    assert idx.get_by_attribute(length=2.0) == [b]
    del a.name
    assert idx.get_by_attribute(name="north") == []


def test_descriptors_added_to_the_class_later_take_over():
    traces = {}
    for name, base in BASES.items():
        class Late(base):
            pass

        obj = Late(x=1)
        obj.y = 1
        Late.y = property(lambda self: "from property")
        trace = [outcome(lambda: setattr(obj, "y", 2)), outcome(lambda: setattr(obj, "z", 3))]
        Late.z = property(lambda self: self._z, lambda self, v: setattr(self, "_z", v + 1))
        trace += [outcome(lambda: setattr(obj, "z", 3)), obj.z]
        del Late.z
        trace += [outcome(lambda: setattr(obj, "z", 4)), obj.z]
        traces[name] = (trace, sorted(stored(obj)))
    assert traces["indexable"] == traces["plain"]


def test_class_and_dict_assignment_follow_python():
    def pair(base):
        class First(base):
            pass

        class Second(base):
            def who(self):
                return "second"

        return First, Second

    traces = {}
    for name, base in BASES.items():
        first, second = pair(base)
        obj = first(a=1)
        trace = [outcome(lambda: setattr(obj, "__class__", second)), type(obj).__name__,
                 obj.who(), obj.a, outcome(lambda: setattr(obj, "__class__", int))]
        obj.__dict__ = {"from_dict": 2}
        trace += [obj.from_dict, vars(obj)]
        traces[name] = trace
    assert traces["indexable"] == traces["plain"]
    # The instance dictionary never held an Indexable's own attributes.
    first, second = pair(Indexable)
    obj = first(a=1)
    obj.__dict__ = {}
    assert obj.a == 1
