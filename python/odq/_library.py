"""The shared library behind the module: finding it, its prototypes, its faults and its log.

Every call into the library goes through `call`, which puts the calling thread into the
library's return mode, so that a fault raises `Error` instead of ending the interpreter.
"""

import contextlib
import ctypes
import ctypes.util
import glob
import logging
import os
import threading

logger = logging.getLogger("odq")
# A library logs nowhere until its user says where; without this, logging's last-resort
# handler would print every fault on standard error.
logger.addHandler(logging.NullHandler())

FATAL_RETURN = 1
COMPRESSION_NAMES = {0: "lzma", 1: "lz4"}
GRID_REGULAR = 0
GRID_RECTILINEAR = 1

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class Error(Exception):
    """A fault the library reported. ``str(e)`` is its report, "func: message"; ``func`` and
    ``message`` hold the two parts, and ``path`` the file concerned, when there is one."""

    def __init__(self, report, path=None):
        report = report.rstrip("\n")
        super().__init__(report)
        func, sep, message = report.partition(": ")
        self.func = func if sep else ""
        self.message = message if sep else report
        self.path = path


# ---- The record behind a handle (its layout is public, for inspection) --------------------


class _Text(ctypes.Structure):
    pass


_Text._fields_ = [
    ("code", ctypes.c_int32),
    ("text", ctypes.c_char_p),
    ("next", ctypes.POINTER(_Text)),
]


class _Instance(ctypes.Structure):
    _fields_ = [
        ("owns_file", ctypes.c_bool),
        ("file", ctypes.c_void_p),
        ("mode", ctypes.c_uint32),
        ("write_fn", ctypes.c_void_p),
        ("read_fn", ctypes.c_void_p),
        ("crc", ctypes.c_uint32),
        ("version_major", ctypes.c_uint8),
        ("version_minor", ctypes.c_uint8),
        ("resolution", ctypes.c_uint32 * 3),
        ("primitive", ctypes.c_uint16),
        ("extra", ctypes.c_uint8),
        ("compression", ctypes.c_uint8),
        ("grid_type", ctypes.c_uint8),
        ("grid_unit", ctypes.c_int8),
        ("grid_origin", ctypes.c_float * 3),
        ("grid_buffer", ctypes.c_void_p),
        ("grid_buffer_size", ctypes.c_uint32),
        ("voxel_dims", ctypes.POINTER(ctypes.c_float) * 3),
        ("voxel_dims_count", ctypes.c_uint32 * 3),
        ("source_voxels", ctypes.c_void_p),
        ("voxels", ctypes.c_void_p),
        ("voxels_nbytes", ctypes.c_uint32),
        ("texts", ctypes.POINTER(_Text)),
        ("threads", ctypes.c_uint32),
    ]


_Handle = ctypes.POINTER(_Instance)
_LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p,
                           ctypes.c_char_p)
_PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)
_u32 = ctypes.c_uint32
_u32p = ctypes.POINTER(ctypes.c_uint32)
_fp = ctypes.POINTER(ctypes.c_float)
_fpp = ctypes.POINTER(_fp)

