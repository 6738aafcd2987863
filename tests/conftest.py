import os

import pytest

# ./dev sets this when the suite runs against the AddressSanitizer build.
SANITIZED = bool(os.environ.get("QUILLBIN_SANITIZED"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "unsanitized(reason): needs the plain build (native stack depth or address-space limits "
        "that a sanitized build does not meet); skipped under sanitizers",
    )


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        marker = item.get_closest_marker("unsanitized")
        if marker is not None:
            item.add_marker(pytest.mark.skip(reason=f"sanitized build: {marker.args[0]}"))
