# Bus core, links and transaction layer: every test starts a bus, so every
# one runs in a private network namespace. Manual-clock steps wait until the
# worker is blocked on the clock, so they hold under ThreadSanitizer too.
npc_add_test(NPC_NXTP_Core_test LABEL bus NETNS EXTRA_LABELS tsan TIMEOUT 120
  SOURCES NPC_NXTP_Core_test.cpp DEPS npc_bus npc_test_scripted_module)
npc_add_test(NPC_NXTP_Link_test LABEL bus NETNS EXTRA_LABELS tsan TIMEOUT 180
  SOURCES NPC_NXTP_Link_test.cpp DEPS npc_bus npc_test_scripted_module)
# The binary runs itself inside a private test LAN (tests/net/lannet-run).
npc_add_test(NPC_NXTP_Vdc_test LABEL bus EXTRA_LABELS netns TIMEOUT 180
  SOURCES NPC_NXTP_Vdc_test.cpp DEPS npc_bus npc_test_scripted_module)
# Send-queue cap, per-pass receive budget and links given up early.
npc_add_test(NPC_NXTP_LinkLimits_test LABEL bus NETNS EXTRA_LABELS tsan TIMEOUT 180
  SOURCES NPC_NXTP_LinkLimits_test.cpp DEPS npc_bus npc_test_scripted_module)
# The cloud login against the peer-to-peer server simulator
# (tests/peers/p2p_server), on the manual clock.
npc_add_test(NPC_NXTP_CloudLogin_test LABEL bus NETNS EXTRA_LABELS tsan TIMEOUT 300
  SOURCES NPC_NXTP_CloudLogin_test.cpp DEPS npc_bus)
# The reliable-UDP send buffer's cap (a bus record without worker or sockets).
npc_add_test(NPC_NXTP_RbUdpSendCap_test LABEL bus
  SOURCES NPC_NXTP_RbUdpSendCap_test.cpp DEPS npc_bus)
