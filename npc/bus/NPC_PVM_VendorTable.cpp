/*
 * Builds the list of module entries and turns it into running modules. InitVendorModule takes a
 * copy of the table, creates a module for each entry and passes it to AddVendorAndInit, which
 * starts it and records it in regs_. Lookups then go by vendor id, and UninitVendorModule stops
 * and destroys what was recorded. The table is read once per InitVendorModule call, so entries
 * added afterwards do not reach modules that already exist.
 */
#include "npc/bus/NPC_PVM_VendorTable.h"

#include <mutex>
#include <new>

#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/protocols/alrs/NPC_PVM_DP_ALRS_Protocol.h"
#include "npc/protocols/bjhb/NPC_PVM_DP_BJHB_Protocol.h"
#include "npc/protocols/epmy/NPC_PVM_DP_EPMY_Protocol.h"
#include "npc/protocols/gzjk/NPC_PVM_DP_GZJK_Protocol.h"
#include "npc/protocols/gzqh/NPC_PVM_DP_GZQH_Protocol.h"
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_Protocol.h"
#include "npc/protocols/owsp/NPC_PVM_DP_OWSP_Protocol.h"
#include "npc/protocols/szqh/NPC_PVM_DP_SZQH_Protocol.h"
#include "npc/protocols/tbqs/NPC_PVM_DP_TBQS_Protocol.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Protocol.h"
#define NPC_HAVE_MODULE_ZVSP 1
// The XM module joins the table once its folder exists: the build defines
// NPC_HAVE_MODULE_HZXM then (a compile definition, so this file is rebuilt).
#ifdef NPC_HAVE_MODULE_HZXM
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"
#endif

namespace {

// The push order is the creation order, as InitVendorModule walks the result front to back. Vendor
// ids must stay distinct: a second entry with the same id would be created, but the lookup would
// find only the first.
std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> BuiltInTable() {
  std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> t;
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_TBQS_Protocol>(NPC_D_PVM_VENDOR_ID_TBQS, "TBQS"));
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_HZDH_Protocol>(NPC_D_PVM_VENDOR_ID_HZDH, "HZDH"));
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_HZDH_Protocol>(NPC_D_PVM_VENDOR_ID_HZZL, "HZZL"));
#ifdef NPC_HAVE_MODULE_HZXM
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_HZXM_Protocol>(NPC_D_PVM_VENDOR_ID_HZXM, "HZXM"));
#endif
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_GZQH_Protocol>(NPC_D_PVM_VENDOR_ID_GZQH, "GZQH"));
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_ALRS_Protocol>(NPC_D_PVM_VENDOR_ID_ALRS, "ALRS"));
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_OWSP_Protocol>(NPC_D_PVM_VENDOR_ID_OWSP, "OWSP"));
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_BJHB_Protocol>(NPC_D_PVM_VENDOR_ID_BJHB, "BJHB"));
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_GZJK_Protocol>(NPC_D_PVM_VENDOR_ID_GZJK, "GZJK"));
#ifdef NPC_HAVE_MODULE_ZVSP
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_ZVSP_Protocol>(NPC_D_PVM_VENDOR_ID_ZVSP, "ZVSP"));
#endif
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_SZQH_Protocol>(NPC_D_PVM_VENDOR_ID_SZQH, "SZQH"));
  t.push_back(NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_EPMY_Protocol>(NPC_D_PVM_VENDOR_ID_EPMY, "EPMY"));
  return t;
}

// The mutex guards both other fields; table has a meaning only while overridden is true.
struct TableState {
  std::mutex mutex;
  bool overridden = false;
  std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> table;
};

TableState& State() {
  static TableState s;
  return s;
}

}  // namespace

std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> NPC_F_PVM_GetVendorModuleTable() {
  TableState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  return s.overridden ? s.table : BuiltInTable();
}

void NPC_F_PVM_TEST_AddVendorModule(const _NPC_S_PVM_VENDOR_MODULE_ENTRY& entry, NPC_INT position) {
  TableState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The first addition starts from the built-in entries; later ones build on that list, so their
  // positions count earlier insertions.
  if (!s.overridden) {
    s.table = BuiltInTable();
    s.overridden = true;
  }
  // In a table of 11 entries, position 0 puts the entry first, 10 puts it before the last, and 11
  // or -1 appends it.
  if (position < 0 || size_t(position) >= s.table.size()) {
    s.table.push_back(entry);
  } else {
    s.table.insert(s.table.begin() + position, entry);
  }
}

void NPC_F_PVM_TEST_ResetVendorModules() {
  TableState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.overridden = false;
  s.table.clear();
}

// On NPC_TRUE the list owns the module and later frees it with destroy; on NPC_FALSE the caller
// still owns it.
NPC_BOOL NPC_C_NXTP_VendorList::AddVendorAndInit(NPC_DWORD vendorId, NPC_I_PVM_DevProtocol* module,
                                                 NPC_PVM_DestroyModuleFn destroy,
                                                 NPC_PVM_EventCallback callback, void* user) {
  if (!module || regs_.size() >= kMaxVendors) return NPC_FALSE;
  try {
    // Room is made before the module starts, so that running out of memory cannot leave a started
    // module with no record through which to stop it.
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

// Stops at the first failure. Modules started from earlier entries stay in regs_ until
// UninitVendorModule is called.
NPC_BOOL NPC_C_NXTP_VendorList::InitVendorModule(NPC_PVM_EventCallback callback, void* user) {
  for (const _NPC_S_PVM_VENDOR_MODULE_ENTRY& e : NPC_F_PVM_GetVendorModuleTable()) {
    NPC_I_PVM_DevProtocol* module = e.pfnCreate();
    if (!AddVendorAndInit(e.dwVendorId, module, e.pfnDestroy, callback, user)) {
      npc::LogF(2, "NPC_F_NXTP_MC_InitVendorModule NPC_F_NXTP_MC_AddVendorAndInit %s fail.", e.pTag);
      // A refused module was not recorded, so it is destroyed here; the null case is a pfnCreate
      // that returned nothing.
      if (module) e.pfnDestroy(module);
      return NPC_FALSE;
    }
  }
  return NPC_TRUE;
}

void NPC_C_NXTP_VendorList::UninitVendorModule() {
  for (_NPC_S_NXTP_VENDOR_DATA& r : regs_) {
    r.pModule->NPC_F_PVM_UninitDevProtocolModule();
    r.pfnDestroy(r.pModule);
  }
  regs_.clear();
}

// The result points into regs_, so it must not be kept across a later add or UninitVendorModule.
_NPC_S_NXTP_VENDOR_DATA* NPC_C_NXTP_VendorList::QueryVendorDataByVendorId(NPC_DWORD vendorId) {
  for (_NPC_S_NXTP_VENDOR_DATA& r : regs_) {
    if (r.dwVendorId == vendorId) return &r;
  }
  return nullptr;
}
