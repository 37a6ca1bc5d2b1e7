# Fuzz target for hostile datagrams into the reliable-UDP module and the
# NAT-type check; included by CMakeLists.txt of this folder (NPC_FUZZ builds
# only). The two modules are compiled into the target, so they carry its
# instrumentation.
add_executable(fuzz_rudp_input
  fuzz_rudp_input.cpp
  ${CMAKE_SOURCE_DIR}/npc/net/NPC_RB_UDP_PrWork.cpp
  ${CMAKE_SOURCE_DIR}/npc/net/NPC_NET_NC_NatCheck.cpp)
target_compile_options(fuzz_rudp_input PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_rudp_input PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_rudp_input PRIVATE npc_fuzz_runtime)
