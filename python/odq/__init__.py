"""Read and write odq volume files as numpy arrays.

    import odq
    vol = odq.read("scan.odq")              # the whole volume
    vol.voxels[z, y, x]                     # numpy, shape (nz, ny, nx) or (nz, ny, nx, c)
    vol.spacing, vol.origin, vol.texts      # its geometry and text fields
    vol.affine @ [x, y, z, 1]               # the centre of voxels[z, y, x] in the world
    odq.write("copy.odq", vol.voxels, spacing=vol.spacing, origin=vol.origin,
              direction=vol.direction, space=vol.space, unit=vol.unit, codec="lz4")

Every fault the library reports raises `odq.Error`, whose text is the library's report;
nothing is printed, and the interpreter goes on. The library's log lines go to the logger
named "odq". Calls release the GIL while the library works, so Python threads read and write
several files at once.

The dtype of the voxels follows the component kind in bits 4-7 of the primitive code (0
unsigned, 1 signed, 2 floating point) for components of 8 to 64 bits; any other primitive
comes back as raw bytes, uint8 with a trailing axis of the voxel's byte count.

The geometry follows the tool's convention (docs/conventions.md): the origin is the centre of
the first voxel, text field 0x0DE0 holds the direction of the index axes and 0x0DE1 the
space, and the unit code names the unit of sizes and origin.
"""

import collections.abc
import ctypes
import errno
import math
import os
import stat

import numpy as np

from . import _conventions, _library, _segments
from ._library import Error

_lib = _library.lib

__all__ = ["Error", "Volume", "read", "read_info", "write", "to_dask"]

_KINDS = {0: "u", 1: "i", 2: "f"}
_CODECS = {"lzma": 0, "lz4": 1}


class Volume:
    """One volume file: its voxels (None after `read_info`) and its description.

    Attributes: ``voxels``; ``shape`` (nx, ny, nz) of the file's volume; ``z`` (begin, end),
    the slices ``voxels`` holds; ``primitive``; ``spacing`` (three floats, or None on a
    rectilinear grid); ``voxel_sizes`` (three float32 arrays, x, y, z); ``origin`` (the
    centre of the first voxel); ``unit`` (the code) and ``unit_name`` ("mm", ..., or None for
    0 and codes without a name); ``extra``; ``compression`` ("lzma", "lz4", or the code when
    it names no codec); ``texts`` (code -> str; bytes that are not UTF-8 are kept as
    surrogate escapes).

    Geometry: ``direction``, a 3x3 float64 array whose columns are the unit vectors of the
    x, y and z index axes in the world (the identity when the file has no direction field);
    ``space``, "RAS", "LAS", "LPS", "scanner-xyz", "3D-right-handed", "3D-left-handed" or
    None when unknown; ``affine``, the 4x4 float64 map from index (x, y, z, 1) to the
    world position of that voxel's centre, direction @ diag(spacing) beside the origin, or
    None on a rectilinear grid. A direction or space field that does not parse is logged as
    a warning (logger "odq") and leaves ``direction`` and ``affine``, or ``space``, None:
    the file's axes are then unknown, not the identity. Note the order: ``voxels[z, y, x]``.
    """

    __slots__ = ("voxels", "shape", "z", "primitive", "spacing", "voxel_sizes", "origin",
                 "direction", "space", "affine", "unit", "unit_name", "extra", "compression",
                 "texts")

    def __init__(self, **fields):
        for name in self.__slots__:
            setattr(self, name, fields.get(name))

    def __repr__(self):
        if self.spacing is not None:
            grid = f"spacing={self.spacing}"
        elif tuple(len(s) for s in self.voxel_sizes) == tuple(self.shape):
            grid = "rectilinear"
        else:
            grid = "no grid"
        held = "no voxels" if self.voxels is None else f"voxels {self.voxels.shape}"
        return (f"<odq.Volume {self.shape[0]}x{self.shape[1]}x{self.shape[2]} "
                f"primitive={self.primitive:#06x} {grid} "
                f"origin={self.origin} {self.compression} {held}>")


