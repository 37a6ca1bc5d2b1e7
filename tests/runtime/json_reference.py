#!/usr/bin/env python3
r"""Differential check of the JSON document against Python's json module.

  json_reference.py generate DIR COUNT SEED
      writes doc_N.json (random documents inside the accepted subset: an
      object at the root, no exponents, no leading zeros; control
      characters always and other characters now and then escaped, \uXXXX
      with surrogate pairs beyond U+FFFF), bad_N.json (a document made
      invalid in one place: a raw control character, a bad escape, a lone
      surrogate, a leading zero; each refused by json.loads) and
      doc_N.paths: one line per addressable node,
      "PATH<TAB>TYPE<TAB>VALUE", computed from json.loads of the text. TYPE
      follows the library's rules (1 string, 2 int, 3 uint, 4 double,
      5 object, 6 array, 7 bool, 8 null); VALUE is hex of the UTF-8 text for
      strings, "%.6f" for doubles, the child count for containers.
  json_reference.py check DIR COUNT
      reads doc_N.out (the library's writer output) and checks that
      json.loads gives the same document as the original text (doubles
      compared to six decimals, integers out of 32-bit range as doubles).
"""
import json
import os
import random
import re
import sys

ALPHABET = ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
            " _-.,:;!?#$%&'()*+<=>@^`|~{}[]\"\\/\t\n\r\b\f\x01\x1f\x7f" "é中ÿ€🙂𝄞")
SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n",
                 "\r": "\\r", "\t": "\\t"}
NAME_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-./[]\"é"


def rand_text(rng, alphabet, lo, hi):
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(lo, hi)))


def ws(rng):
    return rng.choice(["", "", " ", "  ", "\n", "\t", "\r\n  "])


def u_escape(c):
    cp = ord(c)
    if cp < 0x10000:
        return "\\u%04x" % cp
    cp -= 0x10000
    return "\\u%04X\\u%04x" % (0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF))


def ser_string(rng, s):
    out = []
    for c in s:
        if rng.random() < 0.15:
            out.append(u_escape(c))
        elif c in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[c])
        elif ord(c) < 0x20:
            out.append(u_escape(c))
        elif c == "/" and rng.random() < 0.5:
            out.append("\\/")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


# Faults put into a valid document: (where, text put there). A string
# fault goes right after the opening quotation mark of a member's string
# value, a number fault right before a member's value.
STRING_AT = re.compile(r':[ \t\r\n]*"')
VALUE_AT = re.compile(r':[ \t\r\n]*')
FAULTS = [
    (STRING_AT, "raw\ncontrol"), (STRING_AT, "\x01"), (STRING_AT, "tab\there"),
    (STRING_AT, "\x1f"), (STRING_AT, "\\x41"), (STRING_AT, "\\a"), (STRING_AT, "\\U0041"),
    (STRING_AT, "\\u12"), (STRING_AT, "\\u12G4"),
    (VALUE_AT, '007, "z": '), (VALUE_AT, '-01, "z": '), (VALUE_AT, '00.5, "z": '),
    (VALUE_AT, '[1, 02], "z": '),
]


def bad_document(rng, text):
    """A document with one fault, or None when the text has no place for it."""
    where, fault = FAULTS[rng.randrange(len(FAULTS))]
    m = where.search(text)
    if not m:
        return None
    return text[:m.end()] + fault + text[m.end():]


