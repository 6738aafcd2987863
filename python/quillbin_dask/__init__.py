"""quillbin as a serialization family of Dask distributed.

Importing this module registers two families with Dask:

* ``quillbin``: a value quillbin cannot carry raises NotImplementedError, so Dask tries the
  next family of the list (``Client(serializers=FALLBACK, deserializers=FALLBACK_READ)``).
* ``quillbin-strict``: such a value raises `Refused` (a TypeError naming its type), which Dask
  reports (``Client(serializers=NO_PICKLE, deserializers=NO_PICKLE_READ)``).

As a preload (``preload=["quillbin_dask"]``, ``dask worker --preload quillbin_dask``) it also
sets the families a worker uses to send data to other workers (`dask_setup`).

Settings come from Dask's configuration under ``quillbin`` (``protocol``, ``max-depth``,
``float-limit``, ``string-length-limit``, ``naive-datetimes``, ``transfers``), read at import
and by `dask_setup`, or from `configure`.
"""

from __future__ import annotations

from typing import Any, Final

import dask.config
from distributed.protocol.serialize import families, register_serialization_family

from ._family import (
    FAMILY,
    STRICT_FAMILY,
    Refused,
    Settings,
    dumps,
    dumps_strict,
    loads,
    settings,
)
from ._family import set_settings as _set_settings
from ._files import read_bag, read_delayed, read_file, stream_files

__all__ = [
    "FALLBACK",
    "FALLBACK_READ",
    "FAMILY",
    "NO_PICKLE",
    "NO_PICKLE_READ",
    "STRICT_FAMILY",
    "Refused",
    "Settings",
    "configure",
    "dask_setup",
    "dumps",
    "dumps_strict",
    "loads",
    "read_bag",
    "read_delayed",
    "read_file",
    "set_transfer_families",
    "settings",
    "stream_files",
    "transfer_families",
]

# quillbin first, then Dask's own defaults for what it cannot carry.
FALLBACK: Final = ["quillbin", "dask", "pickle"]
# Dask reports a value no family could carry as an "error" message; reading it raises the
# original reason instead of "Data serialized with error but only able to deserialize ...".
FALLBACK_READ: Final = [*FALLBACK, "error"]
# Task data never passes through pickle (nor through the "dask" family, whose headers carry
# a pickled type): what quillbin cannot carry fails with `Refused`.
NO_PICKLE: Final = ["quillbin-strict"]
NO_PICKLE_READ: Final = [*NO_PICKLE, "error"]

_KEYS: Final = {
    "protocol": "protocol",
    "max-depth": "max_depth",
    "float-limit": "float_limit",
    "string-length-limit": "string_length_limit",
    "naive-datetimes": "naive_datetimes",
}


def configure(**changes: Any) -> Settings:
    """Sets what this process writes with: the values of Dask's configuration under
    ``quillbin`` (defaults for missing keys), then `changes` (Settings' field names).
    Returns the new settings. Only the writer's settings matter: each message's header
    carries them to the reader."""
    from_config: dict[str, Any] = {}
    for key, field in _KEYS.items():
        value = dask.config.get(f"quillbin.{key}", default=None)
        if value is not None:
            from_config[field] = value
    new = Settings(**{**from_config, **changes})
    _set_settings(
        Settings(
            protocol=int(new.protocol),
            max_depth=int(new.max_depth),
            float_limit=float(new.float_limit),
            string_length_limit=int(new.string_length_limit),
            naive_datetimes=bool(new.naive_datetimes),
        )
    )
    return settings()


def transfer_families() -> list[str] | None:
    """The families workers use between them: ``quillbin.transfers`` from Dask's
    configuration (a list of family names, or "default" for Dask's own choice), by default
    `FALLBACK`."""
    value = dask.config.get("quillbin.transfers", default=None)
    if value == "default":
        return None
    names = list(FALLBACK if value is None else value)
    unknown = [n for n in names if n not in families]
    if unknown or not names:
        raise ValueError(f"quillbin.transfers names no family or unknown ones: {names!r}")
    return names


def dask_setup(server: Any) -> None:
    """Preload hook, run by every worker and scheduler that preloads this module (importing it
    has registered the families). A worker sends data to the workers that need it with the
    families of `transfer_families` (Dask's default otherwise is dask, then pickle)."""
    configure()
    from distributed import Worker

    if isinstance(server, Worker):
        names = transfer_families()
        if names is not None:
            set_transfer_families(server, names)


def set_transfer_families(worker: Any, names: list[str]) -> None:
    """Makes `worker` fetch the data it needs from other workers with the families `names`
    (the peer sends with them; Dask's "error" reports are read too). Only Dask's connection
    pool is changed, so the pool's later connections use them."""
    unknown = [n for n in names if n not in families]
    if unknown or not names:
        raise ValueError(f"no family or unknown families: {names!r}")
    worker.rpc.serializers = list(names)
    worker.rpc.deserializers = list(names) if "error" in names else [*names, "error"]


register_serialization_family(FAMILY, dumps, loads)  # type: ignore[no-untyped-call]
register_serialization_family(STRICT_FAMILY, dumps_strict, loads)  # type: ignore[no-untyped-call]
configure()
