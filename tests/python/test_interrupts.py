"""Signals during long bulk work that runs no bytecode (a large add, a
rebase of a large view, a union of large indexes, done without the GIL; the
dump of a large index, reduced object by object from C): the handlers run
within a bounded time, an exception they raise propagates out of the bulk
call with the index exactly as it was, and a handler that returns normally
lets the call finish whole. Each case runs in a child interpreter under a
watchdog: a signal that is never served would hang it."""

import pytest

from child_process import run_child

COMMON = r'''
import os, signal, sys, threading, time
from Kavrel import Index, Indexable, PyQueryExpr as Q

class Item(Indexable):
    pass

N = 300_000
objs = [Item(k=i, price=float(i % 997), tag="t%d" % (i % 13)) for i in range(N)]
base = objs[:500]
idx = Index()
idx.add_object_many(base)

def state(index):
    return (len(index), len(index.reduced_query(Q.gt("price", -1.0))),
            len(index.get_by_attribute(tag="t3")), sorted(o.k for o in index.collect()))

before = state(idx)
main = threading.main_thread().ident

def signal_soon(sig):
    # The thread needs the GIL to send, so the signal goes once the main
    # thread has released it for the engine work.
    def send():
        time.sleep(0.02)
        signal.pthread_kill(main, sig)
    t = threading.Thread(target=send)
    t.start()
    return t
'''

# A rebase of a view of every object of a large index: the new index holds
# them all once it finishes.
REBASE = r'''
full = Index()
full.add_object_many(objs)
view = full.reduced_query(Q.gt("price", -1.0))
'''

# A union bringing every object of a large index into a small one.
UNION = r'''
full = Index()
full.add_object_many(objs)
before_full = state(full)
'''

# Pickling a large index: its objects are reduced one by one from C.
DUMP = r'''
import pickle
full = Index()
full.add_object_many(objs)
before_full = state(full)
'''

CASES = {
    "union_keyboard_interrupt": UNION + r'''
t = signal_soon(signal.SIGINT)
try:
    idx.union_with(full)
    raise SystemExit("the union finished: the signal came too late to test anything")
except KeyboardInterrupt:
    pass
t.join()
assert state(idx) == before, "the interrupted union left a trace"
assert state(full) == before_full, "the interrupted union changed its source"
# The undone union leaves nothing that a later one trips over.
idx.union_with(full)
assert state(idx) == before_full
''',
    "union_handler_returns": UNION + r'''
calls = []
signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
t = signal_soon(signal.SIGUSR1)
idx.union_with(full)
t.join()
assert calls == [signal.SIGUSR1], calls
assert state(idx) == before_full
''',
    "dump_keyboard_interrupt": DUMP + r'''
t = signal_soon(signal.SIGINT)
try:
    pickle.dumps(full)
    raise SystemExit("the dump finished: the signal came too late to test anything")
except KeyboardInterrupt:
    pass
t.join()
assert state(full) == before_full, "the interrupted dump changed the index"
''',
    "dump_handler_returns": DUMP + r'''
calls = []
signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
t = signal_soon(signal.SIGUSR1)
data = pickle.dumps(full)
t.join()
assert calls == [signal.SIGUSR1], calls
assert state(pickle.loads(data)) == before_full
''',
    "rebase_keyboard_interrupt": REBASE + r'''
before = state(full)
t = signal_soon(signal.SIGINT)
try:
    view.rebase()
    raise SystemExit("the rebase finished: the signal came too late to test anything")
except KeyboardInterrupt:
    pass
t.join()
assert state(full) == before, "the interrupted rebase changed its source"
''',
    "rebase_handler_returns": REBASE + r'''
calls = []
signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
t = signal_soon(signal.SIGUSR1)
copy = view.rebase()
t.join()
assert calls == [signal.SIGUSR1], calls
assert state(copy) == state(full)
''',
    "keyboard_interrupt": r'''
t = signal_soon(signal.SIGINT)
try:
    idx.add_object_many(objs[500:])
    raise SystemExit("the add finished: the signal came too late to test anything")
except KeyboardInterrupt:
    pass
t.join()
assert state(idx) == before, "the interrupted add left a trace"
''',
    "handler_raises": r'''
class Stop(Exception):
    pass
def handler(signum, frame):
    raise Stop()
signal.signal(signal.SIGUSR1, handler)
t = signal_soon(signal.SIGUSR1)
try:
    idx.add_object_many(objs[500:])
    raise SystemExit("the add finished: the signal came too late to test anything")
except Stop:
    pass
t.join()
assert state(idx) == before, "the interrupted add left a trace"
''',
    "handler_returns": r'''
calls = []
signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
t = signal_soon(signal.SIGUSR1)
idx.add_object_many(objs[500:])
t.join()
assert calls == [signal.SIGUSR1], calls
assert len(idx) == N
assert len(idx.reduced_query(Q.gt("price", -1.0))) == N
assert sorted(o.k for o in idx.collect()) == list(range(N))
''',
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_signal_during_bulk_work(case):
    code = COMMON + CASES[case] + '\nprint("CHILD-OK")\n'
    run_child(code, timeout=120, marker="CHILD-OK")
