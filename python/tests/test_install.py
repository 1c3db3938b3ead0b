"""pip installs the package offline into a fresh venv, and the installed copy drives a device.

The venv is made the way python/README.md says (Debian's interpreter, --system-site-packages for
numpy, setuptools and wheel), in build/pip-venv of this tree, from a copy of python/ so that the
build leaves nothing in the source tree. The installed package is then used from a folder
outside the tree, finding the library under test through VAXTO_LIBRARY and through the system
loader.
"""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR, SOURCE_DIR

VENV = os.path.join(SOURCE_DIR, "build", "pip-venv")

USE = r"""
import importlib.metadata, os, sys
import vaxto
assert os.path.realpath(vaxto.__file__).startswith(os.path.realpath(sys.prefix)), vaxto.__file__
assert importlib.metadata.version("vaxto") == vaxto.__version__
with vaxto.quiet_trace(), vaxto.Device(0) as dev:
    blocks = list(dev.capture(mode="polled", pacing=400, signal="counter", samples=5000))
values = [int(v) for block in blocks for v in block]
assert values == list(range(5000)), values[:10]
print(vaxto.__version__, vaxto.library_path())
"""


def run(args, **kwargs):
    r = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    assert r.returncode == 0, "%s\n%s\n%s" % (" ".join(args), r.stdout, r.stderr)
    return r


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory):
    shutil.rmtree(VENV, ignore_errors=True)
    source = tmp_path_factory.mktemp("source") / "python"
    shutil.copytree(PYTHON_DIR, source,
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    run([sys.executable, "-m", "venv", "--system-site-packages", VENV])
    python = os.path.join(VENV, "bin", "python")
    run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "--quiet",
         str(source)])
    return python


def cmake_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        assert "project(vaxto VERSION ${VAXTO_VERSION}" in f.read()
    namespace = {}
    with open(os.path.join(PYTHON_DIR, "vaxto", "_version.py")) as f:
        exec(f.read(), namespace)
    return namespace["__version__"]


@pytest.mark.parametrize("how", ["VAXTO_LIBRARY", "system loader"])
def test_installed_package_captures_from_outside_the_tree(venv_python, library_file, tmp_path,
                                                          how):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VAXTO_LIBRARY",
                                                            "VAXTO_SIM", "LD_LIBRARY_PATH")}
    if how == "VAXTO_LIBRARY":
        env["VAXTO_LIBRARY"] = library_file
    else:
        env["LD_LIBRARY_PATH"] = os.path.dirname(library_file)
    r = run([venv_python, "-c", USE], cwd=str(tmp_path), env=env)
    version, path = r.stdout.split()
    assert version == cmake_version()
    if how == "VAXTO_LIBRARY":
        assert path == library_file
    else:
        assert os.path.basename(path) in ("libvaxto.so.0", "libvaxto.so")  # found by ld.so