def _voxel_bytes(primitive):
    """odq_sizeof without its report: 0 for a code that gives no voxel size."""
    if not 0 <= primitive <= 0xFFFF:
        return 0
    return (((1 << (primitive & 0xF)) >> 3) & 0xFF) * (primitive >> 8)


def _numeric(primitive):
    """The numpy dtype of one component of a primitive code, or None for raw voxels."""
    width = (1 << (primitive & 0xF)) // 8
    kind = _KINDS.get((primitive >> 4) & 0xF)
    if kind is None or width > 8 or (kind == "f" and width == 1):
        return None
    return np.dtype(f"<{kind}{width}")


def _layout(primitive):
    """(dtype, trailing axes) of the voxels of a primitive code: a little-endian numpy dtype
    and () or (components,) for 8- to 64-bit components of a known kind; uint8 and (voxel
    bytes,) for any other valid code."""
    size = _voxel_bytes(primitive)
    if size == 0:
        raise ValueError(f"invalid primitive code {primitive:#06x}: it gives no voxel size")
    dtype = _numeric(primitive)
    if dtype is None:
        return np.dtype(np.uint8), (size,)
    components = primitive >> 8
    return dtype, ((components,) if components != 1 else ())


def _primitive_of(dtype, components):
    kind = {letter: code for code, letter in _KINDS.items()}.get(dtype.kind)
    if kind is None or dtype.itemsize not in (1, 2, 4, 8) or (kind == 2 and dtype.itemsize == 1):
        raise TypeError(f"odq cannot store voxels of dtype {dtype}: use an unsigned or signed "
                        "integer of 8 to 64 bits or a float of 16, 32 or 64 bits, or raw bytes "
                        "(uint8) with an explicit primitive")
    if not 1 <= components <= 255:
        raise ValueError(f"a voxel holds 1 to 255 components, not {components}")
    return (components << 8) | (kind << 4) | ((dtype.itemsize * 8).bit_length() - 1)


# ---- Reading --------------------------------------------------------------------------------


def _describe(handle):
    x, y, z, primitive, extra = (ctypes.c_uint32() for _ in range(5))
    _lib.odq_get_volumetric_format(handle, *(ctypes.byref(v) for v in (x, y, z, primitive,
                                                                         extra)))
    origin = [ctypes.c_float() for _ in range(3)]
    _lib.odq_get_grid_origin(handle, *(ctypes.byref(v) for v in origin))
    counts = [ctypes.c_uint32() for _ in range(3)]
    arrays = [_library._fp() for _ in range(3)]
    _lib.odq_get_voxel_dims_v(handle, *(ctypes.byref(v) for v in counts + arrays))
    sizes = tuple(np.ctypeslib.as_array(a, (c.value,)).copy() if c.value else
                  np.empty(0, np.float32) for a, c in zip(arrays, counts))
    grid = _lib.odq_get_grid_type(handle)
    spacing = (tuple(float(s[0]) for s in sizes)
               if grid == _library.GRID_REGULAR and all(len(s) == 1 for s in sizes) else None)
    texts = {}
    node = handle.contents.texts
    while node:
        # A file may repeat a code; lookups see the first, and so does this dict.
        texts.setdefault(node.contents.code,
                         (node.contents.text or b"").decode("utf-8", "surrogateescape"))
        node = node.contents.next
    code = _lib.odq_get_compression(handle)
    return Volume(shape=(x.value, y.value, z.value), z=(0, z.value), primitive=primitive.value,
                  spacing=spacing, voxel_sizes=sizes, origin=tuple(float(v.value) for v in origin),
                  unit=_lib.odq_get_grid_unit(handle), extra=extra.value,
                  compression=_library.COMPRESSION_NAMES.get(code, code), texts=texts)


