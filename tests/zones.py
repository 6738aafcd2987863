"""tzinfo classes that tests and their child scripts share (child scripts see this directory on
their path)."""

import datetime as dt


class KeyedZone(dt.tzinfo):
    """Carries a zone key and is UTC otherwise: what a replaced zone lookup returns for a key."""

    def __init__(self, key):
        self.key = key

    def utcoffset(self, d):
        return dt.timedelta(0)

    def dst(self, d):
        return dt.timedelta(0)

    def tzname(self, d):
        return "UTC"


class HookZone(dt.tzinfo):
    """UTC whose first utcoffset() runs `hook` (Python code in the middle of a pack)."""

    def __init__(self, hook=None):
        self.hook = hook

    def utcoffset(self, when):
        if self.hook:
            hook, self.hook = self.hook, None
            hook()
        return dt.timedelta(0)
