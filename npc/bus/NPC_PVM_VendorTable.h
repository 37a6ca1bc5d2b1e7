// The table of device-protocol modules the bus creates at start, and the
// registrations through which it routes by vendor id.
//
// Each table entry names a vendor id, the tag used in failure messages and
// the two functions that create an object with its class's default
// constructor and destroy it through that same class (the module
// interface has no virtual destructor). The class for 2020 and 2190 is the
// same; the bus makes one object for each.
#pragma once

#include <cstddef>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_OWSP = 1004;
inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_TBQS = 1007;
inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_ZVSP = 1009;
inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_EPMY = 1010;
inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_HZDH = 2020;
inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_BJHB = 2050;
inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_HZXM = 2060;
inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_GZQH = 2140;
inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_ALRS = 2150;
inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_GZJK = 2160;
inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_SZQH = 2170;
inline constexpr NPC_DWORD NPC_D_PVM_VENDOR_ID_HZZL = 2190;  // served by the HZDH class

using NPC_PVM_CreateModuleFn = NPC_I_PVM_DevProtocol* (*)();
using NPC_PVM_DestroyModuleFn = void (*)(NPC_I_PVM_DevProtocol*);

struct _NPC_S_PVM_VENDOR_MODULE_ENTRY {
  NPC_DWORD dwVendorId;
  const char* pTag;
  NPC_PVM_CreateModuleFn pfnCreate;
  NPC_PVM_DestroyModuleFn pfnDestroy;
};

template <class Module>
NPC_I_PVM_DevProtocol* NPC_F_PVM_CreateModule() {
  return new Module;
}
template <class Module>
void NPC_F_PVM_DestroyModule(NPC_I_PVM_DevProtocol* module) {
  delete static_cast<Module*>(module);
}
template <class Module>
_NPC_S_PVM_VENDOR_MODULE_ENTRY NPC_F_PVM_MakeVendorEntry(NPC_DWORD vendorId, const char* tag) {
  return {vendorId, tag, &NPC_F_PVM_CreateModule<Module>, &NPC_F_PVM_DestroyModule<Module>};
}

// The modules in creation order: TBQS, HZDH, HZZL, HZXM, GZQH, ALRS, OWSP,
// BJHB, GZJK, ZVSP, SZQH, EPMY (a module not yet built is left out), then
// any entries a test added.
std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> NPC_F_PVM_GetVendorModuleTable();

// Test-only: inserts an entry (a scripted module) at the given position of
// the table (past the end or negative: appended). Call before the bus starts.
void NPC_F_PVM_TEST_AddVendorModule(const _NPC_S_PVM_VENDOR_MODULE_ENTRY& entry,
                                    NPC_INT position = -1);
// Test-only: back to the built-in table.
void NPC_F_PVM_TEST_ResetVendorModules();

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
  ~NPC_C_NXTP_VendorList() { UninitVendorModule(); }
  NPC_C_NXTP_VendorList(const NPC_C_NXTP_VendorList&) = delete;
  NPC_C_NXTP_VendorList& operator=(const NPC_C_NXTP_VendorList&) = delete;

  // Calls slot 0 of the module with the vendor id and the bus's callback and
  // user, and appends the registration; 0 when 256 exist or slot 0 fails
  // (the module is then not registered and stays the caller's).
  NPC_BOOL AddVendorAndInit(NPC_DWORD vendorId, NPC_I_PVM_DevProtocol* module,
                            NPC_PVM_DestroyModuleFn destroy, NPC_PVM_EventCallback callback,
                            void* user);
  // Creates and registers every module of the table in order; 1 when all
  // are registered. On the first failure logs the entry's tag, destroys that
  // object and returns 0; the later modules are never created, those before
  // it stay registered until UninitVendorModule (the bus's teardown).
  NPC_BOOL InitVendorModule(NPC_PVM_EventCallback callback, void* user);
  // For each registration in order: slot 1, then destruction through the
  // module's class.
  void UninitVendorModule();
  // The first registration with that vendor id, or null.
  _NPC_S_NXTP_VENDOR_DATA* QueryVendorDataByVendorId(NPC_DWORD vendorId);

  const std::vector<_NPC_S_NXTP_VENDOR_DATA>& Registrations() const { return regs_; }

 private:
  std::vector<_NPC_S_NXTP_VENDOR_DATA> regs_;
};
