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


@pytest.fixture
def run_python(tmp_path):
    """Runs `source` in a fresh interpreter that imports this build (for limits such as an
    address-space cap that must not touch the test process); returns the completed process."""
    import subprocess
    import sys

    def run(source, timeout=300):
        script = tmp_path / "isolated.py"
        script.write_text(source)
        env = {"PYTHONPATH": ":".join(sys.path), "MIMALLOC_VERBOSE": "0", "MIMALLOC_SHOW_ERRORS": "0"}
        # Under the sanitized build the child needs the same runtime and settings to load it.
        for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC", "QUILLBIN_SANITIZED"):
            if name in os.environ:
                env[name] = os.environ[name]
        return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env,
                              timeout=timeout)

    return run
