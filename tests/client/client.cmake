# Monitor client core.
npc_add_test(NPC_MPI_MON_PwdEnc_test LABEL client
  SOURCES NPC_MPI_MON_PwdEnc_test.cpp
  DEPS npc_client)
