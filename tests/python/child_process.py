"""Running risky code in a child interpreter, so that a crash or a deadlock fails
one test instead of taking the whole run down."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

NARROWING_LOG = "Keeping children of parent id"


def _sanitizer_loaded():
    """True when this process runs under a sanitizer runtime (the module's ASan/UBSan
    build, loaded through LD_PRELOAD), which slows everything down and inflates and
    holds on to resident memory."""
    if os.environ.get("KAVREL_SANITIZER"):
        return True
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            maps = f.read()
    except OSError:
        return False
    return any(lib in maps for lib in ("libasan", "libtsan", "libubsan"))


SANITIZED = _sanitizer_loaded()
# Time limits of children and of the watchdog are stretched by this under a sanitizer.
SLOWDOWN = 4 if SANITIZED else 1


def child_env():
    # Imported here, not with this module: the conftest loads this module for
    # suites that test an installed wheel, where the tree's build is not on the path.
    import Kavrel

    env = os.environ.copy()
    module_dir = os.path.dirname(os.path.abspath(Kavrel.__file__))
    paths = [module_dir] + [p for p in sys.path if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def run_python(code, timeout=120):
    """Runs `code` in a child interpreter; returns the CompletedProcess. A child
    that does not finish in time fails the test."""
    timeout *= SLOWDOWN
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=timeout, env=child_env())
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        pytest.fail(f"child did not finish within {timeout} s (deadlock or endless loop); "
                    f"stdout tail: {out[-2000:]!r}")


def run_child(code, timeout, marker=None):
    """Like run_python, but the child must exit cleanly (and print `marker`
    when given); returns its stdout."""
    proc = run_python(code, timeout)
    err = "\n".join(l for l in proc.stderr.splitlines() if NARROWING_LOG not in l)
    assert proc.returncode == 0, (
        f"child exited with {proc.returncode}\nstdout:\n{proc.stdout[-3000:]}\nstderr:\n{err[-3000:]}")
    if marker is not None:
        assert marker in proc.stdout, proc.stdout[-3000:]
    return proc.stdout


def _rss_of(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return 0


def run_guarded(code, timeout, memory=2 << 30, marker=None):
    """Like run_child, for code whose memory may explode: the child's address space is
    capped at `memory` bytes (except under a sanitizer, whose shadow memory reserves
    terabytes of address space), and its resident size is watched as well, so a child
    that grows past `memory` is killed and fails the test instead of driving the
    machine into swap or the run into the out-of-memory killer. Returns its stdout."""
    timeout *= SLOWDOWN
    limit = None if SANITIZED else memory
    # The child caps itself before anything else runs (a preexec_fn is unsafe in a
    # parent that runs threads).
    prologue = ("import resource\n"
                f"resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))\n" if limit else "")
    proc = subprocess.Popen([sys.executable, "-c", prologue + textwrap.dedent(code)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=child_env())
    deadline = time.monotonic() + timeout
    # Under a sanitizer the resident size of a healthy child is several times larger.
    rss_limit = memory * SLOWDOWN
    failure = None
    while True:
        try:
            out, err = proc.communicate(timeout=0.05)
            break
        except subprocess.TimeoutExpired:
            pass
        rss = _rss_of(proc.pid)
        if rss > rss_limit:
            failure = f"child grew past {rss_limit / 2**20:.0f} MiB of resident memory"
        elif time.monotonic() > deadline:
            failure = f"child did not finish within {timeout} s"
        if failure:
            proc.kill()
            out, err = proc.communicate()
            break
    err = "\n".join(l for l in err.splitlines() if NARROWING_LOG not in l)
    if failure:
        pytest.fail(f"{failure}\nstdout tail:\n{out[-3000:]}\nstderr tail:\n{err[-3000:]}")
    assert proc.returncode == 0, (
        f"child exited with {proc.returncode}"
        + (f" (address space capped at {limit / 2**20:.0f} MiB)" if limit else "")
        + f"\nstdout:\n{out[-3000:]}\nstderr:\n{err[-6000:]}")
    if marker is not None:
        assert marker in out, out[-3000:]
    return out
