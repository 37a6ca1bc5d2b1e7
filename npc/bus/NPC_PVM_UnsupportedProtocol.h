// A module that honours the module contract and serves nothing: it accepts
// its start, ignores network messages and answers every order request with
// "not supported" (2016). The modules of vendors whose protocol is not
// built yet derive from it, so that the bus can create its whole table.
#pragma once

#include "npc/bus/NPC_PVM_DevProtocol.h"

class NPC_C_PVM_UnsupportedProtocol : public NPC_I_PVM_DevProtocol {
 public:
  // tag names the module in log lines.
  explicit NPC_C_PVM_UnsupportedProtocol(const char* tag) : tag_(tag) {}

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override {}

  NPC_INT VendorId() const { return vendorId_; }

 protected:
  ~NPC_C_PVM_UnsupportedProtocol() = default;

 private:
  const char* tag_;
  NPC_INT vendorId_ = 0;
  NPC_PVM_EventCallback callback_ = nullptr;
  void* user_ = nullptr;
};
