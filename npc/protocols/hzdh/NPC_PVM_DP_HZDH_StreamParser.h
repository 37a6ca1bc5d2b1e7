// Media parsing of the HZDH devices: the wrapper around the DHAV stream
// parser (vendor 2020) and the module's own ZLAV parser (vendor 2190).
// Both turn device bytes into frames with the 64-byte media frame head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"
#include "npc/runtime/NPC_TypeDefs.h"

class DhStreamParser;
struct DH_FRAME_INFO;

// The media parser handle of a vendor-2020 camera.
struct _NPC_S_PVM_DP_HZDH_SP_MEDIAPARSE_DATA {
  std::unique_ptr<DhStreamParser> pParser;
};

_NPC_S_PVM_DP_HZDH_SP_MEDIAPARSE_DATA* NPC_F_PVM_DP_HZDH_SP_CreateDhStreamParserModule();
void NPC_F_PVM_DP_HZDH_SP_DestroyDhStreamParserModule(_NPC_S_PVM_DP_HZDH_SP_MEDIAPARSE_DATA* h);
// 1 when the parser took the bytes.
NPC_BOOL NPC_F_PVM_DP_HZDH_SP_AddMediaData(_NPC_S_PVM_DP_HZDH_SP_MEDIAPARSE_DATA* h, const uint8_t* data,
                                           size_t len);
// 1 with the next deliverable frame: its head filled and its payload in
// *payload / *len (valid until the next call). Frames that cannot be
// delivered (no payload, a codec without a head code) are skipped; 0 when
// none is left.
NPC_BOOL NPC_F_PVM_DP_HZDH_SP_GetFrameData(_NPC_S_PVM_DP_HZDH_SP_MEDIAPARSE_DATA* h,
                                           _NPC_S_MON_MEDIA_FRAME_HEAD* head, const uint8_t** payload,
                                           size_t* len);
// The head of one parsed DHAV frame; false when it cannot be delivered.
bool NPC_F_PVM_DP_HZDH_SP_FillHead(const DH_FRAME_INFO& f, _NPC_S_MON_MEDIA_FRAME_HEAD* head);

// ZLAV frames of one camera, reassembled across pieces.
class NPC_C_PVM_DP_HZDH_ZlavParser {
 public:
  static constexpr uint32_t kMaxFrame = 10485759;
  // Bytes kept while no sign has been found.
  static constexpr size_t kKeepWithoutSign = 32;

  using Sink = std::function<void(const _NPC_S_MON_MEDIA_FRAME_HEAD&, const uint8_t*, size_t)>;
  // Appends a piece and hands every complete media frame with a payload to sink.
  void Feed(const uint8_t* data, size_t len, const Sink& sink);
  size_t Held() const { return buf_.Size(); }
  void Clear() { buf_.Clear(); }
  // Frames given up for a bad length (each costs 4 bytes of resynchronisation).
  size_t BadLengths() const { return badLengths_; }

 private:
  npc::dp::NPC_C_PVM_DP_RecvBuffer buf_{kMaxFrame + 0x100000};
  size_t badLengths_ = 0;
};
