"""Running out of memory: children under an address-space limit (RLIMIT_AS), swept
over several limits so that the failing allocation lands in different places. Every
child either finishes, or raises MemoryError and leaves the index as it was, or
raises FatalError and refuses every later change; none crashes.

Address-space limits mean nothing under AddressSanitizer (its shadow memory takes
terabytes of address space), so the module is skipped there."""

import ctypes
import subprocess
import sys
import textwrap

import pytest

from child_process import SANITIZED, SLOWDOWN, child_env

pytestmark = pytest.mark.skipif(SANITIZED, reason="address-space limits do not work under ASan")

# Run first in every child: limit(extra) caps the address space at what the
# process maps now plus `extra` bytes and returns the cap, limit_to(cap) sets
# one (reading no file, so it works with memory exhausted), unlimit() lifts the cap again (the hard
# limit stays infinite). exhaust() takes what is left, big blocks first, from
# Python's allocator and then from the C heap (whose small free blocks Python's
# own allocator never asks for), and returns what gives it all back;
# exhaust(room=n) then gives back n small blocks of Python's own allocator, which
# never reach the C heap: room for the interpreter to run while the C heap stays
# exhausted.
PRELUDE = r"""
import ctypes, gc, resource, sys, threading
import Kavrel
from Kavrel import Index, Indexable, PyQueryExpr as Q

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
# One malloc arena for every thread: a thread's own arena reserves 64 MB of
# address space when it is made, which a limit set later would never reach.
M_ARENA_MAX = -8
libc.mallopt(M_ARENA_MAX, 1)

# A crash prints the native stack (frames name their libraries), written
# without allocating, so that the test can tell where it happened. backtrace()
# is called once here: its first call loads the unwinder.
frames = (ctypes.c_void_p * 64)()
libc.backtrace(frames, 64)
@ctypes.CFUNCTYPE(None, ctypes.c_int)
def on_crash(signum):
    libc.backtrace_symbols_fd(frames, libc.backtrace(frames, 64), 2)
    libc._exit(128 + signum)
libc.signal.restype = ctypes.c_void_p
libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
for signum in (11, 7):  # SIGSEGV, SIGBUS
    libc.signal(signum, ctypes.cast(on_crash, ctypes.c_void_p))

def mapped():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def limit(extra):
    cap = mapped() + extra
    resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
    return cap

def limit_to(cap):
    resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))

def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def exhaust(room=0):
    # A chain of pairs: freeing it frees small blocks only (a list's array
    # would go back to the C heap).
    spare = None
    for _ in range(room):
        spare = (spare, bytearray(32))
    hog = []
    for size in (1 << 20, 1 << 16, 1 << 10, 64):
        try:
            while True:
                hog.append(bytearray(size))
        except MemoryError:
            pass
    # The C blocks are chained through their first word: keeping them costs no
    # Python memory.
    head = None
    for size in (1 << 16, 1 << 12, 256, 16):
        while p := libc.malloc(size):
            ctypes.c_void_p.from_address(p).value = head
            head = p
    del spare
    def give_back():
        nonlocal head
        while head:
            p, head = head, ctypes.c_void_p.from_address(head).value
            libc.free(p)
        hog.clear()
    return give_back
"""


def _fixed_layout():
    # Without address-space randomization a child maps the same blocks at
    # every run, so a limit lands its failing allocation in the same place.
    ADDR_NO_RANDOMIZE = 0x0040000
    ctypes.CDLL(None).personality(ADDR_NO_RANDOMIZE)


def run_limited(body, timeout=60):
    """Runs PRELUDE + body in a child; returns (returncode, stdout, stderr)."""
    code = PRELUDE + textwrap.dedent(body)
    try:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=timeout * SLOWDOWN, env=child_env(),
                              preexec_fn=_fixed_layout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"child did not finish within {timeout * SLOWDOWN} s")
    return proc.returncode, proc.stdout, proc.stderr


def assert_clean_exit(rc, out, err, marker):
    assert rc == 0 and marker in out, f"child exited with {rc}\nstdout:\n{out[-2000:]}\nstderr:\n{err[-2000:]}"


# ------------------------------------------------------------ freeing needs no memory


@pytest.mark.parametrize("extra_mb", [1, 4, 16])
def test_objects_freed_when_memory_has_run_out(extra_mb):
    """Freeing objects while the heap is exhausted (what happens when a MemoryError
    unwinds and frees what was built) must not need memory. Fewer objects than
    the free list keeps, so that each one freed is kept there."""
    rc, out, err = run_limited(f"""
        objs = [Indexable(a=i) for i in range(500)]
        limit({extra_mb} << 20)
        give_back = exhaust()
        del objs[:]
        give_back()
        unlimit()
        print("freed")
    """)
    assert_clean_exit(rc, out, err, "freed")


# ------------------------------------------------------------ the sweep

