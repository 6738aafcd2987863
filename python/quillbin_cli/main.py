"""Entry point of the `quillbin` command."""

from __future__ import annotations

import argparse
import importlib
import os
import pprint
import shutil
import sys
from typing import IO, Any

import quillbin_streams

import quillbin_cli
from quillbin_cli import jsonmap, stats
from quillbin_cli.progress import Progress
from quillbin_cli.source import Input, MalformedStream, UsageError, counter, reader, walk

EXIT_OK, EXIT_MALFORMED, EXIT_USAGE = 0, 1, 2
EXIT_INTERRUPTED, EXIT_BROKEN_PIPE = 130, 128 + 13  # as a shell reports SIGINT and SIGPIPE

DEFAULT_PROTOCOL, DEFAULT_FLOAT_LIMIT, DEFAULT_STRING_LIMIT = 1, float(2**28 - 1), 100

EPILOG = f"""\
examples:
  quillbin check data.qb                 every stream read; where each ends; Adler-32
  quillbin explain data.qb | less        the trace of every stream
  quillbin explain data.qb --offset 58   the trace of the value at byte 58
  quillbin show data.qb --json | jq .    one JSON document per stream
  quillbin stats data.qb --plot bytes.png
  quillbin convert data.qb -o data.jsonl
  quillbin convert --from-json data.jsonl -o copy.qb

exit codes:
  0    success
  1    malformed data: a stream that does not decode, JSON that does not follow the mapping,
       a value that cannot be packed
  2    usage or I/O error: bad arguments, a missing or unreadable file, a directory
  130  interrupted (Ctrl-C)
  141  output closed early (a broken pipe, e.g. piped into `head`)

{(quillbin_cli.__doc__ or "").split(chr(10), 2)[2]}"""


def version() -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version as dist_version

        return dist_version("quillbin")
    except (ImportError, PackageNotFoundError):
        return "unknown (not installed as a distribution)"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quillbin", description="Inspect, check and convert files of quillbin streams.", epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def nonneg(text: str) -> int:
        try:
            n = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if n < 0:
            raise argparse.ArgumentTypeError(f"must be 0 or more: {n}")
        return n

    def reading(name: str, help: str, offset: bool = True) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help, description=help, epilog=EPILOG,
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        p.add_argument("file", metavar="FILE", help="the file of streams ('-' for standard input)")
        if offset:
            p.add_argument("--offset", type=nonneg, metavar="N",
                           help="only the value that starts at byte N (not a protocol byte)")
        p.add_argument("--max-depth", type=int, default=0, metavar="D",
                       help="nesting limit (0, the default: the module's own ceiling)")
        p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
        return p

    reading("explain", "the trace of every stream, as quillbin.explains gives it")
    p = reading("show", "the values, pretty-printed (rich if installed) or as JSON Lines")
    p.add_argument("--json", action="store_true", help="one JSON document per stream (mapping below)")
    p = reading("stats", "where the bytes go, per stream and in total, and what other settings would take")
    p.add_argument("--json", action="store_true", help="the figures as one JSON document")
    p.add_argument("--plot", metavar="FILE.png", help="draw the bytes by form and the settings compared")
    reading("check", "read every stream; print where each ends and the file's Adler-32")
    p = reading("convert", "streams to JSON Lines (default), or JSON Lines to streams (--from-json)")
    p.add_argument("--from-json", action="store_true", help="FILE is JSON Lines; write streams")
    p.add_argument("-o", "--output", metavar="OUT", help="output file (default: standard output)")
    p.add_argument("--protocol", type=int, default=DEFAULT_PROTOCOL, metavar="P",
                   help=f"protocol byte of each stream written (default {DEFAULT_PROTOCOL})")
    p.add_argument("--float-limit", type=float, default=DEFAULT_FLOAT_LIMIT, metavar="F",
                   help="largest scaled integer of the compact float forms, 0 switches them off "
                        "(default 2**28-1)")
    p.add_argument("--string-limit", type=int, default=DEFAULT_STRING_LIMIT, metavar="S",
                   help=f"UTF-8 length above which a text is tried compressed, 0 switches it off "
                        f"(default {DEFAULT_STRING_LIMIT})")
    return parser


def fail(message: str) -> None:
    try:
        sys.stdout.flush()  # what came before the error, first
    except (OSError, ValueError):
        pass
    sys.stderr.write(f"quillbin: {message}\n")


# --- subcommands -----------------------------------------------------------------------------


def cmd_explain(args: argparse.Namespace, inp: Input) -> int:
    out = sys.stdout
    with Progress(inp.size, "explain", args.quiet) as bar:
        try:
            for span, _ in walk(inp, args.offset, counter(inp, args.max_depth), bar.update):
                quillbin_streams.explain_value(inp.buffer, span.value, span.end, args.max_depth, out)
        except MalformedStream as e:
            # The trace over the rest of the file ends with the decoder's error line.
            quillbin_streams.explain_value(inp.buffer, e.start, inp.size, args.max_depth, out)
            out.flush()
            raise
    return EXIT_OK


def _pretty_printer() -> Any:
    """A function printing one value to standard output, as wide as the terminal."""
    try:
        rich_pretty: Any = importlib.import_module("rich.pretty")
        rich_console: Any = importlib.import_module("rich.console")
    except ImportError:
        width = shutil.get_terminal_size().columns

        def plain(value: Any) -> None:
            sys.stdout.write(pprint.pformat(value, width=width, sort_dicts=False) + "\n")

        return plain
    console = rich_console.Console(file=sys.stdout)

    def fancy(value: Any) -> None:
        rich_pretty.pprint(value, console=console, expand_all=False, indent_guides=False)

    return fancy


