"""Kavrel never imports NumPy itself; NumPy scalars are recognised once the
program has imported NumPy, even after objects and indexes already exist."""

import pytest

from child_process import run_child

pytest.importorskip("numpy")


def test_numpy_is_not_imported_and_is_recognised_once_loaded():
    run_child(
        """
        import sys
        from Kavrel import Index, Indexable, PyQueryExpr as Q

        class Obj(Indexable):
            pass

        before = [Obj(v=v) for v in (1, 2.5, "s", True, None, [1, "a"], {"k": 1})]
        idx = Index()
        idx.add_object_many(before)
        assert idx.reduced_query(Q.gt("v", 0)).collect() == [before[0], before[1], before[5]]
        assert "numpy" not in sys.modules, "Kavrel imported NumPy"

        import numpy as np
        late = [Obj(v=np.int64(7)), Obj(v=np.float64(0.5)), Obj(v=np.str_("np")),
                Obj(v=np.bool_(True)), Obj(v=np.int32(7)), Obj(v=np.float32(0.5))]
        before[4].v = np.int64(7)
        idx.add_object_many(late)
        assert idx.get_by_attribute(v=7) == [before[4], late[0], late[4]]
        assert idx.get_by_attribute(v=0.5) == [late[1], late[5]]
        assert idx.get_by_attribute(v="np") == [late[2]]
        assert idx.get_by_attribute(v=True) == [before[3], late[3]]
        assert idx.get_by_attribute(v=np.int64(7)) == [before[4], late[0], late[4]]
        # every width is a number
        assert idx.reduced_query(Q.gt("v", 6)).collect() == [before[4], late[0], late[4]]
        assert type(before[4].v) is int and type(late[3].v) is bool
        print("ok")
        """,
        timeout=120,
        marker="ok",
    )


def test_pandas_is_not_imported_and_timestamps_are_recognised_once_loaded():
    pytest.importorskip("pandas")
    run_child(
        """
        import datetime
        import sys
        from Kavrel import Index, Indexable, PyQueryExpr as Q

        class Timestamp(datetime.datetime):  # the program's own, under pandas' class name
            pass

        idx = Index()
        own = Indexable(t=Timestamp(2026, 3, 1))
        idx.add_object(own)
        assert idx.get_by_attribute(t=datetime.datetime(2026, 3, 1)) == []
        assert "pandas" not in sys.modules and "numpy" not in sys.modules

        import pandas as pd
        ts = Indexable(t=pd.Timestamp("2026-03-01"))
        late = Indexable(t=Timestamp(2026, 3, 1))
        idx.add_object_many([ts, late])
        # a datetime subclass other than pandas' equals nothing, as before
        assert idx.get_by_attribute(t=datetime.datetime(2026, 3, 1)) == [ts]
        print("ok")
        """,
        timeout=120,
        marker="ok",
    )
