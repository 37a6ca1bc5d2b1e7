#!/usr/bin/env python3
"""The account server's side of password encryption: RC4 under the shared
key, then padded Base64 (RFC 4648). Written from the description by hand
(standard library only).

  pwdenc.py encrypt TEXT [--key KEY]     prints the enciphered form
  pwdenc.py decrypt BASE64 [--key KEY]   prints the clear text
  pwdenc.py split BASE64 [--key KEY]     prints the two parts of a packed
                                         "first\\r\\nsecond" text, one a line
"""
import argparse
import base64
import sys

# The deployment's default key, shared with the client (127 characters).
DEFAULT_KEY = ("Vg7#kQ2m!Rz9&Lp4$Wx6^Hs1*Nb8(Tf3)Jc5_Yd0+Ue7=Ka2{Mo9}Ci4[Pl6]Xr1|Gw8;Sv3:Bn5<Eh0>Zt7?Dq2"
               "~Fa9.Oy4,Ij6-Ru1@Lk8%Wm3`Np5Qs0Hx7Tb2Vu")
assert len(DEFAULT_KEY) == 127


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for c in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(c ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def encrypt(text, key=DEFAULT_KEY):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return base64.b64encode(rc4(key.encode(), data)).decode()


def decrypt(b64, key=DEFAULT_KEY):
    return rc4(key.encode(), base64.b64decode(b64, validate=True))


def split(b64, key=DEFAULT_KEY):
    clear = decrypt(b64, key)
    if b"\r\n" not in clear:
        raise ValueError("no CR LF in the packed text")
    a, b = clear.split(b"\r\n", 1)
    return a, b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("op", choices=["encrypt", "decrypt", "split"])
    ap.add_argument("text")
    ap.add_argument("--key", default=DEFAULT_KEY)
    a = ap.parse_args()
    if not a.key:
        ap.error("empty key")
    if a.op == "encrypt":
        print(encrypt(a.text, a.key))
    elif a.op == "decrypt":
        sys.stdout.buffer.write(decrypt(a.text, a.key) + b"\n")
    else:
        x, y = split(a.text, a.key)
        sys.stdout.buffer.write(x + b"\n" + y + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
