// Basic types and result conventions of the protocol library.
//
// The flat interface returns NPC_TRUE (1) for success and NPC_FALSE (0) for
// failure; handles are opaque pointers to heap records and every operation
// accepts a null handle.
#pragma once

#include <cstddef>
#include <cstdint>

using NPC_BOOL = int;
using NPC_INT = int32_t;
using NPC_UINT = uint32_t;
using NPC_DWORD = uint32_t;
using NPC_WORD = uint16_t;
using NPC_USHORT = uint16_t;
using NPC_SHORT = int16_t;
using NPC_BYTE = uint8_t;
using NPC_CHAR = char;
using NPC_PCHAR = char*;
using NPC_PBYTE = uint8_t*;
using NPC_HANDLE = void*;
using NPC_PVOID = void*;
using NPC_INT64 = int64_t;
using NPC_UINT64 = uint64_t;

inline constexpr NPC_BOOL NPC_TRUE = 1;
inline constexpr NPC_BOOL NPC_FALSE = 0;
