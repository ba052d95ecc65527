#!/usr/bin/python3
"""Writes ".kep" game manifests for tests, with nothing but the standard library.

A manifest is a bencoded multi-file torrent (BEP 3) whose file list carries BEP 47 pad
entries so that every real file starts on a piece boundary, plus the launcher's "kep"
dictionary (project, version, tags). A file listed as a zip section also gets "zip"
(the unpacked size of its entries) and "zipp" (the entry names).

As a module:  kepmaker.make_kep(root, files, ...) -> bytes, bencode(), bdecode().
As a tool:    kepmaker.py --root DIR --out FILE [--piece-length N] [--project P]
                [--version V] [--tag TAG=PATTERN ...] [--zip REL ...] [--legacy] REL ...
"""
import argparse
import hashlib
import os
import sys
import zipfile


def bencode(value):
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode("utf-8")
    if isinstance(value, (bytes, bytearray)):
        return b"%d:%s" % (len(value), bytes(value))
    if isinstance(value, (list, tuple)):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        items = sorted((k.encode("utf-8") if isinstance(k, str) else k, v) for k, v in value.items())
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"
    raise TypeError("cannot bencode %r" % type(value))


def bdecode(data):
    """Decodes one bencoded value; byte strings stay bytes, keys too."""
    def parse(i):
        c = data[i:i + 1]
        if c == b"i":
            end = data.index(b"e", i)
            return int(data[i + 1:end]), end + 1
        if c == b"l":
            out, i = [], i + 1
            while data[i:i + 1] != b"e":
                v, i = parse(i)
                out.append(v)
            return out, i + 1
        if c == b"d":
            out, i = {}, i + 1
            while data[i:i + 1] != b"e":
                k, i = parse(i)
                out[k], i = parse(i)
            return out, i + 1
        colon = data.index(b":", i)
        n = int(data[i:colon])
        return data[colon + 1:colon + 1 + n], colon + 1 + n
    value, _ = parse(0)
    return value


def info_hash(manifest):
    """SHA-1 of the bencoded "info" value (re-encoded; our writer is canonical)."""
    return hashlib.sha1(bencode(bdecode(manifest)[b"info"])).hexdigest()


def _zip_fields(path):
    with zipfile.ZipFile(path) as z:
        names = [i.filename for i in z.infolist() if not i.is_dir()]
        return sum(i.file_size for i in z.infolist()), names


def make_kep(root, files, piece_length=16384, project="game", version="1.0", tags=None,
             zips=(), mtimes=True, legacy=False, extra=None, pad=True):
    """Manifest bytes for the files (paths relative to root, "/" separated), in order.

    tags: {tag: {platform: [patterns]}} or {tag: [patterns]} (stored under "mac").
    zips: relative paths of the files that are zip sections (they need a "bin", "exe",
    "sign" or "app" tag to be read as such). extra: more top-level keys (sections).
    """
    kep = {"project": project, "version": version}
    if legacy:
        kep["files"] = [{"path": rel, "hash": hashlib.sha1(open(os.path.join(root, rel), "rb").read()).hexdigest(),
                         "size": os.path.getsize(os.path.join(root, rel))} for rel in files]
        top = {"kep": kep, "info": {"name": project, "piece length": piece_length}}
    else:
        kep["kep_version"] = 2
        kep["tags"] = {t: (v if isinstance(v, dict) else {"mac": list(v)}) for t, v in (tags or {}).items()}
        entries, stream = [], bytearray()
        for n, rel in enumerate(files):
            full = os.path.join(root, rel)
            data = open(full, "rb").read()
            e = {"path": rel.split("/"), "length": len(data), "sha1": hashlib.sha1(data).digest()}
            if mtimes:
                e["mtime"] = int(os.stat(full).st_mtime)
            if rel in zips:
                e["zip"], e["zipp"] = _zip_fields(full)
            entries.append(e)
            stream += data
            rest = len(data) % piece_length
            if pad and rest and n + 1 < len(files):
                gap = piece_length - rest
                entries.append({"attr": "p", "length": gap, "path": [".pad", str(gap)]})
                stream += bytes(gap)
        pieces = b"".join(hashlib.sha1(stream[i:i + piece_length]).digest()
                          for i in range(0, len(stream), piece_length))
        top = {"kep": kep, "info": {"name": project, "piece length": piece_length, "pieces": pieces, "files": entries}}
    top.update(extra or {})
    return bencode(top)


def main(argv):
    p = argparse.ArgumentParser(description="write a .kep manifest")
    p.add_argument("--root", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--piece-length", type=int, default=16384)
    p.add_argument("--project", default="game")
    p.add_argument("--version", default="1.0")
    p.add_argument("--tag", action="append", default=[], help="TAG=PATTERN")
    p.add_argument("--zip", action="append", default=[])
    p.add_argument("--legacy", action="store_true")
    p.add_argument("files", nargs="+")
    a = p.parse_args(argv)
    tags = {}
    for t in a.tag:
        name, pattern = t.split("=", 1)
        tags.setdefault(name, []).append(pattern)
    data = make_kep(a.root, a.files, a.piece_length, a.project, a.version, tags, a.zip, legacy=a.legacy)
    with open(a.out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
