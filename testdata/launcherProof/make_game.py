#!/usr/bin/python3
"""The demo game of the launcher's end-to-end run, with the standard library and the
openssl command line only.

    make_game.py --out DIR --mib N --piece-length N --key PRIVATE.pem [--files N]

Writes DIR/src/demo/ (the files as the web seed and the seeder serve them: content/*.bin
(four files of uneven sizes, or with --files N, N - 1 files of 1 byte to twice their mean
size in 40 folders) and the zip section content/ui.zip, whose entries a "bin" tag sends into the game
bundle's Frameworks folder), DIR/demo.kep (the manifest from kepmaker, signed over its
bencoded form without the "sign" entry), DIR/SHA1SUMS (for `sha1sum -c` run in the game
folder: every plain file, and the zip entries where they are unpacked), DIR/plain.txt
(the plain files' paths, one a line) and prints "<size> <piece length> <info hash>".
"""
import argparse
import hashlib
import os
import random
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kep"))
import kepmaker  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--out", required=True)
p.add_argument("--mib", type=int, default=24)
p.add_argument("--piece-length", type=int, default=262144)
p.add_argument("--key", required=True)
p.add_argument("--files", type=int, default=0)
a = p.parse_args()

root = os.path.join(a.out, "src", "demo")
os.makedirs(os.path.join(root, "content"), exist_ok=True)
rng = random.Random(50)
total = a.mib << 20
if a.files > 1:
    # Many files spread around their mean size, as a real game's are.
    mean = total // (a.files - 1)
    sizes = [rng.randint(1, 2 * mean) for _ in range(a.files - 1)]
    names = ["content/%d/f%d.bin" % (i % 40, i) for i in range(len(sizes))]
else:
    # Four files of uneven sizes that share the game's bytes, none a whole number of pieces.
    shares = [0.4, 0.3, 0.2]
    sizes = [int(total * s) + 1234 * (i + 1) for i, s in enumerate(shares)]
    sizes.append(max(total - sum(sizes), 4096))
    names = ["content/part%d.bin" % i for i in range(len(sizes))]
plain = []
for rel, size in zip(names, sizes):
    os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
    with open(os.path.join(root, rel), "wb") as f:
        f.write(rng.randbytes(size))
    plain.append(rel)
entries = [("skyui.dylib", rng.randbytes(70000)), ("skyui.txt", b"Sky Rend interface library\n" * 300)]
with zipfile.ZipFile(os.path.join(root, "content/ui.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in entries:
        z.writestr(name, data)
files = plain + ["content/ui.zip"]

manifest = kepmaker.make_kep(root, files, piece_length=a.piece_length, project="demo", version="1.0",
                             tags={"bin": ["content/ui.zip"]}, zips=["content/ui.zip"])
d = kepmaker.bdecode(manifest)
d.pop(b"sign", None)
plain_bytes = kepmaker.bencode(d)
d[b"sign"] = subprocess.run(["openssl", "dgst", "-sha256", "-sign", a.key], input=plain_bytes,
                            capture_output=True, check=True).stdout
signed = kepmaker.bencode(d)
with open(os.path.join(a.out, "demo.kep"), "wb") as f:
    f.write(signed)

with open(os.path.join(a.out, "SHA1SUMS"), "w") as f:
    for rel in plain:
        f.write("%s  %s\n" % (hashlib.sha1(open(os.path.join(root, rel), "rb").read()).hexdigest(), rel))
    for name, data in entries:
        f.write("%s  ../../Frameworks/%s\n" % (hashlib.sha1(data).hexdigest(), name))
with open(os.path.join(a.out, "plain.txt"), "w") as f:
    f.write("".join(rel + "\n" for rel in plain))
size = sum(e[b"length"] for e in d[b"info"][b"files"] if e.get(b"attr", b"") != b"p")
print(size, a.piece_length, kepmaker.info_hash(signed))
