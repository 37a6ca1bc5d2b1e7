# Alarm settings calls against the account-server simulator.
npc_add_test(NPC_MPI_MON_AlarmApi_test LABEL client NETNS
  SOURCES NPC_MPI_MON_AlarmApi_test.cpp
  DEPS npc_client)
