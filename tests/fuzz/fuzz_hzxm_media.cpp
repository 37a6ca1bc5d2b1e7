// Fuzz target: the XM media frame parser. The input goes into a stream
// buffer in pieces (the first byte of each gives its length); after each
// piece frames are taken until none is left, and now and then the stream is
// realigned. Nothing may fault, a taken frame's payload must be exactly the
// length its head declares, information frames are never returned, and a
// realigned stream begins with a frame start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_StreamParser.h"
#include "npc/runtime/NPC_LOG_Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    return true;
  }();
  (void)once;
  NPC_C_PVM_DP_HZXM_MediaStream s;
  std::vector<uint8_t> payload;
  _NPC_S_MON_MEDIA_FRAME_HEAD head;
  NPC_BOOL lost = NPC_FALSE;
  size_t pos = 0;
  while (pos < size) {
    const uint8_t ctl = data[pos++];
    size_t n = size_t(ctl & 0x7F) * 8 + 1;
    if (n > size - pos) n = size - pos;
    s.Append(data + pos, n);
    pos += n;
    if ((ctl & 0x80) && NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData(s)) {
      // Realigned: in step, at a frame start.
      if (!s.InStep() || s.Held() < 4 || s.Data()[0] != 0 || s.Data()[1] != 0 || s.Data()[2] != 1) std::abort();
    }
    while (s.Held() > 0 && NPC_F_PVM_DP_HZXM_SP_GetFrameData(s, &head, payload, &lost)) {
      if (payload.size() != head.dwDataLen) std::abort();
      // Information frames are passed over, never returned.
      if (head.dwMediaType != NPC_D_MON_MEDIA_TYPE_VIDEO && head.dwMediaType != NPC_D_MON_MEDIA_TYPE_AUDIO &&
          head.dwMediaType != NPC_D_MON_MEDIA_TYPE_PICTURE)
        std::abort();
      if (head.dwVideoCodec != 0 && head.dwVideoCodec != 10 && head.dwVideoCodec != 12 && head.dwVideoCodec != 13)
        std::abort();
    }
  }
  return 0;
}
