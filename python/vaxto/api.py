"""The library's 16 functions with their C prototypes, loaded once per process.

Every pointer argument is declared void* so that a numpy array's buffer address (an int)
passes straight through, with no conversion or copy.
"""

import ctypes
import threading

from . import loader

HANDLE = ctypes.c_void_p
INVALID_HANDLE_VALUE = (1 << (8 * ctypes.sizeof(ctypes.c_void_p))) - 1

_int = ctypes.c_int
_ptr = ctypes.c_void_p
_SETUP = [_int] * 7

PROTOTYPES = {
    "VAXTO_OpenDevice": (HANDLE, [_int]),
    "VAXTO_CloseDevice": (_int, [HANDLE]),
    "VAXTO_Info": (_int, [HANDLE, _ptr]),
    "VAXTO_AD": (_int, [HANDLE] + _SETUP),
    "VAXTO_Read": (_int, [HANDLE, _ptr]),
    "VAXTO_StopAD": (_int, [HANDLE]),
    "VAXTO_DI": (_int, [HANDLE]),
    "VAXTO_DO": (_int, [HANDLE, _int]),
    "VAXTO_AD_Pro": (_int, [HANDLE] + _SETUP),
    "VAXTO_Read_Pro": (_int, [HANDLE, _ptr]),
    "VAXTO_StopAD_Pro": (_int, [HANDLE]),
    "VAXTO_PollAD_Pro": (_int, [HANDLE, _ptr, _ptr]),
    "VAXTO_inb": (_int, [HANDLE, _int]),
    "VAXTO_outb": (_int, [HANDLE, _int, _int]),
    "VAXTO_BulkRead": (_int, [HANDLE, _ptr, _int]),
    "VAXTO_ResetUSB": (_int, [HANDLE]),
}


class Library:
    """The loaded library: one attribute per exported function, and the file it came from."""

    def __init__(self, cdll, path):
        self.path = path
        for name, (restype, argtypes) in PROTOTYPES.items():
            function = getattr(cdll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        self._cdll = cdll


_lock = threading.Lock()
_library = None


def library():
    """The process's library, loaded on first use (see loader.load for the search)."""
    global _library
    with _lock:
        if _library is None:
            _library = Library(*loader.load())
        return _library


def library_path():
    """The file the library was loaded from (loading it if needed)."""
    return library().path
