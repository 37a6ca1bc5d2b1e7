# Bus core, its direct and LAN broadcast links, and the synchronous
# transaction layer above it. The bus creates the modules of the module
# registry (npc_protocols, below it).
list(APPEND NPC_BUS_SOURCES
  NPC_NXTP_McServer.cpp
  NPC_NXTP_McLink.cpp
  NPC_NXTP_CloudLogin.cpp
  NPC_NXTP_SynServer.cpp
  NPC_NXTP_VendorList.cpp)
list(APPEND NPC_BUS_DEPS npc_msgmodel npc_protocols npc_net)