def _geometry(vol, path, warn):
    """Fills the attributes that the convention's fields and the unit code give."""
    vol.unit_name = _conventions.UNIT_NAMES.get(vol.unit)
    direction, why = np.eye(3), None
    text = vol.texts.get(_conventions.FIELD_DIRECTION)
    if text is not None:
        direction, why = _conventions.parse_direction(text)
        if why and warn:
            _library.logger.warning("odq.read: %s: %s: %s; direction and affine are None", path,
                                    _conventions.field_label(_conventions.FIELD_DIRECTION), why)
    vol.direction = direction
    text = vol.texts.get(_conventions.FIELD_SPACE)
    vol.space = None if text is None else _conventions.parse_space(text)
    if text is not None and vol.space is None and warn:
        _library.logger.warning("odq.read: %s: %s: unknown space %r (%s); space is None", path,
                                _conventions.field_label(_conventions.FIELD_SPACE), text,
                                ", ".join(_conventions.SPACES))
    if direction is None or vol.spacing is None:
        vol.affine = None
    else:
        vol.affine = np.eye(4)
        vol.affine[:3, :3] = direction * np.array(vol.spacing)
        vol.affine[:3, 3] = vol.origin


def _threads(threads):
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be an int, not {threads!r}")
    if not 0 <= threads < 2**32:
        raise ValueError(f"threads must be 0 (one per core) or more, not {threads}")
    return int(threads)


def _slab_arg(z):
    """z as (begin, end), either None, or None for the whole volume."""
    if z is None:
        return None
    if not isinstance(z, (tuple, list)) or len(z) != 2:
        raise TypeError(f"z must be a pair (begin, end), not {z!r}")
    if not all(v is None or isinstance(v, (int, np.integer)) and not isinstance(v, bool)
               for v in z):
        raise TypeError(f"z must hold two ints (or None), not {z!r}")
    return tuple(None if v is None else int(v) for v in z)


def _slab_range(z, nz):
    if z is None:
        return 0, nz
    begin = 0 if z[0] is None else z[0]
    end = nz if z[1] is None else z[1]
    if not 0 <= begin < end <= nz:
        raise ValueError(f"z=({begin}, {end}) is not a slab of this volume: it needs "
                         f"0 <= begin < end <= {nz}")
    return begin, end


def _path(path):
    """The path as str (bytes decoded as the file system would), refused with a NUL."""
    path = os.fsdecode(os.fspath(path))
    if "\0" in path:
        raise ValueError(f"embedded null character in path {path!r}")
    return path


def _read(path, threads, z, with_voxels, warn=True, progress=None):
    threads = _threads(threads)
    z = _slab_arg(z)
    _library.check_progress(progress)
    path = _path(path)
    with _library.calls(), _library.instance(_lib.odq_create_reader) as handle:
        _lib.odq_set_threads(handle, threads)
        _library.bind_file(handle, path)
        _lib.odq_read_info(handle)
        _library.raise_if_failed(path)
        vol = _describe(handle)
        _geometry(vol, path, warn)
        if not with_voxels:
            return vol
        nx, ny, nz = vol.shape
        if _voxel_bytes(vol.primitive) == 0 or 0 in vol.shape:
            # Such a file describes no voxels (no writer makes one). The library's verdict
            # on the rest of it (no DATA chunk, a payload that decodes to more than nothing)
            # says more than the size does; it writes nothing for a size of 0.
            _lib.odq_read_voxels_to(handle, ctypes.create_string_buffer(1))
            _library.raise_if_failed(path)
            raise Error(_library.last_report() or "odq_read_voxels_to: The file describes no "
                        "voxels.", path)
        begin, end = _slab_range(z, nz)
        dtype, trailing = _layout(vol.primitive)
        voxels = np.empty((end - begin, ny, nx) + trailing, dtype)
        with _library.progress(handle, progress):
            if (begin, end) == (0, nz):
                _lib.odq_read_voxels_to(handle, voxels.ctypes.data)
            else:
                _lib.odq_read_slab(handle, begin, end - begin, voxels.ctypes.data)
        _library.raise_if_failed(path)
        vol.voxels, vol.z = voxels, (begin, end)
        return vol


