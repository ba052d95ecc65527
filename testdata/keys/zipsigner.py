#!/usr/bin/python3
"""Test archives and signatures with outside tools only: zipfile writes the archive,
the openssl command line signs the signed range's bytes (everything before the end
record's comment-length field) and verifies signatures our signer wrote.

As a tool:
  zipsigner.py make OUT NAME=TEXT ...      archive of the given entries (stored)
  zipsigner.py sign ZIP KEY                 "zipsign:" + base64 signature as the comment
  zipsigner.py verify ZIP PUBKEY            exit 0 when openssl accepts the signature
  zipsigner.py signbytes FILE KEY           raw signature of FILE's bytes to stdout (hex)
"""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile
import zipfile


def make_zip(out, entries, compress=zipfile.ZIP_STORED):
    with zipfile.ZipFile(out, "w", compress) as z:
        for name, data in entries:
            z.writestr(name, data)


def end_record(data):
    e = data.rfind(b"PK\x05\x06")
    if e < 0:
        raise ValueError("no end record")
    return e


def openssl_sign(payload, key):
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "range")
        with open(p, "wb") as f:
            f.write(payload)
        return subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, p], check=True,
                              stdout=subprocess.PIPE).stdout


def openssl_verify(payload, sig, pub):
    with tempfile.TemporaryDirectory() as d:
        p, s = os.path.join(d, "range"), os.path.join(d, "sig")
        with open(p, "wb") as f:
            f.write(payload)
        with open(s, "wb") as f:
            f.write(sig)
        r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pub, "-signature", s, p],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return r.returncode == 0


def sign_zip(path, key):
    data = open(path, "rb").read()
    e = end_record(data)
    signed = data[:e + 20]
    sig = openssl_sign(signed, key)
    comment = b"zipsign:" + base64.b64encode(sig)
    with open(path, "wb") as f:
        f.write(signed + len(comment).to_bytes(2, "little") + comment)
    return len(comment)


def verify_zip(path, pub):
    data = open(path, "rb").read()
    e = end_record(data)
    comment = data[e + 22:]
    if not comment.startswith(b"zipsign:"):
        return False
    sig = base64.b64decode(comment[8:], validate=True)
    return openssl_verify(data[:e + 20], sig, pub)


def main(argv):
    cmd = argv[1]
    if cmd == "make":
        entries = []
        for a in argv[3:]:
            name, _, text = a.partition("=")
            entries.append((name, text.encode("utf-8")))
        make_zip(argv[2], entries)
    elif cmd == "sign":
        print(sign_zip(argv[2], argv[3]))
    elif cmd == "verify":
        return 0 if verify_zip(argv[2], argv[3]) else 1
    elif cmd == "signbytes":
        print(openssl_sign(open(argv[2], "rb").read(), argv[3]).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
