# Fuzz target for ZVSP framing and dispatch; included by CMakeLists.txt of
# this folder (NPC_FUZZ builds only). The module, the message model it uses
# and the fake bus of tests/protocols are compiled into the target.
add_executable(fuzz_zvsp fuzz_zvsp.cpp
  ${CMAKE_SOURCE_DIR}/tests/protocols/ZvspFakeBus.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/zvsp/NPC_PVM_DP_ZVSP_ProMsg.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Protocol.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Record.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Backplay.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Talk.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/zvsp/NPC_PVM_DP_ZVSP_DevCmd.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_TOOLS_MediaFrameList.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_Msg.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_AudioCodec.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_CP_ConnectParam.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MPI_MON_VCP_ConnParam.cpp)
target_compile_options(fuzz_zvsp PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_zvsp PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_zvsp PRIVATE npc_fuzz_runtime)
