/*
 * Creates device-protocol modules from the vendor table, initialises them with the bus's callback
 * and finds them again by vendor id. A module enters regs_ only after its initialisation
 * succeeded, so teardown can uninitialise and destroy every entry. Pointers returned by the lookup
 * point into regs_ and must not be kept across an add or the teardown.
 */
#include "npc/bus/NPC_NXTP_VendorList.h"

#include <new>

#include "npc/runtime/NPC_LOG_Log.h"

NPC_BOOL NPC_C_NXTP_VendorList::NPC_F_NXTP_MC_AddVendorAndInit(NPC_DWORD vendorId,
                                                               NPC_I_PVM_DevProtocol* module,
                                                               NPC_PVM_DestroyModuleFn destroy,
                                                               NPC_PVM_EventCallback callback,
                                                               void* user) {
  if (!module || regs_.size() >= kMaxVendors) return NPC_FALSE;
  try {
    // Room is made before the module is initialised; if the append ran out of memory afterwards,
    // an initialised module would be left unregistered.
    regs_.reserve(regs_.size() + 1);
  } catch (const std::bad_alloc&) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NXTP_MC_AddVendorAndInit malloc fail.", 2);
    return NPC_FALSE;
  }
  if (!module->NPC_F_PVM_InitDevProtocolModule(NPC_INT(vendorId), callback, user)) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NXTP_MC_AddVendorAndInit NPC_F_PVM_InitDevProtocolModule fail.", 2);
    return NPC_FALSE;
  }
  regs_.push_back({vendorId, module, destroy});
  return NPC_TRUE;
}

NPC_BOOL NPC_C_NXTP_VendorList::NPC_F_NXTP_MC_InitVendorModule(NPC_PVM_EventCallback callback,
                                                               void* user) {
  for (const _NPC_S_PVM_VENDOR_MODULE_ENTRY& e : NPC_F_PVM_GetVendorModuleTable()) {
    NPC_I_PVM_DevProtocol* module = e.pfnCreate();
    if (!NPC_F_NXTP_MC_AddVendorAndInit(e.dwVendorId, module, e.pfnDestroy, callback, user)) {
      npc::LogF(2, "NPC_F_NXTP_MC_InitVendorModule NPC_F_NXTP_MC_AddVendorAndInit %s fail.", e.pTag);
      // The failed module is not in regs_, so teardown would miss it. It is null when pfnCreate
      // returned null.
      if (module) e.pfnDestroy(module);
      return NPC_FALSE;
    }
  }
  return NPC_TRUE;
}

void NPC_C_NXTP_VendorList::NPC_F_NXTP_MC_DeleteVendorData(_NPC_S_NXTP_VENDOR_DATA& reg) {
  // Must precede the destruction, as it is a call on the live object.
  reg.pModule->NPC_F_PVM_UninitDevProtocolModule();
  reg.pfnDestroy(reg.pModule);
  reg.pModule = nullptr;
}

void NPC_C_NXTP_VendorList::NPC_F_NXTP_MC_UninitVendorModule() {
  for (_NPC_S_NXTP_VENDOR_DATA& r : regs_) NPC_F_NXTP_MC_DeleteVendorData(r);
  regs_.clear();
}

_NPC_S_NXTP_VENDOR_DATA* NPC_C_NXTP_VendorList::NPC_F_NXTP_MC_QueryVendorDataByVendorId(
    NPC_DWORD vendorId) {
  for (_NPC_S_NXTP_VENDOR_DATA& r : regs_) {
    if (r.dwVendorId == vendorId) return &r;
  }
  return nullptr;
}
