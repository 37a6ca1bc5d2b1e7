/*
 * Keeps the callback and user pointer received at init and uses them to send a refusal for each
 * order request that arrives while they are set. Uninit clears both, so later requests get no
 * answer.
 */
#include "npc/bus/NPC_PVM_UnsupportedProtocol.h"

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_LOG_Log.h"

NPC_BOOL NPC_C_PVM_UnsupportedProtocol::NPC_F_PVM_InitDevProtocolModule(
    NPC_INT vendorId, NPC_PVM_EventCallback callback, void* user) {
  vendorId_ = vendorId;
  callback_ = callback;
  user_ = user;
  return NPC_TRUE;
}

void NPC_C_PVM_UnsupportedProtocol::NPC_F_PVM_UninitDevProtocolModule() {
  callback_ = nullptr;
  user_ = nullptr;
}

void NPC_C_PVM_UnsupportedProtocol::NPC_F_PVM_InputNetData(const NPC_BYTE*, NPC_INT) {
  // Asks for no links, so no network message concerns it.
}

void NPC_C_PVM_UnsupportedProtocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  // The sign is checked first because a negative length cast to size_t would become a huge size.
  if (len <= 0 || !_NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head)) {
    npc::LogF(2, "NPC_C_PVM_DP_%s_Protocol::NPC_F_PVM_InputUpOrderData short order (%d bytes) fail.",
              tag_, len);
    return;
  }
  // Talk audio and port data going down expect no answer; neither do
  // answers and notices.
  if (head.dwMsgKind != NPC_D_PVM_ORDER_MSG_TYPE_REQUEST ||
      head.dwOrderId == NPC_D_PVM_ORDER_MEDIA_DATA || head.dwOrderId == NPC_D_PVM_ORDER_P2PPort_DATA) {
    return;
  }
  if (!callback_) return;
  // The answer lives only in this call, so a callback that needs the bytes later has to copy them.
  NPC_PVM_BYTES answer =
      NPC_F_PVM_ORDER_MakeResponse(msg, size_t(len), NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
  callback_(user_, NPC_D_PVM_EVENT_CLASS_ORDER_MSG, NPC_DWORD(vendorId_), answer.data(),
            NPC_INT(answer.size()));
}
