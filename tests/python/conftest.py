import faulthandler

import pytest


@pytest.fixture(autouse=True)
def watchdog():
    """A hang in native code that holds the GIL stops every Python timer; the
    faulthandler watchdog still fires, dumps the stacks and ends the run."""
    faulthandler.dump_traceback_later(300, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
