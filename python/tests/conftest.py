"""Fixtures for the package's tests: the package from this tree, a simulated device, and a
way to run code in a fresh interpreter (the simulated faults are read once per process)."""

import os
import subprocess
import sys
import textwrap

import pytest

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(PYTHON_DIR)
sys.path.insert(0, PYTHON_DIR)

import vaxto  # noqa: E402


def load_table(name):
    """The rows of tests/NAME, a table of cases the tool's C++ tests read too: a row a line, its
    name and then KEY=VALUE words (empty lines and lines starting with # are skipped), each a
    pytest.param of its fields, named after the row."""
    rows = []
    with open(os.path.join(SOURCE_DIR, "tests", name)) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            row, *fields = line.split()
            rows.append(pytest.param(dict(field.split("=", 1) for field in fields), id=row))
    return rows


@pytest.fixture(scope="session")
def library_file():
    return os.path.abspath(vaxto.library_path())


@pytest.fixture
def device():
    with vaxto.Device(0) as dev:
        yield dev


@pytest.fixture
def run_python(library_file):
    """Runs `code` in a new interpreter with this package and library; `env` adds variables.
    Returns the CompletedProcess (text, stdout and stderr captured)."""

    def run(code, env=None, timeout=60):
        full = dict(os.environ)
        full["PYTHONPATH"] = PYTHON_DIR
        full["VAXTO_LIBRARY"] = library_file
        full.pop("VAXTO_SIM", None)
        full.update(env or {})
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=full,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run
