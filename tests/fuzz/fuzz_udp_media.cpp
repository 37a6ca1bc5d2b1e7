// Fuzz target: UDP media datagrams of one link. The input is a sequence of
// records
//   u8 op, u16 length, length bytes
// op % 3:
//   0 the bytes as one out-of-band datagram;
//   1 a media packet built from the bytes: u8 type (video or audio), u8
//     frame number offset (from a base that moves with op 2), u8 packet
//     count (1-8), u8 packet index, u8 frame type, then the payload;
//   2 the base frame number moves by the first four bytes, or the list
//     starts over (a redirect) when there are fewer.
// After each record the list must hold its bounds and its byte count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "npc/bus/NPC_NXTP_UdpMedia.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

void Check(const _NPC_S_NXTP_UDP_MEDIA_LIST& l) {
  size_t held = 0;
  for (const auto& f : l.frames) {
    if (f.total > NPC_D_NXTP_UDP_MEDIA_MAX_FRAME_BYTES || f.packets.size() != f.present.size())
      std::abort();
    held += f.total;
  }
  if (held != l.bytes || l.bytes > NPC_D_NXTP_UDP_MEDIA_MAX_LINK_BYTES ||
      l.frames.size() > NPC_D_NXTP_UDP_MEDIA_MAX_FRAMES)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    return true;
  }();
  (void)init;
  _NPC_S_NXTP_UDP_MEDIA_LIST list;
  size_t delivered = 0;
  NPC_NXTP_UDP_MEDIA_DELIVER deliver = [&](const _NPC_S_MON_MEDIA_FRAME_HEAD& h,
                                           const std::vector<NPC_BYTE>& d) {
    if (h.dwDataLen != d.size() || d.empty()) std::abort();
    ++delivered;
  };
  uint32_t base = 0;
  size_t pos = 0;
  std::vector<NPC_BYTE> dg;
  while (pos + 3 <= size) {
    uint8_t op = data[pos];
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    const uint8_t* p = data + pos;
    pos += len;
    switch (op % 3) {
      case 0:
        NPC_F_NXTP_MC_UDP_MEDIA_AddDatagram(&list, p, len, deliver);
        break;
      case 1: {
        if (len < 5) break;
        bool video = (p[0] & 1) == 0;
        size_t head = video ? NPC_D_NXTP_OOB_VIDEO_HEAD : NPC_D_NXTP_OOB_AUDIO_HEAD;
        dg.assign(head, 0);
        dg[0] = video ? NPC_D_NXTP_OOB_TYPE_VIDEO : NPC_D_NXTP_OOB_TYPE_AUDIO;
        npc::WrLe32(dg.data() + 4, base + p[1]);
        npc::WrLe16(dg.data() + 8, NPC_WORD(p[2] % 8 + 1));
        npc::WrLe16(dg.data() + 10, NPC_WORD(p[3] % 9));
        dg[12] = 1;
        dg[13] = NPC_BYTE(p[4] % 4);
        dg.insert(dg.end(), p + 5, p + len);
        NPC_F_NXTP_MC_UDP_MEDIA_AddDatagram(&list, dg.data(), dg.size(), deliver);
        break;
      }
      case 2:
        if (len >= 4)
          base += npc::RdLe32(p);
        else
          list.Reset();
        break;
    }
    Check(list);
  }
  return 0;
}
