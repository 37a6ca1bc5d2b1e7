# Bus core, its direct and LAN broadcast links, and the synchronous
# transaction layer above it.
list(APPEND NPC_BUS_SOURCES
  NPC_NXTP_McServer.cpp
  NPC_NXTP_McLink.cpp
  NPC_NXTP_SynServer.cpp)
list(APPEND NPC_BUS_DEPS npc_net)
