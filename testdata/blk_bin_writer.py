#!/usr/bin/python3
"""A small independent writer of binary BLK streams, for the tests.

    blk_bin_writer.py body    < TREE_JSON   writes the type-1 stream (byte 1, name map, body) to stdout
    blk_bin_writer.py varint  N...          writes the varints of the numbers
    blk_bin_writer.py hash    SEED          reads a blob from stdin, prints its 64-bit name-map hash
    blk_bin_writer.py bbf     T < TREE_JSON writes the legacy form (version 3) with a slot table of T buckets

TREE_JSON: {"name": text or null, "params": [[name, type, value], ...], "blocks": [tree, ...]}
types: "t" text, "i" int, "r" real, "b" bool, "i64", "p2", "p3", "p4", "ip2", "ip3", "ip4", "m" (12 reals)
"""
import json
import struct
import sys

TYPES = {"t": 1, "i": 2, "r": 3, "p2": 4, "p3": 5, "p4": 6, "ip2": 7, "ip3": 8, "b": 9, "m": 11, "i64": 12, "ip4": 13}
PACK = {"p2": "<2f", "p3": "<3f", "p4": "<4f", "ip2": "<2i", "ip3": "<3i", "ip4": "<4i", "m": "<12f", "i64": "<q"}

PRIMES = [0x9ebdcae10d981691, 0x32b9b9b97a27ac7d, 0x29b5584d83d35bbd, 0x4b04e0e61401255f,
          0x25e8f7b1f1c9d027, 0x80d4c8c000f3e881, 0xbd1255431904b9dd, 0x8a3bd4485eee6d81]
M64 = (1 << 64) - 1


def mum(a, b):
    r = (a & M64) * (b & M64)
    return ((r >> 64) + (r & M64)) & M64


def name_map_hash(blob, seed):
    w = lambda o: int.from_bytes(blob[o:o + 8], "little")
    h = mum(seed + len(blob), 0xc42b5e2e6480b23b)
    pos, left = 0, len(blob)
    while left > 64:
        x = 0
        for i in range(0, 8, 2):
            x ^= mum(w(pos + 8 * i) ^ PRIMES[i], w(pos + 8 * i + 8) ^ PRIMES[i + 1])
        h = mum(h ^ x, 0x7b51ec3d22f7096f)
        pos += 64
        left -= 64
    i = 0
    while left >= 8:
        h ^= mum(w(pos), PRIMES[i])
        i += 1
        pos += 8
        left -= 8
    if left:
        h ^= mum(int.from_bytes(blob[pos:pos + left], "little"), 0xaf47d47c99b1461b)
    r = mum(h, h)
    return r or 1


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def body(tree):
    names = []

    def use(n):
        if n is not None and n not in names:
            names.append(n)

    def walk(b):
        use(b.get("name"))
        for p in b.get("params", []):
            use(p[0])
        for s in b.get("blocks", []):
            walk(s)

    walk(tree)
    order = [tree]
    k = 0
    while k < len(order):
        order.extend(order[k].get("blocks", []))
        k += 1

    data = bytearray()
    seen = {}

    def add(raw):
        # The first earlier run with the same bytes, wherever it starts.
        if raw in seen:
            return seen[raw]
        seen[raw] = len(data)
        data.extend(raw)
        return seen[raw]

    recs = []
    for b in order:
        for n, t, v in b.get("params", []):
            if t == "t":
                word = (names.index(v) | 0x80000000) if v in names else add(v.encode() + b"\0")
            elif t == "i":
                word = v & 0xFFFFFFFF
            elif t == "r":
                word = struct.unpack("<I", struct.pack("<f", v))[0]
            elif t == "b":
                word = 1 if v else 0
            else:
                word = None
            recs.append([names.index(n) | (TYPES[t] << 24), word, t, v])
    padded = False
    for r in recs:
        if r[1] is None:
            if not padded:
                data.extend(b"\0" * (-len(data) % 4))
                padded = True
            vals = r[3] if isinstance(r[3], list) else [r[3]]
            r[1] = add(struct.pack(PACK[r[2]], *vals))
    out = bytearray(b"\x01")
    out += varint(len(names))
    if names:
        blob = b"".join(n.encode() + b"\0" for n in names)
        out += varint(len(blob)) + blob
    out += varint(len(order)) + varint(len(recs)) + varint(len(data)) + data
    for r in recs:
        out += struct.pack("<II", r[0], r[1])
    sub = 0
    for b in order:
        nm = b.get("name")
        kids = len(b.get("blocks", []))
        out += varint(0 if nm is None else names.index(nm) + 1) + varint(len(b.get("params", []))) + varint(kids)
        if kids:
            out += varint(sub + 1)
            sub += kids
    return bytes(out)


