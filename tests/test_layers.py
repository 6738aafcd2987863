"""The source folders form layers, and an include only points down.

From top to bottom:

    module → shadow → dec → enc → options → constants → utils/python → utils

A file may include files of its own folder and of any folder below it, never of a folder above
it. `utils/python` (the interpreter helpers the codec shares) counts as its own folder, above
the rest of `utils`. Every quoted include names a file under src/, and every source file sits in
one of these folders, so a new folder has to be given its place here first.
"""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"

LAYERS = ["module", "shadow", "dec", "enc", "options", "constants", "utils/python", "utils"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(path):
    """The layer a path relative to src/ belongs to (the deepest listed folder holding it)."""
    parts = pathlib.PurePosixPath(path).parts
    for depth in range(len(parts) - 1, 0, -1):
        folder = "/".join(parts[:depth])
        if folder in LAYERS:
            return folder
    return None


def layer_problems(src):
    """Every include under `src` that breaks the rule, as readable lines."""
    problems = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".hpp", ".cpp", ".h"):
            continue
        name = file.relative_to(src).as_posix()
        here = folder_of(name)
        if here is None:
            problems.append(f"{name}: not in any layer folder")
            continue
        for target in INCLUDE.findall(file.read_text()):
            there = folder_of(target)
            if not (src / target).is_file() or there is None:
                problems.append(f"{name}: includes {target}, which is no file of a layer folder")
            elif LAYERS.index(there) < LAYERS.index(here):
                problems.append(f"{name}: includes {target} ({there} is above {here})")
    return problems


@pytest.mark.skipif(not SRC.is_dir(), reason="the source tree is not present")
def test_includes_only_point_down():
    assert layer_problems(SRC) == []


def write_tree(root, files):
    for name, includes in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{target}"\n' for target in includes) + "#include <Python.h>\n")


@pytest.mark.parametrize(
    "files, expected",
    [
        # down, sideways within a folder, and utils/python onto the plain helpers: all allowed
        (
            {
                "module/m.cpp": ["dec/d.hpp", "module/m.hpp", "utils/u.hpp"],
                "module/m.hpp": [],
                "dec/d.hpp": ["enc/e.hpp", "utils/python/p.hpp"],
                "enc/e.hpp": [],
                "utils/python/p.hpp": ["utils/u.hpp"],
                "utils/u.hpp": [],
            },
            [],
        ),
        (
            {"enc/e.cpp": ["module/m.hpp"], "module/m.hpp": []},
            ["enc/e.cpp: includes module/m.hpp (module is above enc)"],
        ),
        (
            {"utils/u.hpp": ["utils/python/p.hpp"], "utils/python/p.hpp": []},
            ["utils/u.hpp: includes utils/python/p.hpp (utils/python is above utils)"],
        ),
        (
            {"dec/d.cpp": ["dec/gone.hpp"]},
            ["dec/d.cpp: includes dec/gone.hpp, which is no file of a layer folder"],
        ),
        (
            {"extra/x.hpp": []},
            ["extra/x.hpp: not in any layer folder"],
        ),
    ],
    ids=["downward", "upward", "utils-onto-python", "missing-file", "unknown-folder"],
)
def test_check_flags_each_breach(tmp_path, files, expected):
    write_tree(tmp_path, files)
    assert layer_problems(tmp_path) == expected