def cmd_show(args: argparse.Namespace, inp: Input) -> int:
    out = sys.stdout
    show = None if args.json else _pretty_printer()
    with Progress(inp.size, "show", args.quiet) as bar:
        for span, value in walk(inp, args.offset, reader(inp, args.max_depth), bar.update):
            if show is None:
                out.write(jsonmap.dumps(value) + "\n")
            else:
                out.write(f"stream {span.index} (value at {span.value}, ends at {span.end}):\n")
                out.flush()
                show(value)
    return EXIT_OK


def cmd_check(args: argparse.Namespace, inp: Input) -> int:
    out = sys.stdout
    n = 0
    with Progress(inp.size, "check", args.quiet) as bar:
        for span, _ in walk(inp, args.offset, reader(inp, args.max_depth), bar.update):
            out.write(f"stream {span.index}: value at {span.value}, ends at {span.end}\n")
            n += 1
    adler = inp.checksum()
    out.write(f"{n} stream{'s' if n != 1 else ''}, {inp.size} bytes, Adler-32 {adler:#010x} ({adler})\n")
    return EXIT_OK


def cmd_stats(args: argparse.Namespace, inp: Input) -> int:
    report = stats.collect(inp, args.offset, args.max_depth, args.quiet)
    if args.json:
        stats.write_json(report, sys.stdout)
    else:
        stats.write_table(report, sys.stdout)
    if args.plot:
        stats.plot(report, args.plot)
    return EXIT_OK


def _open_output(path: str | None, binary: bool) -> IO[Any]:
    if path is None or path == "-":
        if binary:
            if sys.stdout.isatty():
                raise UsageError("refusing to write binary streams to a terminal: use -o FILE or redirect")
            return sys.stdout.buffer
        return sys.stdout
    try:
        return open(path, "wb") if binary else open(path, "w", encoding="utf-8")
    except OSError as e:
        raise UsageError(f"{path}: {e.strerror or e}") from None


def cmd_convert(args: argparse.Namespace, inp: Input | None) -> int:
    if not args.from_json:
        assert inp is not None
        out = _open_output(args.output, binary=False)
        try:
            with Progress(inp.size, "convert", args.quiet) as bar:
                for _span, value in walk(inp, args.offset, reader(inp, args.max_depth), bar.update):
                    out.write(jsonmap.dumps(value) + "\n")
        finally:
            if out is not sys.stdout:
                out.close()
        return EXIT_OK
    import quillbin

    source = _open_json_source(args.file)
    bout = _open_output(args.output, binary=True)
    try:
        for number, line in enumerate(source, 1):
            if not line.strip():
                continue
            try:
                value = jsonmap.loads(line)
                stream = quillbin.pack(value, args.protocol, args.max_depth, args.float_limit, args.string_limit)
            except (ValueError, TypeError, OverflowError, RecursionError) as e:
                where = args.file if args.file != "-" else "<stdin>"
                fail(f"{where}:{number}: {type(e).__name__}: {e}")
                return EXIT_MALFORMED
            bout.write(stream)
        bout.flush()
    finally:
        if bout is not sys.stdout.buffer:
            bout.close()
        if source is not sys.stdin:
            source.close()
    return EXIT_OK


def _open_json_source(path: str) -> IO[str]:
    if path == "-":
        return sys.stdin
    if os.path.isdir(path):
        raise UsageError(f"{path}: is a directory")
    try:
        return open(path, encoding="utf-8")
    except FileNotFoundError:
        raise UsageError(f"{path}: no such file") from None
    except OSError as e:
        raise UsageError(f"{path}: {e.strerror or e}") from None


COMMANDS = {"explain": cmd_explain, "show": cmd_show, "stats": cmd_stats, "check": cmd_check}


def run(argv: list[str] | None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help, --version, or a usage error already reported
        return e.code if isinstance(e.code, int) else EXIT_USAGE
    if args.command == "stats" and args.plot:
        stats.require_matplotlib()  # before the walk, not after it
    if args.command == "convert" and args.from_json:
        if args.offset is not None:
            raise UsageError("--offset names a value in a file of streams, not in JSON Lines")
        return cmd_convert(args, None)
    with Input(args.file) as inp:
        if args.command == "convert":
            return cmd_convert(args, inp)
        return COMMANDS[args.command](args, inp)


def _stdout_to_devnull() -> None:
    # Nothing more can reach the reader; the flush at exit must not fail again.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv: list[str] | None = None) -> int:
    try:
        return run(argv)
    except UsageError as e:
        fail(str(e))
        return EXIT_USAGE
    except MalformedStream as e:
        fail(e.line())
        return EXIT_MALFORMED
    except BrokenPipeError:
        _stdout_to_devnull()
        return EXIT_BROKEN_PIPE
    except KeyboardInterrupt:
        fail("interrupted")
        return EXIT_INTERRUPTED
    except OSError as e:  # reading or writing failed midway (a file shortened while mapped, a full disk)
        fail(f"{e.filename + ': ' if e.filename else ''}{e.strerror or e}")
        return EXIT_USAGE
