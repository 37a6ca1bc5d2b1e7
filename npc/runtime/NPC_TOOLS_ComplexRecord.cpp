/*
 * Builds and reads records made of tagged items laid end to end, with lengths and numbers in
 * little-endian order. The writers append through Append, which gets space from Room and moves the
 * length only after the item is filled in. The readers open the record at the caller's cursor
 * through At, and move the cursor only when the whole item was good, so after a failure another
 * reader can be tried at the same place. COMPLEX items nest: reading one enters its contents, and
 * ModifyComplexDataLen sets its length once the contents have been appended. CheckComplex walks a
 * record's top level without reading values.
 */
#include "npc/runtime/NPC_TOOLS_ComplexRecord.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <optional>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

// Array elements are copied unchanged, so the host must be little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// Bytes per array element, indexed by type index; index 0 is no type and has size 0.
constexpr NPC_INT kElementSize[9] = {0, 1, 1, 1, 2, 2, 4, 4, 8};

bool BufArgsOk(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length) {
  return buf && capacity && length && *length >= 0 && *capacity >= 0;
}

// Makes room for n more bytes and returns where they go (null on failure,
// the buffer unchanged). The caller fills them and then adds n to *length.
// A buffer that must grow at least doubles, so a record built item by item
// is copied a few times in all, not once per item.
NPC_BYTE* Room(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length, int64_t n) {
  if (!BufArgsOk(buf, capacity, length) || n <= 0) return nullptr;
  const int64_t need = int64_t(*length) + n;
  if (need > INT_MAX) return nullptr;
  // A null buffer counts as having no room, whatever capacity says, and gets just what is needed.
  // Otherwise, with capacity 100, length 98 and n = 5, need is 103 and the buffer grows to 200.
  // Near INT_MAX the doubling is capped rather than overflowing.
  if (!*buf || *capacity < need) {
    const int64_t doubled = *buf ? std::min<int64_t>(int64_t(*capacity) * 2, INT_MAX) : 0;
    const int64_t size = std::max(need, doubled);
    if (!NPC_F_MEM_MG_ExpandDataBuf(buf, capacity, *length, NPC_INT(size))) return nullptr;
  }
  return *buf + *length;
}

template <typename Fill>
NPC_BOOL Append(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length, int64_t n, Fill fill) {
  NPC_BYTE* at = Room(buf, capacity, length, n);
  if (!at) return NPC_FALSE;
  // The callback must write all n bytes, as they count as part of the record from here on. On a
  // failure above, length is untouched and the record still ends at its last whole item.
  fill(at);
  *length += NPC_INT(n);
  return NPC_TRUE;
}

// Appends the tag and size value bytes written by fill.
template <typename Fill>
NPC_BOOL AppendItem(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length, NPC_BYTE tag, int size,
                    Fill fill) {
  return Append(buf, capacity, length, 1 + size, [&](NPC_BYTE* p) {
    p[0] = tag;
    fill(p + 1);
  });
}

NPC_BOOL AppendString(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length, const NPC_CHAR* text,
                      bool small) {
  // Null text is stored as an empty string, so a reader cannot tell the two apart. The stored
  // length n counts the NUL and is therefore at least 1.
  const size_t textLen = text ? std::strlen(text) : 0;
  const uint64_t n = uint64_t(textLen) + 1;
  // The small form has a 16-bit length, so it takes at most 65534 characters and refuses longer
  // text instead of switching to the big form.
  if (small && n > 0xFFFF) return NPC_FALSE;
  const int64_t head = small ? 3 : 5;
  if (n > uint64_t(INT_MAX)) return NPC_FALSE;
  // "abc" in the small form takes 3 + 4 = 7 bytes: the tag, the length 4 in two bytes, the three
  // letters and the NUL. The big form takes 9.
  return Append(buf, capacity, length, head + int64_t(n), [&](NPC_BYTE* p) {
    if (small) {
      p[0] = NPC_D_DS_CPX_TAG_STRING_SMALL;
      npc::WrLe16(p + 1, uint16_t(n));
    } else {
      p[0] = NPC_D_DS_CPX_TAG_STRING_BIG;
      npc::WrLe32(p + 1, uint32_t(n));
    }
    if (textLen) std::memcpy(p + head, text, textLen);
    p[head + int64_t(textLen)] = 0;
  });
}

// A reader over the bytes from *cursor to the end of the record; none when
// the cursor lies outside it.
std::optional<npc::ByteReader> At(const NPC_BYTE* data, NPC_INT length, const NPC_INT* cursor) {
  // A cursor equal to length is the end of the record and gives no reader, so the readers fail
  // there without touching anything. Since the reader starts at the cursor, its position() later
  // is the size of the item read so far.
  if (!data || !cursor || length <= 0 || *cursor < 0 || *cursor >= length) return std::nullopt;
  return npc::ByteReader(data + *cursor, size_t(length - *cursor));
}

