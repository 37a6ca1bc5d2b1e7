// Pieces private to the P2P-bus camera's sources.
#pragma once

#include <cstdlib>
#include <string>

#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/camera/NPC_VPI_NXTP_SynApi.h"
#include "npc/runtime/NPC_TypeDefs.h"

// The answer of one transaction-layer call; frees its buffer through the
// layer when it goes.
struct NPC_S_VPI_NXTP_ANSWER {
  explicit NPC_S_VPI_NXTP_ANSWER(const _NPC_S_VPI_NXTP_SYN_API* api) : pApi(api) {}
  ~NPC_S_VPI_NXTP_ANSWER() { Free(); }
  NPC_S_VPI_NXTP_ANSWER(const NPC_S_VPI_NXTP_ANSWER&) = delete;
  NPC_S_VPI_NXTP_ANSWER& operator=(const NPC_S_VPI_NXTP_ANSWER&) = delete;
  void Free() {
    if (pBuf) {
      if (pApi)
        pApi->ReleaseDataBuf(pBuf);
      else
        std::free(pBuf);
    }
    pBuf = nullptr;
    iBufSize = iLen = 0;
  }
  const _NPC_S_VPI_NXTP_SYN_API* pApi;
  NPC_INT iResult = 0;
  NPC_BYTE* pBuf = nullptr;
  NPC_INT iBufSize = 0;
  NPC_INT iLen = 0;
};

struct NPC_C_VPI_NXTP_Camera::Answer : NPC_S_VPI_NXTP_ANSWER {
  using NPC_S_VPI_NXTP_ANSWER::NPC_S_VPI_NXTP_ANSWER;
};

// The camera's code for a device result and its text in the message
// language (non-zero English).
NPC_INT NPC_F_VPI_NXTP_PR_TranslateResult(NPC_INT result, NPC_INT language, std::string* text);
// "%s call fail, [%d]" and the reason of a failed transaction-layer call.
std::string NPC_F_VPI_NXTP_PR_CallFailText(NPC_INT language, const char* name, NPC_INT ret);
