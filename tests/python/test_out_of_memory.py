"""Running out of memory: children under an address-space limit (RLIMIT_AS), swept
over several limits so that the failing allocation lands in different places. Every
child either finishes, or raises MemoryError and leaves the index as it was, or
raises FatalError and refuses every later change; none crashes.

Address-space limits mean nothing under AddressSanitizer (its shadow memory takes
terabytes of address space), so the module is skipped there."""

import textwrap

import pytest

from child_process import SANITIZED, run_python

pytestmark = pytest.mark.skipif(SANITIZED, reason="address-space limits do not work under ASan")

# Run first in every child: limit(extra) caps the address space at what the
# process maps now plus `extra` bytes, unlimit() lifts the cap again (the hard
# limit stays infinite), exhaust() takes what is left, big blocks first.
PRELUDE = r"""
import gc, resource, sys, threading
import Kavrel
from Kavrel import Index, Indexable, PyQueryExpr as Q

def mapped():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def limit(extra):
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + extra, resource.RLIM_INFINITY))

def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def exhaust():
    hog = []
    for size in (1 << 20, 1 << 16, 1 << 10, 64):
        try:
            while True:
                hog.append(bytearray(size))
        except MemoryError:
            pass
    return hog
"""


def run_limited(body, timeout=60):
    """Runs PRELUDE + body in a child; returns (returncode, stdout, stderr)."""
    proc = run_python(PRELUDE + textwrap.dedent(body), timeout)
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
        hog = exhaust()
        del objs[:]
        del hog
        unlimit()
        print("freed")
    """)
    assert_clean_exit(rc, out, err, "freed")
