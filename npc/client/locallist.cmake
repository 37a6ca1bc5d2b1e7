# Local lists: the kept files' stored form, the file-operation queues and
# their client interface, the local device and node lists, and the
# local-list server that answers the client's calls from them.
list(APPEND NPC_CLIENT_SOURCES
  NPC_MPI_MON_LocalListFile.cpp
  NPC_MPI_MON_LocalFileOp.cpp
  NPC_MPI_MON_LocalList.cpp
  NPC_MPI_MON_LocalListServer.cpp)
list(APPEND NPC_CLIENT_DEPS npc_bus)
