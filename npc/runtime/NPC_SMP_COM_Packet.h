// The common 40-byte packet front of server and TBQS messages, and the XOR
// coding of everything behind its net head.
//
// Layout (little-endian):
//   net head     0 u32 0xFFFFFFFF, 4 u32 total size, 8 u32 0, 12 u16 coding
//                flags ((flags & 6) == 2 means coded), 14 u16 0
//   packet head 16 u16 version 0x0100, 18 u16 type (0 request, 1 response),
//               20 u32 function id (group << 16 | number), 24 u32 transaction
//               id, 28 u32 transaction serial, 32 s32 result, 36 u32 body length
//   body        40 ...
// When coded, bytes 16 .. end are XORed with tComPacketCodecKey[i % 16],
// i counted from offset 16; the net head is never coded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr uint32_t NPC_D_SMP_COM_NET_HEAD_FLAG = 0xFFFFFFFFu;
inline constexpr NPC_INT NPC_D_SMP_COM_NET_HEAD_SIZE = 16;
inline constexpr NPC_INT NPC_D_SMP_COM_PACKET_HEAD_SIZE = 24;
inline constexpr NPC_INT NPC_D_SMP_COM_FRONT_SIZE = 40;
inline constexpr uint16_t NPC_D_SMP_COM_PACKET_VERSION = 0x0100;
inline constexpr uint16_t NPC_D_SMP_COM_PACKET_TYPE_REQUEST = 0;
inline constexpr uint16_t NPC_D_SMP_COM_PACKET_TYPE_RESPONSE = 1;
// Coding flags a sender sets on a coded packet.
inline constexpr uint16_t NPC_D_SMP_COM_CODING_XOR = 2;
// Function id 1 is the heartbeat.
inline constexpr uint32_t NPC_D_SMP_COM_FUNC_HEARTBEAT = 1;

// In-memory views of the two heads; on the wire they are read and written
// field by field with the functions below.
struct _NPC_S_SMP_COM_NET_HEAD {
  uint32_t dwNetHeadFlag = NPC_D_SMP_COM_NET_HEAD_FLAG;
  uint32_t dwPacketSize = 0;
  uint32_t dwReserve = 0;
  uint16_t usCodingFlags = 0;
  uint16_t usReserve = 0;
};

struct _NPC_S_SMP_COM_PACKET_HEAD {
  uint16_t usVersion = NPC_D_SMP_COM_PACKET_VERSION;
  uint16_t usPacketType = 0;
  uint32_t dwFuncId = 0;
  uint32_t dwTransId = 0;
  uint32_t dwTransSerial = 0;
  int32_t iResult = 0;
  uint32_t dwBodyLen = 0;
};

static_assert(sizeof(_NPC_S_SMP_COM_NET_HEAD) == 16);
static_assert(sizeof(_NPC_S_SMP_COM_PACKET_HEAD) == 24);

// Builds a zeroed block of bodyLen + 40 bytes with both heads filled (coding
// flags 0). Stores the total size and the address of offset 40 in the outputs
// (either may be null). The caller writes the body, sends the block and frees
// it with free(). Null when the size does not fit in an int or memory runs out.
NPC_BYTE* NPC_F_MON_COM_PACKET_SetPacketHead(uint16_t usPacketType, uint32_t dwFuncId,
                                             uint32_t dwTransId, uint32_t dwTransSerial,
                                             uint32_t dwResult, uint32_t dwBodyLen,
                                             NPC_INT* pTotalSize, NPC_BYTE** ppBody);

// XOR coding in place with the 16-byte table; index 0 is data[0]. The two are
// the same operation. Return the length (0 for null data or a negative length).
NPC_INT NPC_F_COM_PACKET_Encode(NPC_BYTE* data, NPC_INT length);
NPC_INT NPC_F_COM_PACKET_Decode(NPC_BYTE* data, NPC_INT length);

// True when coding flags say the packet behind the net head is coded.
inline bool NPC_F_COM_PACKET_IsCoded(uint16_t usCodingFlags) { return (usCodingFlags & 6) == 2; }

// Field-by-field access to the heads. The writers need 16 and 24 bytes; the
// readers fail (false) when fewer bytes are given.
void NPC_F_COM_PACKET_WriteNetHead(NPC_BYTE* out, const _NPC_S_SMP_COM_NET_HEAD& head);
void NPC_F_COM_PACKET_WritePacketHead(NPC_BYTE* out, const _NPC_S_SMP_COM_PACKET_HEAD& head);
bool NPC_F_COM_PACKET_ReadNetHead(const NPC_BYTE* data, size_t length,
                                  _NPC_S_SMP_COM_NET_HEAD* head);
bool NPC_F_COM_PACKET_ReadPacketHead(const NPC_BYTE* data, size_t length,
                                     _NPC_S_SMP_COM_PACKET_HEAD* head);

// Result of looking at the front of a byte stream.
enum NPC_E_COM_PACKET_FRONT : int {
  NPC_D_COM_PACKET_FRONT_OK = 0,         // a sound 40-byte front; the packet is dwPacketSize long
  NPC_D_COM_PACKET_FRONT_NEED_MORE = 1,  // fewer than 40 bytes so far
  NPC_D_COM_PACKET_FRONT_BROKEN = 2,     // not a packet boundary: the stream is broken
};

// Checks the front at the start of data: the net head flag, a total size of
// at least 40 and at most maxPacketSize, and a body length equal to the total
// size minus 40 (the packet head is decoded on a copy when the packet is
// coded). Fills the heads (the packet head decoded) when given.
NPC_E_COM_PACKET_FRONT NPC_F_COM_PACKET_CheckFront(const NPC_BYTE* data, size_t length,
                                                   uint32_t maxPacketSize,
                                                   _NPC_S_SMP_COM_NET_HEAD* netHead,
                                                   _NPC_S_SMP_COM_PACKET_HEAD* packetHead);

// Codes a whole packet (front included, size bytes) after every field is
// filled: sets the coding flags to 2 and codes bytes 16 .. size - 1. False
// when size is below 40.
bool NPC_F_COM_PACKET_EncodePacket(NPC_BYTE* packet, size_t size);

// Decodes a whole received packet in place when its flags say it is coded
// and clears the flags, so a second call changes nothing. False when size is
// below 16.
bool NPC_F_COM_PACKET_DecodePacket(NPC_BYTE* packet, size_t size);
