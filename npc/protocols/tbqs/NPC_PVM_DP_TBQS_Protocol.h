// Module of TBQS devices (vendor id 1007).
// It keeps the module contract and answers every order "not supported"
// until the protocol itself is built.
#pragma once

#include "npc/bus/NPC_PVM_UnsupportedProtocol.h"

class NPC_C_PVM_DP_TBQS_Protocol final : public NPC_C_PVM_UnsupportedProtocol {
 public:
  NPC_C_PVM_DP_TBQS_Protocol();
  ~NPC_C_PVM_DP_TBQS_Protocol();
};
