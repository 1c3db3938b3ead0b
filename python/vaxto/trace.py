"""Silencing the library's trace line.

The library writes "BULK read Length:<n>" to the process's standard output on every bulk
read, through the C runtime's buffered stdout. quiet_trace() points file descriptor 1 at the
null device for the duration of a block, flushing the C runtime's buffer on the way in and
out so no line escapes early or late. Anything else written to standard output inside the
block, Python's print included, is discarded too; standard error is untouched.
"""

import contextlib
import ctypes
import os
import sys


class _PosixStdout:
    def __init__(self):
        self._libc = ctypes.CDLL(None)
        self._libc.fflush.argtypes = [ctypes.c_void_p]

    def flush(self):
        self._libc.fflush(None)

    def dup(self, fd):
        return os.dup(fd)

    def dup2(self, fd, to):
        os.dup2(fd, to)

    def open_null(self):
        return os.open(os.devnull, os.O_WRONLY)

    def close(self, fd):
        os.close(fd)


class _WindowsStdout:
    # vaxto.dll writes through msvcrt.dll, whose descriptor table is its own: redirect there.
    def __init__(self):
        self._crt = ctypes.CDLL("msvcrt")
        self._crt.fflush.argtypes = [ctypes.c_void_p]
        self._crt._open.argtypes = [ctypes.c_char_p, ctypes.c_int]

    def flush(self):
        self._crt.fflush(None)

    def dup(self, fd):
        return self._check(self._crt._dup(fd))

    def dup2(self, fd, to):
        self._check(self._crt._dup2(fd, to))

    def open_null(self):
        return self._check(self._crt._open(b"NUL", 1))  # _O_WRONLY

    def close(self, fd):
        self._crt._close(fd)

    @staticmethod
    def _check(result):
        if result < 0:
            raise OSError("the C runtime refused to redirect standard output")
        return result


def _stdout():
    return _WindowsStdout() if os.name == "nt" else _PosixStdout()


@contextlib.contextmanager
def quiet_trace():
    """Discards the library's "BULK read Length:<n>" lines written inside the block."""
    crt = _stdout()
    sys.stdout.flush()
    crt.flush()
    saved = crt.dup(1)
    null = crt.open_null()
    try:
        crt.dup2(null, 1)
        yield
    finally:
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
        crt.flush()
        crt.dup2(saved, 1)
        crt.close(saved)
        crt.close(null)
