#!/usr/bin/python3
"""A model of the localization module's line-break marking and placeholder filling, for the tests.

    loc_model.py mark SEED COUNT
        prints COUNT generated texts, one a line: the text, its Chinese and its Japanese marking
        (each "x" and its bytes in hex)
    loc_model.py params SEED COUNT
        prints COUNT generated cases, one a line, each a script expression: [text, {parameters}]
    loc_model.py fill SEED COUNT RULE
        reads one line per case of `params` (the same SEED and COUNT): the parameter names in the
        table's iteration order, separated by spaces; prints the filled text of each case ("x" and hex).
        RULE: "none" (no plural rule: the last form) or "slavic"
"""
import math
import random
import struct
import sys

MARK, ZWSP = 0x09, 0x200B

CN_NO_BREAK_BEFORE = {
    0x000D, 0x000A, 0x0009, 0x0020, 0x0021, 0x0025, 0x0029, 0x002C, 0x002E, 0x003A, 0x003B, 0x003E, 0x003F, 0x005D,
    0x007D, 0x00A2, 0x00A8, 0x00B0, 0x00B7, 0x02C7, 0x02C9, 0x2015, 0x2016, 0x2019, 0x201D, 0x201E, 0x201F, 0x2020,
    0x2021, 0x203A, 0x2103, 0x2236, 0x3001, 0x3002, 0x3003, 0x3006, 0x3008, 0x300A, 0x300C, 0x300E, 0x3015, 0x3017,
    0x301E, 0xFE35, 0xFE39, 0xFE3D, 0xFE3F, 0xFE43, 0xFE58, 0xFE5A, 0xFE5C, 0xFF01, 0xFF02, 0xFF05, 0xFF07, 0xFF09,
    0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF3D, 0xFF40, 0xFF5C, 0xFF5D, 0xFF5E}
CN_NO_BREAK_AFTER = {
    0x000D, 0x000A, 0x0009, 0x0020, 0x0024, 0x0028, 0x002A, 0x002C, 0x00A3, 0x00A5, 0x00B7, 0x2018, 0x201C, 0x3008,
    0x300A, 0x300C, 0x300E, 0x3010, 0x3014, 0x3016, 0x301D, 0xFE57, 0xFE59, 0xFE5B, 0xFF04, 0xFF08, 0xFF0E, 0xFF3B,
    0xFF5B, 0xFFE1, 0xFFE5}
JP_OPENING = {0x0028, 0x005B, 0x00AB, 0x2018, 0x201C, 0x3008, 0x300A, 0x300C, 0x300E, 0x3010, 0x3014, 0x3016, 0x3018,
              0x301D, 0xFF5B, 0xFF5F}
JP_NO_BREAK_BEFORE = (
    {0x0029, 0x005D, 0xFF5D, 0x3015, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011, 0x3019, 0x3017, 0x301F, 0x2019, 0x201D,
     0xFF60, 0x00BB}  # closing brackets and quotes
    | {0x30FD, 0x30FE, 0x30FC}  # iteration and prolonged-sound marks
    | {0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30C3, 0x30E3, 0x30E5, 0x30E7, 0x30EE, 0x30F5, 0x30F6}
    | {0x3041, 0x3043, 0x3045, 0x3047, 0x3049, 0x3063, 0x3083, 0x3085, 0x3087, 0x308E, 0x3095, 0x3096}
    | set(range(0x31F0, 0x3200))
    | {0x3005, 0x303B, 0x2010, 0x30A0, 0x2013, 0x301C, 0x003F, 0x0021, 0x203C, 0x2047, 0x2048, 0x2049}
    | {0x30FB, 0x3001, 0x003A, 0x003B, 0x002C, 0x3002, 0x002E})
JP_BREAK_AFTER = {0x3000, 0x3001, 0x3002, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011, 0x3015, 0x3017, 0x3019, 0x301B,
                  0xFF01, 0xFF09, 0xFF1A}
assert (len(CN_NO_BREAK_BEFORE), len(CN_NO_BREAK_AFTER), len(JP_OPENING), len(JP_NO_BREAK_BEFORE),
        len(JP_BREAK_AFTER)) == (66, 31, 16, 78, 15)


def latin(c):
    return 0x41 <= c <= 0x5A or 0x61 <= c <= 0x7A or 0xFF21 <= c <= 0xFF3A or 0xFF41 <= c <= 0xFF5A


