#!/usr/bin/env python3
"""DES in the device form, for peers and tests.

The device form is textbook DES (FIPS 46 tables) with three changes: bytes
are numbered least significant bit first (bit 1 = LSB of byte 0), each
S-box's 4 output bits are placed LSB first, and the halves are not swapped
after round 16. Keys of 9 or more bytes give two-key triple DES (E k1, D k2,
E k1), key 2 being bytes 9-16 zero-padded. Data is taken in 8-byte blocks,
the last one zero-padded.

As a command it reads lines "enc KEYHEX DATAHEX" or "dec KEYHEX DATAHEX" on
standard input and prints one hex line for each.
"""
import sys

IP = [58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
      62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
      57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
      61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7]
# The inverse of IP, computed rather than typed.
IP_INV = [0] * 64
for _i, _p in enumerate(IP):
    IP_INV[_p - 1] = _i + 1
E = [32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
     16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1]
P = [16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
     2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25]
PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35, 27, 19, 11, 3,
       60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61, 53, 45, 37,
       29, 21, 13, 5, 28, 20, 12, 4]
PC2 = [14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
       41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32]
SHIFTS = [1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1]
SBOX = [
    "e4d12fb83a6c5907 0f74e2d1a6cb9538 41e8d62bfc973a50 fc8249175b3ea06d",
    "f18e6b34972dc05a 3d47f28ec01a69b5 0e7ba4d158c6932f d8a13f42b67c05e9",
    "a09e63f51dc7b428 d709346a285ecbf1 d6498f30b12c5ae7 1ad069874fe3b52c",
    "7de3069a1285bc4f d8b56f03472c1ae9 a690cb7df13e5284 3f06a1d8945bc72e",
    "2c417ab6853fd0e9 eb2c47d150fa3986 421bad78f9c5630e b8c71e2d6f09a453",
    "c1af92680d34e75b af427c9561de0b38 9ef528c3704a1db6 432c95fabe17608d",
    "4b2ef08d3c975a61 d0b7491ae35c2f86 14bdc37eaf680592 6bd814a7950fe23c",
    "d2846fb1a93e50c7 1fd8a374c56b0e92 7b419ce206adf358 21e74a8dfc90356b",
]
SBOX = [[int(c, 16) for c in row.replace(" ", "")] for row in SBOX]


def _bits(data):
    return [(data[i >> 3] >> (i & 7)) & 1 for i in range(8 * len(data))]


def _bytes(bits):
    out = bytearray(len(bits) // 8)
    for i, b in enumerate(bits):
        out[i >> 3] |= b << (i & 7)
    return bytes(out)


def _perm(bits, table):
    return [bits[t - 1] for t in table]


def _xor(a, b):
    return [x ^ y for x, y in zip(a, b)]


def subkeys(key8):
    k = _perm(_bits(key8), PC1)
    c, d = k[:28], k[28:]
    keys = []
    for s in SHIFTS:
        c, d = c[s:] + c[:s], d[s:] + d[:s]
        keys.append(_perm(c + d, PC2))
    return keys


def _f(r, k):
    e = _xor(_perm(r, E), k)
    out = []
    for i in range(8):
        b = e[6 * i:6 * i + 6]
        v = SBOX[i][(b[0] * 2 + b[5]) * 16 + b[1] * 8 + b[2] * 4 + b[3] * 2 + b[4]]
        out += [(v >> j) & 1 for j in range(4)]  # least significant bit first
    return _perm(out, P)


def block(data8, keys, decipher):
    m = _perm(_bits(data8), IP)
    l, r = m[:32], m[32:]
    if not decipher:
        for k in keys:
            l, r = r, _xor(l, _f(r, k))
    else:
        for k in reversed(keys):
            l, r = _xor(r, _f(l, k)), l
    return _bytes(_perm(l + r, IP_INV))  # no swap after the last round


def des_ecb(data, key, decipher=False):
    """Enciphers (or deciphers) data in the device form; key length picks
    single DES (up to 8 bytes) or two-key triple DES (9 or more)."""
    two_key = len(key) > 8
    padded_key = bytes(key[:16]).ljust(16, b"\0")
    k1 = subkeys(padded_key[:8])
    k2 = subkeys(padded_key[8:16]) if two_key else None
    data = bytes(data) + b"\0" * (-len(data) % 8)
    out = bytearray()
    for i in range(0, len(data), 8):
        b = data[i:i + 8]
        if two_key:
            b = block(b, k1, decipher)
            b = block(b, k2, not decipher)
            b = block(b, k1, decipher)
        else:
            b = block(b, k1, decipher)
        out += b
    return bytes(out)


def main():
    if len(sys.argv) > 1:
        print("des_device.py takes no arguments (lines on standard input)", file=sys.stderr)
        return 2
    for number, line in enumerate(sys.stdin, 1):
        parts = line.split()
        if not parts:
            continue
        try:
            if len(parts) != 3 or parts[0] not in ("enc", "dec"):
                raise ValueError("expected enc|dec KEYHEX DATAHEX")
            key, data = bytes.fromhex(parts[1]), bytes.fromhex(parts[2])
        except ValueError as e:
            print("des_device.py: line %d: %s" % (number, e), file=sys.stderr, flush=True)
            return 2
        print(des_ecb(data, key, parts[0] == "dec").hex(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
