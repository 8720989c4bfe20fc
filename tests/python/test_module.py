"""Module entry, class registration, signatures and sum_as_string."""

import ast
import importlib
import inspect
import os
import pydoc
import re
import sys
import textwrap

import pytest

import Kavrel

from child_process import run_python

EXPECTED_ALL = ["sum_as_string", "Index", "Indexable", "FilteredIndex", "PyQueryExpr"]
CLASS_NAMES = ["Index", "Indexable", "FilteredIndex", "PyQueryExpr"]


# ---------------------------------------------------------------- module


def test_all_lists_the_five_names_in_registration_order():
    assert Kavrel.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert hasattr(Kavrel, name)


def test_module_has_a_docstring():
    assert isinstance(Kavrel.__doc__, str) and Kavrel.__doc__.strip()


def test_reimport_gives_the_same_module_and_all_does_not_grow():
    first = Kavrel
    assert importlib.import_module("Kavrel") is first
    saved = sys.modules.pop("Kavrel")
    try:
        again = importlib.import_module("Kavrel")
        assert again is first
        assert again.__all__ == EXPECTED_ALL
        assert again.Index is first.Index
    finally:
        sys.modules["Kavrel"] = saved
    assert Kavrel.__all__ == EXPECTED_ALL


def test_repeated_reimports_in_a_fresh_process_keep_all_stable():
    proc = run_python(
        """
        import sys
        import Kavrel
        first = Kavrel
        for _ in range(5):
            del sys.modules["Kavrel"]
            import Kavrel
            assert Kavrel is first, "different module object"
        print(repr(Kavrel.__all__))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == repr(EXPECTED_ALL)


def _subinterp_runner():
    try:
        import _testcapi  # noqa: F401

        if hasattr(_testcapi, "run_in_subinterp"):
            return "testcapi"
    except ImportError:
        pass
    for name in ("_xxsubinterpreters", "_interpreters"):
        try:
            importlib.import_module(name)
            return name
        except ImportError:
            pass
    return None


def test_import_in_a_sub_interpreter_raises_import_error(tmp_path):
    runner = _subinterp_runner()
    if runner is None:
        pytest.skip("no way to create a sub-interpreter")
    marker = tmp_path / "result.txt"
    inner = textwrap.dedent(
        f"""
        try:
            import Kavrel
        except ImportError as e:
            result = "ImportError:" + str(e)
        except BaseException as e:
            result = "other:" + type(e).__name__
        else:
            result = "imported"
        with open({str(marker)!r}, "w") as f:
            f.write(result)
        """
    )
    if runner == "testcapi":
        call = f"import _testcapi; _testcapi.run_in_subinterp({inner!r})"
    else:
        call = (
            f"import {runner} as si\n"
            f"i = si.create()\n"
            f"try:\n"
            f"    si.run_string(i, {inner!r})\n"
            f"finally:\n"
            f"    si.destroy(i)\n"
        )
    proc = run_python("import Kavrel\n" + call + "\nprint('main-ok', Kavrel.__all__)\n")
    assert proc.returncode == 0, proc.stderr
    assert "main-ok" in proc.stdout
    result = marker.read_text()
    assert result.startswith("ImportError:"), result
    assert len(result) > len("ImportError:")


# ---------------------------------------------------------------- classes


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_are_builtins_heap_types(name):
    cls = getattr(Kavrel, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize("name", ["FilteredIndex", "PyQueryExpr"])
def test_classes_without_constructor(name):
    cls = getattr(Kavrel, name)
    with pytest.raises(TypeError) as exc:
        cls()
    assert str(exc.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError) as exc:
        cls(1, x=2)
    assert str(exc.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize("name", ["Index", "FilteredIndex", "PyQueryExpr"])
def test_final_classes_cannot_be_subclassed(name):
    base = getattr(Kavrel, name)
    with pytest.raises(TypeError) as exc:
        type("Derived", (base,), {})
    assert "not an acceptable base type" in str(exc.value)
    with pytest.raises(TypeError):
        exec(f"class Derived(base):\n    pass\n", {"base": base})


def test_indexable_is_subclassable():
    class Derived(Kavrel.Indexable):
        def method(self):
            return 42

    obj = Derived(a=1)
    assert isinstance(obj, Kavrel.Indexable)
    assert obj.a == 1
    assert obj.method() == 42

    class Deeper(Derived):
        pass

    assert Deeper(b=2).b == 2


def stub_docs():
    """The docstrings of the stubs beside the module under test, by "Class" and
    "Class.method"; the texts of a method's overloads are joined line by line."""
    path = os.path.join(os.path.dirname(os.path.abspath(Kavrel.__file__)), "Kavrel-stubs",
                        "__init__.pyi")
    with open(path) as f:
        tree = ast.parse(f.read())
    docs = {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        docs[node.name] = ast.get_docstring(node)
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and ast.get_docstring(item):
                key = f"{node.name}.{item.name}"
                text = ast.get_docstring(item)
                docs[key] = docs[key] + "\n" + text if key in docs else text
    return docs


STUB_DOCS = stub_docs()


def parameter_names(text_signature):
    inner = text_signature.strip("()")
    return [p.split("=")[0].strip().lstrip("$*") for p in inner.split(",")
            if p.strip() and p.strip() not in ("/", "*")]


def runtime_doc(key):
    obj = Kavrel
    for part in key.split("."):
        obj = getattr(obj, part)
    return obj.__doc__


def test_every_public_method_carries_the_stubs_text():
    # Slot wrappers (__len__, __and__, ...) keep the interpreter's texts; every
    # method and class of our own carries the stubs' text.
    own = [k for k in STUB_DOCS
           if k.count(".") == 0 or not k.split(".")[1].startswith("__")
           or k.split(".")[1] in ("__dir__", "__reduce__")]
    own.remove("FatalError")  # its one-line text predates the stubs and stays
    assert len(own) > 30
    for key in own:
        assert runtime_doc(key) == STUB_DOCS[key], key
    assert STUB_DOCS["FatalError"].startswith(Kavrel.FatalError.__doc__)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_help_shows_signatures_and_texts(name):
    text = pydoc.render_doc(getattr(Kavrel, name), renderer=pydoc.plaintext)
    for key, doc in STUB_DOCS.items():
        if key.startswith(name + ".") and key.split(".")[1] in vars(getattr(Kavrel, name)):
            if not key.split(".")[1].startswith("__"):
                assert doc.splitlines()[0] in text, key


@pytest.mark.parametrize(
    "name, signature",
    [
        ("Index", "(*, strict=False)"),
        ("Indexable", "(*_args, **kwargs)"),
        ("FilteredIndex", None),
        ("PyQueryExpr", None),
    ],
)
def test_class_text_signature_and_docstring(name, signature):
    cls = getattr(Kavrel, name)
    assert getattr(cls, "__text_signature__", None) == signature
    # The docstring is the stubs' text, after the text signature.
    assert cls.__doc__ == STUB_DOCS[name]
    if signature is not None:
        assert list(inspect.signature(cls).parameters) == parameter_names(signature)


INDEX_METHODS = [
    ("collect", "($self)"),
    ("reduced", "($self, **kwargs)"),
    ("reduce", "($self, **kwargs)"),
    ("get_by_attribute", "($self, **kwargs)"),
    ("add_object_many", "($self, objs)"),
    ("add_object", "($self, py_ref)"),
    ("reduced_query", "($self, query)"),
    ("union_with", "($self, other)"),
]

FILTERED_METHODS = [
    ("reduced", "($self, **kwargs)"),
    ("reduced_query", "($self, query)"),
    ("collect", "($self)"),
    ("rebase", "($self)"),
]

QUERY_METHODS = [
    ("eq", "(attr, value)"),
    ("ne", "(attr, value)"),
    ("gt", "(attr, value)"),
    ("ge", "(attr, value)"),
    ("le", "(attr, value)"),
    ("bt", "(attr, lower, upper)"),
    ("lt", "(attr, value)"),
    ("in_", "(attr, values)"),
    ("and_", "(*exprs)"),
    ("or_", "(*exprs)"),
    ("not_", "(exprs)"),
    ("starts_with", "(attr, value)"),
    ("ends_with", "(attr, value)"),
    ("contains", "(attr, value)"),
]


@pytest.mark.parametrize(
    "cls_name, method, signature",
    [("Index", m, s) for m, s in INDEX_METHODS]
    + [("FilteredIndex", m, s) for m, s in FILTERED_METHODS]
    + [("PyQueryExpr", m, s) for m, s in QUERY_METHODS],
)
def test_method_text_signature_and_doc(cls_name, method, signature):
    func = getattr(getattr(Kavrel, cls_name), method)
    assert func.__text_signature__ == signature
    assert func.__doc__ == STUB_DOCS[f"{cls_name}.{method}"]
    assert list(inspect.signature(func).parameters) == parameter_names(signature)


@pytest.mark.parametrize(
    "cls_name, table",
    [("Index", INDEX_METHODS), ("PyQueryExpr", QUERY_METHODS)],
)
def test_method_table_order(cls_name, table):
    names = [m for m, _ in table]
    in_dict = [k for k in vars(getattr(Kavrel, cls_name)) if k in names]
    assert in_dict == names


@pytest.mark.parametrize("method", [m for m, _ in QUERY_METHODS])
def test_query_constructors_are_static(method):
    assert isinstance(vars(Kavrel.PyQueryExpr)[method], staticmethod)


def test_sum_as_string_signature_and_doc():
    f = Kavrel.sum_as_string
    assert f.__name__ == "sum_as_string"
    assert f.__text_signature__ == "(a, b)"
    assert f.__doc__ == "Formats the sum of two numbers as string."
    assert f.__module__ == "Kavrel"
    assert type(f).__name__ == "builtin_function_or_method"


# ---------------------------------------------------------------- sum_as_string


class IndexLike:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class IntSub(int):
    pass


U64_MAX = 2**64 - 1


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((2, 3), {}, "5"),
        ((), {"a": 2, "b": 3}, "5"),
        ((2,), {"b": 3}, "5"),
        ((0, 0), {}, "0"),
        ((True, 1), {}, "2"),
        ((False, False), {}, "0"),
        ((IntSub(40), 2), {}, "42"),
        ((IndexLike(7), IndexLike(8)), {}, "15"),
        ((U64_MAX, 0), {}, str(U64_MAX)),
        ((U64_MAX, 1), {}, str(U64_MAX + 1)),
        ((U64_MAX, U64_MAX), {}, str(2 * U64_MAX)),
        ((10**18, 10**18), {}, str(2 * 10**18)),
    ],
)
def test_sum_as_string_values(args, kwargs, expected):
    result = Kavrel.sum_as_string(*args, **kwargs)
    assert type(result) is str
    assert result == expected


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"),
        ((1,), {}, "sum_as_string() missing 1 required positional argument: 'b'"),
        ((), {"b": 1}, "sum_as_string() missing 1 required positional argument: 'a'"),
        ((1, 2, 3), {}, "sum_as_string() takes 2 positional arguments but 3 were given"),
        ((1, 2), {"c": 3}, "sum_as_string() got an unexpected keyword argument 'c'"),
        ((1, 2), {"a": 3}, "sum_as_string() got multiple values for argument 'a'"),
    ],
)
def test_sum_as_string_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        Kavrel.sum_as_string(*args, **kwargs)
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "a, b, param",
    [(1.0, 2, "a"), (2, 1.0, "b"), ("1", 2, "a"), (None, 2, "a"), (1, [1], "b")],
)
def test_sum_as_string_conversion_type_error_is_prefixed_and_chained(a, b, param):
    with pytest.raises(TypeError) as exc:
        Kavrel.sum_as_string(a, b)
    msg = str(exc.value)
    prefix = f"argument '{param}': "
    assert msg.startswith(prefix)
    cause = exc.value.__cause__
    assert isinstance(cause, TypeError)
    assert msg == prefix + str(cause)


