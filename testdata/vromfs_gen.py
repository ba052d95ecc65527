#!/usr/bin/python3
"""Writes packed image dumps ("VRFs"/"VRFx") for the tests, the fuzz corpus and the demo.

    vromfs_gen.py DESCRIPTION_JSON OUT_DUMP

DESCRIPTION_JSON describes the image (every key optional):
  files        list of {"name": text, "data": hex | "text": text | "blk": 3|4|5 with "payload": hex,
               and for 4 and 5 optionally "trailing": hex after the frame, "flip": index of a frame byte}
               names are taken byte for byte from their Latin-1 code points ("\\u00ff?nm")
  name_map     {"payload": hex, "dict": hex}: adds the "\\xff?nm" entry whose dictionary id names
               a ".dict" entry holding the zstd dictionary "dict" (also used by blk 5): one made by
               `zstd --train` (it starts with the dictionary magic) or any bytes as raw content
  no_dict_entry  true: the ".dict" entry is left out
  magic        "VRFs" (default) or "VRFx";  platform: hex of the 4 tag bytes (default 0000 'PC')
  ext          {"flags": n, "version": n, "size": n, "tail": hex}   ("VRFx" only)
  kinds        true: a kind table (flag bit 1, extension of 12 bytes); "kinds_first": first byte
  body         "stored" (default) | "zstd" | "zstd-nosize" | "zlib" | "zlib-raw"
  dir          48 (default) or 32;  old_layout: true (data-table count 0);  digest_table: true
  sign         "none" (default) | "clear" | "unpacked" | "per_file": sets bit 31 / flag bit 0
               and writes the byte stream the signature covers to OUT_DUMP + ".stream"
  extra        hex of extra data the stream ends with
  patch_body   [[offset, hex], ...] written into the unpacked body before packing
  unpacked_size / packed_word: override the header fields

Prints a JSON line: body_offset, stored_size, unpacked_size, digest_offset, names.
"""
import hashlib
import json
import os
import re
import struct
import sys
import zlib

import zstandard

MASKS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "prog", "engine", "ioSys",
                          "vromfsScrambleMasks.inc")
NAME_MAP = b"\xff?nm"
PLATFORM_PC = b"\x00\x00PC"


def scramble_masks():
    with open(MASKS_FILE) as f:
        values = [int(v, 16) for v in re.findall(r"0x([0-9a-fA-F]{2})\b", f.read())]
    assert len(values) == 32, "two 16-byte masks expected"
    return bytes(values[:16]), bytes(values[16:])


def scramble(data):
    first, second = scramble_masks()
    out = bytearray(data)
    if len(out) >= 16:
        for i in range(16):
            out[i] ^= first[i]
    if len(out) >= 32:
        end = len(out) & ~3
        for i in range(16):
            out[end - 16 + i] ^= second[i]
    return bytes(out)


def zstd_dict(data):
    # As zstd itself loads one: a trained dictionary by its header, other bytes as raw content.
    return zstandard.ZstdCompressionDict(data, dict_type=zstandard.DICT_TYPE_AUTO)


def entry_bytes(f, dict_bytes):
    if "blk" in f:
        payload = bytes.fromhex(f.get("payload", ""))
        form = f["blk"]
        if form == 3:
            return b"\x03" + payload
        if form == 4:
            packed = zstandard.ZstdCompressor(level=3, write_checksum=True).compress(payload)
        else:
            packed = zstandard.ZstdCompressor(level=3, write_checksum=True, dict_data=zstd_dict(dict_bytes)).compress(payload)
        packed = bytearray(packed + bytes.fromhex(f.get("trailing", "")))
        if "flip" in f:
            packed[f["flip"]] ^= 0x55
        return bytes([form]) + bytes(packed)
    if "text" in f:
        return f["text"].encode()
    return bytes.fromhex(f.get("data", ""))


def file_kind(name, data):
    if name == NAME_MAP:
        return 2
    if name.endswith(b".blk") and len(data) >= 2 and data[0] in (3, 4, 5):
        return 1
    return 0


def collect_files(desc):
    nm = desc.get("name_map")
    dict_bytes = bytes.fromhex(nm["dict"]) if nm else b""
    files = [(f["name"].encode("latin-1"), entry_bytes(f, dict_bytes)) for f in desc.get("files", [])]
    if nm:
        dict_id = hashlib.sha256(dict_bytes).digest()
        payload = zstandard.ZstdCompressor(level=3).compress(bytes.fromhex(nm.get("payload", "")))
        files.append((NAME_MAP, bytes(8) + dict_id + payload))
        if not desc.get("no_dict_entry"):
            files.append(((dict_id.hex() + ".dict").encode(), dict_bytes))
    files.sort(key=lambda f: f[0])
    return files, dict_bytes


def align(n, to):
    return (n + to - 1) // to * to


