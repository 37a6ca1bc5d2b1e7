# Camera objects: order bodies, lists, the P2P-bus camera against a scripted
# transaction layer.
npc_add_library(npc_test_fake_syn SOURCES support/FakeSynLayer.cpp DEPS npc_camera)
npc_add_test(camera_order_body LABEL camera SOURCES NPC_MPI_MON_OrderBody_test.cpp
  DEPS npc_camera npc_test_fake_syn)
npc_add_test(camera_alarm_list LABEL camera EXTRA_LABELS tsan
  SOURCES NPC_VPI_TOOLS_AlarmList_test.cpp DEPS npc_camera)
npc_add_test(camera_nxtp LABEL camera EXTRA_LABELS tsan SOURCES NPC_VPI_NXTP_Camera_test.cpp
  DEPS npc_camera npc_test_fake_syn)
# Through the real bus with a scripted module: starts a bus, so it runs in a
# private network namespace.
npc_add_test(camera_bus LABEL camera NETNS EXTRA_LABELS tsan TIMEOUT 120
  SOURCES NPC_VPI_NXTP_CameraBus_test.cpp DEPS npc_camera npc_test_fake_syn npc_test_scripted_module)
# End to end: the real bus, the ZVSP module and tests/peers/zvsp_device.py.
npc_add_test(camera_zvsp LABEL camera NETNS TIMEOUT 120
  SOURCES NPC_VPI_NXTP_CameraZvsp_test.cpp DEPS npc_camera npc_test_zvsp_fakebus npc_bus)
# End to end: the real bus, the XM module and tests/peers/xm_device.py.
npc_add_test(camera_hzxm LABEL camera NETNS EXTRA_LABELS tsan TIMEOUT 120
  SOURCES NPC_VPI_NXTP_CameraHzxm_test.cpp DEPS npc_camera npc_protocols_hzxm npc_bus)
# Recordings end to end: search, file playback and download through the camera.
npc_add_test(camera_zvsp_record LABEL camera NETNS TIMEOUT 120
  SOURCES NPC_VPI_NXTP_CameraZvspRecord_test.cpp DEPS npc_camera npc_test_zvsp_fakebus npc_bus)
# Talk, configuration and alarms end to end through the camera and the ZVSP simulator.
npc_add_test(camera_zvsp_talk LABEL camera NETNS TIMEOUT 120
  SOURCES NPC_VPI_NXTP_CameraZvspTalk_test.cpp DEPS npc_camera npc_test_zvsp_fakebus npc_bus)
