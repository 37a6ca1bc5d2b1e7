# LAN device changes against the LAN device simulator; the binary re-runs
# itself inside a private test LAN (tests/net/lannet-run).
npc_add_test(NPC_MPI_MON_LanTools_test SERIAL LABEL client
  SOURCES NPC_MPI_MON_LanTools_test.cpp
  DEPS npc_client
  EXTRA_LABELS netns tsan
  TIMEOUT 300)
npc_add_test(NPC_MPI_MON_RtsClient_test LABEL client EXTRA_LABELS tsan
  SOURCES NPC_MPI_MON_RtsClient_test.cpp
  DEPS npc_client)
npc_add_test(NPC_MPI_MON_DevNetPort_test LABEL client EXTRA_LABELS tsan
  SOURCES NPC_MPI_MON_DevNetPort_test.cpp
  DEPS npc_client)
# The net-port server through the cloud simulators and the TCP relay to a
# socat echo; the binary re-runs itself inside the NAT test network.
npc_add_test(NPC_MPI_MON_DevNetPortCloud_test LABEL client EXTRA_LABELS netns tsan TIMEOUT 180
  SOURCES NPC_MPI_MON_DevNetPortCloud_test.cpp
  DEPS npc_client)