@pytest.mark.parametrize(
    "a, b",
    [(-1, 1), (1, -1), (2**64, 0), (0, 2**70), (IndexLike(-5), 1)],
)
def test_sum_as_string_out_of_range_raises_overflow_unprefixed(a, b):
    with pytest.raises(OverflowError) as exc:
        Kavrel.sum_as_string(a, b)
    assert not str(exc.value).startswith("argument ")


def test_sum_as_string_index_protocol_type_error_is_prefixed():
    class BadIndex:
        def __index__(self):
            return "x"

    with pytest.raises(TypeError) as exc:
        Kavrel.sum_as_string(1, BadIndex())
    assert str(exc.value).startswith("argument 'b': ")


def test_sum_as_string_index_protocol_other_error_passes_unchanged():
    class Boom(Exception):
        pass

    class RaisingIndex:
        def __index__(self):
            raise Boom("inner")

    with pytest.raises(Boom) as exc:
        Kavrel.sum_as_string(RaisingIndex(), 1)
    assert str(exc.value) == "inner"


# ---------------------------------------------------------------- FatalError


def test_fatal_error_is_a_direct_base_exception_subclass():
    fatal = Kavrel.FatalError
    assert isinstance(fatal, type)
    assert fatal.__bases__ == (BaseException,)
    assert not issubclass(fatal, Exception)
    assert "FatalError" not in Kavrel.__all__


def test_fatal_error_is_not_caught_by_except_exception():
    # No query reaches an internal failure any more; the native error boundary
    # that raises it is tested natively (Boundary.FatalFailureBecomesFatalError).
    caught = None
    try:
        try:
            raise Kavrel.FatalError("broken invariant")
        except Exception:  # noqa: BLE001 - must not catch a FatalError
            caught = "Exception"
    except Kavrel.FatalError as e:
        caught = "FatalError:" + str(e)
    assert caught == "FatalError:broken invariant"



def test_version_is_the_package_version_and_not_exported():
    pyproject = os.path.join(os.path.dirname(__file__), "..", "..", "pyproject.toml")
    with open(pyproject, encoding="utf-8") as f:
        declared = re.search(r'^version = "([^"]+)"$', f.read(), re.M).group(1)
    assert Kavrel.__version__ == declared
    assert "__version__" not in Kavrel.__all__
