# Fuzz target for hostile datagrams into the reliable-UDP module and the
# NAT-type check (built with -DNPC_FUZZ=ON and clang). The two modules are
# compiled into the target, so they are instrumented whatever flags the
# libraries were built with.
if(NPC_FUZZ)
  add_executable(fuzz_rudp_input
    fuzz_rudp_input.cpp
    ${CMAKE_SOURCE_DIR}/npc/net/NPC_RB_UDP_PrWork.cpp
    ${CMAKE_SOURCE_DIR}/npc/net/NPC_NET_NC_NatCheck.cpp)
  target_include_directories(fuzz_rudp_input PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_rudp_input PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_rudp_input PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_rudp_input PRIVATE npc_runtime)
endif()
