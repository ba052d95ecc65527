#!/usr/bin/python3
"""Writes a game resource folder before and after an update, for the resource-pack patcher's
tests, benchmark and demo, and what the patcher must make of it.

    respack_gen.py DESCRIPTION_JSON OUT_DIR

DESCRIPTION_JSON (a file name, or the JSON text itself when it starts with "{"):
  mount        the resource folder under the game folder: "res" (default), another name, or "."
  old, new     {"dxp": [PACK...], "grp": [PACK...]}: the installed packs and the new headers, in list order
               GRP PACK  {"name": text, "magic": "GRP3" (default) | "GRP2",
                          "entries": [[name, size, seed], ...]}
               DxP PACK  {"name": text, "version": 3 (default) | 2,
                          "textures": [[name, size, seed, [u32 at 4, u16 at 12, u16 at 14]], ...]}
               an entry's bytes depend only on (size, seed); textures are stored sorted by name
  missing      names of old packs that are listed but not on disk
  stale_temps  names of packs that get a stale temporary file (name + ".1") on disk
  no_expected  true: skip the expected packs (large folders)

Writes OUT_DIR/game/<mount>/ (the old packs and "grp_hdr.vromfs.bin" built from the old headers),
OUT_DIR/new.vromfs.bin (the new pack-headers image), OUT_DIR/expected/<pack> (each pack the patcher
rebuilds, relative to the game folder) and OUT_DIR/expected.json: {"rebuilt": [...], "identical":
[...], "percent": n, "result": the patcher's result line of a real run}, and the same as text:
rebuilt.txt and identical.txt (one name a line), result.txt (the percentage, then the result line).

The expected packs follow the patcher's lookup order: an entry is looked up in the old pack of
its own path first (found there with another size: it stays zero), else in the first old pack
in list order that holds it (the first entry of a name that occurs twice); an old pack leaves the
list once its new pack is built, one skipped as identical stays. Textures match by base name
(before '?') and the three header words; min(old, new) bytes are copied. Every other byte is zero.
"""
import io
import json
import os
import random
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
VROMFS_GEN = os.path.join(HERE, "vromfs_gen.py")
IMAGE_NAME = "grp_hdr.vromfs.bin"
LIST_NAME = "resPacks.blk"
COPY_SUFFIX = "cache.bin"


def align(n, to):
    return (n + to - 1) // to * to


def content(size, seed):
    return random.Random("%s:%d" % (seed, size)).randbytes(size)


def content_tag(entry):
    return zlib.crc32(("%s:%d" % (entry[2], entry[1])).encode())


class Pack:
    """One pack: its leading bytes (header, tables, padding), then pieces of generated
    content at their offsets, zeros elsewhere; where each entry lies."""

    def __init__(self, kind, name, lead, header_len, size, pieces, items):
        self.kind = kind  # "grp" or "dxp"
        self.name = name
        self.lead = lead
        self.header = lead[:header_len]
        self.size = size
        self.pieces = pieces  # [(offset, size, seed)]
        self.items = items  # grp: [(name, ofs, size)]; dxp: [(name, ofs, size, header32)] sorted by name

    def write(self, f):
        # One piece at a time: a pack of a large folder is never whole in memory.
        f.write(self.lead)
        at = len(self.lead)
        for ofs, size, seed in self.pieces:
            f.write(bytes(ofs - at))
            f.write(content(size, seed))
            at = ofs + size
        f.write(bytes(self.size - at))

    @property
    def data(self):
        out = io.BytesIO()
        self.write(out)
        return out.getvalue()


