"""A model of the launcher's lenient base64 decoder, written from its rules.

Spaces and line feeds are skipped; a zero byte or "=" ends the input wherever it stands;
characters outside the alphabet (either form) count as 0; a group of k characters gives
k - 1 bytes; the output is cut at (3L - 3P) / 4 bytes (P trailing "=").
"""

ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
TABLE = {c: i for i, c in enumerate(ALPHABET)}
TABLE[ord("-")] = 62
TABLE[ord("_")] = 63


def _text(data):
    end = data.find(b"\0")
    return data if end < 0 else data[:end]


def decoded_size(text):
    stripped = text.rstrip(b"=")
    if not stripped:
        return 0
    return (3 * len(text) - 3 * (len(text) - len(stripped))) // 4


def decode_to(data):
    text = _text(data)
    values = []
    for c in text:
        if c == ord("="):
            break
        if c in (ord(" "), ord("\n")):
            continue
        values.append(TABLE.get(c, 0))
    out = bytearray()
    for i in range(0, len(values), 4):
        group = values[i:i + 4]
        v = 0
        for j in range(4):
            v = (v << 6) | (group[j] if j < len(group) else 0)
        out += v.to_bytes(3, "big")[:max(len(group) - 1, 0)]
    return bytes(out[:decoded_size(text)])


def decode(data):
    out = decode_to(data)
    end = out.find(b"\0")
    return out if end < 0 else out[:end]


def decode_url(data):
    return decode(_text(data).replace(b"-", b"+").replace(b"_", b"/"))
