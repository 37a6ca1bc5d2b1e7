/*
 * Builds, checks and codes packets, moving each head field by field at fixed offsets so that host
 * byte order does not matter. A sender calls SetPacketHead, fills the body and calls EncodePacket
 * last. A receiver calls CheckFront on the bytes it has until the front is complete, collects
 * dwPacketSize bytes and then calls DecodePacket on the whole. CheckFront leaves the stream bytes
 * as they were, so that last step is still needed for a coded packet.
 */
#include "npc/runtime/NPC_SMP_COM_Packet.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SMP_COM_PacketKey.h"

namespace {

// The key index starts at 0 with data[0] and wraps every 16 bytes, so byte 16 uses entry 0 again.
// Data coded in pieces must therefore be split at multiples of 16. Applying it twice restores the
// input.
void XorWithKey(NPC_BYTE* data, size_t length) {
  for (size_t i = 0; i < length; ++i) data[i] ^= tComPacketCodecKey[i & 15];
}

}  // namespace

NPC_BYTE* NPC_F_MON_COM_PACKET_SetPacketHead(uint16_t usPacketType, uint32_t dwFuncId,
                                             uint32_t dwTransId, uint32_t dwTransSerial,
                                             uint32_t dwResult, uint32_t dwBodyLen,
                                             NPC_INT* pTotalSize, NPC_BYTE** ppBody) {
  // Keeps the total within an int: the largest body accepted is INT_MAX - 40.
  if (dwBodyLen > uint32_t(INT_MAX - NPC_D_SMP_COM_FRONT_SIZE)) return nullptr;
  const NPC_INT total = NPC_INT(dwBodyLen) + NPC_D_SMP_COM_FRONT_SIZE;
  auto* block = static_cast<NPC_BYTE*>(std::calloc(size_t(total), 1));
  if (!block) return nullptr;

  _NPC_S_SMP_COM_NET_HEAD net;
  net.dwPacketSize = uint32_t(total);
  NPC_F_COM_PACKET_WriteNetHead(block, net);

  _NPC_S_SMP_COM_PACKET_HEAD head;
  head.usPacketType = usPacketType;
  head.dwFuncId = dwFuncId;
  head.dwTransId = dwTransId;
  head.dwTransSerial = dwTransSerial;
  // Keeps the bit pattern, so 0xFFFFFFFF is stored as -1.
  head.iResult = int32_t(dwResult);
  head.dwBodyLen = dwBodyLen;
  NPC_F_COM_PACKET_WritePacketHead(block + NPC_D_SMP_COM_NET_HEAD_SIZE, head);

  if (pTotalSize) *pTotalSize = total;
  // With a body length of 0 this points just past the block and must not be written through.
  if (ppBody) *ppBody = block + NPC_D_SMP_COM_FRONT_SIZE;
  return block;
}

NPC_INT NPC_F_COM_PACKET_Encode(NPC_BYTE* data, NPC_INT length) {
  if (!data || length < 0) return 0;
  XorWithKey(data, size_t(length));
  return length;
}

NPC_INT NPC_F_COM_PACKET_Decode(NPC_BYTE* data, NPC_INT length) {
  return NPC_F_COM_PACKET_Encode(data, length);
}

// These offsets and the order of reads in ReadNetHead describe the same layout and must change
// together.
void NPC_F_COM_PACKET_WriteNetHead(NPC_BYTE* out, const _NPC_S_SMP_COM_NET_HEAD& head) {
  npc::WrLe32(out + 0, head.dwNetHeadFlag);
  npc::WrLe32(out + 4, head.dwPacketSize);
  npc::WrLe32(out + 8, head.dwReserve);
  npc::WrLe16(out + 12, head.usCodingFlags);
  npc::WrLe16(out + 14, head.usReserve);
}

void NPC_F_COM_PACKET_WritePacketHead(NPC_BYTE* out, const _NPC_S_SMP_COM_PACKET_HEAD& head) {
  npc::WrLe16(out + 0, head.usVersion);
  npc::WrLe16(out + 2, head.usPacketType);
  npc::WrLe32(out + 4, head.dwFuncId);
  npc::WrLe32(out + 8, head.dwTransId);
  npc::WrLe32(out + 12, head.dwTransSerial);
  npc::WrLe32(out + 16, uint32_t(head.iResult));
  npc::WrLe32(out + 20, head.dwBodyLen);
}

bool NPC_F_COM_PACKET_ReadNetHead(const NPC_BYTE* data, size_t length,
                                  _NPC_S_SMP_COM_NET_HEAD* head) {
  if (!data || !head) return false;
  npc::ByteReader r(data, length);
  _NPC_S_SMP_COM_NET_HEAD h;
  h.dwNetHeadFlag = r.Le32();
  h.dwPacketSize = r.Le32();
  h.dwReserve = r.Le32();
  h.usCodingFlags = r.Le16();
  h.usReserve = r.Le16();
  // Asked once, after the last field, so a short input is caught wherever it ended. The caller's
  // head stays untouched on failure.
  if (!r.ok()) return false;
  *head = h;
  return true;
}

