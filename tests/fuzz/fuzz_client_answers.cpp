// The readers of the login answer (with its device list), of a device-list
// body alone and of the statistics server's acknowledgement, over any
// bytes. The first byte chooses the reader, the second is the item count
// of a device-list body; the rest is the answer, in a buffer of exactly its
// size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/client/NPC_MPI_MON_MnServer.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

void CheckItem(const _NPC_S_MPI_MON_UDMK_DEV_ITEM& it) {
  if (strnlen(it.sNodeName, sizeof it.sNodeName) >= sizeof it.sNodeName ||
      strnlen(it.sDevId, sizeof it.sDevId) >= sizeof it.sDevId ||
      strnlen(it.sConnParam, sizeof it.sConnParam) >= sizeof it.sConnParam ||
      it.iPopedomNum < 0 || it.iPopedomNum > NPC_D_MPI_MON_POPEDOM_MAX)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    return true;
  }();
  (void)once;
  if (size < 2) return 0;
  const uint8_t which = data[0] % 3, arg = data[1];
  std::vector<uint8_t> body(data + 2, data + size);
  const NPC_BYTE* b = body.empty() ? nullptr : body.data();
  const NPC_INT len = NPC_INT(body.size());
  switch (which) {
    case 0: {
      _NPC_S_MPI_MON_UDMK_LOGIN_ANSWER a;
      if (NPC_F_MPI_MON_PR_UDMK_ParserUserLoginRespBody(b, len, &a)) {
        if (strnlen(a.sNewVerNo, sizeof a.sNewVerNo) >= sizeof a.sNewVerNo ||
            strnlen(a.sRedirectAddr, sizeof a.sRedirectAddr) >= sizeof a.sRedirectAddr ||
            strnlen(a.sSrvVerNo, sizeof a.sSrvVerNo) >= sizeof a.sSrvVerNo ||
            a.tOut.iPopedomNum < 0 || a.tOut.iPopedomNum > NPC_D_MPI_MON_POPEDOM_MAX ||
            a.items.size() * 19 > body.size())
          __builtin_trap();
        for (const auto& it : a.items) CheckItem(it);
      } else if (!a.items.empty()) {
        __builtin_trap();
      }
      break;
    }
    case 1: {
      std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM> items;
      NPC_INT cur = 0;
      const NPC_INT count = arg & 0x80 ? NPC_INT(arg) << 20 : NPC_INT(arg);
      if (NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(b ? b : data, len, &cur, count, &items) &&
          (items.size() != size_t(count) || cur < 0 || cur > len))
        __builtin_trap();
      for (const auto& it : items) CheckItem(it);
      break;
    }
    default: {
      NPC_DWORD x = 0, y = 0;
      NPC_F_MPI_MON_MN_ParseAck(b, len, &x, &y);
      break;
    }
  }
  return 0;
}