def read(path, threads=0, *, z=None, progress=None):
    """Reads a volume file: its description and its voxels, straight into a new numpy array.

    ``threads``: codec workers, 0 for one per core. ``z=(begin, end)`` reads only slices
    begin to end - 1 (either may be None), decoding little more than they need; ``vol.z``
    then says which slices ``vol.voxels`` holds. Raises `Error` for a file the library
    refuses, damaged, truncated, missing or foreign; a direction or space field that does not
    parse is only logged (see `Volume`).

    ``progress``, a callable, is called as ``progress(done, total)`` on this thread while the
    voxels are decoded: bytes of voxels, done rising from 0 to total, which is the volume's
    byte size (for a slab, the bytes its decoding takes: from where the payload can be
    started, at or before the slab, to the slab's end). The library's call cannot be
    cancelled: an exception raised in ``progress`` is kept (the first one; it is not called
    again) and raised once the call has returned.
    """
    return _read(path, threads, z, True, progress=progress)


def read_info(path):
    """Reads a volume file's description without its voxels (``vol.voxels`` is None)."""
    return _read(path, 1, None, False)


# ---- Writing --------------------------------------------------------------------------------


def _float32s(values, name, count=None, positive=False):
    wide = _conventions.float64s(values, name, "be finite float32 values")
    if wide.ndim != 1 or (count is not None and len(wide) != count):
        raise ValueError(f"{name} must hold {count if count is not None else 'a list of'} "
                         f"numbers, not {values!r}")
    with np.errstate(over="ignore"):
        narrow = wide.astype(np.float32)
    # Checked after narrowing: 1e39 becomes inf and 1e-50 becomes 0 in the file.
    if not np.isfinite(narrow).all() or (positive and not (narrow > 0).all()):
        kind = "finite positive" if positive else "finite"
        raise ValueError(f"{name} must be {kind} float32 values, not {values!r}")
    return narrow


def _int_in(value, name, low, high):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{name} must lie in {low}..{high}, not {value}")
    return int(value)


def _text_fields(texts):
    if texts is not None and not isinstance(texts, collections.abc.Mapping):
        raise TypeError(f"texts must be a dict from code to text, not {type(texts).__name__}")
    fields = []
    for code, text in (texts or {}).items():
        code = _int_in(code, "a text field code", 0x0D00, 0x0DFF)
        if isinstance(text, str):
            text = text.encode("utf-8", "surrogateescape")
        elif not isinstance(text, (bytes, bytearray)):
            raise TypeError(f"text field {code:#06x} must be str or bytes, not {type(text)}")
        if b"\0" in text:
            raise ValueError(f"text field {code:#06x} holds a NUL character")
        fields.append((code, bytes(text)))
    return fields


def _voxel_array(voxels, primitive):
    arr = np.asarray(voxels)
    if arr.ndim not in (3, 4):
        raise ValueError("voxels must have the shape (nz, ny, nx) or (nz, ny, nx, components), "
                         f"not {arr.shape}")
    if arr.size == 0:
        raise ValueError(f"voxels must not be empty (shape {arr.shape})")
    if arr.dtype.kind not in "uif":
        # Raw primitives too: the bytes of bools, objects or strings are no voxels.
        _primitive_of(arr.dtype, 1)
    # Before any conversion copies the voxels.
    if arr.size * arr.itemsize > 0xFFFFFFFF:
        raise ValueError(f"a volume file holds less than 4 GiB of voxels; these take "
                         f"{arr.size * arr.itemsize} bytes")
    components = arr.shape[3] if arr.ndim == 4 else 1
    if primitive is None:
        primitive = _primitive_of(arr.dtype, components)
    else:
        primitive = _int_in(primitive, "primitive", 0, 0xFFFF)
        dtype, trailing = _layout(primitive)
        # Raw bytes fit any primitive; typed voxels must be of the kind it names, if any.
        raw = arr.dtype == np.uint8 and arr.ndim == 4 or _numeric(primitive) is None
        if not raw and (arr.dtype.kind, arr.dtype.itemsize) != (dtype.kind, dtype.itemsize):
            raise TypeError(f"voxels of dtype {arr.dtype} do not match primitive "
                            f"{primitive:#06x} ({dtype}); pass them as raw bytes (uint8 with "
                            "a trailing axis of the voxel's byte count)")
        if arr.itemsize * components != _voxel_bytes(primitive):
            raise ValueError(f"primitive {primitive:#06x} has voxels of "
                             f"{_voxel_bytes(primitive)} bytes; the array's have "
                             f"{arr.itemsize * components}")
    arr = np.ascontiguousarray(arr.astype(arr.dtype.newbyteorder("<"), copy=False))
    return arr, primitive


