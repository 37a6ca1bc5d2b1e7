# The stream-server camera against tests/peers/stream_server.py; the
# fallback test rejects a port with nftables, so it runs in a namespace.
npc_add_test(NPC_VPI_NSPB_Camera_test LABEL camera NETNS EXTRA_LABELS tsan TIMEOUT 180
  SOURCES NPC_VPI_NSPB_Camera_test.cpp DEPS npc_camera)
