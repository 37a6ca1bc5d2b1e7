// The monitor client's push dispatch and its three compound list parsers over
// any bytes. The first byte chooses: 0-3 a packet (head and body) for the push
// entry, 4-6 a list body for a parser with the item count in the next byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

// The pieces of the client that the dispatch reaches but that do nothing here.
const _NPC_S_MPI_MON_CLT_BUS_OPS* NPC_F_MPI_MON_CLT_PR_GetBusOps() { return nullptr; }
NPC_BOOL NPC_F_MPI_MON_CLT_AddDevStateCheckDataToQueue(NPC_HANDLE, const NPC_CHAR*, NPC_USHORT) {
  return 0;
}
// The tree and device-parameter lists the handlers edit: the target fuzzes
// the readers of the bodies, not the lists (they have tests of their own).
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_NoLockAddNode(_NPC_S_MPI_MON_CLIENT_DATA*,
                                                    const _NPC_S_MPI_MON_DEV_NODE&) {
  return 1;
}
NPC_INT NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(_NPC_S_MPI_MON_CLIENT_DATA*, const NPC_CHAR*,
                                                    NPC_INT) {
  return 0;
}
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevParamList_AddDevParam(_NPC_S_MPI_MON_CLIENT_DATA*,
                                                       const _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM&) {
  return 1;
}
void NPC_F_MPI_MON_DevParamList_SetDevState(_NPC_S_MPI_MON_CLIENT_DATA*, const NPC_CHAR*, NPC_INT) {}

namespace {

_NPC_S_MPI_MON_CLIENT_DATA* Client() {
  static _NPC_S_MPI_MON_CLIENT_DATA* c = [] {
    NPC_F_LOG_SR_SetIfShowLog(0);
    auto* r = new _NPC_S_MPI_MON_CLIENT_DATA;
    NPC_F_TOOLS_QUEUE_InitQueue(&r->hPushQueue, NPC_D_MPI_MON_CLT_PUSH_QUEUE_SIZE);
    return r;
  }();
  return c;
}

// Push ids a packet head may carry, so that most inputs reach a handler.
const NPC_DWORD kIds[] = {0x30402, 0x30403, 0x30404, 0x30405, 0x30406, 0x3040C};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  _NPC_S_MPI_MON_CLIENT_DATA* c = Client();
  const uint8_t sel = data[0] % 7;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  if (sel < 4) {
    std::vector<uint8_t> pkt(p, p + n);
    if (sel < 3 && pkt.size() >= 24) {
      // Make the head consistent so the body reaches the handlers.
      npc::WrLe32(pkt.data() + 4, kIds[pkt[4] % 6]);
      npc::WrLe32(pkt.data() + 20, NPC_DWORD(pkt.size() - 24));
    }
    NPC_F_MPI_MON_TRANS_CALLBACK_RecvData(c, pkt.empty() ? nullptr : pkt.data(), NPC_INT(pkt.size()));
    NPC_BYTE rec[NPC_D_MPI_MON_PUSH_MSG_SIZE];
    NPC_INT len = sizeof rec;
    while (NPC_F_TOOLS_QUEUE_GetData(c->hPushQueue, rec, &len, 0)) len = sizeof rec;
    {
      std::lock_guard<std::mutex> lk(c->treeLock);
      if (c->tree.size() > 1000) c->tree.clear();
    }
    std::lock_guard<std::mutex> lk(c->devParamLock);
    if (c->devParams.size() > 1000) c->devParams.clear();
    return 0;
  }
  if (n < 1) return 0;
  const NPC_INT count = NPC_INT(p[0]);
  NPC_BYTE* recs = nullptr;
  NPC_BOOL ok = 0;
  const NPC_BYTE* body = p + 1;
  const NPC_INT blen = NPC_INT(n - 1);
  switch (sel) {
    case 4: ok = NPC_F_MPI_MON_PR_ParserAnnoRespBody(body, blen, count, &recs); break;
    case 5: ok = NPC_F_MPI_MON_PR_KDG_ParserRecipesRespBody(body, blen, count, &recs); break;
    default: ok = NPC_F_MPI_MON_PR_KDG_ParserCurriculumRespBody(body, blen, count, &recs); break;
  }
  if (ok && count > 0 && !recs) abort();
  if (!ok && recs) abort();
  free(recs);
  return 0;
}
