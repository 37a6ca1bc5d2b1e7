// The table of device-protocol modules the bus creates at start.
//
// Each table entry names a vendor id, the tag used in failure messages and
// the two functions that create an object with its class's default
// constructor and destroy it through that same class (the module
// interface has no virtual destructor). The class for 2020 and 2190 is the
// same; the bus makes one object for each.
//
// The modules fill the table: each folder npc/protocols/<name>/ holds a
// registration file NPC_PVM_DP_<NAME>_Module.cpp that defines its entries
// with NPC_D_PVM_MODULE_ENTRIES(<NAME>), ending with
// NPC_D_PVM_MODULE_ENTRIES_END. The build lists those arrays in the module
// registry (library npc_protocols, which defines the functions below), so
// neither the bus nor the registry includes a module header. A vendor with
// no module yet is served by a "not supported" placeholder.
#pragma once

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
constexpr _NPC_S_PVM_VENDOR_MODULE_ENTRY NPC_F_PVM_MakeVendorEntry(NPC_DWORD vendorId,
                                                                   const char* tag) {
  return {vendorId, tag, &NPC_F_PVM_CreateModule<Module>, &NPC_F_PVM_DestroyModule<Module>};
}

// The entry array of the module folder <name> (upper case): declares it, or
// with an initializer defines it. The array ends with
// NPC_D_PVM_MODULE_ENTRIES_END.
#define NPC_D_PVM_MODULE_ENTRIES(NAME) \
  extern const _NPC_S_PVM_VENDOR_MODULE_ENTRY NPC_G_PVM_MODULE_##NAME[]
#define NPC_D_PVM_MODULE_ENTRIES_END \
  _NPC_S_PVM_VENDOR_MODULE_ENTRY { 0, nullptr, nullptr, nullptr }

// The modules in creation order: TBQS, HZDH, HZZL, HZXM, GZQH, ALRS, OWSP,
// BJHB, GZJK, ZVSP, SZQH, EPMY (a vendor of this list without a module gets
// its placeholder), then modules of other vendor ids in folder order, with
// any entries a test added inserted at their positions.
std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> NPC_F_PVM_GetVendorModuleTable();
// The ordering rule of that table, applied to module entries given in
// folder order: the known vendors in creation order (a module's entries in
// place of the vendor's placeholder), then the other entries as given.
std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> NPC_F_PVM_MakeVendorModuleTable(
    const std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY>& modules);

// Test-only: inserts an entry (a scripted module) at the given position of
// the table (past the end or negative: appended). Call before the bus starts.
void NPC_F_PVM_TEST_AddVendorModule(const _NPC_S_PVM_VENDOR_MODULE_ENTRY& entry,
                                    NPC_INT position = -1);
// Test-only: back to the built-in table.
void NPC_F_PVM_TEST_ResetVendorModules();