_PROTOTYPES = {
    "odq_create_reader": (_Handle, []),
    "odq_create_writer": (_Handle, []),
    "odq_destroy": (None, [ctypes.POINTER(_Handle)]),
    "odq_set_file": (None, [_Handle, ctypes.c_char_p]),
    "odq_set_threads": (None, [_Handle, _u32]),
    "odq_read_info": (None, [_Handle]),
    "odq_read_voxels_to": (None, [_Handle, ctypes.c_void_p]),
    "odq_read_slab": (None, [_Handle, _u32, _u32, ctypes.c_void_p]),
    "odq_write_odq": (None, [_Handle]),
    "odq_get_volumetric_format": (None, [_Handle, _u32p, _u32p, _u32p, _u32p, _u32p]),
    "odq_set_volumetric_format": (None, [_Handle, _u32, _u32, _u32, ctypes.c_int32,
                                         ctypes.c_int32]),
    "odq_get_compression": (ctypes.c_int32, [_Handle]),
    "odq_set_compression": (None, [_Handle, ctypes.c_int32]),
    "odq_set_voxels": (None, [_Handle, ctypes.c_void_p]),
    "odq_get_grid_type": (ctypes.c_int32, [_Handle]),
    "odq_get_grid_unit": (ctypes.c_int32, [_Handle]),
    "odq_set_grid_unit": (None, [_Handle, ctypes.c_int32]),
    "odq_get_grid_origin": (None, [_Handle, _fp, _fp, _fp]),
    "odq_set_grid_origin": (None, [_Handle, ctypes.c_float, ctypes.c_float, ctypes.c_float]),
    "odq_get_voxel_dims_v": (None, [_Handle, _u32p, _u32p, _u32p, _fpp, _fpp, _fpp]),
    "odq_set_regular_grid": (None, [_Handle, ctypes.c_float, ctypes.c_float, ctypes.c_float]),
    "odq_set_rectilinear_grid": (None, [_Handle, _u32, _u32, _u32, _fp, _fp, _fp]),
    "odq_set_text": (None, [_Handle, ctypes.c_int32, ctypes.c_char_p]),
    "odq_set_fatal_mode": (ctypes.c_int, [ctypes.c_int]),
    "odq_last_error": (ctypes.c_char_p, []),
    "odq_clear_error": (None, []),
    "odq_set_log_fn": (None, [_LOG_FN, ctypes.c_void_p]),
    "odq_set_progress_fn": (None, [_Handle, _PROGRESS_FN, ctypes.c_void_p]),
}


# ---- Finding the library ------------------------------------------------------------------


def _installed_candidates():
    # Written by `cmake --install` beside this file: the library's path relative to the
    # package (so that a copied prefix still works), then as it was when installed.
    try:
        from . import _install  # type: ignore[attr-defined]
    except ImportError:
        return []
    return [os.path.normpath(os.path.join(_PACKAGE_DIR, _install.LIBRARY_RELATIVE)),
            _install.LIBRARY_ABSOLUTE]


def _candidates():
    """Where to look, in order, as (path or name, how it was found)."""
    env = os.environ.get("ODQ_LIBRARY")
    if env:
        return [(env, "ODQ_LIBRARY")]
    found = [(path, "install") for path in _installed_candidates()]
    found += [(path, "package") for path in sorted(glob.glob(os.path.join(_PACKAGE_DIR,
                                                                          "libodq.so*")))]
    root = os.path.dirname(os.path.dirname(_PACKAGE_DIR))
    if os.path.isfile(os.path.join(root, "include", "odq.h")):
        found.append((os.path.join(root, "build", "libodq.so"), "build tree"))
    name = ctypes.util.find_library("odq")
    if name:
        found.append((name, "system"))
    return found


def _load():
    tried = []
    for path, how in _candidates():
        # A name from the system or the user is the loader's to resolve.
        if how not in ("system", "ODQ_LIBRARY") and not os.path.exists(path):
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path} ({how}): {e}")
    raise ImportError("odq: cannot load the shared library libodq"
                      + ("; tried " + "; ".join(tried) if tried else
                         ": set ODQ_LIBRARY to its path, or install it"))