bool NPC_F_COM_PACKET_ReadPacketHead(const NPC_BYTE* data, size_t length,
                                     _NPC_S_SMP_COM_PACKET_HEAD* head) {
  if (!data || !head) return false;
  npc::ByteReader r(data, length);
  _NPC_S_SMP_COM_PACKET_HEAD h;
  h.usVersion = r.Le16();
  h.usPacketType = r.Le16();
  h.dwFuncId = r.Le32();
  h.dwTransId = r.Le32();
  h.dwTransSerial = r.Le32();
  h.iResult = int32_t(r.Le32());
  h.dwBodyLen = r.Le32();
  if (!r.ok()) return false;
  *head = h;
  return true;
}

NPC_E_COM_PACKET_FRONT NPC_F_COM_PACKET_CheckFront(const NPC_BYTE* data, size_t length,
                                                   uint32_t maxPacketSize,
                                                   _NPC_S_SMP_COM_NET_HEAD* netHead,
                                                   _NPC_S_SMP_COM_PACKET_HEAD* packetHead) {
  if (!data) return NPC_D_COM_PACKET_FRONT_BROKEN;
  _NPC_S_SMP_COM_NET_HEAD net;
  // Null data was reported as broken above; fewer than 16 bytes just means waiting for more.
  if (!NPC_F_COM_PACKET_ReadNetHead(data, length, &net)) return NPC_D_COM_PACKET_FRONT_NEED_MORE;
  // The net head alone already tells a broken stream.
  if (net.dwNetHeadFlag != NPC_D_SMP_COM_NET_HEAD_FLAG ||
      net.dwPacketSize < uint32_t(NPC_D_SMP_COM_FRONT_SIZE) || net.dwPacketSize > maxPacketSize)
    return NPC_D_COM_PACKET_FRONT_BROKEN;
  if (length < size_t(NPC_D_SMP_COM_FRONT_SIZE)) return NPC_D_COM_PACKET_FRONT_NEED_MORE;

  // Decoded on a copy because the caller's bytes must stay coded: DecodePacket later goes by the
  // coding flags and would garble a head that was already plain.
  NPC_BYTE raw[NPC_D_SMP_COM_PACKET_HEAD_SIZE];
  std::memcpy(raw, data + NPC_D_SMP_COM_NET_HEAD_SIZE, sizeof raw);
  if (NPC_F_COM_PACKET_IsCoded(net.usCodingFlags)) XorWithKey(raw, sizeof raw);
  _NPC_S_SMP_COM_PACKET_HEAD head;
  NPC_F_COM_PACKET_ReadPacketHead(raw, sizeof raw, &head);
  // The subtraction cannot wrap, as sizes below 40 were rejected above. A total size of 100
  // requires a body length of 60.
  if (head.dwBodyLen != net.dwPacketSize - uint32_t(NPC_D_SMP_COM_FRONT_SIZE))
    return NPC_D_COM_PACKET_FRONT_BROKEN;

  // The outputs are written only for a sound front; on the other results they keep their old
  // values.
  if (netHead) *netHead = net;
  if (packetHead) *packetHead = head;
  return NPC_D_COM_PACKET_FRONT_OK;
}

// Call it once per packet. The flags are not consulted, so a second call would undo the XOR while
// the packet stays marked as coded.
bool NPC_F_COM_PACKET_EncodePacket(NPC_BYTE* packet, size_t size) {
  if (!packet || size < size_t(NPC_D_SMP_COM_FRONT_SIZE)) return false;
  npc::WrLe16(packet + 12, NPC_D_SMP_COM_CODING_XOR);
  XorWithKey(packet + NPC_D_SMP_COM_NET_HEAD_SIZE, size - NPC_D_SMP_COM_NET_HEAD_SIZE);
  return true;
}

bool NPC_F_COM_PACKET_DecodePacket(NPC_BYTE* packet, size_t size) {
  // Needs only the net head: at exactly 16 bytes there is nothing behind it to decode.
  if (!packet || size < size_t(NPC_D_SMP_COM_NET_HEAD_SIZE)) return false;
  if (NPC_F_COM_PACKET_IsCoded(npc::ByteReader(packet, size).At(12).Le16())) {
    XorWithKey(packet + NPC_D_SMP_COM_NET_HEAD_SIZE, size - NPC_D_SMP_COM_NET_HEAD_SIZE);
    npc::WrLe16(packet + 12, 0);
  }
  return true;
}
