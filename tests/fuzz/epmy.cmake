# Fuzz target for the EPMY port relay on the general fake bus of
# tests/protocols; included by CMakeLists.txt of this folder (NPC_FUZZ
# builds only). The module, its socket engine, the kit and the message model are compiled
# into the target.
add_executable(fuzz_epmy fuzz_epmy.cpp
  ${CMAKE_SOURCE_DIR}/tests/protocols/DpFakeBus.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/kit/NPC_PVM_DP_Kit.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/epmy/NPC_PVM_DP_EPMY_Protocol.cpp
  ${CMAKE_SOURCE_DIR}/npc/net/NPC_NET_SELECT_McServer.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_Msg.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_CP_ConnectParam.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MPI_MON_VCP_ConnParam.cpp)
target_compile_options(fuzz_epmy PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_epmy PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_epmy PRIVATE npc_fuzz_runtime)
