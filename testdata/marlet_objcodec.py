#!/usr/bin/python3
"""An independent codec of the script object record (writeobject / readobject).

Values: None, bool, int, float (single precision), bytes (script strings), list,
dict, and Inst(class_name, state). The encoder writes the shortest forms, or with
noncanonical=True picks any form the reader must accept (nulls 0x00-0x0F, trues
0x12-0x1F, doubles 0x37, wider integers and string lengths).

Commands:
  gen SEED COUNT OUT_DIR   writes COUNT random records (OUT_DIR/N.bin, noncanonical
                           forms) and their renderings (OUT_DIR/N.txt)
  render FILE...           prints the rendering of each record, one a line
Rendering (the test renders the script side the same way): null, true, false,
i<int>, f<float32 bits>, s<hex bytes>, [a,b], {k:v,...} with pairs sorted by their
rendered text, <Class:state>; strings over 64 bytes as s<length>#<hash>.
"""
import random
import struct
import sys


class Inst:
    def __init__(self, name, state):
        self.name = name
        self.state = state


def f32_bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def render(v):
    if v is None:
        return 'null'
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if isinstance(v, int):
        return 'i%d' % v
    if isinstance(v, float):
        bits = f32_bits(v)
        if bits == 0x80000000:  # -0.0 reads back as 0.0
            bits = 0
        return 'f%d' % bits
    if isinstance(v, bytes):
        if len(v) <= 64:
            return 's' + v.hex()
        h = 0
        for b in v:
            h = (h * 31 + b) & 0xffffffff
        return 's%d#%d' % (len(v), h)
    if isinstance(v, list):
        return '[' + ','.join(render(x) for x in v) + ']'
    if isinstance(v, dict):
        pairs = sorted('%s:%s' % (render(k), render(x)) for k, x in v.items())
        return '{' + ','.join(pairs) + '}'
    if isinstance(v, Inst):
        return '<%s:%s>' % (v.name, render(v.state))
    raise TypeError(type(v))


class Decoder:
    def __init__(self, data):
        self.d = data
        self.p = 0
        self.strings = []
        self.classes = []

    def take(self, n):
        if self.p + n > len(self.d):
            raise ValueError('Unexpected end of data during deserialization')
        b = self.d[self.p:self.p + n]
        self.p += n
        return b

    def u(self, fmt):
        return struct.unpack('<' + fmt, self.take(struct.calcsize(fmt)))[0]

    def record(self):
        if self.take(1)[0] != 0xEA:
            raise ValueError('Invalid start marker during deserialization')
        v = self.value()
        if self.take(1)[0] != 0xFA:
            raise ValueError('Invalid end marker during deserialization')
        return v

    def value(self):
        t = self.take(1)[0]
        hi, lo = t >> 4, t & 15
        if hi == 0:
            return None
        if hi == 1:
            return lo != 0
        if hi == 2:
            if lo < 4:
                return lo - 1
            if lo >= 8:
                raise ValueError('Invalid integer type during deserialization')
            return self.u('bhiq'[lo - 4])
        if hi == 3:
            if lo < 6:
                return [-1.0, -0.5, 0.0, 0.5, 1.0, 2.0][lo]
            if lo == 6:
                return self.u('f')
            if lo == 7:
                return struct.unpack('<f', struct.pack('<f', self.u('d')))[0]
            raise ValueError('Invalid float type during deserialization')
        if hi == 4:
            if lo == 0:
                return b''
            if 1 <= lo <= 3:
                s = self.take(self.u('BHI'[lo - 1]))
                self.strings.append(s)
                return s
            if 4 <= lo <= 6:
                i = self.u('BHI'[lo - 4])
                if i >= len(self.strings):
                    raise ValueError('String index out of bounds during deserialization')
                return self.strings[i]
            raise ValueError('Invalid string type during deserialization')
        if hi == 5:
            if lo == 0:
                return []
            if lo in (1, 2):
                return [self.value() for _ in range(self.u('BI'[lo - 1]))]
            raise ValueError('Invalid array type during deserialization')
        if hi == 6:
            if lo == 0:
                return {}
            if lo in (1, 2):
                out = {}
                for _ in range(self.u('BI'[lo - 1])):
                    k = self.value()
                    out[k] = self.value()
                return out
            raise ValueError('Invalid table type during deserialization')
        if hi == 7:
            if lo == 15:
                name = self.take(self.u('B')).decode('latin-1')
                self.classes.append(name)
            else:
                i = lo * 256 + self.u('B')
                if i >= len(self.classes):
                    raise ValueError('Class index out of bounds during deserialization')
                name = self.classes[i]
            return Inst(name, self.value())
        raise ValueError('Unsupported object type during deserialization')


