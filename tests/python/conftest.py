import faulthandler
import os
import sys

import pytest
from hypothesis import settings

from child_process import SANITIZED, SLOWDOWN

# Example counts of the hypothesis tests. Under a sanitizer every step costs several
# times as much, so the run there takes fewer examples of the same kind (the state
# machine's steps and checks stay the same). KAVREL_HYPOTHESIS_PROFILE picks one.
settings.register_profile("kavrel", max_examples=60)
settings.register_profile("sanitizer", max_examples=15)
settings.load_profile(os.environ.get("KAVREL_HYPOTHESIS_PROFILE",
                                     "sanitizer" if SANITIZED else "kavrel"))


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