// A string item of either kind at *cursor: its text (n bytes, the last a
// NUL), n, and the whole item's size.
bool StringItem(const NPC_BYTE* data, NPC_INT length, const NPC_INT* cursor,
                const NPC_BYTE** text, int64_t* n, int64_t* itemSize) {
  std::optional<npc::ByteReader> r = At(data, length, cursor);
  if (!r) return false;
  const NPC_BYTE tag = r->U8();
  if (tag == NPC_D_DS_CPX_TAG_STRING_SMALL) {
    *n = r->Le16();
  } else if (tag == NPC_D_DS_CPX_TAG_STRING_BIG) {
    *n = r->Le32();
  } else {
    return false;
  }
  // One check covers the tag and the length field. A length of 0 is refused because even an empty
  // string stores its NUL.
  if (!r->ok() || *n < 1) return false;
  *text = r->Here();
  // The text must lie inside the record and end with a NUL. Only the last byte is looked at, so n
  // can be more than strlen + 1. The text pointer leads into data itself; callers copy from it.
  if (!r->Skip(size_t(*n)) || (*text)[*n - 1] != 0) return false;
  *itemSize = int64_t(r->position());
  return true;
}

// A fixed-size item: the tag, then the value read by decode.
template <typename T, typename Decode>
NPC_BOOL ReadFixed(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor, NPC_BYTE tag, T* value,
                   Decode decode) {
  // Shared by the readers of single values. A wrong tag, a value cut off by the record's end or a
  // null value pointer returns false with both *value and *cursor unchanged.
  std::optional<npc::ByteReader> r = At(data, length, cursor);
  if (!value || !r || r->U8() != tag) return NPC_FALSE;
  const T v = decode(*r);
  // The decoded value is held back until this check, since a short read still yields some v.
  if (!r->ok()) return NPC_FALSE;
  *value = v;
  *cursor += NPC_INT(r->position());
  return NPC_TRUE;
}

// Size of the item at pos for the checker (-1 when it is not acceptable).
int64_t CheckedItemSize(const NPC_BYTE* data, int64_t pos, int64_t length) {
  // The caller guarantees pos < length, so there is a tag to read. The size returned is what the
  // item claims to take: for fixed items it follows from the tag alone, and the caller compares it
  // with the bytes left. String ends are not examined, and a COMPLEX counts as one item whose
  // contents are stepped over.
  npc::ByteReader r(data + pos, size_t(length - pos));
  const NPC_BYTE tag = r.U8();
  // A tag has its four low bits set; 0x20, for example, is refused here.
  if ((tag & 0x0F) != 0x0F) return -1;
  int64_t size = -1;
  switch (tag) {
    case NPC_D_DS_CPX_TAG_NULL: size = 1; break;
    case NPC_D_DS_CPX_TAG_CHAR:
    case NPC_D_DS_CPX_TAG_BYTE:
    case NPC_D_DS_CPX_TAG_BOOL: size = 2; break;
    case NPC_D_DS_CPX_TAG_SHORT:
    case NPC_D_DS_CPX_TAG_USHORT: size = 3; break;
    case NPC_D_DS_CPX_TAG_INT:
    case NPC_D_DS_CPX_TAG_UINT: size = 5; break;
    case NPC_D_DS_CPX_TAG_FLOAT: size = 9; break;
    case NPC_D_DS_CPX_TAG_STRING_SMALL: size = 3 + int64_t(r.Le16()); break;
    case NPC_D_DS_CPX_TAG_STRING_BIG:
    case NPC_D_DS_CPX_TAG_COMPLEX: size = 5 + int64_t(r.Le32()); break;
    default: return -1;  // ARRAY and 0xDF, 0xEF, 0xFF
  }
  return r.ok() ? size : -1;
}

}  // namespace

NPC_INT NPC_F_DS_CPX_ArrayElementSize(NPC_INT typeIndex) {
  // The writer and the reader of arrays both take 0 to mean an unknown type. Index 5 gives 2 and
  // index 9 gives 0.
  return typeIndex >= 1 && typeIndex <= 8 ? kElementSize[typeIndex] : 0;
}

// ---- writers

NPC_BOOL NPC_F_DS_CPX_AddData_NULL(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length) {
  return Append(buf, capacity, length, 1, [](NPC_BYTE* p) { p[0] = NPC_D_DS_CPX_TAG_NULL; });
}

