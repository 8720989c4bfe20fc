"""Signals during long bulk work done without the GIL (a large add, a rebase
of a large view): the handlers run within a bounded time, an exception they
raise propagates out of the bulk call with the index exactly as it was, and a
handler that returns normally lets the call finish whole. Each case runs in a
child interpreter under a watchdog: a signal that is never served would hang
it."""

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

CASES = {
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