def digit(c):
    return 0x30 <= c <= 0x39 or 0xFF10 <= c <= 0xFF19


def hiragana(c):
    return 0x3040 <= c <= 0x309F


def katakana(c):
    return 0x30A0 <= c <= 0x30FF


def ideograph(c):
    return 0x4E00 <= c <= 0x9FAF


def is_mark(c):
    return c in (MARK, ZWSP)


def code_points(data):
    """(value, bytes) pairs. A byte that cannot start a sequence, and a sequence cut short by the
    end or by a byte that does not continue it, are one byte standing for its own value."""
    out, i = [], 0
    while i < len(data):
        lead = data[i]
        n = 1 if lead < 0x80 else 2 if 0xC0 <= lead < 0xE0 else 3 if 0xE0 <= lead < 0xF0 else 4 if 0xF0 <= lead < 0xF8 else 1
        tail = data[i + 1:i + n]
        if len(tail) < n - 1 or any(b & 0xC0 != 0x80 for b in tail):
            n = 1
        value = lead if n == 1 else lead & (0xFF >> (n + 1))
        for b in data[i + 1:i + n]:
            value = (value << 6) | (b & 0x3F)
        out.append((value, data[i:i + n]))
        i += n
    return out


def cn_break(p, c):
    return (not is_mark(p) and not is_mark(c) and (p > 0xFF or c > 0xFF) and p not in CN_NO_BREAK_AFTER
            and c not in CN_NO_BREAK_BEFORE)


def jp_break(p, c):
    if is_mark(p) or is_mark(c) or p in JP_OPENING or c in JP_NO_BREAK_BEFORE:
        return False
    if p in JP_BREAK_AFTER:
        return True
    if (latin(p) or digit(p)) and (latin(c) or digit(c)):
        return False
    if digit(p) and 0x3040 <= c <= 0x30FF:
        return True
    if hiragana(p) and (katakana(c) or ideograph(c) or latin(c) or digit(c)):
        return True
    if katakana(p) and (ideograph(c) or latin(c) or digit(c)):
        return True
    if ideograph(p) and (katakana(c) or latin(c) or digit(c)):
        return True
    return latin(p) and (ideograph(c) or katakana(c))


def mark(data, decide):
    points = code_points(data)
    if len(points) <= 1:
        return data
    out = bytearray()
    p = points[0]
    for c in points[1:]:
        if is_mark(p[0]) and is_mark(c[0]):
            continue
        out += p[1]
        if decide(p[0], c[0]):
            out.append(MARK)
        p = c
    return bytes(out + p[1])


INTERESTING = sorted(CN_NO_BREAK_BEFORE | CN_NO_BREAK_AFTER | JP_OPENING | JP_NO_BREAK_BEFORE | JP_BREAK_AFTER | {
    0x41, 0x7A, 0xFF21, 0xFF5A, 0x30, 0x39, 0xFF10, 0xFF19, 0x3040, 0x3042, 0x309F, 0x30A0, 0x30A2, 0x30FF, 0x4E00,
    0x4E8C, 0x9FAF, 0x9FB0, 0x4DFF, 0xE9, 0xFF, 0x100, 0x200B, 0x1F600, 0x20000})
BAD = [b"\x80", b"\xbf", b"\xff", b"\xf8\x80\x80\x80", b"\xf9\x80\x80\x80", b"\xe4\xb8", b"\xe2\x41\x8b", b"\xf0\x9f\x98",
       b"\xc3", b"\xc0\xaf", b"\xed\xa0\x80"]


def gen_text(rng, bad):
    out = bytearray()
    for _ in range(rng.randint(0, 12)):
        r = rng.random()
        if bad and r < 0.15:
            out += rng.choice(BAD)
        elif r < 0.75:
            out += chr(rng.choice(INTERESTING)).encode()
        else:
            c = rng.randint(1, 0xFFFF)
            if not 0xD800 <= c < 0xE000:
                out += chr(c).encode()
    return bytes(out)


KEYS = ["a", "b", "n", "cnt"]
WORDS = ["x", "apple", "", "\u4e00", "=", "/", "{", "}", " "]