def build_grp(desc):
    magic = desc.get("magic", "GRP3").encode()
    grp2 = magic == b"GRP2"
    entries = desc["entries"]
    n = len(entries)
    refs = min(n, 3)
    ref_size = 24 if grp2 else 16
    a_at = 48
    b_at = a_at + 4 * n
    c_at = b_at + 12 * n
    lists_at = c_at + ref_size * refs
    names_at = lists_at + 2 * refs
    names = b""
    name_offs = []
    for e in entries:
        name_offs.append(16 + names_at + len(names))
        names += e[0].encode("latin-1") + b"\0"
    h = names_at + len(names)
    data_at = align(16 + h, 16)
    offs = []
    at = data_at
    for e in entries:
        offs.append(at)
        at += e[1]
    block = bytearray(h)
    block[names_at:] = names
    struct.pack_into("<II", block, 0, 16 + a_at if n else 0, n)
    struct.pack_into("<II", block, 16, 16 + b_at if n else 0, n)
    struct.pack_into("<II", block, 32, 16 + c_at if refs else 0, refs)
    for i in range(n):
        struct.pack_into("<i", block, a_at + 4 * i, name_offs[i])
        # The word the patcher does not read stands for the entry's content hash: a pack
        # whose contents change gets another header, as real packs do.
        struct.pack_into("<IIHH", block, b_at + 12 * i, content_tag(entries[i]), offs[i], i, 0)
    for i in range(refs):
        list_ofs = 16 + lists_at + 2 * i
        struct.pack_into("<H", block, lists_at + 2 * i, i)
        if grp2:
            struct.pack_into("<IhHIIQ", block, c_at + 24 * i, 7, i, 0, list_ofs, 1, 0)
        else:
            struct.pack_into("<IhHQ", block, c_at + 16 * i, 7, i, 1, list_ofs)
    d = at - 16
    lead = magic + struct.pack("<III", 0, h, d) + bytes(block) + bytes(data_at - 16 - h)
    items = [(e[0], offs[i], e[1]) for i, e in enumerate(entries)]
    pieces = [(offs[i], e[1], e[2]) for i, e in enumerate(entries)]
    return Pack("grp", desc["name"], lead, (h + 31) & ~15, at, pieces, items)


def texture_header(seed, words):
    hdr = bytearray(content(32, "hdr:%s" % seed))
    struct.pack_into("<I", hdr, 4, words[0])
    struct.pack_into("<HH", hdr, 12, words[1], words[2])
    return bytes(hdr)


def build_dxp(desc):
    version = desc.get("version", 3)
    textures = sorted(desc["textures"], key=lambda t: t[0].encode("latin-1"))
    n = len(textures)
    rec_size = 24 if version == 2 else 12
    a_at = 48
    b_at = a_at + 8 * n
    c_at = b_at + 32 * n
    names_at = c_at + rec_size * n
    names = b""
    name_offs = []
    for t in textures:
        name_offs.append(names_at + len(names))
        names += t[0].encode("latin-1") + b"\0"
    h = names_at + len(names)
    offs = []
    at = align(16 + h, 8)
    for i, t in enumerate(textures):
        offs.append(at)
        at += t[1]
        if i + 1 < n:
            at = align(at, 8)
    block = bytearray(h)
    block[names_at:] = names
    struct.pack_into("<II", block, 0, a_at if n else 0, n)
    struct.pack_into("<II", block, 16, b_at if n else 0, n)
    struct.pack_into("<II", block, 32, c_at if n else 0, n)
    headers = []
    for i, t in enumerate(textures):
        struct.pack_into("<II", block, a_at + 8 * i, name_offs[i], 0)
        hdr = texture_header(t[2], t[3])
        headers.append(hdr)
        block[b_at + 32 * i:b_at + 32 * i + 32] = hdr
        if version == 2:
            struct.pack_into("<IIIIiI", block, c_at + 24 * i, 0, 0, 0, offs[i], t[1], 0)
        else:
            struct.pack_into("<IIi", block, c_at + 12 * i, 0, offs[i], t[1])
    lead = b"DxP2" + struct.pack("<III", version, 0, h) + bytes(block)
    items = [(t[0], offs[i], t[1], headers[i]) for i, t in enumerate(textures)]
    pieces = [(offs[i], t[1], t[2]) for i, t in enumerate(textures)]
    return Pack("dxp", desc["name"], lead, 16 + h, at if n else 16 + h, pieces, items)