def djb2(b):
    h = 5381
    for c in b:
        h = (h * 33 + c) & 0xFFFFFFFF
    return h


def prefixed(b):
    n = len(b)
    if n < 0x80:
        return bytes([n]) + b
    if n < 0x4000:
        return bytes([0x80 | (n >> 8), n & 0xFF]) + b
    return bytes([0xC0 | (n >> 16), (n >> 8) & 0xFF, n & 0xFF]) + b


def bbf(tree, t):
    names, strings = [], []

    def walk(b, top):
        if not top and b.get("name") not in names:
            names.append(b.get("name"))
        for n, ty, v in b.get("params", []):
            if n not in names:
                names.append(n)
            if ty == "t" and v not in strings:
                strings.append(v)
        for s in b.get("blocks", []):
            walk(s, False)

    walk(tree, True)
    slot, fill = {}, {}
    for n in names:
        bucket = djb2(n.encode()) % t
        slot[n] = bucket + t * fill.get(bucket, 0)
        fill[bucket] = fill.get(bucket, 0) + 1
    if names:
        sec = struct.pack("<HB", 0x4000 | t, len(names)) + b"".join(prefixed(n.encode()) for n in names)
    else:
        sec = b"\0\0\0\0"
    sec += b"\0" * (-len(sec) % 4)
    if strings:
        blob = b"".join(prefixed(x.encode()) for x in strings)
        st = struct.pack("<IB", (1 << 30) | len(blob), len(strings)) + blob
    else:
        st = b"\0\0\0\0"
    st += b"\0" * (-len(st) % 4)

    def block(b):
        ps = b.get("params", [])
        kids = b.get("blocks", [])
        out = struct.pack("<HH", len(ps), len(kids))
        for n, ty, v in ps:
            out += struct.pack("<I", slot[n] | (TYPES.get(ty, 10) << 24) | ((1 << 31) if ty == "b" and v else 0))
        for n, ty, v in ps:
            if ty == "t":
                out += struct.pack("<I", strings.index(v))
            elif ty == "i":
                out += struct.pack("<i", v)
            elif ty == "r":
                out += struct.pack("<f", v)
            elif ty == "c":
                out += struct.pack("<I", v)
            elif ty != "b":
                vals = v if isinstance(v, list) else [v]
                out += struct.pack(PACK[ty], *vals)
        for k in kids:
            out += struct.pack("<I", slot[k.get("name")]) + block(k)
        return out

    body_bytes = sec + st + block(tree)
    return b"\0BBF" + struct.pack("<HHI", 3, 0, len(body_bytes)) + body_bytes


def main():
    if sys.argv[1] == "body":
        sys.stdout.buffer.write(body(json.load(sys.stdin)))
    elif sys.argv[1] == "varint":
        sys.stdout.buffer.write(b"".join(varint(int(a, 0)) for a in sys.argv[2:]))
    elif sys.argv[1] == "bbf":
        sys.stdout.buffer.write(bbf(json.load(sys.stdin), int(sys.argv[2])))
    elif sys.argv[1] == "hash":
        print("%016x" % name_map_hash(sys.stdin.buffer.read(), int(sys.argv[2])))


if __name__ == "__main__":
    main()
