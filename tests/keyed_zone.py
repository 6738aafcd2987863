"""A tzinfo that carries a zone key and is UTC otherwise: tests and their child scripts put it
where zone lookups (zoneinfo.ZoneInfo replaced by a hook) must return a zone of a given key."""

import datetime as dt


class Zone(dt.tzinfo):
    def __init__(self, key):
        self.key = key

    def utcoffset(self, d):
        return dt.timedelta(0)

    def dst(self, d):
        return dt.timedelta(0)

    def tzname(self, d):
        return "UTC"
