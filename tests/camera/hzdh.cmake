# End to end: the real bus, the HZDH module and tests/peers/hzdh_device.py.
npc_add_test(camera_hzdh LABEL camera NETNS TIMEOUT 120
  SOURCES NPC_VPI_NXTP_CameraHzdh_test.cpp DEPS npc_camera npc_test_dp_fakebus npc_bus npc_test_support)
