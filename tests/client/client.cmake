# Monitor client core.
npc_add_test(NPC_MPI_MON_PwdEnc_test LABEL client
  SOURCES NPC_MPI_MON_PwdEnc_test.cpp
  DEPS npc_client)
npc_add_test(NPC_MPI_MON_Client_test LABEL client EXTRA_LABELS tsan
  SOURCES NPC_MPI_MON_Client_test.cpp
  DEPS npc_client)
npc_add_test(NPC_MPI_MON_ServerCall_test LABEL client EXTRA_LABELS tsan
  SOURCES NPC_MPI_MON_ServerCall_test.cpp
  DEPS npc_client)
npc_add_test(NPC_MPI_MON_ClientWork_test LABEL client EXTRA_LABELS tsan
  SOURCES NPC_MPI_MON_ClientWork_test.cpp
  DEPS npc_client)
npc_add_test(NPC_MPI_MON_DevStateCheck_test LABEL client NETNS
  SOURCES NPC_MPI_MON_DevStateCheck_test.cpp
  DEPS npc_client)