def build_state(state):
    return {"dxp": [build_dxp(p) for p in state.get("dxp", [])], "grp": [build_grp(p) for p in state.get("grp", [])]}


def list_text(state):
    out = "ddsxTexPacks{\n"
    out += "".join('  pack:t="%s"\n' % p["name"] for p in state.get("dxp", []))
    out += "}\ngameResPacks{\n"
    out += "".join('  pack:t="%s"\n' % p["name"] for p in state.get("grp", []))
    return out + "}\n"


def write_image(path, mount, state, packs):
    prefix = "res/" if mount == "res" else ""
    files = [{"name": (prefix + LIST_NAME).lower(), "text": list_text(state)}]
    for p in packs["dxp"] + packs["grp"]:
        files.append({"name": (prefix + p.name + COPY_SUFFIX).lower(), "data": p.header.hex()})
    desc = json.dumps({"files": files})
    subprocess.run([sys.executable, VROMFS_GEN, desc, path], check=True, stdout=subprocess.DEVNULL)


class OldPack:
    def __init__(self, pack, path):
        self.pack = pack
        self.path = path
        self.file = None
        self.index = {}
        for i, it in enumerate(pack.items):
            self.index.setdefault(it[0], i)

    def read(self, ofs, size):
        if self.file is None:
            self.file = open(self.path, "rb")
        self.file.seek(ofs)
        return self.file.read(size)

    def find_tex(self, base):
        # The patcher's bisection over sorted names, comparing only the base name's length.
        key = base.encode("latin-1")
        lo, hi = 0, len(self.pack.items)
        while lo < hi:
            mid = (lo + hi) // 2
            name = self.pack.items[mid][0].encode("latin-1")[:len(key)]
            if name == key:
                return mid
            if name < key:
                lo = mid + 1
            else:
                hi = mid
        return -1


def lookup(olds, own, find):
    if own >= 0:
        i = find(olds[own])
        if i >= 0:
            return own, i
    for k, o in enumerate(olds):
        if k != own:
            i = find(o)
            if i >= 0:
                return k, i
    return -1, -1


def same_layout(a, b):
    return a[4:8] == b[4:8] and a[12:16] == b[12:16]


def disk_header(path, n):
    try:
        with open(path, "rb") as f:
            return f.read(n)
    except OSError:
        return None


def patch(kind, new_packs, olds, folder, counts, rebuilt, identical, write_to):
    """Counts what the patcher reuses; write_to(name) gives the file for a rebuilt pack's
    expected bytes, or None to count only."""
    for n in new_packs:
        size = n.size
        disk = disk_header(os.path.join(folder, n.name), len(n.header))
        if disk == n.header:
            counts["ident"] += size
            counts["total"] += size
            identical.append(n.name)
            continue
        own = next((k for k, o in enumerate(olds) if o.pack.name.lower() == n.name.lower()), -1)
        target = write_to(n.name)
        out = bytearray(size) if target else None
        if out is not None:
            out[:len(n.header)] = n.header
        counts["reused"] += len(n.header)
        for t, it in enumerate(n.items):
            if kind == "grp":
                name, ofs, sz = it
                k, i = lookup(olds, own, lambda o: o.index.get(name, -1))
                if k < 0 or olds[k].pack.items[i][2] != sz:
                    continue
                if out is not None:
                    out[ofs:ofs + sz] = olds[k].read(olds[k].pack.items[i][1], sz)
                counts["reused"] += sz
            else:
                name, ofs, sz, hdr = it
                pad = 0 if t + 1 == len(n.items) else (-(ofs + sz)) % 8
                base = name.split("?", 1)[0]
                k, i = lookup(olds, own, lambda o: o.find_tex(base))
                if k < 0 or not same_layout(olds[k].pack.items[i][3], hdr):
                    continue
                _, src, old_sz, _ = olds[k].pack.items[i]
                common = min(old_sz, sz)
                if out is not None:
                    out[ofs:ofs + common] = olds[k].read(src, common)
                counts["reused"] += sz + pad
        if own >= 0:
            del olds[own]
        counts["total"] += size
        rebuilt.append(n.name)
        if target:
            with target as f:
                f.write(out)


