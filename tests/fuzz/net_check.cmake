# Fuzz target for the network-check servers' answers over loopback (built
# with -DNPC_FUZZ=ON and clang). The check module and the socket engine it
# runs on are compiled into the target; with the NAT check off it needs
# nothing else beyond the runtime.
if(NPC_FUZZ)
  add_executable(fuzz_net_check
    fuzz_net_check.cpp
    ${CMAKE_SOURCE_DIR}/npc/net/NPC_NET_STP_McServer.cpp
    ${CMAKE_SOURCE_DIR}/npc/net/NPC_NET_SELECT_McServer.cpp
    ${CMAKE_SOURCE_DIR}/npc/net/NPC_NET_NC_NatCheck.cpp
    ${CMAKE_SOURCE_DIR}/npc/net/NPC_RB_UDP_PrWork.cpp)
  target_include_directories(fuzz_net_check PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_net_check PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_net_check PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_net_check PRIVATE npc_fuzz_runtime)
endif()