NPC_BOOL NPC_F_DS_CPX_AddData_CHAR(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   NPC_CHAR value) {
  return AppendItem(buf, capacity, length, NPC_D_DS_CPX_TAG_CHAR, 1,
                    [&](NPC_BYTE* v) { v[0] = NPC_BYTE(value); });
}

NPC_BOOL NPC_F_DS_CPX_AddData_BYTE(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   NPC_BYTE value) {
  return AppendItem(buf, capacity, length, NPC_D_DS_CPX_TAG_BYTE, 1,
                    [&](NPC_BYTE* v) { v[0] = value; });
}

// The value travels in one byte, so 0 to 255 come back unchanged.
NPC_BOOL NPC_F_DS_CPX_AddData_BOOL(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   NPC_UINT value) {
  return AppendItem(buf, capacity, length, NPC_D_DS_CPX_TAG_BOOL, 1,
                    [&](NPC_BYTE* v) { v[0] = NPC_BYTE(value); });
}

// Negative values keep their two's complement bits: -2 is stored as FE FF, and the reader's cast
// turns it back into -2.
NPC_BOOL NPC_F_DS_CPX_AddData_SHORT(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                    NPC_SHORT value) {
  return AppendItem(buf, capacity, length, NPC_D_DS_CPX_TAG_SHORT, 2,
                    [&](NPC_BYTE* v) { npc::WrLe16(v, uint16_t(value)); });
}

NPC_BOOL NPC_F_DS_CPX_AddData_USHORT(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                     NPC_USHORT value) {
  return AppendItem(buf, capacity, length, NPC_D_DS_CPX_TAG_USHORT, 2,
                    [&](NPC_BYTE* v) { npc::WrLe16(v, value); });
}

NPC_BOOL NPC_F_DS_CPX_AddData_INT(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                  NPC_INT value) {
  return AppendItem(buf, capacity, length, NPC_D_DS_CPX_TAG_INT, 4,
                    [&](NPC_BYTE* v) { npc::WrLe32(v, uint32_t(value)); });
}

NPC_BOOL NPC_F_DS_CPX_AddData_UINT(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   NPC_UINT value) {
  return AppendItem(buf, capacity, length, NPC_D_DS_CPX_TAG_UINT, 4,
                    [&](NPC_BYTE* v) { npc::WrLe32(v, value); });
}

// The double is stored bit for bit, so negative zero, infinities and NaNs survive the round trip.
NPC_BOOL NPC_F_DS_CPX_AddData_FLOAT(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                    double value) {
  return AppendItem(buf, capacity, length, NPC_D_DS_CPX_TAG_FLOAT, 8,
                    [&](NPC_BYTE* v) { npc::WrLe64(v, std::bit_cast<uint64_t>(value)); });
}

NPC_BOOL NPC_F_DS_CPX_AddData_STRING_SMALL(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                           const NPC_CHAR* text) {
  return AppendString(buf, capacity, length, text, true);
}

NPC_BOOL NPC_F_DS_CPX_AddData_STRING_BIG(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                         const NPC_CHAR* text) {
  return AppendString(buf, capacity, length, text, false);
}

NPC_BOOL NPC_F_DS_CPX_AddData_ARRAY(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                    const void* elements, NPC_INT byteLength, NPC_INT typeIndex,
                                    NPC_INT count) {
  const NPC_INT size = NPC_F_DS_CPX_ArrayElementSize(typeIndex);
  // byteLength must agree with the count: three elements of type 6 need exactly 12 bytes. The
  // product is taken in 64 bits so that a large count cannot wrap into a match.
  if (!size || count < 0 || byteLength < 0 || int64_t(byteLength) != int64_t(count) * size)
    return NPC_FALSE;
  if (byteLength > 0 && !elements) return NPC_FALSE;
  // The head is 9 bytes: tag, type index, three zero bytes and the element count, not the byte
  // count, at offset 5. Three elements of type 6 thus make an item of 21 bytes. An empty array is
  // the head alone, and elements may then be null.
  return Append(buf, capacity, length, 9 + int64_t(byteLength), [&](NPC_BYTE* p) {
    p[0] = NPC_D_DS_CPX_TAG_ARRAY;
    p[1] = NPC_BYTE(typeIndex);
    p[2] = p[3] = p[4] = 0;
    npc::WrLe32(p + 5, uint32_t(count));
    if (byteLength) std::memcpy(p + 9, elements, size_t(byteLength));
  });
}

