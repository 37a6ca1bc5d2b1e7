# Fuzz target for the Hanbang packet cutter, frame extractor and the
# module's dispatch; included by CMakeLists.txt of this folder (NPC_FUZZ
# builds only). The module, the kit, the message model and the general fake
# bus of tests/protocols are compiled into the target.
add_executable(fuzz_bjhb fuzz_bjhb.cpp
  ${CMAKE_SOURCE_DIR}/tests/protocols/DpFakeBus.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/kit/NPC_PVM_DP_Kit.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/bjhb/NPC_PVM_DP_BJHB_ProPacket.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/bjhb/NPC_PVM_DP_BJHB_Protocol.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_Msg.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_CP_ConnectParam.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MPI_MON_VCP_ConnParam.cpp)
target_compile_options(fuzz_bjhb PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_bjhb PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_bjhb PRIVATE npc_fuzz_runtime)
