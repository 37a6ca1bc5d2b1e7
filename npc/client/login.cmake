# Login, server-link monitor, device tree and parameter lists, the client's
# camera factory.
list(APPEND NPC_CLIENT_SOURCES
  NPC_MPI_MON_DevTree.cpp
  NPC_MPI_MON_Login.cpp
  NPC_MPI_MON_LinkMonitor.cpp
  NPC_MPI_MON_ClientCamera.cpp)
list(APPEND NPC_CLIENT_DEPS npc_camera)
