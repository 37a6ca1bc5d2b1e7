# Fuzz target for the SZQH module's dispatch on the general fake bus of
# tests/protocols; included by CMakeLists.txt of this folder (NPC_FUZZ
# builds only). The module and its codec, the kit and the message model are
# compiled into the target.
add_executable(fuzz_szqh_module fuzz_szqh_module.cpp
  ${CMAKE_SOURCE_DIR}/tests/protocols/DpFakeBus.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/kit/NPC_PVM_DP_Kit.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/szqh/NPC_PVM_DP_SZQH_ProPacket.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/szqh/NPC_PVM_DP_SZQH_Protocol.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_Msg.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_AudioCodec.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_CP_ConnectParam.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MPI_MON_VCP_ConnParam.cpp)
target_compile_options(fuzz_szqh_module PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_szqh_module PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_szqh_module PRIVATE npc_fuzz_runtime)
