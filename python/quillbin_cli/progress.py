"""A progress bar on standard error for large inputs: tqdm when installed, else a plain line
redrawn in place. Silent unless standard error is a terminal."""

from __future__ import annotations

import importlib
import os
import sys
import time
from types import TracebackType
from typing import Any, Self

# Inputs smaller than this are read too fast for a bar to help.
THRESHOLD = 4 * 1024 * 1024


class Progress:
    """Reports how far into the input a walk is (`update(position)`); a no-op when disabled."""

    def __init__(self, total: int, label: str, quiet: bool) -> None:
        self.total = total
        self._bar: Any = None
        self._plain = False
        self._done = 0
        self._last_draw = 0.0
        if quiet or total < THRESHOLD or not sys.stderr.isatty():
            return
        try:
            tqdm: Any = importlib.import_module("tqdm")
        except ImportError:
            self._plain = True
            self._label = label
            return
        # A terminal that reports no size (a fresh pseudo-terminal) would get no bar at all.
        try:
            columns, lines = os.get_terminal_size(sys.stderr.fileno())
        except OSError:
            columns, lines = 0, 0
        self._bar = tqdm.tqdm(total=total, desc=label, unit="B", unit_scale=True, unit_divisor=1024,
                              file=sys.stderr, leave=False, ncols=columns or 80, nrows=lines or 24)

    def update(self, position: int) -> None:
        if self._bar is not None:
            self._bar.update(position - self._done)
        elif self._plain:
            now = time.monotonic()
            if now - self._last_draw >= 0.2 or position >= self.total:
                self._last_draw = now
                pct = 100.0 * position / self.total
                sys.stderr.write(f"\r{self._label}: {pct:5.1f}% of {self.total / 1e6:.1f} MB")
                sys.stderr.flush()
        self._done = position

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
        elif self._plain:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
            self._plain = False

    def __enter__(self) -> Self:
        return self

    def __exit__(self, t: type[BaseException] | None, e: BaseException | None, tb: TracebackType | None) -> None:
        self.close()
