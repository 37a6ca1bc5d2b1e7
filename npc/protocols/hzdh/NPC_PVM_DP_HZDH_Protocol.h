// Module of Dahua devices; the bus makes two objects, for vendor ids 2020 and 2190.
// It keeps the module contract and answers every order "not supported"
// until the protocol itself is built.
#pragma once

#include "npc/bus/NPC_PVM_UnsupportedProtocol.h"

class NPC_C_PVM_DP_HZDH_Protocol final : public NPC_C_PVM_UnsupportedProtocol {
 public:
  NPC_C_PVM_DP_HZDH_Protocol();
  ~NPC_C_PVM_DP_HZDH_Protocol();
};