class Encoder:
    def __init__(self, rng=None):
        self.out = bytearray()
        self.strings = {}
        self.classes = {}
        self.rng = rng  # set: noncanonical forms at random

    def odd(self):
        return self.rng is not None and self.rng.random() < 0.3

    def record(self, v):
        self.out.append(0xEA)
        self.value(v)
        self.out.append(0xFA)
        return bytes(self.out)

    def value(self, v):
        o = self.out
        if v is None:
            o.append(self.rng.randrange(0, 16) if self.odd() else 0x01)
        elif v is True:
            o.append(self.rng.randrange(0x11, 0x20) if self.odd() else 0x11)
        elif v is False:
            o.append(0x10)
        elif isinstance(v, int):
            forms = [(0x24, 'b'), (0x25, 'h'), (0x26, 'i'), (0x27, 'q')]
            fits = [(t, f) for t, f in forms if -(1 << (8 * struct.calcsize(f) - 1)) <= v < (1 << (8 * struct.calcsize(f) - 1))]
            if -1 <= v <= 2 and not self.odd():
                o.append(0x21 + v)
            else:
                t, f = self.rng.choice(fits) if self.odd() else fits[0]
                o.append(t)
                o += struct.pack('<' + f, v)
        elif isinstance(v, float):
            small = [-1.0, -0.5, 0.0, 0.5, 1.0, 2.0]
            if self.odd():
                o.append(0x37)
                o += struct.pack('<d', v)
            elif v in small:
                o.append(0x30 + small.index(v))
            else:
                o.append(0x36)
                o += struct.pack('<f', v)
        elif isinstance(v, bytes):
            if not v:
                o.append(0x40)
            elif v in self.strings:
                i = self.strings[v]
                widths = [(0x44, 'B', 0xFF), (0x45, 'H', 0xFFFF), (0x46, 'I', 0xFFFFFFFF)]
                fits = [w for w in widths if i <= w[2]]
                t, f, _ = self.rng.choice(fits) if self.odd() else fits[0]
                o.append(t)
                o += struct.pack('<' + f, i)
            else:
                widths = [(0x41, 'B', 0xFF), (0x42, 'H', 0xFFFF), (0x43, 'I', 0xFFFFFFFF)]
                fits = [w for w in widths if len(v) <= w[2]]
                t, f, _ = self.rng.choice(fits) if self.odd() else fits[0]
                o.append(t)
                o += struct.pack('<' + f, len(v)) + v
                self.strings[v] = len(self.strings)
        elif isinstance(v, list):
            self.count(v, 0x50)
            for x in v:
                self.value(x)
        elif isinstance(v, dict):
            self.count(v, 0x60)
            for k, x in v.items():
                self.value(k)
                self.value(x)
        elif isinstance(v, Inst):
            if v.name in self.classes:
                i = self.classes[v.name]
                o.append(0x70 + i // 256)
                o.append(i % 256)
            else:
                name = v.name.encode('latin-1')
                o.append(0x7F)
                o.append(len(name))
                o += name
                self.classes[v.name] = len(self.classes)
            self.value(v.state)
        else:
            raise TypeError(type(v))

    def count(self, v, base):
        n = len(v)
        if n == 0 and not self.odd():
            self.out.append(base)
        elif n <= 255 and not self.odd():
            self.out += bytes([base + 1, n])
        else:
            self.out.append(base + 2)
            self.out += struct.pack('<I', n)


def random_value(rng, depth=0):
    kinds = ['null', 'bool', 'int', 'float', 'str']
    if depth < 4:
        kinds += ['list', 'dict', 'inst']
    k = rng.choice(kinds)
    if k == 'null':
        return None
    if k == 'bool':
        return rng.random() < 0.5
    if k == 'int':
        return rng.choice([rng.randint(-3, 3), rng.randint(-300, 300), rng.randint(-(1 << 40), 1 << 40),
                           rng.choice([-(1 << 63), (1 << 63) - 1, 127, -128, 32767, -32769, 1 << 31])])
    if k == 'float':
        x = rng.choice([rng.uniform(-1e6, 1e6), rng.choice([-1.0, -0.5, 0.0, 0.5, 1.0, 2.0, 3.0, 1e-30])])
        return struct.unpack('<f', struct.pack('<f', x))[0]
    if k == 'str':
        return random_string(rng)
    if k == 'list':
        return [random_value(rng, depth + 1) for _ in range(rng.choice([0, 1, 3, 7, 300]) if depth == 0 else rng.randrange(5))]
    if k == 'dict':
        out = {}
        for _ in range(rng.randrange(6)):
            key = random_string(rng) if rng.random() < 0.6 else rng.randint(-1000, 1000)
            out[key] = random_value(rng, depth + 1)
        return out
    return Inst(rng.choice(['Point', 'Pair']), random_value(rng, depth + 1))


def random_string(rng):
    pool = [b'a', b'key', b'\x00\xff', b'x' * 300, b'long' * 20000]
    if rng.random() < 0.5:
        return rng.choice(pool)
    return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))


def main():
    cmd = sys.argv[1]
    if cmd == 'gen':
        rng = random.Random(int(sys.argv[2]))
        for n in range(int(sys.argv[3])):
            v = random_value(rng)
            data = Encoder(rng).record(v)
            assert render(Decoder(data).record()) == render(v)
            with open('%s/%d.bin' % (sys.argv[4], n), 'wb') as f:
                f.write(data)
            with open('%s/%d.txt' % (sys.argv[4], n), 'w') as f:
                f.write(render(v))
    elif cmd == 'render':
        for path in sys.argv[2:]:
            with open(path, 'rb') as f:
                data = f.read()
            try:
                print(render(Decoder(data).record()))
            except ValueError as e:
                print('error: %s' % e)
    elif cmd == 'encode':
        # A Python literal (Inst(...) allowed) -> canonical record as hex.
        v = eval(sys.argv[2], {'Inst': Inst})
        print(Encoder().record(v).hex())


if __name__ == '__main__':
    main()
