"""Where a file's voxel payload can be decoded independently, for dask chunks that a slab read
serves without decoding a neighbour's share.

The format records no segment layout, so it is found as the library finds it: in an LZMA2
payload, the chunk headers that reset the dictionary; in an LZ4 block, nothing short of a
walk over every sequence, so there the writer's segment grid is assumed. Only the headers are
read; anything unexpected gives up and leaves the reading, and its reports, to the library.
LZ4 chunks span several segments: see LZ4_CHUNK.
"""

import math
import struct

_SIGNATURE_SIZE = 12
# Voxel bytes of a dask chunk of an LZ4 file, about: a whole number of the writer's segments.
# More than one: an LZ4 segment decodes in a few milliseconds, less than the payload's CRC that
# every slab read tests first, so a chunk per segment would spend most of its time on the CRC.
LZ4_CHUNK = 32 << 20
# The writer's segment rule (odq_set_threads): base, least and largest target of each codec.
_SEGMENT_RULE = {"lzma": (128 << 10, 2 << 20, 8 << 20), "lz4": (32 << 10, 1 << 20, 4 << 20)}


def segment_size(compression, slice_bytes, rows, slices):
    """The bytes of each segment a writer with threads cuts a volume into: whole z slices
    (whole rows where a slice is larger than the target), as many as fit in the geometric
    mean of the volume's bytes and the codec's base, kept within the codec's bounds."""
    base, low, high = _SEGMENT_RULE[compression]
    target = min(max(math.isqrt(slice_bytes * slices * base), low), high)
    row = slice_bytes // rows if rows else 0
    unit = slice_bytes if 0 < slice_bytes <= target else row if 0 < row <= target else 1
    return target // unit * unit


def _data_chunk(f):
    """(offset, size) of the DATA payload, or None."""
    f.seek(_SIGNATURE_SIZE)
    while True:
        header = f.read(8)
        if len(header) < 8:
            return None
        size, code = struct.unpack("<I4s", header)
        if code == b"DATA":
            return f.tell(), size
        if code == b"VEND":
            return None
        f.seek(size + 4, 1)


def _lzma2_resets(f, offset, size):
    """Uncompressed offsets of the dictionary resets of a raw LZMA2 stream, or None."""
    resets, produced, at, end = [], 0, offset, offset + size
    while at < end:
        f.seek(at)
        head = f.read(6)
        if not head:
            return None
        control = head[0]
        if control == 0x00:
            return resets
        if control in (0x01, 0x02):
            if len(head) < 3:
                return None
            unpacked = packed = struct.unpack(">H", head[1:3])[0] + 1
            header = 3
        elif control >= 0x80:
            if len(head) < 5:
                return None
            unpacked = ((control & 0x1F) << 16) + struct.unpack(">H", head[1:3])[0] + 1
            packed = struct.unpack(">H", head[3:5])[0] + 1
            header = 6 if control >= 0xC0 else 5
        else:
            return None
        if control == 0x01 or control >= 0xE0:
            resets.append(produced)
        produced += unpacked
        at += header + packed
    return resets


def independent_starts(path, compression, slice_bytes, rows, slices):
    """Byte offsets in the voxels where an independent part of the payload begins (always
    starting with 0), or [0] when the payload is one piece or its layout is unknown."""
    nbytes = slice_bytes * slices
    if compression == "lz4":
        segment = segment_size(compression, slice_bytes, rows, slices)
        return list(range(0, nbytes, segment * max(1, LZ4_CHUNK // segment)))
    if compression != "lzma":
        return [0]
    try:
        with open(path, "rb") as f:
            found = _data_chunk(f)
            resets = _lzma2_resets(f, *found) if found else None
    except OSError:
        return [0]
    if not resets or resets[0] != 0:
        return [0]
    return [r for r in resets if r < nbytes]


def slab_bounds(starts, slice_bytes, nz):
    """Slice indices that split 0..nz into slabs, each boundary at the slice nearest to an
    independent start."""
    return sorted({min(nz, round(s / slice_bytes)) for s in starts} | {0, nz})