NPC_BOOL NPC_F_DS_CPX_AddData_COMPLEX(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                      const void* contents, NPC_INT contentLength) {
  // Null contents or a length of 0 or less write an empty head of 5 bytes. That is how to begin a
  // nested item in place: note length before this call as the head position, append the children,
  // then set the size with ModifyComplexDataLen. Contents must not point into *buf, since Room may
  // replace that buffer before the copy.
  const NPC_INT n = (contents && contentLength > 0) ? contentLength : 0;
  return Append(buf, capacity, length, 5 + int64_t(n), [&](NPC_BYTE* p) {
    p[0] = NPC_D_DS_CPX_TAG_COMPLEX;
    npc::WrLe32(p + 1, uint32_t(n));
    if (n) std::memcpy(p + 5, contents, size_t(n));
  });
}

NPC_BOOL NPC_F_DS_CPX_ModifyComplexDataLen(NPC_BYTE* buf, NPC_INT bufLength,
                                           NPC_INT headPosition, NPC_INT bytesFromHeadToEnd) {
  // The head is given as an offset because appending can move the buffer. Its tag is not checked,
  // so headPosition must be where the COMPLEX item begins.
  if (!buf || headPosition < 0 || bytesFromHeadToEnd < 5) return NPC_FALSE;
  if (int64_t(headPosition) + bytesFromHeadToEnd > int64_t(bufLength)) return NPC_FALSE;
  // The stored length leaves out the 5-byte head. With the head at 10 and 7 bytes of children the
  // buffer ends at 22, bytesFromHeadToEnd is 12 and 7 is stored.
  npc::WrLe32(buf + headPosition + 1, uint32_t(bytesFromHeadToEnd - 5));
  return NPC_TRUE;
}

// ---- readers

