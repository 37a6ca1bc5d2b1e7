# Bus core, links and transaction layer: every test starts a bus, so every
# one runs in a private network namespace. bus_core stays out of the
# ThreadSanitizer stage: its manual-clock timer test races the slowed worker
# there (a wait that begins after a clock step misses it); bus_link covers
# the worker under TSan.
npc_add_test(bus_core LABEL bus NETNS TIMEOUT 120
  SOURCES NPC_NXTP_Core_test.cpp DEPS npc_bus npc_test_scripted_module)
npc_add_test(bus_link LABEL bus NETNS EXTRA_LABELS tsan TIMEOUT 180
  SOURCES NPC_NXTP_Link_test.cpp DEPS npc_bus npc_test_scripted_module)
# The binary runs itself inside a private test LAN (tests/net/lannet-run).
npc_add_test(bus_vdc SERIAL LABEL bus EXTRA_LABELS netns TIMEOUT 180
  SOURCES NPC_NXTP_Vdc_test.cpp DEPS npc_bus npc_test_scripted_module)
# Send-queue cap, per-pass receive budget and links given up early.
npc_add_test(NPC_NXTP_LinkLimits_test LABEL bus NETNS EXTRA_LABELS tsan TIMEOUT 180
  SOURCES NPC_NXTP_LinkLimits_test.cpp DEPS npc_bus npc_test_scripted_module)
# The cloud login against the peer-to-peer server simulator
# (tests/peers/p2p_server), on the manual clock.
npc_add_test(NPC_NXTP_CloudLogin_test LABEL bus NETNS EXTRA_LABELS tsan TIMEOUT 300
  SOURCES NPC_NXTP_CloudLogin_test.cpp DEPS npc_bus)
