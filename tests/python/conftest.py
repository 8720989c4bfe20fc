import faulthandler
import os
import sys

import pytest


def _sanitizer_loaded():
    """True when this process runs under a sanitizer runtime (the module's ASan/UBSan
    or TSan build, loaded through LD_PRELOAD), whose allocator inflates and holds
    on to resident memory."""
    if os.environ.get("KAVREL_SANITIZER"):
        return True
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            maps = f.read()
    except OSError:
        return False
    return any(lib in maps for lib in ("libasan", "libtsan", "libubsan"))


SANITIZED = _sanitizer_loaded()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "rss_threshold: asserts a resident-memory threshold; skipped under sanitizers")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="resident-memory thresholds mean nothing under a sanitizer")
    for item in items:
        if item.get_closest_marker("rss_threshold"):
            item.add_marker(skip)


@pytest.fixture(autouse=True)
def watchdog():
    """A hang in native code that holds the GIL stops every Python timer; the
    faulthandler watchdog still fires, dumps the stacks and ends the run."""
    faulthandler.dump_traceback_later(300, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()