NPC_BOOL NPC_F_DS_CPX_GetNextData_NULL(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor) {
  std::optional<npc::ByteReader> r = At(data, length, cursor);
  if (!r || r->U8() != NPC_D_DS_CPX_TAG_NULL) return NPC_FALSE;
  *cursor += 1;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_DS_CPX_GetNextData_CHAR(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                       NPC_CHAR* value) {
  return ReadFixed(data, length, cursor, NPC_D_DS_CPX_TAG_CHAR, value,
                   [](npc::ByteReader& r) { return NPC_CHAR(r.U8()); });
}

NPC_BOOL NPC_F_DS_CPX_GetNextData_BYTE(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                       NPC_BYTE* value) {
  return ReadFixed(data, length, cursor, NPC_D_DS_CPX_TAG_BYTE, value,
                   [](npc::ByteReader& r) { return r.U8(); });
}

NPC_BOOL NPC_F_DS_CPX_GetNextData_BOOL(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                       NPC_UINT* value) {
  return ReadFixed(data, length, cursor, NPC_D_DS_CPX_TAG_BOOL, value,
                   [](npc::ByteReader& r) { return NPC_UINT(r.U8()); });
}

NPC_BOOL NPC_F_DS_CPX_GetNextData_SHORT(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                        NPC_SHORT* value) {
  return ReadFixed(data, length, cursor, NPC_D_DS_CPX_TAG_SHORT, value,
                   [](npc::ByteReader& r) { return NPC_SHORT(r.Le16()); });
}

NPC_BOOL NPC_F_DS_CPX_GetNextData_USHORT(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                         NPC_USHORT* value) {
  return ReadFixed(data, length, cursor, NPC_D_DS_CPX_TAG_USHORT, value,
                   [](npc::ByteReader& r) { return r.Le16(); });
}

NPC_BOOL NPC_F_DS_CPX_GetNextData_INT(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                      NPC_INT* value) {
  return ReadFixed(data, length, cursor, NPC_D_DS_CPX_TAG_INT, value,
                   [](npc::ByteReader& r) { return NPC_INT(r.Le32()); });
}

NPC_BOOL NPC_F_DS_CPX_GetNextData_UINT(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                       NPC_UINT* value) {
  return ReadFixed(data, length, cursor, NPC_D_DS_CPX_TAG_UINT, value,
                   [](npc::ByteReader& r) { return r.Le32(); });
}

NPC_BOOL NPC_F_DS_CPX_GetNextData_FLOAT(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                        double* value) {
  return ReadFixed(data, length, cursor, NPC_D_DS_CPX_TAG_FLOAT, value,
                   [](npc::ByteReader& r) { return std::bit_cast<double>(r.Le64()); });
}

// Accepts both string forms, so a reader need not know which one was written. The copy includes
// the NUL, and the text's length is not returned.
NPC_BOOL NPC_F_DS_CPX_GetNextData_STRING(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                         NPC_BYTE** buffer, NPC_INT* capacity) {
  if (!buffer || !capacity) return NPC_FALSE;
  const NPC_BYTE* text = nullptr;
  int64_t n = 0, itemSize = 0;
  if (!StringItem(data, length, cursor, &text, &n, &itemSize)) return NPC_FALSE;
  // The cursor has not moved yet, so after a failed allocation the same string can be read again.
  if (!NPC_F_MEM_MG_AllocDataBuf(buffer, capacity, NPC_INT(n))) return NPC_FALSE;
  std::memcpy(*buffer, text, size_t(n));
  *cursor += NPC_INT(itemSize);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_DS_CPX_GetNextData_PB_STRING(const NPC_BYTE* data, NPC_INT length,
                                            NPC_INT* cursor, NPC_INT size, NPC_CHAR* out) {
  if (!out || size <= 0) return NPC_FALSE;
  const NPC_BYTE* text = nullptr;
  int64_t n = 0, itemSize = 0;
  if (!StringItem(data, length, cursor, &text, &n, &itemSize)) return NPC_FALSE;
  // n bytes end with their NUL; a cut copy gets one of its own.
  if (n < size) {
    std::memcpy(out, text, size_t(n));
  } else {
    // With size 4, "abcdef" becomes "abc" and a NUL. The cut still counts as success, and the
    // cursor passes the whole item, so the next read starts at the following one.
    std::memcpy(out, text, size_t(size - 1));
    out[size - 1] = 0;
  }
  *cursor += NPC_INT(itemSize);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_DS_CPX_GetNextData_ARRAY(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                        NPC_INT* typeIndex, NPC_INT* count, NPC_BYTE** buffer,
                                        NPC_INT* capacity, NPC_INT* bufLength) {
  if (!typeIndex || !count || !buffer || !capacity || !bufLength) return NPC_FALSE;
  std::optional<npc::ByteReader> r = At(data, length, cursor);
  if (!r || r->U8() != NPC_D_DS_CPX_TAG_ARRAY) return NPC_FALSE;
  const NPC_BYTE type = r->U8();
  // The three bytes after the type index are passed over whatever they hold.
  r->Skip(3);
  const uint32_t n = r->Le32();
  const NPC_INT size = NPC_F_DS_CPX_ArrayElementSize(type);
  if (!r->ok() || !size) return NPC_FALSE;
  const int64_t bytes = int64_t(n) * size;
  const NPC_BYTE* elements = r->Here();
  // Once this succeeds, bytes is no more than the record's length, and n no more than bytes, so
  // the narrowing casts below keep their values. The product itself fits in 64 bits for any 32-bit
  // n.
  if (!r->Skip(size_t(bytes))) return NPC_FALSE;
  // An empty array leaves the caller's buffer and capacity as they were, so go by *bufLength and
  // not by the buffer.
  if (bytes > 0) {
    if (!NPC_F_MEM_MG_AllocDataBuf(buffer, capacity, NPC_INT(bytes))) return NPC_FALSE;
    std::memcpy(*buffer, elements, size_t(bytes));
  }
  *typeIndex = type;
  *count = NPC_INT(n);
  *bufLength = NPC_INT(bytes);
  *cursor += NPC_INT(9 + bytes);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_DS_CPX_GetNextData_COMPLEX(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                          NPC_INT* contentLength) {
  std::optional<npc::ByteReader> r = At(data, length, cursor);
  if (!r || r->U8() != NPC_D_DS_CPX_TAG_COMPLEX) return NPC_FALSE;
  const uint32_t n = r->Le32();
  if (!r->Need(n)) return NPC_FALSE;  // the contents lie inside the record
  // The cursor moves past the 5-byte head only, so the next read returns the first item inside.
  // The contents end at the new cursor plus *contentLength; the readers do not stop there, so the
  // caller must watch for that point, or add the length to the cursor to skip the item.
  if (contentLength) *contentLength = NPC_INT(n);
  *cursor += 5;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_DS_CPX_CheckComplex(const NPC_BYTE* data, NPC_INT length) {
  // An empty record is acceptable, even with null data.
  if (length < 0 || (!data && length > 0)) return NPC_FALSE;
  int64_t pos = 0;
  while (pos < length) {
    const int64_t size = CheckedItemSize(data, pos, length);
    // The claimed size must fit in the bytes left, which keeps pos from passing length. Accepted
    // sizes are at least 1, so the walk ends. An INT followed by a BYTE in 7 bytes moves pos from
    // 0 to 5 to 7; with 6 bytes the BYTE is refused.
    if (size < 0 || size > int64_t(length) - pos) return NPC_FALSE;
    pos += size;
  }
  return NPC_TRUE;
}