def rand_number(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return str(rng.randint(-2**31, -1))
    if kind == 1:
        return str(rng.randint(0, 2**32 - 1))
    if kind == 2:
        return str(rng.randint(0, 999))
    if kind == 3:  # beyond the 32-bit ranges: doubles
        return str(rng.choice([rng.randint(2**32, 10**15), rng.randint(-10**10, -2**31 - 1)]))
    digits = rng.randint(1, 6)
    return "%.*f" % (digits, rng.uniform(-1e6, 1e6))


def rand_value(rng, depth):
    kind = rng.randrange(10 if depth < 5 else 7)
    if kind <= 1:
        return ser_string(rng, rand_text(rng, ALPHABET, 0, 12))
    if kind <= 3:
        return rand_number(rng)
    if kind == 4:
        return rng.choice(["true", "false"])
    if kind == 5:
        return "null"
    if kind == 6:
        return ser_string(rng, "")
    if kind <= 8:
        return rand_object(rng, depth + 1)
    return rand_array(rng, depth + 1)


def rand_object(rng, depth):
    names = set()
    members = []
    for _ in range(rng.randint(0, 5)):
        name = rand_text(rng, NAME_ALPHABET, 0, 6)
        if name in names:
            continue
        names.add(name)
        members.append(ws(rng) + ser_string(rng, name) + ws(rng) + ":" + ws(rng) +
                       rand_value(rng, depth) + ws(rng))
    if not members:
        return "{" + ws(rng) + "}"
    return "{" + ",".join(members) + "}"


def rand_array(rng, depth):
    items = [ws(rng) + rand_value(rng, depth) + ws(rng) for _ in range(rng.randint(0, 4))]
    if not items:
        return "[" + ws(rng) + "]"
    return "[" + ",".join(items) + "]"


def type_and_value(v):
    if isinstance(v, bool):
        return 7, "1" if v else "0"
    if v is None:
        return 8, ""
    if isinstance(v, str):
        return 1, v.encode("utf-8").hex()
    if isinstance(v, dict):
        return 5, str(len(v))
    if isinstance(v, list):
        return 6, str(len(v))
    if isinstance(v, float):
        return 4, "%.6f" % v
    if -2**31 <= v < 0:
        return 2, str(v)
    if 0 <= v <= 2**32 - 1:
        return 3, str(v)
    return 4, "%.6f" % float(v)


def path_field(name):
    if '"' in name:
        return None  # a quoted field cannot hold a quotation mark
    if name == "" or any(c in name for c in "/[") or name.startswith('"'):
        return '"' + name + '"'
    return name


def walk(v, path, lines):
    t, val = type_and_value(v)
    lines.append("%s\t%d\t%s" % (path, t, val))
    if isinstance(v, dict):
        for name, child in v.items():
            f = path_field(name)
            if f is not None:
                walk(child, (path.rstrip("/") + "/" + f), lines)
    elif isinstance(v, list) and path != "/":
        for i, child in enumerate(v):
            walk(child, "%s[%d]" % (path, i), lines)


def normalise(v):
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, dict):
        return {k: normalise(x) for k, x in v.items()}
    if isinstance(v, list):
        return [normalise(x) for x in v]
    t, val = type_and_value(v)
    return ("num", val)


def generate(d, count, seed):
    rng = random.Random(seed)
    for i in range(count):
        text = ws(rng) + rand_object(rng, 1) + ws(rng)
        doc = json.loads(text)
        bad = None
        while bad is None:
            seed_text = '{"a": "x", "b": 1}'
            bad = bad_document(rng, text if rng.random() < 0.5 else seed_text)
        try:
            json.loads(bad)
            raise SystemExit("bad_%d.json is accepted by json.loads: %r" % (i, bad))
        except ValueError:
            pass
        with open(os.path.join(d, "bad_%d.json" % i), "w", encoding="utf-8") as f:
            f.write(bad)
        lines = []
        walk(doc, "/", lines)
        with open(os.path.join(d, "doc_%d.json" % i), "w", encoding="utf-8") as f:
            f.write(text)
        with open(os.path.join(d, "doc_%d.paths" % i), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")


def check(d, count):
    bad = 0
    for i in range(count):
        with open(os.path.join(d, "doc_%d.json" % i), encoding="utf-8") as f:
            original = json.loads(f.read())
        with open(os.path.join(d, "doc_%d.out" % i), encoding="utf-8") as f:
            out_text = f.read()
        try:
            written = json.loads(out_text)
        except ValueError as e:
            print("doc_%d: the writer output is not JSON: %s" % (i, e))
            bad += 1
            continue
        if normalise(written) != normalise(original):
            print("doc_%d: the writer output differs from the original" % i)
            bad += 1
    print("checked %d documents, %d bad" % (count, bad))
    return 1 if bad else 0


def main(argv):
    if len(argv) == 5 and argv[1] == "generate":
        generate(argv[2], int(argv[3]), int(argv[4]))
        return 0
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], int(argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