# The workload of every sweep child: an index of objects with numbers, strings,
# lists and a child object each, and the queries its answers are checked by,
# each beside the list comprehension it must agree with.
WORLD = r"""
import pickle
Kavrel.set_narrowing_log(False)

class Obj(Indexable):
    pass

def make(i):
    return Obj(n=i % 97, s="w%d" % (i % 500), t=["x%d" % (i % 7), i % 13],
               kid=Obj(k=i % 5))

objs = [make(i) for i in range(3000)]
fresh = [make(i) for i in range(3000, 5000)]
idx = Index()
idx.add_object_many(objs)
other = Index()
other.add_object_many(fresh)

def attr(o, name, default=None):
    return getattr(o, name, default)

QUERIES = [
    (Q.eq("n", 5), lambda o: attr(o, "n") == 5),
    (Q.lt("n", 40), lambda o: isinstance(attr(o, "n"), int) and o.n < 40),
    (Q.starts_with("s", "w1"), lambda o: isinstance(attr(o, "s"), str) and o.s.startswith("w1")),
    (Q.eq("t", "x3"), lambda o: "x3" in attr(o, "t", ())),
    (Q.eq("kid.k", 2), lambda o: attr(attr(o, "kid"), "k") == 2),
]

def check_answers(index):
    members = list(index)
    assert len(members) == len(index) == len(set(map(id, members)))
    for q, pred in QUERIES:
        got = sorted(map(id, index.reduced_query(q).collect()))
        want = sorted(id(o) for o in members if pred(o))
        assert got == want, (q, len(got), len(want))

def refuses_changes(index):
    for change in (lambda: index.add_object(Obj(n=1)), lambda: setattr(objs[0], "n", 2)):
        try:
            change()
        except Kavrel.FatalError:
            continue
        raise AssertionError("a change went on after FatalError")
"""

# Each operation runs in a thread of its own, started before the limit, so that
# its first exception is the thread's first. Operations that make an index or
# objects put them in `made`, whose indexes are checked as `idx` is.
OPERATIONS = {
    "add": "idx.add_object_many(fresh)",
    "add_one": "for o in fresh: idx.add_object(o)",
    "assign_list": "for i, o in enumerate(objs): o.t = ['y%d' % (i % 11), i % 17, 'z']",
    "assign_str": "for i, o in enumerate(objs): o.s = 'v%d' % i",
    "assign_number": "for i, o in enumerate(objs): o.n = (i * 7) % 89",
    "assign_new": "for i, o in enumerate(objs): setattr(o, 'a%d' % (i % 13), [i, 'new'])",
    "delete": "for o in objs: del o.t",
    "union": "idx.union_with(other)",
    "rebase": "made.append(idx.reduced_query(Q.lt('n', 60)).rebase())",
    "reduce": "idx.reduce(n=5)",
    "remove": "for o in objs[:800]: idx.remove_object(o)",
    "pickle": "made.append(pickle.loads(pickle.dumps(idx)))",
    "create": "made.extend(make(i) for i in range(20000))",
}

SWEEP_CHILD = r"""
made = []
before = set(map(id, idx))
outcome = []

def run():
    # Limited here, with the thread's stack mapped. The free blocks that
    # building the world left in the heaps are taken first, so the operation
    # has EXTRA bytes of new address space and little else.
    give_back = None
    try:
        cap = limit(0)
        give_back = exhaust(room=200)
        limit_to(cap + EXTRA)
        exec(OPERATION)
        outcome.append("finished")
    except MemoryError:
        outcome.append("memory")
    except Kavrel.FatalError:
        outcome.append("fatal")
    finally:
        unlimit()
        if give_back:
            give_back()

worker = threading.Thread(target=run)
worker.start()
worker.join()
(outcome,) = outcome
if outcome == "fatal":
    refuses_changes(idx)
else:
    Kavrel._validate(idx)
    check_answers(idx)
    for other in made:
        if isinstance(other, Index):
            Kavrel._validate(other)
            check_answers(other)
    if outcome == "memory" and OPERATION_KIND in ("add", "reduce", "rebase", "pickle", "create",
                                                  "union"):
        # One call that failed as a whole (or made a new index): the index is as it was.
        assert set(map(id, idx)) == before
print("outcome", outcome)
"""

# Address space allowed beyond what the child maps when the operation starts:
# from nothing to about what the largest operation needs.
EXTRAS_KB = [0, 32, 64, 128, 192, 256, 384, 512, 768, 1024, 1280, 1536, 2048, 2560, 3072, 4096,
             5120, 6144, 8192, 11264, 14336, 65536]

# CRoaring (the bitmap library) asserts, or follows a null pointer, when its
# own allocation fails; it has no allocation hooks through which that could
# become an exception. A child that ends in CRoaring's assertion (with its
# message) or crashes inside CRoaring (the first frame of ours or CRoaring's on
# the stack is CRoaring's) is not counted as a failure of ours.
CROARING_ABORT = "could not allocate memory"


def died_in_croaring(rc, err):
    if rc < 0 and CROARING_ABORT in err:
        return True
    if rc <= 128:
        return False
    for line in err.splitlines():
        if "libroaring" in line:
            return True
        if "Kavrel" in line:
            return False
    return False


def sweep_child(operation, extra_kb):
    body = (WORLD + f"OPERATION = {OPERATIONS[operation]!r}\nOPERATION_KIND = {operation!r}\n"
            f"EXTRA = {extra_kb << 10}\n" + SWEEP_CHILD)
    return run_limited(body, timeout=120)


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_running_out_of_memory_fails_cleanly(operation):
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda kb: sweep_child(operation, kb), EXTRAS_KB))
    outcomes = []
    for extra_kb, (rc, out, err) in zip(EXTRAS_KB, results):
        if died_in_croaring(rc, err):
            outcomes.append("croaring")
            continue
        assert rc == 0 and "outcome" in out, (
            f"{operation} with {extra_kb} kB: child exited with {rc}\n"
            f"stdout:\n{out[-2000:]}\nstderr:\n{err[-3000:]}")
        outcomes.append(out.split("outcome")[-1].split()[0])
    print(operation, dict(zip(EXTRAS_KB, outcomes)))
    # The sweep reaches both ends: some limit is too tight, the widest is not.
    assert outcomes[-1] == "finished", outcomes
    assert any(o != "finished" for o in outcomes), outcomes
