# Local lists: files, queues, lists and the local-list server.
npc_add_test(NPC_MPI_MON_LocalList_test LABEL client EXTRA_LABELS tsan
  SOURCES NPC_MPI_MON_LocalList_test.cpp
  DEPS npc_client)
npc_add_test(NPC_MPI_MON_LocalListContract_test LABEL client NETNS
  SOURCES NPC_MPI_MON_LocalListContract_test.cpp
  DEPS npc_client)
