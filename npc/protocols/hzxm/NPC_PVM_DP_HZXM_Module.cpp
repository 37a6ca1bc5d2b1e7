// Registers the HZXM module in the bus's module table.
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"

NPC_D_PVM_MODULE_ENTRIES(HZXM) = {
    NPC_F_PVM_MakeVendorEntry<NPC_C_PVM_DP_HZXM_Protocol>(NPC_D_PVM_VENDOR_ID_HZXM, "HZXM"),
    NPC_D_PVM_MODULE_ENTRIES_END};
