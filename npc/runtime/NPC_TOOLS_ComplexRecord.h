// The compound record codec: a flat sequence of typed items, each a one-byte
// tag (low four bits 0xF) and its little-endian value.
//
//   0x0F NULL        tag only              0x7F UINT   tag, u32
//   0x1F CHAR        tag, s8               0x8F FLOAT  tag, 64-bit double
//   0x2F BYTE        tag, u8               0x9F STRING_SMALL tag, u16 n, n bytes (text + NUL)
//   0x3F BOOL        tag, u8               0xAF STRING_BIG   tag, u32 n, n bytes (text + NUL)
//   0x4F SHORT       tag, s16              0xBF ARRAY  tag, element type, 3 zero bytes,
//   0x5F USHORT      tag, u16                          u32 count, count packed elements
//   0x6F INT         tag, s32              0xCF COMPLEX tag, u32 n, n bytes of items
//
// Writers append one item to a growable buffer (pointer, capacity, length;
// see NPC_F_MEM_MG_*) and return 1, or 0 with the buffer's length unchanged.
// Readers take the item at *cursor when it has the expected tag and lies
// wholly within length, store its value, move the cursor past it and return
// 1; otherwise they return 0 and leave the cursor where it was.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_NULL = 0x0F;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_CHAR = 0x1F;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_BYTE = 0x2F;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_BOOL = 0x3F;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_SHORT = 0x4F;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_USHORT = 0x5F;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_INT = 0x6F;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_UINT = 0x7F;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_FLOAT = 0x8F;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_STRING_SMALL = 0x9F;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_STRING_BIG = 0xAF;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_ARRAY = 0xBF;
inline constexpr NPC_BYTE NPC_D_DS_CPX_TAG_COMPLEX = 0xCF;

// Array element type indexes (element size in bytes).
inline constexpr NPC_INT NPC_D_DS_CPX_ARRAY_CHAR = 1;    // 1
inline constexpr NPC_INT NPC_D_DS_CPX_ARRAY_BYTE = 2;    // 1
inline constexpr NPC_INT NPC_D_DS_CPX_ARRAY_BOOL = 3;    // 1
inline constexpr NPC_INT NPC_D_DS_CPX_ARRAY_SHORT = 4;   // 2
inline constexpr NPC_INT NPC_D_DS_CPX_ARRAY_USHORT = 5;  // 2
inline constexpr NPC_INT NPC_D_DS_CPX_ARRAY_INT = 6;     // 4
inline constexpr NPC_INT NPC_D_DS_CPX_ARRAY_UINT = 7;    // 4
inline constexpr NPC_INT NPC_D_DS_CPX_ARRAY_FLOAT = 8;   // 8

// Size of one element of an array type (0 for an unknown index).
NPC_INT NPC_F_DS_CPX_ArrayElementSize(NPC_INT typeIndex);

// ---- writers
NPC_BOOL NPC_F_DS_CPX_AddData_NULL(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length);
NPC_BOOL NPC_F_DS_CPX_AddData_CHAR(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   NPC_CHAR value);
NPC_BOOL NPC_F_DS_CPX_AddData_BYTE(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   NPC_BYTE value);
// Stores the low byte of value.
NPC_BOOL NPC_F_DS_CPX_AddData_BOOL(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   NPC_UINT value);
NPC_BOOL NPC_F_DS_CPX_AddData_SHORT(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                    NPC_SHORT value);
NPC_BOOL NPC_F_DS_CPX_AddData_USHORT(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                     NPC_USHORT value);
NPC_BOOL NPC_F_DS_CPX_AddData_INT(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                  NPC_INT value);
NPC_BOOL NPC_F_DS_CPX_AddData_UINT(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   NPC_UINT value);
NPC_BOOL NPC_F_DS_CPX_AddData_FLOAT(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                    double value);
// A null or empty text is written as length 1 and a single NUL; a text whose
// length + 1 exceeds 65535 is refused.
NPC_BOOL NPC_F_DS_CPX_AddData_STRING_SMALL(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                           const NPC_CHAR* text);
NPC_BOOL NPC_F_DS_CPX_AddData_STRING_BIG(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                         const NPC_CHAR* text);
// Refused unless typeIndex is 1..8 and byteLength == count x element size;
// the elements (little-endian) are copied unchanged.
NPC_BOOL NPC_F_DS_CPX_AddData_ARRAY(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                    const void* elements, NPC_INT byteLength, NPC_INT typeIndex,
                                    NPC_INT count);
