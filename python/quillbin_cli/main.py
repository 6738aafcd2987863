"""Entry point of the `quillbin` command."""

from __future__ import annotations

import argparse


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="quillbin", description="Inspect files of quillbin streams.")
    parser.parse_args(argv)
    return 0
