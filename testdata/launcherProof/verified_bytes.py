#!/usr/bin/python3
"""Bytes of a game's real files that lie in pieces whose SHA-1 matches the manifest, read
from an installed folder, or from the cache folder where a file that is not complete yet
is written (pad entries are zeros; a missing or short file reads as zeros, so its pieces
fail).

    verified_bytes.py MANIFEST GAME_FOLDER [CACHE_FOLDER]
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kep"))
import kepmaker  # noqa: E402

info = kepmaker.bdecode(open(sys.argv[1], "rb").read())[b"info"]
piece = info[b"piece length"]
hashes = info[b"pieces"]
spans = []  # (stream offset, length, path or None for pad)
offset = 0
for e in info[b"files"]:
    pad = b"p" in e.get(b"attr", b"")
    path = None
    if not pad:
        rel = [p.decode() for p in e[b"path"]]
        path = os.path.join(sys.argv[2], *rel)
        if not os.path.exists(path) and len(sys.argv) > 3:
            path = os.path.join(sys.argv[3], *rel)
    spans.append((offset, e[b"length"], path))
    offset += e[b"length"]


def read(path, start, n):
    if path is None:
        return bytes(n)
    try:
        with open(path, "rb") as f:
            f.seek(start)
            data = f.read(n)
    except OSError:
        data = b""
    return data + bytes(n - len(data))


verified = 0
for i in range(len(hashes) // 20):
    lo, hi = i * piece, min((i + 1) * piece, offset)
    data, real = bytearray(), 0
    for start, length, path in spans:
        a, b = max(lo, start), min(hi, start + length)
        if a < b:
            data += read(path, a - start, b - a)
            real += (b - a) if path else 0
    if hashlib.sha1(data).digest() == hashes[i * 20:i * 20 + 20]:
        verified += real
print(verified)
