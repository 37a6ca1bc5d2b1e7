# Fuzz target for the GZJK parser and the module's dispatch; included by
# CMakeLists.txt of this folder (NPC_FUZZ builds only). The module, its wire
# format, the kit, the message model and the general fake bus of
# tests/protocols are compiled into the target.
add_executable(fuzz_gzjk fuzz_gzjk.cpp
  ${CMAKE_SOURCE_DIR}/tests/protocols/DpFakeBus.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/kit/NPC_PVM_DP_Kit.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/gzjk/NPC_PVM_DP_GZJK_ProPacket.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/gzjk/NPC_PVM_DP_GZJK_Protocol.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_Msg.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_AudioCodec.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_CP_ConnectParam.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MPI_MON_VCP_ConnParam.cpp)
target_compile_options(fuzz_gzjk PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_gzjk PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_gzjk PRIVATE npc_fuzz_runtime)
