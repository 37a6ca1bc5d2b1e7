# The ZVSP module: wire format, and the module on a fake bus (tests/protocols/ZvspFakeBus).
add_library(npc_test_zvsp_fakebus STATIC ${CMAKE_CURRENT_LIST_DIR}/ZvspFakeBus.cpp)
target_include_directories(npc_test_zvsp_fakebus PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(npc_test_zvsp_fakebus PRIVATE ${NPC_WARNING_FLAGS})
target_link_libraries(npc_test_zvsp_fakebus PUBLIC npc_protocols_zvsp npc_bus)

npc_add_test(protocols_zvsp_wire LABEL protocols
  SOURCES NPC_PVM_DP_ZVSP_ProMsg_test.cpp
  DEPS npc_test_zvsp_fakebus)
npc_add_test(protocols_zvsp_module LABEL protocols
  SOURCES NPC_PVM_DP_ZVSP_Protocol_test.cpp
  DEPS npc_test_zvsp_fakebus)
npc_add_test(protocols_zvsp_record LABEL protocols EXTRA_LABELS tsan
  SOURCES NPC_PVM_DP_ZVSP_Record_test.cpp
  DEPS npc_test_zvsp_fakebus)
# Against tests/peers/zvsp_device.py over loopback, media made with ffmpeg and sox.
npc_add_test(protocols_zvsp_device LABEL protocols NETNS TIMEOUT 120
  SOURCES NPC_PVM_DP_ZVSP_Device_test.cpp
  DEPS npc_test_zvsp_fakebus)
# Search, playback and download against the simulator's catalogue (ffmpeg, ffprobe, sha256sum).
npc_add_test(protocols_zvsp_playback LABEL protocols NETNS EXTRA_LABELS tsan TIMEOUT 300
  SOURCES NPC_PVM_DP_ZVSP_Playback_test.cpp
  DEPS npc_test_zvsp_fakebus)
# End to end through the real bus and its transaction layer.
npc_add_test(protocols_zvsp_bus LABEL protocols NETNS TIMEOUT 120
  SOURCES NPC_PVM_DP_ZVSP_Bus_test.cpp
  DEPS npc_test_zvsp_fakebus npc_bus)
# Talk, configuration, device commands and alarms on the fake bus and the manual clock.
npc_add_test(protocols_zvsp_talkcmd LABEL protocols
  SOURCES NPC_PVM_DP_ZVSP_TalkCmd_test.cpp
  DEPS npc_test_zvsp_fakebus)
# Talk checked with sox and ffmpeg, every command order and the unasked
# alarms against tests/peers/zvsp_device.py over loopback.
npc_add_test(protocols_zvsp_talk_device LABEL protocols NETNS TIMEOUT 120
  SOURCES NPC_PVM_DP_ZVSP_TalkDevice_test.cpp
  DEPS npc_test_zvsp_fakebus)
# A camera behind the cloud: device session over the TCP relay, in the NAT test network.
npc_add_test(protocols_zvsp_cloud LABEL protocols EXTRA_LABELS netns TIMEOUT 120
  SOURCES NPC_PVM_DP_ZVSP_Cloud_test.cpp
  DEPS npc_test_zvsp_fakebus npc_bus)
# The hostile ZVSP device of protocols_hostile (hostile.cmake) behind the
# cloud (TCP relay, punched path, UDP relay) in the NAT test network, the
# good camera on a direct link.
npc_add_test(protocols_zvsp_hostile_cloud LABEL protocols EXTRA_LABELS netns TIMEOUT 600
  SOURCES NPC_PVM_DP_ZVSP_HostileCloud_test.cpp
  DEPS npc_test_zvsp_fakebus npc_bus)
