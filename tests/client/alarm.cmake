# Alarm settings, alarm receiver, cloud extras and the stream-server camera
# through the factory. First the alarm settings calls against the
# account-server simulator.
npc_add_test(NPC_MPI_MON_AlarmApi_test LABEL client NETNS
  SOURCES NPC_MPI_MON_AlarmApi_test.cpp
  DEPS npc_client)
# The alarm receiver against tests/peers/alarm_server.py: its own hosts file
# and nftables rules, so it runs in a namespace.
npc_add_test(NPC_MPI_MON_AlarmRecv_test LABEL client NETNS EXTRA_LABELS tsan TIMEOUT 180
  SOURCES NPC_MPI_MON_AlarmRecv_test.cpp
  DEPS npc_client)
# The cloud extras and the time helpers against the account-server simulator.
npc_add_test(NPC_MPI_MON_CloudExtras_test LABEL client NETNS
  SOURCES NPC_MPI_MON_CloudExtras_test.cpp
  DEPS npc_client)
# A stream-server device of the tree through the factory to stream_server.py
# on the fixed port the account-server simulator names (hence a namespace).
npc_add_test(NPC_MPI_MON_ClientServerCamera_test LABEL client NETNS
  SOURCES NPC_MPI_MON_ClientServerCamera_test.cpp
  DEPS npc_client)
