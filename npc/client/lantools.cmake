# LAN tools: the LAN device connection, the LAN search handle, the one-shot
# LAN requests and the per-vendor LAN device managers.
list(APPEND NPC_CLIENT_SOURCES
  NPC_MPI_MON_LanDevConn.cpp
  NPC_MPI_MON_LanSearchApi.cpp
  NPC_MPI_MON_DevMnZvsp.cpp
  NPC_MPI_MON_DevMnLan.cpp
  NPC_MPI_MON_RtsClient.cpp
  NPC_MPI_MON_DevNetPort.cpp)
list(APPEND NPC_CLIENT_DEPS npc_net npc_protocols_zvsp npc_protocols_hzxm npc_protocols_gzjk)
