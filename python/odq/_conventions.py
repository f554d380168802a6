"""The geometry convention of docs/conventions.md, as the tool reads and writes it: the unit
names, and the `direction` and `space` text fields.

Parsing follows the tool's rules exactly (strtod's number syntax, C white space, names in
ASCII case), so that the module and `odq info` judge every field alike.
"""

import math
import re
import sys

import numpy as np

FIELD_DIRECTION = 0x0DE0
FIELD_SPACE = 0x0DE1

UNIT_NAMES = {1: "m", 2: "mm", 3: "um", 4: "nm", 5: "cm", 6: "angstrom"}

# Short name -> NRRD's name.
SPACES = {
    "RAS": "right-anterior-superior",
    "LAS": "left-anterior-superior",
    "LPS": "left-posterior-superior",
    "scanner-xyz": "scanner-xyz",
    "3D-right-handed": "3D-right-handed",
    "3D-left-handed": "3D-left-handed",
}
_SPACE_LOOKUP = {name.lower(): short for short, nrrd in SPACES.items() for name in (short, nrrd)}

_WHITE = re.compile(r"[ \t\n\v\f\r]+")
_DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_HEX = re.compile(r"[+-]?0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?[0-9]+)?")

# A vector this close to unit length is taken as it is: dividing it by its length again
# could move it by an ulp, and a direction read and written back must stay the same bits.
# Any vector divided by its length lands well inside (1.5 ulp at most).
_UNIT_SLACK = 4 * sys.float_info.epsilon


def field_label(code):
    name = {FIELD_DIRECTION: "direction", FIELD_SPACE: "space"}[code]
    return f"text field {code:#06x} ({name})"


def _number(word):
    """strtod's reading of a whole word, or None unless it is a finite number."""
    try:
        if _DECIMAL.fullmatch(word):
            value = float(word)
        elif _HEX.fullmatch(word):
            value = float.fromhex(word)
        else:
            return None
    except OverflowError:
        return None
    return value if math.isfinite(value) else None


def _length(v):
    # Summed as the tool sums it, so that both find the same vectors zero; scaled first, as
    # the tool does, where the squares would overflow or underflow.
    plain = math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])
    if 1e-150 < plain < 1e150:
        return plain
    m = max(abs(v[0]), abs(v[1]), abs(v[2]))
    if not (m > 0 and math.isfinite(m)):
        return plain
    x, y, z = v[0] / m, v[1] / m, v[2] / m
    return m * math.sqrt(x * x + y * y + z * z)


def _unit(v):
    n = _length(v)
    return list(v) if abs(n - 1.0) <= _UNIT_SLACK else [c / n for c in v]


def _problem(vectors):
    """What is wrong with three axis vectors, or None: the tool's test."""
    for axis, v in zip("xyz", vectors):
        if not all(math.isfinite(c) for c in v):
            return "a number that is not finite"
        n = _length(v)
        if not (n > 0 and math.isfinite(n)):
            return f"the {axis} vector is 0"
    u = [[c / _length(v) for c in v] for v in vectors]
    det = (u[0][0] * (u[1][1] * u[2][2] - u[1][2] * u[2][1])
           - u[0][1] * (u[1][0] * u[2][2] - u[1][2] * u[2][0])
           + u[0][2] * (u[1][0] * u[2][1] - u[1][1] * u[2][0]))
    if not abs(det) >= 1e-6:
        return "the three vectors do not span space"
    return None


def parse_direction(text):
    """(the 3x3 matrix whose columns are the unit axis vectors, None) or (None, why)."""
    words = [w for w in _WHITE.split(text) if w]
    if len(words) != 9:
        return None, f"9 numbers expected, found {len(words)} words"
    values = []
    for word in words:
        value = _number(word)
        if value is None:
            return None, f"'{word}' is no finite number"
        values.append(value)
    vectors = [values[0:3], values[3:6], values[6:9]]
    why = _problem(vectors)
    if why:
        return None, why
    return np.array([_unit(v) for v in vectors], np.float64).T, None


def parse_space(text):
    """The short name of a space name (short or NRRD's, any case), or None."""
    return _SPACE_LOOKUP.get(text.lower()) if text.isascii() else None


def shortest(value):
    """The decimal the tool writes for a float64: the fewest digits that read back to the
    same value, in fixed or exponent notation, whichever is shorter (fixed on a tie)."""
    text = repr(float(value))
    sign = "-" if text.startswith("-") else ""
    mantissa, _, exponent = text.lstrip("-").partition("e")
    whole, _, fraction = mantissa.partition(".")
    figures = whole + fraction
    digits = figures.strip("0")
    if not digits:
        return sign + "0"
    # value = digits * 10**scale
    scale = int(exponent or 0) - len(fraction) + len(figures) - len(figures.rstrip("0"))
    point = len(digits) + scale  # digits before the decimal point
    if scale >= 0:
        fixed = str(int(abs(float(value))))  # every digit of the integer, as the tool has it
    elif point > 0:
        fixed = digits[:point] + "." + digits[point:]
    else:
        fixed = "0." + "0" * -point + digits
    power = point - 1
    scientific = (digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
                  + f"e{'-' if power < 0 else '+'}{abs(power):02d}")
    return sign + (fixed if len(fixed) <= len(scientific) else scientific)


def float64s(values, name, finite):
    """values as a float64 array; TypeError unless they are numbers, ValueError with the
    words `finite` for a number past float64's range."""
    given = np.asarray(values)
    if given.dtype.kind not in "iufO":
        raise TypeError(f"{name} must hold numbers, not {values!r}")
    try:
        return given.astype(np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must hold numbers, not {values!r}") from None
    except OverflowError:
        raise ValueError(f"{name} must {finite}, not {values!r}") from None


def _floats(values, name, shape):
    wide = float64s(values, name, "hold finite numbers")
    if wide.shape != shape:
        raise ValueError(f"{name} must have the shape {shape}, not {wide.shape}")
    if not np.isfinite(wide).all():
        raise ValueError(f"{name} must hold finite numbers, not {values!r}")
    return wide


def unit_direction(direction):
    """A direction argument (3x3, columns the axis vectors) as the matrix of its unit
    columns, in float64. Raises TypeError or ValueError for one the field cannot hold."""
    columns = _floats(direction, "direction", (3, 3)).T.tolist()
    vectors = []
    for axis, v in enumerate(columns):
        if abs(_length(v) - 1.0) <= _UNIT_SLACK:
            vectors.append(v)
            continue
        n = math.hypot(*v)  # free of the overflow and underflow of the sum of squares
        if n == 0:
            raise ValueError(f"direction: the {'xyz'[axis]} axis (column {axis}) is 0")
        vectors.append([c / n for c in v])
    why = _problem(vectors)
    if why:
        raise ValueError(f"direction: {why}")
    return np.array(vectors, np.float64).T


def same_direction(a, b):
    """Whether two unit direction matrices are the same to rounding."""
    return bool(np.abs(a - b).max() <= _UNIT_SLACK)


def direction_text(unit):
    """The field's text for a matrix of unit columns; None for the identity, which is what
    a file without the field means."""
    if np.array_equal(unit, np.eye(3)):
        return None
    return " ".join(shortest(c) for c in unit.T.ravel())


def space_short(space):
    """The short name of a space argument; TypeError or ValueError for anything else."""
    if not isinstance(space, str):
        raise TypeError(f"space must be a str, not {type(space).__name__}")
    short = parse_space(space)
    if short is None:
        raise ValueError(f"space must be one of {', '.join(SPACES)} (or NRRD's long names), "
                         f"not {space!r}")
    return short
