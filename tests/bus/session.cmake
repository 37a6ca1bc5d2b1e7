# Device sessions. The binary runs itself inside a private NAT test network
# (tests/net/natnet-run: a client, a servers' namespace with the cloud and
# relay simulators, devices behind a cone and a symmetric NAT).
npc_add_test(NPC_NXTP_DevSession_test LABEL bus EXTRA_LABELS netns tsan TIMEOUT 300
  SOURCES NPC_NXTP_DevSession_test.cpp DEPS npc_bus npc_test_scripted_module)
# The session messages' codecs alone.
npc_add_test(NPC_NXTP_DevSessionMsg_test LABEL bus
  SOURCES NPC_NXTP_DevSessionMsg_test.cpp DEPS npc_bus)
# Logic links over device sessions, in the same NAT test network.
npc_add_test(NPC_NXTP_DevLink_test LABEL bus EXTRA_LABELS netns tsan TIMEOUT 300
  SOURCES NPC_NXTP_DevLink_test.cpp ../net/RudpTestEnd.cpp DEPS npc_bus npc_test_scripted_module)
# Reassembly of UDP media frames alone.
npc_add_test(NPC_NXTP_UdpMedia_test LABEL bus
  SOURCES NPC_NXTP_UdpMedia_test.cpp DEPS npc_bus)
# UDP media of a punched link through a reordering (and lossy) network: the
# device agent sends an ffmpeg-made clip; ffmpeg decodes what came through.
npc_add_test(NPC_NXTP_UdpMediaReorder_test LABEL bus EXTRA_LABELS netns TIMEOUT 300
  SOURCES NPC_NXTP_UdpMediaReorder_test.cpp DEPS npc_bus npc_test_scripted_module)