// The head and a copy of the contents; null contents or a negative length
// write a head with length 0, to be fixed by ModifyComplexDataLen once the
// inner items are appended.
NPC_BOOL NPC_F_DS_CPX_AddData_COMPLEX(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                      const void* contents, NPC_INT contentLength);
// Stores bytesFromHeadToEnd - 5 as the length of the COMPLEX head at
// headPosition of buf (bufLength bytes in use). Refused (0) when
// bytesFromHeadToEnd is below 5 or the head or the span lies outside buf.
NPC_BOOL NPC_F_DS_CPX_ModifyComplexDataLen(NPC_BYTE* buf, NPC_INT bufLength,
                                           NPC_INT headPosition, NPC_INT bytesFromHeadToEnd);

// ---- readers
NPC_BOOL NPC_F_DS_CPX_GetNextData_NULL(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor);
NPC_BOOL NPC_F_DS_CPX_GetNextData_CHAR(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                       NPC_CHAR* value);
NPC_BOOL NPC_F_DS_CPX_GetNextData_BYTE(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                       NPC_BYTE* value);
NPC_BOOL NPC_F_DS_CPX_GetNextData_BOOL(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                       NPC_UINT* value);
NPC_BOOL NPC_F_DS_CPX_GetNextData_SHORT(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                        NPC_SHORT* value);
NPC_BOOL NPC_F_DS_CPX_GetNextData_USHORT(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                         NPC_USHORT* value);
NPC_BOOL NPC_F_DS_CPX_GetNextData_INT(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                      NPC_INT* value);
NPC_BOOL NPC_F_DS_CPX_GetNextData_UINT(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                       NPC_UINT* value);
NPC_BOOL NPC_F_DS_CPX_GetNextData_FLOAT(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                        double* value);
// Either string kind; the n bytes (text and NUL) into a growable buffer. An
// item whose last byte is not a NUL is refused.
NPC_BOOL NPC_F_DS_CPX_GetNextData_STRING(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                         NPC_BYTE** buffer, NPC_INT* capacity);
// Either string kind into out (size bytes): all n bytes when n < size, else
// the first size - 1 and a NUL. The cursor moves past the whole item.
NPC_BOOL NPC_F_DS_CPX_GetNextData_PB_STRING(const NPC_BYTE* data, NPC_INT length,
                                            NPC_INT* cursor, NPC_INT size, NPC_CHAR* out);
// Type index (1..8), count and a copy of the elements into a growable buffer
// (nothing copied for an empty array).
NPC_BOOL NPC_F_DS_CPX_GetNextData_ARRAY(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                        NPC_INT* typeIndex, NPC_INT* count, NPC_BYTE** buffer,
                                        NPC_INT* capacity, NPC_INT* bufLength);
// Checks the tag and that the declared contents fit, stores their length
// (when contentLength is given) and moves the cursor past the 5-byte head
// only, so the following reads walk the inner items.
NPC_BOOL NPC_F_DS_CPX_GetNextData_COMPLEX(const NPC_BYTE* data, NPC_INT length, NPC_INT* cursor,
                                          NPC_INT* contentLength);

// 1 when data is a sequence of whole items ending exactly at length (an empty
// buffer passes); arrays and tags 0xDF, 0xEF, 0xFF fail; compounds are
// skipped whole.
NPC_BOOL NPC_F_DS_CPX_CheckComplex(const NPC_BYTE* data, NPC_INT length);
