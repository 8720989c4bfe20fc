import faulthandler
import sys

import pytest

from child_process import SANITIZED, SLOWDOWN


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
    faulthandler.dump_traceback_later(300 * SLOWDOWN, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()
