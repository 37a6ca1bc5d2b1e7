# Message model tests (npc_msgmodel stands alone); the scripted module is test
# support for every bus test.
npc_add_library(npc_test_scripted_module SOURCES support/ScriptedModule.cpp DEPS npc_protocols)

npc_add_test(bus_msg LABEL bus SOURCES NPC_PVM_Msg_test.cpp DEPS npc_msgmodel GTest::gtest_main)
npc_add_test(bus_vendor_table LABEL bus SOURCES NPC_PVM_VendorTable_test.cpp
  DEPS npc_bus npc_test_scripted_module GTest::gtest_main)
npc_add_test(bus_conn_param LABEL bus SOURCES NPC_VPI_CP_ConnectParam_test.cpp
  DEPS npc_msgmodel GTest::gtest_main)
npc_add_test(bus_audio_codec LABEL bus SOURCES NPC_PVM_AudioCodec_test.cpp
  DEPS npc_msgmodel GTest::gtest_main)
npc_add_test(bus_frame_list LABEL bus SOURCES NPC_VPI_TOOLS_MediaFrameList_test.cpp
  DEPS npc_msgmodel GTest::gtest_main)
npc_add_test(bus_frame_list_stress LABEL bus EXTRA_LABELS tsan
  SOURCES NPC_VPI_TOOLS_MediaFrameList_stress_test.cpp DEPS npc_msgmodel GTest::gtest_main)
