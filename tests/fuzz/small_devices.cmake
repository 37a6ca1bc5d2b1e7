# Fuzz target for the GZQH, TBQS, OWSP and ALRS framings and dispatch;
# included by CMakeLists.txt of this folder (NPC_FUZZ builds only). The four
# modules, the kit, the message model and the general fake bus of
# tests/protocols are compiled into the target.
add_executable(fuzz_small_devices fuzz_small_devices.cpp
  ${CMAKE_SOURCE_DIR}/tests/protocols/DpFakeBus.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/kit/NPC_PVM_DP_Kit.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/gzqh/NPC_PVM_DP_GZQH_Protocol.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/tbqs/NPC_PVM_DP_TBQS_Protocol.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/owsp/NPC_PVM_DP_OWSP_Protocol.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/alrs/NPC_PVM_DP_ALRS_Protocol.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_Msg.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_CP_ConnectParam.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MPI_MON_VCP_ConnParam.cpp)
target_compile_options(fuzz_small_devices PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_small_devices PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_small_devices PRIVATE npc_fuzz_runtime)
