# Shared helpers of the Python twins: Marlet's 64-bit wrapping integers, truncating
# division, 32-bit floats and its print format.
import struct

M = 1 << 64


def w(x):
    x &= M - 1
    return x - M if x >= 1 << 63 else x


def idiv(a, b):
    q = abs(a) // abs(b)
    return w(q if (a >= 0) == (b >= 0) else -q)


def imod(a, b):
    return w(a - b * idiv(a, b))


def ushr(a, n):
    return w((a & (M - 1)) >> n)


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def text(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, float):
        return "%g" % v
    return str(v)


def p(*args):
    print(" ".join(text(a) for a in args))
