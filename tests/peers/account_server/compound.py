"""The compound record format of the account server's bodies, written from
its byte table: one tag byte (low four bits 0xF) and a little-endian value.

  0x0F NULL, 0x1F CHAR s8, 0x2F BYTE u8, 0x3F BOOL u8, 0x4F SHORT s16,
  0x5F USHORT u16, 0x6F INT s32, 0x7F UINT u32, 0x8F FLOAT f64,
  0x9F STRING_SMALL u16 n + n bytes (text + NUL), 0xAF STRING_BIG u32 n + n,
  0xBF ARRAY type(1) 0(3) u32 count + packed elements, 0xCF COMPLEX u32 n + n.
"""
import struct

NULL, CHAR, BYTE, BOOL, SHORT, USHORT, INT, UINT, FLOAT = (
    0x0F, 0x1F, 0x2F, 0x3F, 0x4F, 0x5F, 0x6F, 0x7F, 0x8F)
STRING_SMALL, STRING_BIG, ARRAY, COMPLEX = 0x9F, 0xAF, 0xBF, 0xCF
_FIXED = {CHAR: "<b", BYTE: "<B", BOOL: "<B", SHORT: "<h", USHORT: "<H", INT: "<i", UINT: "<I",
          FLOAT: "<d"}
# Array element type index -> struct format.
ARRAY_TYPES = {1: "b", 2: "B", 3: "B", 4: "h", 5: "H", 6: "i", 7: "I", 8: "d"}


class CompoundError(ValueError):
    pass


class Writer:
    def __init__(self):
        self.out = bytearray()

    def fixed(self, tag, value):
        self.out += bytes([tag]) + struct.pack(_FIXED[tag], value)
        return self

    def string(self, text, big=False):
        data = (text.encode("utf-8") if isinstance(text, str) else bytes(text)) + b"\0"
        if big:
            self.out += bytes([STRING_BIG]) + struct.pack("<I", len(data)) + data
        else:
            if len(data) > 0xFFFF:
                raise CompoundError("small string of %d bytes" % len(data))
            self.out += bytes([STRING_SMALL]) + struct.pack("<H", len(data)) + data
        return self

    def array(self, type_index, values):
        fmt = ARRAY_TYPES[type_index]
        self.out += bytes([ARRAY, type_index, 0, 0, 0]) + struct.pack("<I", len(values))
        self.out += struct.pack("<%d%s" % (len(values), fmt), *values)
        return self

    def bytes(self):
        return bytes(self.out)


class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def _need(self, n):
        if self.pos + n > len(self.data):
            raise CompoundError("item at %d runs past the body (%d bytes)" % (self.pos, len(self.data)))

    def _tag(self, *want):
        self._need(1)
        tag = self.data[self.pos]
        if tag not in want:
            raise CompoundError("tag 0x%02x at %d, wanted %s" % (
                tag, self.pos, "/".join("0x%02x" % w for w in want)))
        return tag

    def fixed(self, tag):
        self._tag(tag)
        size = struct.calcsize(_FIXED[tag])
        self._need(1 + size)
        (v,) = struct.unpack_from(_FIXED[tag], self.data, self.pos + 1)
        self.pos += 1 + size
        return v

    def string(self):
        tag = self._tag(STRING_SMALL, STRING_BIG)
        head = 3 if tag == STRING_SMALL else 5
        self._need(head)
        n = struct.unpack_from("<H" if tag == STRING_SMALL else "<I", self.data, self.pos + 1)[0]
        self._need(head + n)
        raw = self.data[self.pos + head:self.pos + head + n]
        if n == 0 or raw[-1] != 0:
            raise CompoundError("string at %d without its NUL" % self.pos)
        self.pos += head + n
        return raw[:-1].decode("utf-8", "replace")

    def array(self):
        self._tag(ARRAY)
        self._need(9)
        type_index = self.data[self.pos + 1]
        if type_index not in ARRAY_TYPES:
            raise CompoundError("array element type %d" % type_index)
        count = struct.unpack_from("<I", self.data, self.pos + 5)[0]
        fmt = ARRAY_TYPES[type_index]
        size = struct.calcsize(fmt) * count
        self._need(9 + size)
        values = list(struct.unpack_from("<%d%s" % (count, fmt), self.data, self.pos + 9))
        self.pos += 9 + size
        return type_index, values

    def at_end(self):
        return self.pos == len(self.data)
