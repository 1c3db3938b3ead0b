"""Finding and loading the vaxto library: libvaxto.so on Linux, vaxto.dll on Windows.

The search order comes from one pure function, `library_candidates`, so it can be checked for
every platform from any platform. VAXTO_LIBRARY, when set, names the one file to load.
"""

import ctypes
import ntpath
import os
import platform
import posixpath
import struct

from . import binformat
from .errors import LibraryArchitectureError, LibraryLoadError, LibraryNotFoundError

LIBRARY_ENV = "VAXTO_LIBRARY"

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
# The folder holding python/: the root of a source tree or of the unpacked Windows package.
_ROOT_DIR = os.path.dirname(os.path.dirname(_PACKAGE_DIR))


def library_candidates(system, pointer_size, search_dirs, override=None):
    """The paths to try, best first.

    system: platform.system() ("Linux", "Windows"); pointer_size: bytes per pointer of the
    process (4 or 8); search_dirs: folders to look in, in order; override: the value of
    VAXTO_LIBRARY, which when non-empty is the only candidate. Names without a folder come
    last: the system loader searches for them itself (LD_LIBRARY_PATH, the ld.so cache; the
    DLL search path). Returns [] for a platform the library is not built for.
    """
    if override:
        return [override]
    if system == "Windows":
        join = ntpath.join
        # The Windows package keeps each architecture's DLL in its own folder.
        subdir = "x64" if pointer_size == 8 else "x86"
        names = [ntpath.join(subdir, "vaxto.dll"), "vaxto.dll"]
        bare = ["vaxto.dll"]
    elif system == "Linux":
        join = posixpath.join
        names = ["libvaxto.so", "libvaxto.so.0"]
        bare = ["libvaxto.so.0", "libvaxto.so"]
    else:
        return []
    return [join(d, name) for d in search_dirs for name in names] + bare


def default_search_dirs():
    """This package's folder, then the folder above python/, then a source tree's builds."""
    return [
        _PACKAGE_DIR,
        _ROOT_DIR,
        os.path.join(_ROOT_DIR, "build", "release"),
        os.path.join(_ROOT_DIR, "build", "dev"),
    ]


def this_process_arch():
    return binformat.expected_arch(
        platform.system(), platform.machine(), struct.calcsize("P")
    )


def load(candidates=None, expected=None):
    """Loads the first usable candidate and returns (ctypes library, path).

    Files of another architecture are skipped; when nothing loads, the error names either
    the mismatching files and the architecture needed, or every path tried.
    """
    if candidates is None:
        candidates = library_candidates(
            platform.system(),
            struct.calcsize("P"),
            default_search_dirs(),
            os.environ.get(LIBRARY_ENV),
        )
        if not candidates:
            raise LibraryNotFoundError(
                [], "the library is built for Linux and Windows, not %s" % platform.system()
            )
    if expected is None:
        expected = this_process_arch()
    tried = []
    mismatch = None
    for path in candidates:
        bare = os.path.basename(path) == path
        if not bare:
            if not os.path.isfile(path):
                tried.append((path, "no such file"))
                continue
            found = _arch_or_none(path)
            if found is not None and found != expected:
                mismatch = mismatch or (path, found)
                tried.append((path, "%s, not %s" % (found, expected)))
                continue
        try:
            return _open(path), path
        except OSError as e:
            if bare:
                tried.append((path, "not found by the system loader"))
                continue
            # The header may not tell (an unknown format); after a refusal, say what it is.
            found = _arch_or_none(path)
            if found is not None and found != expected:
                raise LibraryArchitectureError(path, found, expected) from None
            raise LibraryLoadError(path, str(e)) from None
    if mismatch is not None:
        raise LibraryArchitectureError(mismatch[0], mismatch[1], expected)
    raise LibraryNotFoundError(tried)


def _arch_or_none(path):
    try:
        return binformat.arch_of_file(path)
    except OSError:
        return None


def _open(path):
    # The exports use the C calling convention on every platform, also on 32-bit Windows.
    return ctypes.CDLL(path)
