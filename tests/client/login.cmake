# Login, server-link monitor, device tree and lists, the client's camera factory.
npc_add_test(NPC_MPI_MON_DevTree_test LABEL client
  SOURCES NPC_MPI_MON_DevTree_test.cpp
  DEPS npc_client)
npc_add_test(NPC_MPI_MON_Login_test LABEL client NETNS EXTRA_LABELS tsan
  SOURCES NPC_MPI_MON_Login_test.cpp
  DEPS npc_client)
npc_add_test(NPC_MPI_MON_LinkMonitor_test LABEL client NETNS
  SOURCES NPC_MPI_MON_LinkMonitor_test.cpp
  DEPS npc_client)
npc_add_test(NPC_MPI_MON_ClientCamera_test LABEL client NETNS
  SOURCES NPC_MPI_MON_ClientCamera_test.cpp
  DEPS npc_client)