def _grid(spacing, voxel_sizes, shape):
    if voxel_sizes is None:
        return _float32s((1.0, 1.0, 1.0) if spacing is None else spacing, "spacing", 3, True)
    if len(voxel_sizes) != 3:
        raise ValueError("voxel_sizes must hold three arrays: x, y and z")
    if spacing is not None:
        # What a regular Volume holds, passed on whole: both say the same regular grid.
        regular = _float32s(spacing, "spacing", 3, True)
        given = [_float32s(np.ravel(sizes), f"voxel_sizes[{axis}]", None, True)
                 for axis, sizes in enumerate(voxel_sizes)]
        if not all(np.array_equal(sizes, [step]) for sizes, step in zip(given, regular)):
            raise ValueError("give spacing (a regular grid) or voxel_sizes (a rectilinear "
                             "one), not both, unless voxel_sizes holds the spacing alone")
        return regular
    return [_float32s(sizes, f"voxel_sizes[{axis}]", count, True)
            for axis, (sizes, count) in enumerate(zip(voxel_sizes, shape))]


def _geometry_fields(direction, space, fields):
    """The text fields to write: those that ``direction`` and ``space`` give, in code order,
    before ``fields``; where ``fields`` holds the same field, it must say the same, and is
    written as it is."""
    given = []
    if direction is not None:
        unit = _conventions.unit_direction(direction)
        given.append((_conventions.FIELD_DIRECTION, unit, _conventions.direction_text(unit)))
    if space is not None:
        short = _conventions.space_short(space)
        given.append((_conventions.FIELD_SPACE, short, short))
    codes = [code for code, _ in fields]
    added = []
    for code, value, text in given:
        if code not in codes:
            if text is not None:
                added.append((code, text.encode("ascii")))
            continue
        held = fields[codes.index(code)][1].decode("utf-8", "surrogateescape")
        if code == _conventions.FIELD_DIRECTION:
            parsed, _ = _conventions.parse_direction(held)
            agree = parsed is not None and _conventions.same_direction(parsed, value)
        else:
            agree = _conventions.parse_space(held) == value
        if not agree:
            raise ValueError(f"texts holds {_conventions.field_label(code)} as {held!r}, "
                             f"which does not agree with {text or 'the identity'!r}; give "
                             "the field once")
    return added + fields


def _encode(path, arr, primitive, grid, origin, unit, extra, codec, threads, fields, report,
            progress):
    """Writes the file at `path` through the library; `report` is the path its faults name."""
    nz, ny, nx = arr.shape[:3]
    with _library.calls(), _library.instance(_lib.odq_create_writer) as handle:
        _lib.odq_set_volumetric_format(handle, nx, ny, nz, primitive, extra)
        _lib.odq_set_compression(handle, _CODECS[codec])
        _lib.odq_set_threads(handle, threads)
        if isinstance(grid, list):
            _lib.odq_set_rectilinear_grid(handle, nx, ny, nz,
                                          *(np.ctypeslib.as_ctypes(a) for a in grid))
        else:
            _lib.odq_set_regular_grid(handle, *(float(v) for v in grid))
        _lib.odq_set_grid_origin(handle, *(float(v) for v in origin))
        _lib.odq_set_grid_unit(handle, unit)
        for code, text in fields:
            _lib.odq_set_text(handle, code, text)
        _lib.odq_set_voxels(handle, arr.ctypes.data)
        _library.raise_if_failed(report)
        _library.bind_file(handle, path)
        with _library.progress(handle, progress):
            _lib.odq_write_odq(handle)
        _library.raise_if_failed(report)


