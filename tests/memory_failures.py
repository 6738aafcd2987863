"""Interpreter allocations failing one by one inside a call, for child scripts (needs the
interpreter's _testcapi; child scripts see this directory on their path)."""

import gc
import sys

import _testcapi


def attempt(call, start):
    """call()'s result with every interpreter allocation from number `start` on failing, or None
    when it raised MemoryError. Nothing but the call runs between the hooks."""
    out = None
    _testcapi.set_nomemory(start, 0)
    try:
        out = call()
    except MemoryError:
        pass
    _testcapi.remove_mem_hooks()
    return out


def sweep(call, check, starts):
    """attempt() from each of the first `starts` allocations (or from each allocation number in
    `starts`, a range); check(out, start) on each result. Returns the counts of failed and
    successful calls."""
    failed = succeeded = 0
    for start in range(starts) if isinstance(starts, int) else starts:
        out = attempt(call, start)
        if out is None:
            failed += 1
            continue
        succeeded += 1
        check(out, start)
        del out
    gc.collect()
    return failed, succeeded


def repeated_sweeps(call, check, starts, repeats):
    """One sweep for the interpreter's own first-failure paths to settle, then `repeats` more:
    the counts of the last and how many memory blocks the repeats left behind."""
    sweep(call, check, starts)
    before = sys.getallocatedblocks()
    for _ in range(repeats):
        failed, succeeded = sweep(call, check, starts)
    return failed, succeeded, sys.getallocatedblocks() - before