lib = _load()
for _name, (_restype, _argtypes) in _PROTOTYPES.items():
    _function = getattr(lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes


# ---- Log lines and faults -----------------------------------------------------------------

_PY_LEVELS = {0: 5, 1: logging.DEBUG, 2: logging.INFO, 3: logging.WARNING, 4: logging.ERROR,
              5: logging.CRITICAL}
_local = threading.local()


def _text(raw):
    return raw.decode("utf-8", "backslashreplace") if raw else ""


class _Calls:
    """One `calls` block of a thread: the ERROR and FATAL lines logged in it, and a report
    the library held when a nested block began (see `calls`)."""

    __slots__ = ("errors", "pending", "interrupt")

    def __init__(self):
        self.errors = []
        self.pending = b""
        self.interrupt = None  # a KeyboardInterrupt or the like raised inside a log handler


@_LOG_FN
def _log_line(_ctx, level, func, message):
    # An exception must not escape into C, where ctypes would print it.
    try:
        func, message = _text(func), _text(message)
        block = getattr(_local, "block", None)
        if block is not None and level >= 4:
            block.errors.append(f"{func}: {message}")
        level = _PY_LEVELS.get(level, logging.CRITICAL)
        if logger.isEnabledFor(level):
            logger.log(level, "%s: %s", func, message)
    except Exception:
        pass  # as logging itself does with a failing handler
    except BaseException as interrupt:  # noqa: B036 - raised again once the C call returns
        block = getattr(_local, "block", None)
        if block is not None and block.interrupt is None:
            block.interrupt = interrupt


lib.odq_set_log_fn(_log_line, None)


@contextlib.contextmanager
def calls():
    """Runs library calls in return mode on this thread, with its ERROR and FATAL reports
    collected for `raise_if_failed`; the thread's earlier mode is restored afterwards."""
    previous = lib.odq_set_fatal_mode(FATAL_RETURN)
    outer = getattr(_local, "block", None)
    if outer is not None:
        # A log handler of the program calls odq while a call of the outer block is failing:
        # the library has recorded that failure and this block is about to clear it.
        outer.pending = outer.pending or lib.odq_last_error()
    block = _local.block = _Calls()
    lib.odq_clear_error()
    try:
        yield
    finally:
        _local.block = outer
        lib.odq_clear_error()
        lib.odq_set_fatal_mode(previous)
        if block.interrupt is not None:
            raise block.interrupt


def raise_if_failed(path=None):
    block = getattr(_local, "block", None)
    if block is not None and block.interrupt is not None:
        raise block.interrupt
    report = lib.odq_last_error() or (block.pending if block else b"")
    if report:
        raise Error(_text(report), path)


def last_report():
    """The last ERROR or FATAL line of this thread's current `calls` block, or None."""
    block = getattr(_local, "block", None)
    return block.errors[-1] if block and block.errors else None


class _Owned:
    """An instance that is destroyed once, when its block ends or, should a signal's
    exception cut that short, when the last reference goes."""

    __slots__ = ("handle",)

    def __init__(self, handle):
        self.handle = handle

    def destroy(self):
        if self.handle:
            lib.odq_destroy(ctypes.byref(self.handle))  # leaves a NULL pointer

    def __del__(self):
        try:
            self.destroy()
        except Exception:
            pass  # at interpreter exit the library may be gone already


@contextlib.contextmanager
def instance(create):
    """A new reader or writer, destroyed however the block ends."""
    owned = _Owned(create())
    try:
        raise_if_failed()
        if not owned.handle:
            raise MemoryError("odq: no memory for a new instance")
        yield owned.handle
    finally:
        owned.destroy()


def check_progress(fn):
    if fn is not None and not callable(fn):
        raise TypeError(f"progress must be a callable taking (done, total), not {fn!r}")


@contextlib.contextmanager
def progress(handle, fn):
    """Tells `fn(done, total)` the library's progress on `handle` during the block, on this
    thread. The library's call cannot be stopped: the first exception `fn` raises is kept,
    `fn` is not called again, and the exception is raised once the block's call returns."""
    if fn is None:
        yield
        return
    raised = []

    @_PROGRESS_FN
    def tell(_ctx, done, total):
        # An exception must not escape into C, where ctypes would print it and go on.
        if raised:
            return
        try:
            fn(done, total)
        except BaseException as e:  # noqa: B036 - a Ctrl-C during a long call lands here
            raised.append(e)

    lib.odq_set_progress_fn(handle, tell, None)
    try:
        yield
    finally:
        lib.odq_set_progress_fn(handle, _PROGRESS_FN(), None)
    if raised:
        raise raised[0]


def bind_file(handle, path):
    lib.odq_set_file(handle, os.fsencode(path))
    raise_if_failed(path)
    if not handle.contents.file:
        raise Error(last_report() or "odq_set_file: the file could not be opened", path)