def build_body(desc, files):
    """The unpacked body: directory, tables, names, then the files' bytes (16-aligned)."""
    n = len(files)
    header = desc.get("dir", 48)
    names_off = header
    data_off = names_off + 8 * n
    at = data_off + 16 * n
    digest_off = 0
    if desc.get("digest_table"):
        digest_off = at
        at += 20 * n
    kinds = bytes([desc.get("kinds_first", 1)] + [file_kind(nm, d) for nm, d in files])
    kind_off = 0
    if desc.get("kinds"):
        kind_off = at
        at += len(kinds)
    name_offs = []
    for name, _ in files:
        name_offs.append(at)
        at += len(name) + 1
    dir_end = at
    at = align(at, 16)
    data_offs = []
    for _, data in files:
        data_offs.append(at)
        at = align(at + len(data), 16) if data else at
    body = bytearray(at if files else max(at, header))
    struct.pack_into("<II", body, 0, names_off, n)
    struct.pack_into("<II", body, 16, data_off, 0 if desc.get("old_layout") else n)
    if header >= 48:
        struct.pack_into("<II", body, 32, dir_end, 0)
        struct.pack_into("<I", body, 40, digest_off)
    for i, (name, data) in enumerate(files):
        struct.pack_into("<I", body, names_off + 8 * i, name_offs[i])
        body[name_offs[i]:name_offs[i] + len(name)] = name
        struct.pack_into("<II", body, data_off + 16 * i, data_offs[i], len(data))
        body[data_offs[i]:data_offs[i] + len(data)] = data
        if digest_off:
            body[digest_off + 20 * i:digest_off + 20 * i + 20] = hashlib.sha1(data).digest()
    if kind_off:
        body[kind_off:kind_off + len(kinds)] = kinds
    for offset, patch in desc.get("patch_body", []):
        patch = bytes.fromhex(patch)
        body[offset:offset + len(patch)] = patch
    return bytes(body), kind_off, kinds


def pack_body(mode, body):
    if mode == "zstd":
        return scramble(zstandard.ZstdCompressor(level=3).compress(body)), (1 << 30)
    if mode == "zstd-nosize":
        packed = zstandard.ZstdCompressor(level=3, write_content_size=False).compress(body)
        return scramble(packed), (1 << 30)
    if mode == "zlib":
        return zlib.compress(body, 6), 0
    if mode == "zlib-raw":
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(body) + c.flush(), 0
    return body, 0


def per_file_stream(files, dict_bytes, kind_table, kinds_announced):
    out = bytearray()
    kinds = kind_table[1:] if kinds_announced and kind_table[0] == 1 else [file_kind(nm, d) for nm, d in files]
    for (name, data), kind in zip(files, kinds):
        kind &= 3
        if kind == 0:
            out += data
        elif kind == 1:
            if data[0] == 3:
                out += data[1:]
            elif data[0] == 4:
                out += zstandard.ZstdDecompressor().decompress(data[1:])
            else:
                out += zstandard.ZstdDecompressor(dict_data=zstd_dict(dict_bytes)).decompress(data[1:])
        elif kind == 2:
            out += data[:40] + zstandard.ZstdDecompressor().decompress(data[40:])
    for name, _ in files:
        out += name + b"\x00"
    if kinds_announced:
        out += kind_table
    return bytes(out)


def build(desc):
    files, dict_bytes = collect_files(desc)
    body, kind_off, kind_table = build_body(desc, files)
    mode = desc.get("body", "stored")
    stored, packed_bits = pack_body(mode, body)
    sign = desc.get("sign", "none")
    word = (len(stored) if mode != "stored" else 0) | packed_bits
    if sign in ("unpacked", "per_file"):
        word |= 1 << 31
    word = desc.get("packed_word", word)
    magic = desc.get("magic", "VRFx" if sign == "per_file" or desc.get("kinds") else "VRFs").encode()
    platform = bytes.fromhex(desc["platform"]) if "platform" in desc else PLATFORM_PC
    header = magic + platform + struct.pack("<II", desc.get("unpacked_size", len(body)), word)
    ext = b""
    if magic == b"VRFx":
        e = desc.get("ext", {})
        flags = e.get("flags", 0)
        if sign == "per_file":
            flags |= 1
        if desc.get("kinds"):
            flags |= 2
        tail = bytes.fromhex(e.get("tail", ""))
        fields = struct.pack("<HI", flags, e.get("version", 0))
        if flags & 2:
            fields += struct.pack("<I", kind_off)
        size = e.get("size", 2 + len(fields) + len(tail))
        ext = struct.pack("<H", size) + fields + tail
    digest = hashlib.md5(body).digest()
    dump = header + ext + stored + digest
    extra = bytes.fromhex(desc.get("extra", ""))
    stream = None
    if sign == "clear":
        stream = header + ext + stored + digest + extra
    elif sign == "unpacked":
        stream = body + extra
    elif sign == "per_file":
        try:
            stream = per_file_stream(files, dict_bytes, kind_table, bool(desc.get("kinds"))) + extra
        except (zstandard.ZstdError, IndexError):
            stream = b""  # an entry that cannot be read: nothing can sign it
    info = {
        "body_offset": len(header) + len(ext),
        "stored_size": len(stored),
        "unpacked_size": len(body),
        "digest_offset": len(header) + len(ext) + len(stored),
        "names": [nm.decode("latin-1") for nm, _ in files],
    }
    return dump, stream, info


def main():
    desc = json.loads(sys.argv[1])
    dump, stream, info = build(desc)
    with open(sys.argv[2], "wb") as f:
        f.write(dump)
    if stream is not None:
        with open(sys.argv[2] + ".stream", "wb") as f:
            f.write(stream)
    print(json.dumps(info))


if __name__ == "__main__":
    main()
