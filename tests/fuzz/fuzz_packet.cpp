// Looks at any bytes as a stream of packets: checks each front, decodes the
// packet when it is whole, and moves on by its size, as a receiver would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "npc/runtime/NPC_SMP_COM_Packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<NPC_BYTE> stream(data, data + size);
  size_t pos = 0;
  while (pos < stream.size()) {
    _NPC_S_SMP_COM_NET_HEAD net;
    _NPC_S_SMP_COM_PACKET_HEAD head;
    const size_t rest = stream.size() - pos;
    const auto r = NPC_F_COM_PACKET_CheckFront(stream.data() + pos, rest, 64 * 1024, &net, &head);
    if (r != NPC_D_COM_PACKET_FRONT_OK) break;
    if (net.dwPacketSize > rest) break;  // the rest is still on its way
    if (head.dwBodyLen + 40u != net.dwPacketSize) std::abort();
    // An exact-size copy of the packet, decoded in place.
    std::vector<NPC_BYTE> packet(stream.begin() + long(pos),
                                 stream.begin() + long(pos + net.dwPacketSize));
    if (!NPC_F_COM_PACKET_DecodePacket(packet.data(), packet.size())) std::abort();
    _NPC_S_SMP_COM_PACKET_HEAD decoded;
    NPC_F_COM_PACKET_ReadPacketHead(packet.data() + 16, packet.size() - 16, &decoded);
    if (std::memcmp(&decoded, &head, sizeof head) != 0) std::abort();
    // Coding it again and decoding gives the same bytes (the flags end up 0).
    std::vector<NPC_BYTE> copy = packet;
    NPC_F_COM_PACKET_EncodePacket(copy.data(), copy.size());
    NPC_F_COM_PACKET_DecodePacket(copy.data(), copy.size());
    if (copy[12] != 0 || copy[13] != 0) std::abort();
    copy[12] = packet[12];
    copy[13] = packet[13];
    if (copy != packet) std::abort();
    pos += net.dwPacketSize;
  }
  return 0;
}
