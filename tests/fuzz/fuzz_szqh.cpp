// Fuzz target: the SZQH packet splitter and media record extractor. The
// input reaches the splitter in pieces (the first byte of each gives its
// length); every packet it yields must be a whole greeting, keep-alive or
// headed packet of the length its head gives. Media packets feed a media
// buffer that the extractor drains; every payload must lie inside its
// record. Configuration items and search answers go through their
// readers and editors, which must stay inside the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "npc/protocols/szqh/NPC_PVM_DP_SZQH_ProPacket.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

uint32_t Rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void Packet(const uint8_t* p, size_t n, std::vector<uint8_t>& media, _NPC_S_PVM_DP_SZQH_SP_AUDIO_STATE& cam,
            NPC_BYTE** pay, NPC_INT* cap, NPC_INT* len) {
  if (n == 64 && Rd32(p) == NPC_D_PVM_DP_SZQH_PRETEST_MAGIC) return;
  if (n < 8 || Rd32(p) != NPC_D_PVM_DP_SZQH_MAGIC || size_t(Rd32(p + 4)) + 8 != n) std::abort();
  if (n < 24) return;
  const uint32_t cmd = Rd32(p + 8);
  std::vector<uint8_t> copy(p, p + n);
  if (cmd == NPC_D_PVM_DP_SZQH_RSP_CFI_DATA) {
    NPC_F_PVM_SZQH_Cfi_RecvAlarm(NPC_INT(p[n - 1] % 40) - 4, copy.data() + 24, NPC_INT(n - 24));
    NPC_F_PVM_SZQH_Cfi_ChangePWD(copy.data() + 24, NPC_INT(n - 24), "password");
    return;
  }
  if (cmd == NPC_D_PVM_DP_SZQH_RSP_SEARCH_OK) {
    std::vector<_NPC_S_PVM_DP_SZQH_REC_ENTRY> e(n / 24 + 1);
    size_t count = 0;
    if (NPC_F_PVM_DP_SZQH_ReadSearchEntries(p, n, e.size(), e.data(), &count) && count > 0 && 40 + count * 24 > n) std::abort();
    return;
  }
  if (cmd != NPC_D_PVM_DP_SZQH_RSP_MEDIA) return;
  if (media.size() > (1u << 22)) media.clear();
  media.insert(media.end(), p + 8, p + n);
  _NPC_S_MON_MEDIA_FRAME_HEAD head;
  for (;;) {
    NPC_INT held = NPC_INT(media.size());
    const size_t before = media.size();
    const uint32_t recLen = before >= 16 ? Rd32(media.data() + 12) + 16 : 0;
    NPC_UINT broken = 0;
    const NPC_INT got = NPC_F_PVM_DP_SZQH_SP_GetFrameData(&cam, media.data(), &held, &head, pay, cap, len, &broken);
    if (held < 0 || size_t(held) > before) std::abort();
    media.resize(size_t(held));
    if (got && (*len <= 0 || size_t(*len) + NPC_D_PVM_DP_SZQH_RECORD_HEAD > recLen)) std::abort();
    if (size_t(held) == before || held == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    return true;
  }();
  (void)once;
  std::vector<uint8_t> hist, media;
  _NPC_S_PVM_DP_SZQH_SP_AUDIO_STATE cam;
  NPC_BYTE* pkt = nullptr;
  NPC_INT pktCap = 0, pktLen = 0;
  NPC_BYTE* pay = nullptr;
  NPC_INT payCap = 0, payLen = 0;
  size_t pos = 0;
  size_t fed = 0;
  while (pos < size) {
    const uint8_t ctl = data[pos++];
    size_t n = size_t(ctl & 0x7F) * 16 + 1;
    if (n > size - pos) n = size - pos;
    hist.insert(hist.end(), data + pos, data + pos + n);
    pos += n;
    fed += n;
    cam.bTalking = (ctl & 0x80) != 0;
    for (;;) {
      NPC_INT held = NPC_INT(hist.size());
      if (held == 0) break;
      const NPC_INT r = NPC_F_PVM_DP_SZQH_PPR_ParserNextProPacket(hist.data(), &held, &pkt, &pktCap, &pktLen);
      if (held < 0 || size_t(held) > hist.size()) std::abort();
      hist.resize(size_t(held));
      if (!r) break;
      Packet(pkt, size_t(pktLen), media, cam, &pay, &payCap, &payLen);
    }
    // What the splitter keeps never passes what it was given, nor a packet's limit.
    if (hist.size() > fed || hist.size() > NPC_D_PVM_DP_SZQH_MAX_PACKET + 64 * 16) std::abort();
  }
  NPC_F_PVM_DP_SZQH_PPR_ReleasePacketBuf(&pkt, &pktCap, &pktLen);
  NPC_F_PVM_DP_SZQH_PPR_ReleasePacketBuf(&pay, &payCap, &payLen);
  return 0;
}