def _sync_folder(folder):
    # Makes the rename durable; where the file system cannot sync a folder, it stands anyway.
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _replace(target, existing, encode, path):
    """Runs `encode(name)` on a new file beside `target` and renames it over `target` once
    it is complete and on disk; on any failure, or a signal, the new file is removed."""
    folder = os.path.dirname(target)
    # Created as the C writer creates them, and like it left in place: another writer may
    # already be putting its file in one.
    os.makedirs(folder, exist_ok=True)
    temporary = None
    try:
        while True:
            temporary = os.path.join(
                folder, f".{os.path.basename(target)[:40]}.odq-{os.urandom(6).hex()}.tmp")
            try:
                # Made as open() makes a file (the umask applies); a file object, not a bare
                # descriptor, so that nothing stays open should a signal cut in.
                with open(temporary, "xb", buffering=0):
                    break
            except FileExistsError:
                temporary = None
            except PermissionError as e:
                temporary = None
                raise PermissionError(e.errno, e.strerror, path) from None
        encode(temporary)
        with open(temporary, "rb", buffering=0) as written:
            os.fsync(written.fileno())
        if existing is not None:
            try:
                os.chown(temporary, existing.st_uid, existing.st_gid)
            except PermissionError:
                pass  # only root gives a file away; it is then the writer's, as after open()
            os.chmod(temporary, stat.S_IMODE(existing.st_mode))
        os.replace(temporary, target)
        temporary = None
        _sync_folder(folder)
    except BaseException:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass
        raise


