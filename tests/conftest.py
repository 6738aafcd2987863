import os

import pytest
from hypothesis import HealthCheck, settings

# Generated cases are judged by their outcome alone: how long one takes depends on the build
# (sanitizers) and on what else the machine runs, so no deadline and no speed health check.
settings.register_profile("quillbin", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("quillbin")

# ./dev sets this when the suite runs against the AddressSanitizer build.
SANITIZED = bool(os.environ.get("QUILLBIN_SANITIZED"))
SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC", "QUILLBIN_SANITIZED")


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


# A child process that hangs while blocked (not computing) is given up after this long: far
# beyond any child's run however loaded the machine, as its own limit is processor time.
BLOCKED_CHILD_SECONDS = 1200


def cpu_limit(seconds):
    """A preexec_fn that stops the child (SIGXCPU) once it has used `seconds` of processor
    time: a limit that, unlike elapsed time, does not run out sooner on a busy machine."""

    def apply():
        import resource

        hard = resource.getrlimit(resource.RLIMIT_CPU)[1]
        soft = seconds if hard == resource.RLIM_INFINITY else min(seconds, hard)
        resource.setrlimit(resource.RLIMIT_CPU, (soft, hard))

    return apply


@pytest.fixture
def run_python(tmp_path):
    """Runs `source` in a fresh interpreter that imports this build (for limits such as an
    address-space cap that must not touch the test process); returns the completed process.
    `timeout` is the processor time the child may use, in seconds."""
    import subprocess
    import sys

    def run(source, timeout=300):
        script = tmp_path / "isolated.py"
        script.write_text(source)
        env = {"PYTHONPATH": ":".join(sys.path), "MIMALLOC_VERBOSE": "0", "MIMALLOC_SHOW_ERRORS": "0"}
        # A sanitized run's child loads the same sanitized build: same runtime, same settings.
        env.update({k: v for k, v in os.environ.items() if k in SANITIZER_ENV})
        return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env,
                              preexec_fn=cpu_limit(timeout), timeout=BLOCKED_CHILD_SECONDS)

    return run