def piece(rng):
    k = rng.choice(KEYS + ["zz"])
    forms = "/".join(rng.choices(["f%d" % j, "", "\u4e00"], [8, 1, 1])[0] for j in range(rng.randint(1, 4)))
    return rng.choices(["{%s}" % k, "{%s=%s}" % (k, forms), "{%s=%s" % (k, forms), "{%s}{%s}" % (k, k), "{{%s}}" % k,
                        "{%s=" % k, rng.choice(WORDS)], [2, 6, 1, 1, 1, 1, 3])[0]


def gen_case(rng):
    text = "".join(piece(rng) for _ in range(rng.randint(0, 6)))
    params = []
    for k in rng.sample(KEYS, rng.randint(0, len(KEYS))):
        r = rng.random()
        if r < 0.3:
            params.append((k, "s", "".join(piece(rng) for _ in range(rng.randint(0, 3)))))
        elif r < 0.6:
            params.append((k, "i", rng.choices([rng.randint(-30, 130), 2**40 + rng.randint(0, 30), -2**35, 2**31 - 1], [6, 1, 1, 1])[0]))
        elif r < 0.8:
            params.append((k, "f", rng.choice([rng.randint(-400, 400) / 8, 3e9, -3e9, 2147483648.0, 0.5])))
        elif r < 0.9:
            params.append((k, "b", rng.random() < 0.5))
        else:
            params.append((k, "n", None))
    return text, params


def script_string(text):
    return '"' + "".join("\\x%02x" % b for b in text.encode()) + '"'


def script_value(kind, v):
    if kind == "s":
        return script_string(v)
    if kind == "i":
        return str(v)
    if kind == "f":
        return repr(float(v))
    if kind == "b":
        return "true" if v else "false"
    return "null"


def float32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def c_rem(a, b):
    return int(math.fmod(a, b))


def plural(rule, n):
    if rule == "none":
        return -1
    # The Slavic rule, with the C remainder (its sign follows n).
    if c_rem(n, 10) == 1 and c_rem(n, 100) != 11:
        return 0
    if 2 <= c_rem(n, 10) <= 4 and not 10 <= c_rem(n, 100) <= 19:
        return 1
    return 2


def as_text(kind, v):
    return {"s": lambda: v, "i": lambda: str(v), "f": lambda: "%g" % float32(v), "b": lambda: "true" if v else "false",
            "n": lambda: "null"}[kind]()


def as_number(kind, v):
    if kind == "i":
        n = v
    elif kind == "f":
        f = float32(v)
        n = math.trunc(f) if -2147483648.0 < f < 2147483648.0 else 0
    elif kind == "b":
        n = int(v)
    else:
        return None
    return (n + 2**31) % 2**32 - 2**31  # the plural rule takes 32 bits


def replace_all(buf, old, new):
    at = buf.find(old)
    while at != -1:
        buf = buf[:at] + new + buf[at + len(old):]
        at = buf.find(old, at + len(new))
    return buf


def fill(text, slots, rule):
    """slots: (name, kind, value) in the table's iteration order."""
    buf = text
    for name, kind, v in slots:
        buf = replace_all(buf, "{" + name + "}", as_text(kind, v))
    for name, kind, v in slots:
        n = as_number(kind, v)
        if n is None:
            continue
        opening = "{" + name + "="
        at = buf.find(opening)
        while at != -1:
            close = buf.find("}", at + len(opening))
            if close == -1:
                break
            placeholder = buf[at:close + 1]
            forms = placeholder[placeholder.index("=") + 1:-1].split("/")
            r = plural(rule, n)
            form = forms[-1] if r == -1 else (forms[r] if r < len(forms) else forms[-1]) if r >= 1 else forms[0]
            buf = replace_all(buf, placeholder, form)
            at = buf.find(opening, at)
    return buf


def main():
    what, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    if what == "mark":
        for i in range(count):
            t = gen_text(rng, i % 2 == 1)
            print("x" + t.hex(), "x" + mark(t, cn_break).hex(), "x" + mark(t, jp_break).hex())
        return
    cases = [gen_case(rng) for _ in range(count)]
    if what == "params":
        for text, params in cases:
            print("[%s, {%s}]" % (script_string(text), ", ".join("%s = %s" % (k, script_value(kind, v))
                                                                 for k, kind, v in params)))
        return
    orders = sys.stdin.read().split("\n")
    for (text, params), order in zip(cases, orders):
        by_name = {k: (k, kind, v) for k, kind, v in params}
        print("x" + fill(text, [by_name[k] for k in order.split()], sys.argv[4]).encode().hex())


if __name__ == "__main__":
    main()
