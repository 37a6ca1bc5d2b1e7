// The bus's registrations of device-protocol modules, through which it
// routes by vendor id.
#pragma once

#include <cstddef>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/runtime/NPC_TypeDefs.h"

// One registration of the bus.
struct _NPC_S_NXTP_VENDOR_DATA {
  NPC_DWORD dwVendorId = 0;
  NPC_I_PVM_DevProtocol* pModule = nullptr;
  NPC_PVM_DestroyModuleFn pfnDestroy = nullptr;
};

// The bus's registrations, at most 256, in registration order. Filled and
// emptied while the bus starts and stops; read by its worker in between.
class NPC_C_NXTP_VendorList {
 public:
  static constexpr size_t kMaxVendors = 256;

  NPC_C_NXTP_VendorList() = default;
  ~NPC_C_NXTP_VendorList() { NPC_F_NXTP_MC_UninitVendorModule(); }
  NPC_C_NXTP_VendorList(const NPC_C_NXTP_VendorList&) = delete;
  NPC_C_NXTP_VendorList& operator=(const NPC_C_NXTP_VendorList&) = delete;

  // Calls slot 0 of the module with the vendor id and the bus's callback and
  // user, and appends the registration; 0 when 256 exist or slot 0 fails
  // (the module is then not registered and stays the caller's).
  NPC_BOOL NPC_F_NXTP_MC_AddVendorAndInit(NPC_DWORD vendorId, NPC_I_PVM_DevProtocol* module,
                                          NPC_PVM_DestroyModuleFn destroy,
                                          NPC_PVM_EventCallback callback, void* user);
  // Creates and registers every module of the table in order; 1 when all
  // are registered. On the first failure logs the entry's tag, destroys that
  // object and returns 0; the later modules are never created, those before
  // it stay registered until NPC_F_NXTP_MC_UninitVendorModule (the bus's
  // teardown).
  NPC_BOOL NPC_F_NXTP_MC_InitVendorModule(NPC_PVM_EventCallback callback, void* user);
  // For each registration in order: NPC_F_NXTP_MC_DeleteVendorData.
  void NPC_F_NXTP_MC_UninitVendorModule();
  // The first registration with that vendor id, or null.
  _NPC_S_NXTP_VENDOR_DATA* NPC_F_NXTP_MC_QueryVendorDataByVendorId(NPC_DWORD vendorId);

  const std::vector<_NPC_S_NXTP_VENDOR_DATA>& Registrations() const { return regs_; }

 private:
  // Slot 1 of the module, then its destruction through the module's class.
  static void NPC_F_NXTP_MC_DeleteVendorData(_NPC_S_NXTP_VENDOR_DATA& reg);

  std::vector<_NPC_S_NXTP_VENDOR_DATA> regs_;
};