def write(path, voxels, *, spacing=None, voxel_sizes=None, origin=(0.0, 0.0, 0.0),
          direction=None, space=None, unit=0, extra=0, texts=None, codec="lzma", threads=0,
          primitive=None, progress=None):
    """Writes a volume file from a numpy array of shape (nz, ny, nx) or (nz, ny, nx, c).

    The primitive code follows the dtype (see the module's help) unless ``primitive`` gives
    it; raw voxels are uint8 with a trailing axis of the voxel's byte count. ``spacing``
    (dx, dy, dz) makes a regular grid (the default is 1, 1, 1); ``voxel_sizes`` (three
    arrays of nx, ny and nz sizes) a rectilinear one. ``origin`` is the centre of the first
    voxel. ``texts`` maps codes 0x0D00-0x0DFF to str or bytes, written as given. ``codec``
    is "lzma" or "lz4"; ``threads`` the codec workers, 0 for one per core (the bytes are the
    same for every count from 2 up).

    ``direction`` (3x3, its columns the world vectors of the x, y and z index axes, as
    `Volume.direction`) is written to text field 0x0DE0 as unit vectors, each number in the
    shortest decimal that reads back to the same float64; the identity, which a file without
    the field means, writes no field. The columns must be finite, none 0, and span space.
    ``space`` is a name of `Volume.space`'s list (or NRRD's long name, any case), written
    short to field 0x0DE1. When ``texts`` holds the same field too, the two must agree (the
    same unit vectors to rounding, the same space); the text is then written as given.

    A file appears complete or not at all: it is written beside the target and renamed
    into place once on disk, so a failure leaves an existing file as it was. A device or a
    FIFO is written to directly, and so is a writable file that cannot be replaced (its
    folder is not writable): only then can a failure leave a partial file. Misuse raises
    TypeError or ValueError before anything is written; the library's own faults raise
    `Error`.

    ``progress``, a callable, is called as ``progress(done, total)`` on this thread while the
    voxels are encoded: bytes of voxels, done rising from 0 to total, the volume's byte size.
    The library's call cannot be cancelled: an exception raised in ``progress`` is kept (the
    first one; it is not called again) and raised once the call has returned: the write has
    then failed, as for a fault of the library's.
    """
    arr, primitive = _voxel_array(voxels, primitive)
    nz, ny, nx = arr.shape[:3]
    grid = _grid(spacing, voxel_sizes, (nx, ny, nz))
    origin = _float32s(origin, "origin", 3)
    unit = _int_in(unit, "unit", -128, 127)
    extra = _int_in(extra, "extra", 0, 255)
    if codec not in _CODECS:
        raise ValueError(f"codec must be 'lzma' or 'lz4', not {codec!r}")
    threads = _threads(threads)
    _library.check_progress(progress)
    fields = _geometry_fields(direction, space, _text_fields(texts))

    path = _path(path)
    if path.endswith(os.sep):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    target = os.path.realpath(path)

    def encode(out):
        _encode(out, arr, primitive, grid, origin, unit, extra, codec, threads, fields, path,
                progress)

    try:
        existing = os.stat(target)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        encode(target)  # /dev/null, a FIFO: nothing to replace
        return
    if existing is not None and not os.access(target, os.W_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    try:
        _replace(target, existing, encode, path)
    except PermissionError:
        # A writable file that cannot be replaced (its folder is not writable, or sticky and
        # another's): written in place, as open() would.
        if existing is None:
            raise
        encode(target)


# ---- Lazy reads -----------------------------------------------------------------------------


def _read_slab(path, begin, end, threads, shape, primitive):
    # A dask array holds no geometry: its reads need not warn of its fields, once per chunk.
    vol = _read(path, 1, None, False, warn=False)
    if vol.shape != shape or vol.primitive != primitive:
        raise Error(f"to_dask: {path} changed since the dask array was made: it holds "
                    f"{vol.shape} voxels of primitive {vol.primitive:#06x}, not {shape} of "
                    f"{primitive:#06x}", path)
    try:
        return _read(path, threads, (begin, end), True, warn=False).voxels
    except ValueError:
        raise Error(f"to_dask: {path} changed since the dask array was made: slices {begin} "
                    f"to {end} are no longer in it", path) from None


def to_dask(path, threads=1):
    """A dask array of the file's voxels, read lazily in z-slabs.

    Each chunk is a slab whose edges lie at the slices nearest to where the payload can be
    decoded on its own (the segments of a file written with threads), so that reading one
    decodes about its own share; a payload in one piece is one chunk. Each chunk is read
    with `read(path, threads, z=...)`, one reader per chunk, so dask's workers read in
    parallel. Needs dask (Debian's python3-dask).
    """
    try:
        import dask
        import dask.array as da
    except ImportError:
        raise ImportError("odq.to_dask needs dask, which is not installed (on Debian: "
                          "apt-get install python3-dask)") from None

    threads = _threads(threads)
    # Absolute, so that a chunk computed after a change of folder reads the same file.
    path = os.path.abspath(_path(path))
    vol = _read(path, 1, None, False, warn=False)
    nx, ny, nz = vol.shape
    if _voxel_bytes(vol.primitive) == 0 or 0 in vol.shape:
        # Nothing to split; read() gives the library's verdict on such a file.
        return da.from_array(read(path, threads).voxels)
    dtype, trailing = _layout(vol.primitive)
    slice_bytes = nx * ny * dtype.itemsize * math.prod(trailing)
    starts = _segments.independent_starts(path, vol.compression, slice_bytes, ny, nz)
    bounds = _segments.slab_bounds(starts, slice_bytes, nz)
    read_slab = dask.delayed(_read_slab, pure=True)
    slabs = []
    for begin, end in zip(bounds, bounds[1:]):
        chunk = read_slab(path, begin, end, threads, vol.shape, vol.primitive)
        slabs.append(da.from_delayed(chunk, (end - begin, ny, nx) + trailing, dtype))
    return da.concatenate(slabs, axis=0)
