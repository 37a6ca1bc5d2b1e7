// Module of Jiake devices (vendor id 2160).
// It keeps the module contract and answers every order "not supported"
// until the protocol itself is built.
#pragma once

#include "npc/bus/NPC_PVM_UnsupportedProtocol.h"

class NPC_C_PVM_DP_GZJK_Protocol final : public NPC_C_PVM_UnsupportedProtocol {
 public:
  NPC_C_PVM_DP_GZJK_Protocol();
  ~NPC_C_PVM_DP_GZJK_Protocol();
};
