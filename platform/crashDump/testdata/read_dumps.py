"""Reads crash dump files independently of the writer and prints one line per file:
name=value fields, or "error=<reason>" when the layout is wrong."""
import struct
import sys
import uuid

HEADER = struct.Struct("<8sIIiiQIIIIQQ48s")
SECTION = struct.Struct("<IIQ")


def read(path):
    data = open(path, "rb").read()
    if len(data) < 112:
        return {"error": "short"}
    (magic, version, flags, sig, code, addr, pid, tid, nsect, pad, when, pad2, raw_id) = HEADER.unpack_from(data, 0)
    if magic != b"CRDUMP1\0" or version != 1 or pad or pad2:
        return {"error": "header"}
    dump_id = raw_id.rstrip(b"\0").decode()
    out = {"id": dump_id, "uuid4": int(uuid.UUID(dump_id).version == 4 and str(uuid.UUID(dump_id)) == dump_id),
           "flags": flags, "signal": sig, "code": code, "addr": addr, "pid": pid, "tid": tid, "time": when}
    at, kinds = 112, []
    for _ in range(nsect):
        kind, zero, size = SECTION.unpack_from(data, at)
        at += SECTION.size
        body = data[at:at + size]
        if zero or len(body) != size:
            return {"error": "section"}
        at += size
        kinds.append(str(kind))
        if kind == 1:
            arch, count = struct.unpack_from("<II", body, 0)
            if len(body) != 8 + 8 * count:
                return {"error": "registers"}
            regs = struct.unpack_from("<%dQ" % count, body, 8)
            out["arch"], out["regs"] = arch, count
            out["pc"] = regs[16] if arch == 1 else (regs[32] if arch == 2 else 0)
        elif kind == 2:
            addrs = struct.unpack("<%dQ" % (size // 8), body)
            out["frames"] = len(addrs)
            out["first_frame"] = addrs[0] if addrs else 0
        elif kind == 3:
            text = body.decode()
            lines = text.splitlines()
            out["maps_lines"] = len(lines)
            out["maps_stack"] = int(any(l.endswith("[stack]") for l in lines))
    if at != len(data):
        return {"error": "trailing"}
    out["kinds"] = ",".join(kinds)
    return out


for p in sys.argv[1:]:
    fields = read(p)
    print(p.rsplit("/", 1)[-1] + " " + " ".join("%s=%s" % kv for kv in fields.items()))
