// The module registry: the vendor table built from the entry arrays of the
// module folders. The build writes NPC_PVM_ModuleList.inc, which declares
// each folder's array and lists them in folder order (kModuleLists).
#include <array>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "npc/bus/NPC_PVM_UnsupportedProtocol.h"
#include "npc/bus/NPC_PVM_VendorTable.h"

#include "NPC_PVM_ModuleList.inc"

namespace {

// A vendor id with its tag. Only the position in kCreationOrder decides where a vendor stands in
// the table.
struct Known {
  NPC_DWORD dwVendorId;
  const char* pTag;
};

// The creation order of the vendors the bus knows.
constexpr std::array<Known, 12> kCreationOrder = {{
    {NPC_D_PVM_VENDOR_ID_TBQS, "TBQS"},
    {NPC_D_PVM_VENDOR_ID_HZDH, "HZDH"},
    {NPC_D_PVM_VENDOR_ID_HZZL, "HZZL"},
    {NPC_D_PVM_VENDOR_ID_HZXM, "HZXM"},
    {NPC_D_PVM_VENDOR_ID_GZQH, "GZQH"},
    {NPC_D_PVM_VENDOR_ID_ALRS, "ALRS"},
    {NPC_D_PVM_VENDOR_ID_OWSP, "OWSP"},
    {NPC_D_PVM_VENDOR_ID_BJHB, "BJHB"},
    {NPC_D_PVM_VENDOR_ID_GZJK, "GZJK"},
    {NPC_D_PVM_VENDOR_ID_ZVSP, "ZVSP"},
    {NPC_D_PVM_VENDOR_ID_SZQH, "SZQH"},
    {NPC_D_PVM_VENDOR_ID_EPMY, "EPMY"},
}};

// Serves a known vendor that has no module folder yet: every order request
// is answered "not supported" at once.
template <size_t I>
class Placeholder final : public NPC_C_PVM_UnsupportedProtocol {
 public:
  // The index is a template argument, so each placeholder is a class of its own with its tag built
  // in and can be created without being told which vendor it serves.
  Placeholder() : NPC_C_PVM_UnsupportedProtocol(kCreationOrder[I].pTag) {}
  ~Placeholder() { NPC_F_PVM_UninitDevProtocolModule(); }
};

template <size_t... I>
constexpr std::array<_NPC_S_PVM_VENDOR_MODULE_ENTRY, sizeof...(I)> MakePlaceholders(
    std::index_sequence<I...>) {
  // Expands to one entry per index in kCreationOrder, so kPlaceholders[k] and kCreationOrder[k]
  // always describe the same vendor. The table builder relies on that match.
  return {{NPC_F_PVM_MakeVendorEntry<Placeholder<I>>(kCreationOrder[I].dwVendorId,
                                                     kCreationOrder[I].pTag)...}};
}
constexpr auto kPlaceholders = MakePlaceholders(std::make_index_sequence<kCreationOrder.size()>());

std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> BuiltInTable() {
  std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> modules;
  for (const _NPC_S_PVM_VENDOR_MODULE_ENTRY* list : kModuleLists) {
    // A list ends at the first entry without a create function. A null list adds nothing.
    for (const _NPC_S_PVM_VENDOR_MODULE_ENTRY* e = list; e && e->pfnCreate; ++e) modules.push_back(*e);
  }
  return NPC_F_PVM_MakeVendorModuleTable(modules);
}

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

// Puts the known vendors first, in kCreationOrder, with a placeholder where no module is given,
// then the modules with other ids in the order they came. Given OWSP, an unknown X and TBQS, the
// result is TBQS, five placeholders, OWSP, five placeholders and X: 13 entries.
std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> NPC_F_PVM_MakeVendorModuleTable(
    const std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY>& modules) {
  std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> t;
  std::vector<bool> taken(modules.size(), false);
  for (size_t k = 0; k < kCreationOrder.size(); ++k) {
    bool found = false;
    for (size_t i = 0; i < modules.size(); ++i) {
      // The search goes on after a hit, so two modules with the same id both land at this vendor's
      // place, in their given order.
      if (!taken[i] && modules[i].dwVendorId == kCreationOrder[k].dwVendorId) {
        t.push_back(modules[i]);
        taken[i] = true;
        found = true;
      }
    }
    if (!found) t.push_back(kPlaceholders[k]);
  }
  for (size_t i = 0; i < modules.size(); ++i) {
    if (!taken[i]) t.push_back(modules[i]);
  }
  return t;
}

std::vector<_NPC_S_PVM_VENDOR_MODULE_ENTRY> NPC_F_PVM_GetVendorModuleTable() {
  TableState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The caller gets its own copy, so later test changes do not reach a table already handed out.
  return s.overridden ? s.table : BuiltInTable();
}

void NPC_F_PVM_TEST_AddVendorModule(const _NPC_S_PVM_VENDOR_MODULE_ENTRY& entry, NPC_INT position) {
  TableState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The first test entry freezes the built-in table as the base. Later calls insert into that
  // copy, so a position counts the entries added before.
  if (!s.overridden) {
    s.table = BuiltInTable();
    s.overridden = true;
  }
  // A negative position, or one at or past the end, appends. Position 0 puts the entry ahead of
  // the built-in ones.
  if (position < 0 || size_t(position) >= s.table.size()) {
    s.table.push_back(entry);
  } else {
    s.table.insert(s.table.begin() + position, entry);
  }
}

void NPC_F_PVM_TEST_ResetVendorModules() {
  TableState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Clearing the flag is what brings the built-in table back; the next read builds it afresh.
  s.overridden = false;
  s.table.clear();
}
