# Node and device calls, the second-generation directory interface, the
# account calls and the account-server address queries.
npc_add_test(NPC_MPI_MON_NodeApi_test LABEL client NETNS EXTRA_LABELS tsan
  SOURCES NPC_MPI_MON_NodeApi_test.cpp
  DEPS npc_client)
npc_add_test(NPC_MPI_MON_Account_test LABEL client NETNS EXTRA_LABELS tsan
  SOURCES NPC_MPI_MON_Account_test.cpp
  DEPS npc_client)
npc_add_test(NPC_MPI_MON_AuthQuery_test LABEL client NETNS SERIAL TIMEOUT 180
  SOURCES NPC_MPI_MON_AuthQuery_test.cpp
  DEPS npc_client)