def pct(part, total):
    return part * 100 // total if total else 100


def result_line(g, d):
    gd = g["total"] - g["reused"] - g["ident"]
    dd = d["total"] - d["reused"] - d["ident"]
    total = g["total"] + d["total"]
    return ("patch_update_game_resources results:\n    GRP (total/reused/ident)  %11d / %11d / %11d\n"
            "    DxP (total/reused/ident)  %11d / %11d / %11d\n    Reuse    (GRP/DxP/total)  %3d%% / %3d%% / %3d%%\n"
            "    Download (GRP+DxP=total)  %11d + %11d = %11d\n    %s" %
            (g["total"], g["reused"], g["ident"], d["total"], d["reused"], d["ident"],
             pct(g["reused"] + g["ident"], g["total"]), pct(d["reused"] + d["ident"], d["total"]),
             pct(g["reused"] + g["ident"] + d["reused"] + d["ident"], total), gd, dd, gd + dd, "FILES UPDATED"))


def main():
    arg = sys.argv[1]
    desc = json.loads(arg) if arg.lstrip().startswith("{") else json.load(open(arg))
    out_dir = sys.argv[2]
    mount = desc.get("mount", "res")
    folder = os.path.normpath(os.path.join(out_dir, "game", mount))
    os.makedirs(folder, exist_ok=True)

    old = build_state(desc.get("old", {}))
    new = build_state(desc.get("new", {}))
    missing = set(desc.get("missing", []))
    for p in old["dxp"] + old["grp"]:
        if p.name in missing:
            continue
        path = os.path.join(folder, p.name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            p.write(f)
    write_image(os.path.join(folder, IMAGE_NAME), mount, desc.get("old", {}), old)
    write_image(os.path.join(out_dir, "new.vromfs.bin"), mount, desc.get("new", {}), new)

    prefix = "" if mount == "." else mount + "/"

    def write_to(name):
        if desc.get("no_expected"):
            return None
        path = os.path.join(out_dir, "expected", prefix + name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return open(path, "wb")

    counts = {"grp": {"total": 0, "reused": 0, "ident": 0}, "dxp": {"total": 0, "reused": 0, "ident": 0}}
    rebuilt, identical = [], []
    # A listed pack missing on disk never loads into the old list.
    olds = {k: [OldPack(p, os.path.join(folder, p.name)) for p in old[k] if p.name not in missing] for k in ("grp", "dxp")}
    patch("grp", new["grp"], olds["grp"], folder, counts["grp"], rebuilt, identical, write_to)
    patch("dxp", new["dxp"], olds["dxp"], folder, counts["dxp"], rebuilt, identical, write_to)
    # Stale temporary files last: the identical checks above read only the packs.
    for name in desc.get("stale_temps", []):
        with open(os.path.join(folder, name + ".1"), "wb") as f:
            f.write(b"stale")
    g, d = counts["grp"], counts["dxp"]
    summary = {
        "rebuilt": [prefix + n for n in rebuilt],
        "identical": [prefix + n for n in identical],
        "percent": pct(g["reused"] + g["ident"] + d["reused"] + d["ident"], g["total"] + d["total"]),
        "result": result_line(g, d),
        "counts": counts,
    }
    with open(os.path.join(out_dir, "expected.json"), "w") as f:
        json.dump(summary, f, indent=1)
    # The same as plain lines, for readers without a JSON parser.
    for key in ("rebuilt", "identical"):
        with open(os.path.join(out_dir, key + ".txt"), "w") as f:
            f.write("".join(n + "\n" for n in summary[key]))
    with open(os.path.join(out_dir, "result.txt"), "w") as f:
        f.write("%d\n%s\n" % (summary["percent"], summary["result"]))
    print(json.dumps({"percent": summary["percent"]}))


if __name__ == "__main__":
    main()
