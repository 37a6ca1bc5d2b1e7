# Fuzz target for what LAN devices answer: search answers and log lines, the
# data messages of a LAN device link and the network-parameter answer
# (built with -DNPC_FUZZ=ON and clang). The LAN search and the LAN device
# link are compiled into the target; they need only the runtime.
if(NPC_FUZZ)
  add_executable(fuzz_lan_answers
    fuzz_lan_answers.cpp
    ${CMAKE_SOURCE_DIR}/npc/net/NPC_MPI_MON_SearchDev.cpp
    ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_LanDevConn.cpp)
  target_include_directories(fuzz_lan_answers PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_lan_answers PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_lan_answers PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_lan_answers PRIVATE npc_fuzz_runtime)
endif()
